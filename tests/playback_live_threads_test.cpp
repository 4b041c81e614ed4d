// Live modes through the real receive loop: numbered batches that overlap
// (each packet queued once, stamped from the first packet), and a "flive"
// stream from the companion server that measures its frame rate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "core/player_app.h"
#include "media/packet_queue.h"
#include "net/stream_link.h"
#include "platform/headless.h"
#include "playback/check_session.h"
#include "playback/live_download.h"
#include "playback/playback_control.h"
#include "support/playback_supply.h"
#include "support/media_fixtures.h"
#include "support/playback_fixtures.h"
#include "support/serve_fixtures.h"
#include "support/temp_dir.h"

namespace lanterna {
namespace {

void noDecoders() {}

// Where each playback here starts: one try per step, direct access, the
// stream's mode and address.
void aimAt(const char* mode, const std::string& url) {
  app().TIMES = 1;
  app().LIMIT = 204800;
  app().accessMode = 2;
  std::snprintf(app().stream.mode, sizeof app().stream.mode, "%s", mode);
  std::snprintf(streamLink().url, sizeof streamLink().url, "%s", url.c_str());
}

// 40 packets from `firstSeq`: a picture (the first a key frame with its
// parameter sets) and an ADTS frame each, 100 ms apart from `firstTs`.
std::vector<test::LivePacketSpec> livePackets(uint32_t firstSeq, int32_t firstTs) {
  std::vector<test::LivePacketSpec> packets;
  for (uint32_t i = 0; i < 40; ++i) {
    const int32_t ts = firstTs + static_cast<int32_t>(i) * 100;
    std::vector<uint8_t> video;
    if (i == 0) {
      video = test::annexBNal(0x67, {0x42, 0, 0x1E});
      auto pps = test::annexBNal(0x68, {0xCE});
      video.insert(video.end(), pps.begin(), pps.end());
    }
    auto slice = test::annexBNal(i == 0 ? 0x65 : 0x41, {0x88, static_cast<uint8_t>(i)});
    video.insert(video.end(), slice.begin(), slice.end());
    packets.push_back({firstSeq + 2 * i, 0, ts, video});
    packets.push_back({firstSeq + 2 * i + 1, 2, ts, test::adtsFrame(60, 3)});
  }
  return packets;
}

// The same batches from a peer that keeps its connections (every batch on
// the first one) and from one that closes after each answer (a connection
// per batch): each packet queued once either way.
TEST(LivePlayback, OverlappingBatchesQueueEachPacketOnce) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "peer keeps the connection" : "peer closes after each answer");
    const std::vector<test::LivePacketSpec> packets = livePackets(100, 5000);
    // One numbering for both kinds: video even from 100, audio odd from 101.
    test::StreamPeer peer;
    peer.keepConnections(keep);
    peer.serveLive(test::liveStreamHeader(10, 176, 144), packets);
    aimAt("live", peer.url("/live/x"));
    HeadlessWindow window;
    HeadlessMenuBar menu;
    prepareHeadlessPlayback(window, menu, test::headlessSupply());
    setDecoderStarter(noDecoders);  // keep every queued packet for the check

    std::vector<std::pair<uint32_t, size_t>> video, audio;
    int32_t audioFrameTime = 0;
    CheckOptions o;
    o.out = nullptr;
    o.seconds = 4;
    o.onSecond = [&](int second) {
      if (second != 4) return;
      audioFrameTime = currentPlayback()->audioFrameTime.load();
      std::vector<uint8_t> buf;
      int32_t len;
      uint32_t ts;
      while (app().packetQueues->videoQueue.pop(buf, len, ts)) video.emplace_back(ts, static_cast<size_t>(len));
      while (app().packetQueues->audioQueue.pop(buf, len, ts)) audio.emplace_back(ts, static_cast<size_t>(len));
    };
    runHeadlessPlayback(window, o);
    setDecoderStarter(nullptr);

    auto requests = peer.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].startSeq, -1);
    EXPECT_EQ(requests[0].count, 50);
    // Each batch starts again at the last packet of the one before: overlap.
    EXPECT_EQ(requests[1].startSeq, 149);  // the first answer held 100..149
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].connection, keep ? 0 : static_cast<int>(i)) << "request " << i;
    }
    // Video: 2 parameter sets + 40 pictures, each once, stamped from 5000 ms.
    ASSERT_EQ(video.size(), 42u);
    EXPECT_EQ(video[0].first, 0u);
    EXPECT_EQ(video[1].first, 0u);
    for (size_t i = 2; i < video.size(); ++i) EXPECT_EQ(video[i].first, (i - 2) * 100) << i;
    // Audio: every frame but the last (it waits for a byte after it), once each.
    ASSERT_GE(audio.size(), 38u);
    ASSERT_LE(audio.size(), 40u);
    for (size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(audio[i].first, i * 100) << i;
    EXPECT_EQ(audioFrameTime, 21);
  }
}

// A server that restarts with lower numbers never answers the sequence the
// player asks for; after 10 s with nothing new the player joins it again as
// at the start, and its packets are queued on a fresh time base.
TEST(LivePlayback, ServerRestartedWithLowerNumbersIsJoinedAgain) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  test::StreamPeer peer;
  peer.serveLive(test::liveStreamHeader(10, 176, 144), livePackets(5000, 90000));
  aimAt("live", peer.url("/live/x"));
  HeadlessWindow window;
  HeadlessMenuBar menu;
  prepareHeadlessPlayback(window, menu, test::headlessSupply());
  setDecoderStarter(noDecoders);  // keep every queued packet for the check

  const int switchAt = 3;
  size_t requestsBefore = 0;
  int rejoinedAt = 0;
  bool collected = false;
  std::vector<uint32_t> video;
  CheckOptions o;
  o.out = nullptr;
  o.seconds = 30;
  o.onSecond = [&](int second) {
    if (second == switchAt) {
      // The restart: the same address, numbers from 10 on.
      peer.serveLive(test::liveStreamHeader(10, 176, 144), livePackets(10, 400));
      requestsBefore = peer.requests().size();
    }
    if (second > switchAt && rejoinedAt == 0) {
      const auto r = peer.requests();
      for (size_t i = requestsBefore; i < r.size(); ++i)
        if (r[i].startSeq == -1) rejoinedAt = second;
    }
    if (rejoinedAt != 0 && second >= rejoinedAt + 2 && !collected) {
      std::vector<uint8_t> buf;
      int32_t len;
      uint32_t ts;
      while (app().packetQueues->videoQueue.pop(buf, len, ts)) video.push_back(ts);
      collected = true;
    }
  };
  o.shouldEnd = [&](CheckOutcome& out) {
    if (!collected) return false;
    out.reason = "collected";
    return true;
  };
  runHeadlessPlayback(window, o);
  setDecoderStarter(nullptr);

  ASSERT_NE(rejoinedAt, 0) << "the player never asked from the start again";
  EXPECT_LE(rejoinedAt - switchAt, 15);
  // Only the restarted stream's pictures are queued, stamped from its own
  // first packet: the old ones were flushed with the old time base.
  ASSERT_EQ(video.size(), 42u);
  EXPECT_EQ(video[0], 0u);
  EXPECT_EQ(video[1], 0u);
  for (size_t i = 2; i < video.size(); ++i) EXPECT_EQ(video[i], (i - 2) * 100) << i;
}

TEST(LivePlayback, FliveStreamPlaysAndMeasuresItsFrameRate) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  lanterna::testing::TempDir media;
  const std::string clip = test::makeFlvClip(3, 160, 120, 15);
  ASSERT_FALSE(clip.empty());
  std::filesystem::copy_file(clip, media.file("clip.flv"));
  test::ServeProcess server;
  std::string error;
  if (!server.start(media.path().string(), &error)) GTEST_SKIP() << "no lanterna-serve: " << error;
  aimAt("flive", server.url("/flive/clip.flv"));
  HeadlessWindow window;
  HeadlessMenuBar menu;
  prepareHeadlessPlayback(window, menu, test::headlessSupply());
  uint16_t measured = 0;
  int32_t interval = 0;
  CheckOptions o;
  o.out = nullptr;
  o.seconds = 8;
  o.onSecond = [&](int) {
    measured = currentPlayback()->properties.frameRate.load();
    interval = currentPlayback()->properties.frameInterval.load();
  };
  CheckOutcome outcome = runHeadlessPlayback(window, o);
  EXPECT_EQ(outcome.reason, "seconds");
  EXPECT_EQ(measured, 15);
  EXPECT_EQ(interval, 66);
  server.stop();
}

}  // namespace
}  // namespace lanterna
