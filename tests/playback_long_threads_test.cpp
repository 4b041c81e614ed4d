// The long real-time cases, kept few: a server that stalls 40 s mid-answer,
// the idle connection after the last range of a file, and a seek in a clip
// of 130 s.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/player_app.h"
#include "media/play_ctr.h"
#include "net/http_stream.h"
#include "net/stream_link.h"
#include "platform/headless.h"
#include "playback/check_session.h"
#include "playback/playback.h"
#include "playback/download_common.h"
#include "playback/flv_download.h"
#include "playback/playback_control.h"
#include "support/playback_supply.h"
#include "support/media_fixtures.h"
#include "support/playback_fixtures.h"
#include "support/presented_stamps.h"

namespace lanterna {
namespace {

class LongPlayback : public ::testing::Test {
 protected:
  void start(double seconds, int32_t limitDivisor) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const std::string path = test::makeFlvClip(seconds, 64, 48, 10);
    ASSERT_FALSE(path.empty());
    file_ = test::readFileBytes(path);
    peer_.serveFile(file_);
    app().TIMES = 1;
    app().LIMIT = static_cast<int32_t>(file_.size() / limitDivisor) + 1;
    app().accessMode = 2;
    std::snprintf(app().stream.mode, sizeof app().stream.mode, "vod");
    std::snprintf(streamLink().url, sizeof streamLink().url, "%s", peer_.url("/vod/long.flv").c_str());
    prepareHeadlessPlayback(window_, menu_, test::headlessSupply());
  }
  std::vector<uint32_t> stamps() { return presented_.stamps(); }

  std::vector<uint8_t> file_;
  test::StreamPeer peer_;
  HeadlessWindow window_;
  HeadlessMenuBar menu_;
  test::PresentedStamps presented_;
};

// A server that goes silent mid-answer (an outage: nothing arrives, nothing
// closes) is taken for gone after about 4 s, long before 30 idle passes, and
// the download goes on from the next byte.
TEST_F(LongPlayback, SilentServerIsReconnectedAfterAboutFourSeconds) {
  start(12, 4);
  peer_.breakAnswer(1, 5000, 40000);  // the second range stalls 40 s after 5000 bytes
  CheckOptions o;
  o.out = nullptr;
  o.seconds = 90;
  CheckOutcome outcome = runHeadlessPlayback(window_, o);
  EXPECT_EQ(outcome.reason, "eos");
  auto requests = peer_.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[2].first, requests[1].first + 5000);
  const auto after = static_cast<int32_t>(requests[2].atMs - requests[1].atMs);
  EXPECT_GE(after, kOutageSilenceMs - 500);
  EXPECT_LT(after, 10000) << "waited for the idle passes instead";
  for (size_t i = 3; i < requests.size(); ++i) EXPECT_EQ(requests[i].first, requests[i - 1].last + 1);
  EXPECT_EQ(requests.back().last, static_cast<int64_t>(file_.size()) - 1);
  auto s = stamps();
  for (size_t i = 1; i < s.size(); ++i) EXPECT_LT(s[i - 1], s[i]);
}

TEST_F(LongPlayback, NothingIsRequestedAfterTheLastRange) {
  start(45, 2);  // two ranges fetch the whole file within the first seconds
  size_t afterLast = 0;
  CheckOptions o;
  o.out = nullptr;
  o.seconds = 80;
  o.onSecond = [&](int) {
    const std::shared_ptr<Playback> pb = currentPlayback();
    if (pb && pb->fileComplete.load() && afterLast == 0) afterLast = peer_.requests().size();
  };
  CheckOutcome outcome = runHeadlessPlayback(window_, o);
  EXPECT_EQ(outcome.reason, "eos");
  ASSERT_GT(afterLast, 0u);
  auto requests = peer_.requests();
  EXPECT_EQ(requests.size(), afterLast) << "a request followed the complete file";
  EXPECT_EQ(requests.back().last, static_cast<int64_t>(file_.size()) - 1);
  EXPECT_EQ(outcome.reconnects, 0);
  // The file was complete long before the end: at least 35 s of idle connection.
  ASSERT_GE(outcome.lines.size(), 40u);
}

TEST_F(LongPlayback, SeekToMinuteOneStartsAtItsByteAndResumesOnAKeyFrame) {
  start(130, 8);
  size_t seekRequest = 0;
  int seekAt = 0;
  CheckOptions o;
  o.out = nullptr;
  o.seconds = 14;
  o.onSecond = [&](int second) {
    if (seekAt == 0 && currentPlaybackStatus().playing && second >= 3) {
      seekAt = second;
      seekRequest = peer_.requests().size();
      presented_.clear();
      app().seekMinute = 1;
      seekTo(app().seekMinute.load());
      waitPlaybackIdle(5000);
    }
  };
  CheckOutcome outcome = runHeadlessPlayback(window_, o);
  ASSERT_GT(seekAt, 0) << "playback never started";
  auto requests = peer_.requests();
  ASSERT_GT(requests.size(), seekRequest);
  const int64_t expected = static_cast<int64_t>(file_.size() / 130) * 60;
  EXPECT_EQ(requests[seekRequest].first, expected);
  EXPECT_EQ(requests[seekRequest].last - requests[seekRequest].first + 1, app().LIMIT);
  auto s = stamps();
  ASSERT_FALSE(s.empty()) << "nothing shown after the seek";
  // A picture already in the decoder when the seek came may still show; then
  // the next is a key frame (one a second) near minute 1.
  size_t first = 0;
  while (first < s.size() && s[first] < 55000u) ++first;
  EXPECT_LE(first, 2u);
  ASSERT_LT(first, s.size()) << "nothing shown after the seek";
  EXPECT_LE(s[first], 62000u);
  for (size_t i = 1; i < s.size(); ++i) EXPECT_LT(s[i - 1], s[i]);
}

}  // namespace
}  // namespace lanterna
