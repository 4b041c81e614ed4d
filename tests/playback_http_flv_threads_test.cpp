// Live FLV from a loopback origin that frames its endless answer as HTTP-FLV
// servers do: chunked, with no length, or with a Content-Length; that breaks
// its chunk framing; that starts each connection's time stamps at 0; and a
// stream of sound alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/player_app.h"
#include "media/play_ctr.h"
#include "media/wave_out.h"
#include "net/stream_link.h"
#include "platform/fake/fake_wave_device.h"
#include "platform/headless.h"
#include "playback/buffer_target.h"
#include "playback/check_session.h"
#include "support/playback_supply.h"
#include "support/decode_fixtures.h"
#include "support/http_flv_peer.h"
#include "support/media_fixtures.h"
#include "support/presented_stamps.h"

namespace lanterna {
namespace {

using Peer = test::HttpFlvPeer;

using Shown = test::PresentedStamps::Shown;

class HttpFlv : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    prepareHeadlessPlayback(window_, menu_, test::headlessSupply());
  }

  CheckOutcome play(const Peer& peer, int seconds) {
    app().TIMES = 1;
    app().LIMIT = 1024000;
    app().accessMode = 2;
    std::snprintf(app().stream.mode, sizeof app().stream.mode, "flive");
    std::snprintf(streamLink().url, sizeof streamLink().url, "%s", peer.url("/live/stream.flv").c_str());
    CheckOptions o;
    o.seconds = seconds;
    o.out = nullptr;
    return runHeadlessPlayback(window_, o);
  }
  std::vector<Shown> shown() { return presented_.shown(); }

  HeadlessWindow window_;
  HeadlessMenuBar menu_;
  test::PresentedStamps presented_;
};

std::vector<uint8_t> clipBytes() { return test::readFileBytes(test::makeFlvClip(4, 96, 64, 15)); }

// However the endless answer is framed, it plays; an answer that ends (no
// length: the connection closes) is followed by a reconnection.
struct FramingCase {
  const char* name;
  Peer::Framing framing;
  int endAfterMs;
};
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }
class Framings : public HttpFlv, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framings, Plays) {
  const FramingCase c = GetParam();
  Peer peer(clipBytes(), [&](int) { return Peer::Connection{c.framing, 0, c.endAfterMs, -1}; });
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(play(peer, 12).reason, "seconds");
  const auto s = shown();
  EXPECT_GE(s.size(), 40u) << "pictures shown";
  if (c.endAfterMs < 0) {
    EXPECT_EQ(peer.connections(), 1);
    return;
  }
  // The next connection's pictures are shown too.
  ASSERT_GE(peer.connections(), 2);
  const int64_t second = peer.firstMediaAtMs().at(1);
  size_t after = 0;
  for (const Shown& p : s) after += second > 0 && p.atMs > second;
  EXPECT_GE(after, 10u);
}

INSTANTIATE_TEST_SUITE_P(HttpFlv, Framings,
                         ::testing::Values(FramingCase{"Chunked", Peer::Framing::Chunked, -1},
                                           FramingCase{"NoLength", Peer::Framing::NoLength, 5000},
                                           FramingCase{"ContentLength", Peer::Framing::ContentLength, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A size line that is not hex breaks the answer: the player reconnects and
// the new answer's pictures are shown.
TEST_F(HttpFlv, AMalformedChunkLineIsABrokenAnswerAndAReconnection) {
  Peer peer(clipBytes(), [](int i) {
    return Peer::Connection{Peer::Framing::Chunked, 0, -1, i == 0 ? 3000 : -1};
  });
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(play(peer, 14).reason, "seconds");
  ASSERT_GE(peer.connections(), 2);
  const int64_t second = peer.firstMediaAtMs().at(1);
  ASSERT_GT(second, 0);
  const auto s = shown();
  size_t after = 0;
  for (const Shown& p : s) after += p.atMs > second + 1000;
  EXPECT_GE(after, 30u) << "pictures of the new answer";
}

// The origin restarts its stamps at 0 on the next connection, far below the
// playback's first ones: pictures go on at their pace, with no gap of more
// than a second once the new data has come, and the clock moves on.
TEST_F(HttpFlv, StampsThatStartAgainAtZeroKeepThePicturesGoing) {
  Peer peer(clipBytes(), [](int i) {
    return Peer::Connection{Peer::Framing::Chunked, i == 0 ? 600000 : 0, i == 0 ? 5000 : -1, -1};
  });
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(play(peer, 16).reason, "seconds");
  ASSERT_GE(peer.connections(), 2);
  const int64_t second = peer.firstMediaAtMs().at(1);
  ASSERT_GT(second, 0);
  const auto s = shown();
  ASSERT_FALSE(s.empty());
  // The first picture of the new data within a second of its arrival... at
  // the latest once what was buffered before it has been shown.
  size_t firstAfter = 0;
  while (firstAfter < s.size() && s[firstAfter].atMs < second) ++firstAfter;
  ASSERT_LT(firstAfter + 30, s.size()) << "too few pictures after the restart";
  // The old connection's pictures may run out before the new ones come: one
  // refill then holds the picture (the first stall's resume target, with the
  // new connection's first bytes). Apart from it, no gap.
  int refills = 0;
  for (size_t i = firstAfter + 1; i < s.size(); ++i) {
    const int64_t gap = s[i].atMs - s[i - 1].atMs;
    if (gap >= 1000 && refills++ == 0) {
      EXPECT_LT(gap, kFirstResumeMs + 2000) << "picture " << i << " after a refill";
    } else {
      EXPECT_LT(gap, 1000) << "picture " << i << " came after a gap";
    }
    EXPECT_LT(s[i - 1].ts, s[i].ts) << "picture " << i << " went back in time";
  }
}

// Sound without pictures (a radio channel, header flags 4): it starts on its
// buffered sound and plays the tone.
TEST_F(HttpFlv, SoundWithoutPicturesPlays) {
  FakeWaveSystem devices{FakeWaveOut::Completion::RealTime};
  devices.install();
  const std::string radio =
      test::cachedMedia("radio.flv", "-f lavfi -i sine=frequency=440:sample_rate=44100 -c:a aac -ac 2 -t 4");
  ASSERT_FALSE(radio.empty());
  Peer peer(test::readFileBytes(radio), [](int) { return Peer::Connection{Peer::Framing::Chunked, 0, -1, -1}; });
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(play(peer, 8).reason, "seconds");
  setWaveSystem(nullptr);
  EXPECT_TRUE(shown().empty());
  ASSERT_GT(devices.openCount(), 0);
  auto dev = devices.device(-1);
  EXPECT_EQ(dev->format.samplesPerSec, 44100u);
  auto pcm = dev->written();
  const size_t frames = pcm.size() / 4;
  ASSERT_GT(frames, 44100u) << "at least a second of sound";
  const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
  // A tenth of a second at a time (the drift correction may move the pitch
  // by up to 0.5 %): the tone throughout, but where the looped clip starts
  // again (its encoder's first and last frames).
  int windows = 0, tone = 0;
  for (size_t w = 0; w + 4410 <= frames; w += 4410, ++windows)
    tone += test::toneShare(samples + 2 * w, 4410, 2, 44100, 440) > 0.7;
  EXPECT_GE(tone, windows * 9 / 10) << tone << " of " << windows << " windows hold the tone";
}

}  // namespace
}  // namespace lanterna
