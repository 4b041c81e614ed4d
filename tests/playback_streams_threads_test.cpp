// Streams as real encoders make them, served by the companion server in each
// mode and played through the whole pipeline: B-frames shown in presentation
// order at their times, and streams that carry pictures but no sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/player_app.h"
#include "media/play_ctr.h"
#include "net/stream_link.h"
#include "platform/headless.h"
#include "playback/check_session.h"
#include "playback/playback_control.h"
#include "platform/fake/fake_wave_device.h"
#include "support/playback_supply.h"
#include "support/decode_fixtures.h"
#include "support/media_fixtures.h"
#include "support/presented_stamps.h"
#include "support/serve_fixtures.h"
#include "support/temp_dir.h"

namespace lanterna {
namespace {

constexpr int kFps = 15;
constexpr int kFrames = 3 * kFps;
constexpr int kIntervalMs = 1000 / kFps + 1;

// x264 Main with 3 B-frames, frames counted by the test pattern; with sound
// or without it (the FLV header then says video only, flags 1).
std::string bFrameClip(bool withSound) {
  std::string args = "-f lavfi -i testsrc=size=160x120:rate=15:duration=3";
  if (withSound) args += " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3";
  args += " -c:v libx264 -profile:v main -bf 3 -b_strategy 0 -g 15 -pix_fmt yuv420p";
  args += withSound ? " -c:a aac -ac 2 -ar 44100 -shortest" : " -an";
  return test::cachedMedia(withSound ? "bframes-sound.flv" : "bframes-mute.flv", args);
}

using Shown = test::PresentedStamps::Shown;

class StreamsPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    prepareHeadlessPlayback(window_, menu_, test::headlessSupply());
  }
  void TearDown() override { server_.stop(); }

  // Copies `path` into the served folder as `name`, with the FLV header's
  // flags byte set to `flags` when it is not negative.
  void addMedia(const std::string& path, const std::string& name, int flags = -1) {
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make " << name;
    std::vector<uint8_t> bytes = test::readFileBytes(path);
    ASSERT_GT(bytes.size(), 9u);
    if (flags >= 0) bytes[4] = static_cast<uint8_t>(flags);
    std::ofstream(media_.file(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  void serve() {
    std::string why;
    if (!server_.start(media_.path().string(), &why)) GTEST_SKIP() << "no lanterna-serve: " << why;
  }

  CheckOutcome play(const char* mode, const std::string& target, int seconds) {
    presented_.clear();
    app().TIMES = 1;
    app().LIMIT = 1024000;
    app().accessMode = 2;
    std::snprintf(app().stream.mode, sizeof app().stream.mode, "%s", mode);
    std::snprintf(streamLink().url, sizeof streamLink().url, "%s", server_.url(target).c_str());
    CheckOptions o;
    o.seconds = seconds;
    o.out = nullptr;
    return runHeadlessPlayback(window_, o);
  }

  std::vector<Shown> shown() { return presented_.shown(); }

  lanterna::testing::TempDir media_;
  test::ServeProcess server_;
  HeadlessWindow window_;
  HeadlessMenuBar menu_;
  test::PresentedStamps presented_;
};

// In presentation order, each picture once: every stamp above the last.
void expectInOrder(const std::vector<Shown>& s) {
  for (size_t i = 1; i < s.size(); ++i) EXPECT_LT(s[i - 1].ts, s[i].ts) << "picture " << i;
}

TEST_F(StreamsPlayback, BFramesAreShownInOrderAtTheirTimesToTheLastPicture) {
  addMedia(bFrameClip(true), "sound.flv");
  addMedia(bFrameClip(false), "mute.flv");
  serve();

  // Without sound the pictures keep their own times: all 45, the last two
  // (held back by the decoder for reordering) included, each within a frame
  // interval of its presentation time, counted from the first.
  CheckOutcome outcome = play("vod", "/vod/mute.flv", 30);
  EXPECT_EQ(outcome.reason, "eos");
  std::vector<Shown> s = shown();
  ASSERT_EQ(s.size(), size_t(kFrames));
  expectInOrder(s);
  EXPECT_NEAR(double(s.back().ts - s.front().ts), (kFrames - 1) * 1000.0 / kFps, 2.0);
  for (size_t i = 1; i < s.size(); ++i) {
    const int64_t due = int64_t(s[i].ts) - int64_t(s[0].ts);
    EXPECT_NEAR(double(s[i].atMs - s[0].atMs), double(due), kIntervalMs) << "picture " << i;
  }
  const uint32_t lastPicture = s.back().ts;

  // With sound the pictures follow it, and none is replaced before a screen
  // could show it. (A first picture decoded before the sound has started may
  // go unshown; the last one may not.)
  outcome = play("vod", "/vod/sound.flv", 30);
  EXPECT_EQ(outcome.reason, "eos");
  s = shown();
  ASSERT_GE(s.size(), size_t(kFrames - 1));
  expectInOrder(s);
  EXPECT_EQ(s.back().ts, lastPicture);
  int replacedAtOnce = 0;
  for (size_t i = 1; i < s.size(); ++i) replacedAtOnce += s[i].atMs - s[i - 1].atMs < 17;
  EXPECT_LE(replacedAtOnce, kFrames / 10) << "pictures replaced within 17 ms";
  // The sound ends with the last packet while pictures remain: the last
  // second's pictures still come at the clip's own rate, not in slow motion.
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i].ts + 1000 < lastPicture) continue;
    EXPECT_LT(s[i].atMs - s[i - 1].atMs, 2 * kIntervalMs) << "picture " << i << " of the last second";
  }
}

// Sound without pictures (a radio channel, header flags 4) on demand: it
// starts on its buffered sound, plays its tone with the picture area left
// alone, seeks (there is no key frame to find) and ends.
TEST_F(StreamsPlayback, SoundWithoutPicturesPlaysSeeksAndEnds) {
  FakeWaveSystem devices{FakeWaveOut::Completion::RealTime};
  devices.install();
  addMedia(test::cachedMedia("radio-64s.flv",
                             "-f lavfi -i sine=frequency=440:sample_rate=22050 -c:a aac -b:a 24k -ac 1 -t 64"),
           "radio.flv");
  serve();
  uint32_t heardAfterSeek = 0;
  CheckOptions o;
  o.seconds = 30;
  o.out = nullptr;
  o.onSecond = [&](int second) {
    if (second == 3) {
      app().seekMinute = 1;
      seekTo(app().seekMinute.load());
    }
    if (second > 3) heardAfterSeek = std::max(heardAfterSeek, avClock().audioTimestamp.load());
  };
  app().TIMES = 1;
  app().LIMIT = 204800;
  app().accessMode = 2;
  std::snprintf(app().stream.mode, sizeof app().stream.mode, "vod");
  std::snprintf(streamLink().url, sizeof streamLink().url, "%s", server_.url("/vod/radio.flv").c_str());
  const CheckOutcome outcome = runHeadlessPlayback(window_, o);
  setWaveSystem(nullptr);
  EXPECT_EQ(outcome.reason, "eos");
  EXPECT_TRUE(shown().empty());
  EXPECT_GE(heardAfterSeek, 62000u) << "the sound went on after the seek to minute 1";
  ASSERT_GT(devices.openCount(), 0);
  auto dev = devices.device(0);
  EXPECT_EQ(dev->format.samplesPerSec, 22050u);
  const auto pcm = dev->written();
  const size_t frames = pcm.size() / 2;
  ASSERT_GT(frames, 22050u * 3) << "at least the three seconds before the seek";
  const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
  EXPECT_GT(test::toneShare(samples + 4096, 22050 * 2, 1, 22050, 440), 0.8);
}

// A stream without sound, as its header says (flags 1) or not (flags 5),
// shows its pictures in every mode; an on-demand one also ends.
class VideoOnly : public StreamsPlayback, public ::testing::WithParamInterface<const char*> {};

TEST_P(VideoOnly, ShowsItsPictures) {
  addMedia(bFrameClip(false), "flags1.flv");
  addMedia(bFrameClip(false), "flags5.flv", 5);
  serve();
  const std::string mode = GetParam();
  for (const char* name : {"flags1", "flags5"}) {
    SCOPED_TRACE(name);
    const std::string file = std::string(name) + ".flv";
    if (mode == "vod") {
      EXPECT_EQ(play("vod", "/vod/" + file, 30).reason, "eos");
      EXPECT_EQ(shown().size(), size_t(kFrames));
    } else {
      // Live: the start waits for its buffer, then the pictures run on.
      play(mode.c_str(), mode == "flive" ? "/flive/" + file : "/live/" + std::string(name), 10);
      EXPECT_GE(shown().size(), size_t(2 * kFps));
    }
    expectInOrder(shown());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, VideoOnly, ::testing::Values("vod", "flive", "live"));

}  // namespace
}  // namespace lanterna
