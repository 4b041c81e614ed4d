// An FLV file on this machine played through the same download, buffer and
// seek rules as a served one, read by the file transport: to its end with
// every picture and its sound, and seeks that land where the served file's do.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/player_app.h"
#include "media/play_ctr.h"
#include "net/stream_link.h"
#include "platform/headless.h"
#include "playback/check_session.h"
#include "playback/playback_control.h"
#include "support/playback_supply.h"
#include "support/media_fixtures.h"
#include "support/playback_fixtures.h"
#include "support/presented_stamps.h"

namespace lanterna {
namespace {

class LocalPlayback : public ::testing::Test {
 protected:
  void prepare(const std::string& url) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    app().TIMES = 1;
    app().accessMode = 2;
    std::snprintf(app().stream.mode, sizeof app().stream.mode, "vod");
    std::snprintf(streamLink().url, sizeof streamLink().url, "%s", url.c_str());
    prepareHeadlessPlayback(window_, menu_, test::headlessSupply());
    presented_.clear();
  }
  std::vector<uint32_t> stamps() { return presented_.stamps(); }

  // Plays `url`, seeks to `minute` as the keys do once pictures show, and
  // answers the first picture of the new position: the first that does not
  // follow on from the pictures before it (UINT32_MAX: none came).
  uint32_t landingAfterSeek(const std::string& url, int minute) {
    prepare(url);
    bool sought = false;
    uint32_t before = 0;
    CheckOptions o;
    o.out = nullptr;
    o.seconds = 12;
    o.onSecond = [&](int second) {
      if (sought || !currentPlaybackStatus().playing || second < 2) return;
      sought = true;
      before = presented_.clear();
      app().seekMinute = minute;
      seekTo(app().seekMinute.load());
      waitPlaybackIdle(5000);
    };
    uint32_t landed = UINT32_MAX;
    o.shouldEnd = [&](CheckOutcome& outcome) {
      if (!sought) return false;
      uint32_t previous = before;
      for (uint32_t ts : stamps()) {
        if (ts < previous || ts > previous + 3000) {
          landed = ts;
          outcome.reason = "landed";
          return true;
        }
        previous = ts;
      }
      return false;
    };
    runHeadlessPlayback(window_, o);
    return landed;
  }

  HeadlessWindow window_;
  HeadlessMenuBar menu_;
  test::PresentedStamps presented_;
};

TEST_F(LocalPlayback, PlaysToItsEndWithEveryPictureAndItsSound) {
  const std::string path = test::makeFlvClip(6, 96, 64, 20);
  ASSERT_FALSE(path.empty()) << "ffmpeg could not make the clip";
  app().LIMIT = 100000;  // several ranges, as from a server
  prepare(kLocalFileScheme + path);
  CheckOptions o;
  o.out = nullptr;
  o.seconds = 40;
  CheckOutcome outcome = runHeadlessPlayback(window_, o);
  EXPECT_EQ(outcome.reason, "eos");
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_GE(outcome.requests, 2);
  const PlayCounters& c = playCounters();
  EXPECT_GE(c.decoded.load(), 6u * 20u - 1);
  EXPECT_EQ(c.decoded.load(), c.presented.load() + c.dropped.load());
  EXPECT_GE(avClock().audioTimestamp.load(), 5900u) << "the sound played to its end";
  const auto s = stamps();
  ASSERT_FALSE(s.empty());
  for (size_t i = 1; i < s.size(); ++i) EXPECT_LT(s[i - 1], s[i]) << "picture " << i << " shown twice or late";
}

// A seek in the file on disk lands on the same picture as the same seek in
// the same file served: the minute's byte, then its next key frame.
class LocalSeek : public LocalPlayback, public ::testing::WithParamInterface<int> {};

TEST_P(LocalSeek, LandsLikeTheServedFile) {
  const std::string path = test::makeFlvClip(130, 64, 48, 10);
  ASSERT_FALSE(path.empty());
  const std::vector<uint8_t> file = test::readFileBytes(path);
  test::StreamPeer peer;
  peer.serveFile(file);
  app().LIMIT = static_cast<int32_t>(file.size() / 8) + 1;
  const int minute = GetParam();
  const uint32_t served = landingAfterSeek(peer.url("/vod/long.flv"), minute);
  ASSERT_NE(served, UINT32_MAX) << "the served seek showed nothing";
  EXPECT_LT(std::abs(static_cast<int64_t>(served) - minute * 60000LL), 2000) << served;
  const uint32_t local = landingAfterSeek(kLocalFileScheme + path, minute);
  EXPECT_EQ(local, served) << "minute " << minute;
}

INSTANTIATE_TEST_SUITE_P(Minutes, LocalSeek, ::testing::Values(1, 2, 0));

}  // namespace
}  // namespace lanterna
