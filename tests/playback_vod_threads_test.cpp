// On-demand playback from start to end on loopback, through the real receive
// loop, decoding threads and the tick: the range chain, the end of the
// stream, the gateway path and a server that drops the connection mid-answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "core/commands.h"
#include "core/player_app.h"
#include "media/play_ctr.h"
#include "net/http_stream.h"
#include "net/stream_link.h"
#include "platform/headless.h"
#include "playback/check_session.h"
#include "playback/flv_download.h"
#include "playback/playback_control.h"
#include "support/playback_supply.h"
#include "support/media_fixtures.h"
#include "support/net_peers.h"
#include "support/playback_fixtures.h"
#include "support/presented_stamps.h"

namespace lanterna {
namespace {

class VodPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    path_ = test::makeFlvClip(6, 96, 64, 20);
    ASSERT_FALSE(path_.empty()) << "ffmpeg could not make the clip";
    file_ = test::readFileBytes(path_);
    ASSERT_GT(file_.size(), 20000u);
    peer_.serveFile(file_);
    app().TIMES = 1;
    app().LIMIT = static_cast<int32_t>(file_.size() / 3);
    app().accessMode = 2;
    std::snprintf(app().stream.mode, sizeof app().stream.mode, "vod");
    std::snprintf(streamLink().url, sizeof streamLink().url, "%s", peer_.url("/vod/clip.flv").c_str());
    prepareHeadlessPlayback(window_, menu_, test::headlessSupply());
  }

  CheckOutcome play(int maxSeconds) {
    CheckOptions o;
    o.seconds = maxSeconds;
    o.out = nullptr;
    return runHeadlessPlayback(window_, o);
  }

  // Ranges follow each other without a gap or an overlap, the first is
  // LIMIT long and the last ends with the file; nothing comes after it.
  void expectWholeChain(const std::vector<test::PeerRequest>& requests) {
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].first, 0);
    EXPECT_EQ(requests[0].last, app().LIMIT - 1);
    const int32_t limit = app().LIMIT;
    const std::set<int64_t> lengths = {limit, limit / 5, limit / 10, limit / 100};
    for (size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].first, requests[i - 1].last + 1) << "request " << i;
      const int64_t length = requests[i].last - requests[i].first + 1;
      if (requests[i].last != static_cast<int64_t>(file_.size()) - 1) {
        EXPECT_TRUE(lengths.count(length)) << "request " << i << " asks for " << length;
      }
    }
    EXPECT_EQ(requests.back().last, static_cast<int64_t>(file_.size()) - 1);
  }

  void expectPicturesOnce() {
    const std::vector<uint32_t> stamps = presented_.stamps();
    for (size_t i = 1; i < stamps.size(); ++i) {
      EXPECT_LT(stamps[i - 1], stamps[i]) << "picture " << i << " shown twice or late";
    }
  }

  std::string path_;
  std::vector<uint8_t> file_;
  test::StreamPeer peer_;
  HeadlessWindow window_;
  HeadlessMenuBar menu_;
  test::PresentedStamps presented_;
};

TEST_F(VodPlayback, PlaysToItsEndWithAnUnbrokenRangeChain) {
  CheckOutcome outcome = play(40);
  EXPECT_EQ(outcome.reason, "eos");
  EXPECT_EQ(outcome.exitCode, 0);
  auto handled = window_.handledCommands();
  EXPECT_NE(std::find(handled.begin(), handled.end(), kCmdEndOfStream), handled.end());
  expectWholeChain(peer_.requests());
  expectPicturesOnce();
  // Every picture of the 6 s clip went through the decoder.
  const PlayCounters& c = playCounters();
  EXPECT_GE(c.decoded.load(), 6u * 20u - 1);
  EXPECT_EQ(c.decoded.load(), c.presented.load() + c.dropped.load());
  EXPECT_GT(c.presented.load(), 0u);
}

// The end comes after the last picture and the last sound, not a second
// before the duration: a 20 s clip of 300 pictures shows them all.
TEST_F(VodPlayback, TwentySecondClipShowsEveryPictureAndPlaysItsLastSecond) {
  const std::string path = test::makeFlvClip(20, 320, 240, 15);
  ASSERT_FALSE(path.empty());
  file_ = test::readFileBytes(path);
  peer_.serveFile(file_);
  app().LIMIT = 1024000;
  int lastSecond = 0;
  CheckOptions o;
  o.seconds = 60;
  o.out = nullptr;
  o.onSecond = [&](int second) { lastSecond = second; };
  CheckOutcome outcome = runHeadlessPlayback(window_, o);
  EXPECT_EQ(outcome.reason, "eos");
  const PlayCounters& c = playCounters();
  RecordProperty("presented_of_300", std::to_string(c.presented.load()));
  EXPECT_GE(c.decoded.load(), 299u);
  EXPECT_GE(c.presented.load(), 299u);
  // The last audio packet (19.97 s) was taken and played out in real time.
  EXPECT_GE(avClock().audioTimestamp.load(), 19900u);
  EXPECT_GE(lastSecond, 19);
  const std::vector<uint32_t> stamps = presented_.stamps();
  ASSERT_FALSE(stamps.empty());
  EXPECT_GE(stamps.back(), 19900u);
}

// A server that keeps its connections gets the whole chain of ranges on the
// first one; the chain is the same as over a connection per range.
TEST_F(VodPlayback, RangesGoOnOneConnectionWhenTheServerKeepsIt) {
  peer_.keepConnections(true);
  CheckOutcome outcome = play(40);
  EXPECT_EQ(outcome.reason, "eos");
  const auto requests = peer_.requests();
  expectWholeChain(requests);
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].connection, 0) << "request " << i;
  expectPicturesOnce();
}

// A server that closes a kept connection between answers (its idle time ran
// out) only makes the next range connect anew: the chain goes on unbroken.
TEST_F(VodPlayback, AKeptConnectionClosedBetweenRangesIsConnectedAnew) {
  peer_.keepConnections(true, 2);
  CheckOutcome outcome = play(40);
  EXPECT_EQ(outcome.reason, "eos");
  const auto requests = peer_.requests();
  expectWholeChain(requests);
  ASSERT_GE(requests.size(), 3u);
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].connection, static_cast<int>(i / 2)) << i;
  EXPECT_EQ(outcome.reconnects, 0) << "no stall was taken for it";
  expectPicturesOnce();
}

TEST_F(VodPlayback, PlaysThroughTheGateway) {
  test::TinyproxyPeer proxy;
  if (!proxy.start()) GTEST_SKIP() << "tinyproxy: " << proxy.error();
  std::string gateway = "127.0.0.1:" + std::to_string(proxy.port());
  setenv("LANTERNA_WAP_GATEWAY", gateway.c_str(), 1);
  app().accessMode = 1;
  CheckOutcome outcome = play(40);
  unsetenv("LANTERNA_WAP_GATEWAY");
  EXPECT_EQ(outcome.reason, "eos");
  expectWholeChain(peer_.requests());
  expectPicturesOnce();
}

TEST_F(VodPlayback, ConnectionClosedMidAnswerIsResumedFromItsPosition) {
  const int64_t cut = 7000;
  peer_.breakAnswer(1, cut, -1);  // the second range stops after 7000 bytes
  CheckOutcome outcome = play(60);
  EXPECT_EQ(outcome.reason, "eos");
  auto requests = peer_.requests();
  ASSERT_GE(requests.size(), 3u);
  // The reconnection asks from the first byte not received, for LIMIT bytes.
  EXPECT_EQ(requests[2].first, requests[1].first + cut);
  EXPECT_EQ(requests[2].last - requests[2].first + 1,
            std::min<int64_t>(app().LIMIT, static_cast<int64_t>(file_.size()) - requests[2].first));
  EXPECT_GE(outcome.reconnects, 1);
  for (size_t i = 3; i < requests.size(); ++i) EXPECT_EQ(requests[i].first, requests[i - 1].last + 1);
  EXPECT_EQ(requests.back().last, static_cast<int64_t>(file_.size()) - 1);
  expectPicturesOnce();
}

}  // namespace
}  // namespace lanterna
