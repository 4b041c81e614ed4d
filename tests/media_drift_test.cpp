// A live stream against a sound card whose clock is half a percent off the
// stream's, ten minutes of media played faster than real time: the sound is
// stretched or squeezed so the buffer stays in its band and never runs dry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/player_app.h"
#include "media/drift_compensation.h"
#include "media/packet_queue.h"
#include "media/play_ctr.h"
#include "media/wave_out.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_wave_device.h"
#include "platform/thread.h"
#include "support/decode_fixtures.h"
#include "support/media_fixtures.h"

namespace lanterna {
namespace {

// What a playback would own, for the media layer's own tests.
StreamProperties gStream;
// The open flag a playback gives its decoding threads.
std::atomic<bool> gOpen{false};

using namespace std::chrono;

constexpr double kSpeed = 20;             // media seconds per second of the test
constexpr int64_t kMediaMs = 10 * 60 * 1000;
constexpr int32_t kPrefillMs = 4000;

class Drift : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override {
    queues.audioQueue.initialise();
    queues.videoQueue.initialise();
    app().packetQueues = &queues;
    proc().runEvent = &run;
    run.set();
    platform.install();
    app().mainWindow = platform.createMainWindow(u"Lanterna", u"LANTERNA", [](const Message&) { return 0L; });
    devices.playSpeed = kSpeed * GetParam();
    devices.recordBytes = false;
    devices.install();
    std::strcpy(app().stream.mode, "flive");
    app().VOL = 10;
    avClock().audioTimestamp = 0;
    avClock().audioLatency = 0;
    avClock().audioFailed = 0;
    gOpen = true;
  }
  void TearDown() override {
    gOpen = false;
    run.set();
    if (audio) EXPECT_TRUE(audio->wait(3000));
    audio.reset();
    waveOutput().closeOutput();
    std::vector<uint8_t> none(2);
    waveOutput().writePcm(none.data(), 0);
    setWaveSystem(nullptr);
    app().mainWindow = nullptr;
    app().packetQueues = nullptr;
    proc().runEvent = nullptr;
    queues.audioQueue.flush();
  }

  MediaQueues queues;
  Event run;
  FakePlatform platform;
  FakeWaveSystem devices{FakeWaveOut::Completion::RealTime};
  std::unique_ptr<Thread> audio;
};

TEST_P(Drift, TenMinutesWithoutARebufferAndWithinTheBand) {
  test::ClipPackets clip;
  ASSERT_TRUE(test::loadClipPackets(test::makeFlvClip(4, 64, 48, 10), clip));
  ASSERT_GT(clip.audio.size(), 100u);
  // The stream: the configuration, then the clip's raw blocks over and over,
  // 1024 samples at 44100 Hz apart, arriving at the stream's own pace.
  queues.pushAudio(clip.audio[0].bytes.data(), int32_t(clip.audio[0].bytes.size()), 0);
  size_t next = 1;
  int64_t pushed = 0;  // blocks queued
  auto stampOf = [](int64_t block) { return block * 1024 * 1000 / 44100; };
  auto pushUpTo = [&](int64_t mediaMs) {
    while (stampOf(pushed) <= mediaMs) {
      const auto& p = clip.audio[next];
      queues.pushAudio(p.bytes.data(), int32_t(p.bytes.size()), uint32_t(stampOf(pushed)));
      ++pushed;
      next = next + 1 < clip.audio.size() ? next + 1 : 1;
    }
  };
  pushUpTo(kPrefillMs);
  DecodingContext context;
  context.queues = &queues;
  context.runEvent = &run;
  context.playbackOpen = &gOpen;
  context.stream = &gStream;
  context.volume = &app().VOL;
  context.keepInStep = true;  // a live FLV stream
  audio = Thread::start("audio", [context] { return audioThreadMain(context); });
  const auto start = steady_clock::now();
  int32_t least = INT32_MAX, most = 0;
  int64_t settledSum = 0, settledCount = 0;
  bool ranDry = false;
  int64_t media = kPrefillMs;
  while (avClock().audioTimestamp.load() < kMediaMs) {
    ASSERT_LT(steady_clock::now() - start, seconds(90)) << "the test fell far behind its clock";
    std::this_thread::sleep_for(milliseconds(5));
    media = kPrefillMs + int64_t(duration_cast<microseconds>(steady_clock::now() - start).count() * kSpeed / 1000);
    pushUpTo(media);
    uint32_t oldest = 0, newest = 0;
    const bool any = queues.audioQueue.timeSpan(oldest, newest);
    if (!any) ranDry = true;
    // The level playback settles on (the output has taken its share of the
    // prefill by then), and after that the band around it.
    const uint32_t played = avClock().audioTimestamp.load();
    if (played > 5000 && played <= 10000 && any) {
      settledSum += newest - oldest;
      ++settledCount;
    }
    if (played > 30000 && any) {
      least = std::min<int32_t>(least, int32_t(newest - oldest));
      most = std::max<int32_t>(most, int32_t(newest - oldest));
    }
  }
  EXPECT_FALSE(ranDry) << "the sound queue ran dry: a rebuffer";
  ASSERT_GT(settledCount, 0);
  const int64_t settled = settledSum / settledCount;
  EXPECT_GE(least, settled / 2) << "settled at " << settled;
  EXPECT_LE(most, settled * 3 / 2) << "settled at " << settled;
  RecordProperty("settled_ms", int(settled));
  RecordProperty("least_ms", least);
  RecordProperty("most_ms", most);
}

INSTANTIATE_TEST_SUITE_P(Card, Drift, ::testing::Values(1.005, 0.995), [](const auto& info) {
  return std::string(info.param > 1 ? "HalfAPercentFast" : "HalfAPercentSlow");
});

// The stretch follows the buffer: none while settling, full below and above
// the band, and a jump in the level (a rebuffer, a drop) is settled on anew.
TEST(DriftCompensator, StretchesBelowTheTargetAndSqueezesAbove) {
  DriftCompensator d;
  for (int i = 0; i < 300; ++i) EXPECT_EQ(d.step(2000, 23), 0.0);  // settling
  EXPECT_TRUE(d.settled());
  EXPECT_NEAR(d.targetMs(), 2000, 1);
  double s = 0;
  for (int i = 0; i < 2000; ++i) s = d.step(1500, 23);
  EXPECT_NEAR(s, kMaxDriftCorrection, 1e-9);
  for (int i = 0; i < 2000; ++i) s = d.step(2200, 23);
  EXPECT_NEAR(s, -0.5 * kMaxDriftCorrection, 1e-4);
  s = d.step(9000, 23);  // a jump: settled on afresh
  EXPECT_EQ(s, 0.0);
  EXPECT_FALSE(d.settled());
}

// A stretch of half a percent makes half a percent more sound, over frames.
TEST(SoundStretcher, MakesAsManyMoreSamplesAsAsked) {
  SoundStretcher st;
  std::vector<int16_t> in(1024 * 2, 1000), out;
  size_t made = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(st.apply(in.data(), 1024, 2, 44100, kMaxDriftCorrection, out));
    made += out.size() / 2;
  }
  EXPECT_NEAR(double(made), 200 * 1024 * 1.005, 64);
}

}  // namespace
}  // namespace lanterna
