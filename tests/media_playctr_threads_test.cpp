// The decoding threads on real ffmpeg-made packets, with a recording audio
// device: configuration checks, the audio clock, the end-of-stream rule,
// AMR-NB live audio, sound that cannot be decoded, pacing and dropping, size changes, stopping, and the
// whole clip through both threads against the audio clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/commands.h"
#include "core/player_app.h"
#include "core/stream_mode.h"
#include "media/packet_queue.h"
#include "media/play_ctr.h"
#include "media/wave_out.h"
#include "platform/clock.h"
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
ClockParts gPlayClock;

using namespace std::chrono_literals;
using test::QueuedPacket;

// Ticks advance by `step` on every read; sleeps are recorded, not slept.
class RecordingClock : public Clock {
 public:
  uint32_t tickCount() override { return now_.fetch_add(step.load()) + step.load(); }
  void sleep(int ms) override {
    size_t n;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sleeps_.push_back(ms);
      n = sleeps_.size();
    }
    if (onSleep) onSleep(n);
  }
  // Called after the n-th sleep was recorded, on the sleeping thread; set
  // before the thread that sleeps starts.
  std::function<void(size_t n)> onSleep;
  std::vector<int> sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }
  std::atomic<uint32_t> step{1};

 private:
  std::atomic<uint32_t> now_{100000};
  std::mutex mutex_;
  std::vector<int> sleeps_;
};

std::mutex gDebugMutex;
std::string gDebugText;
void captureDebug(const std::string& t) {
  std::lock_guard<std::mutex> lock(gDebugMutex);
  gDebugText += t;
}

template <class Pred>
bool waitFor(Pred pred, int ms = 5000) {
  for (int i = 0; i < ms / 2; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

const test::ClipPackets& clip(int w = 320, int h = 240, double seconds = 2) {
  static std::map<std::string, test::ClipPackets> cache;
  const std::string key = std::to_string(w) + "x" + std::to_string(h) + "-" + std::to_string(seconds);
  auto it = cache.find(key);
  if (it == cache.end()) {
    test::ClipPackets c;
    EXPECT_TRUE(test::loadClipPackets(test::makeFlvClip(seconds, w, h, 15), c));
    it = cache.emplace(key, std::move(c)).first;
  }
  return it->second;
}

// The clip's video packets grouped per picture (parameter sets go with the first).
std::vector<std::vector<QueuedPacket>> pictures(const test::ClipPackets& c) {
  std::vector<std::vector<QueuedPacket>> out;
  for (const auto& p : c.video) {
    if (out.empty() || p.timestamp != out.back().back().timestamp) out.emplace_back();
    out.back().push_back(p);
  }
  return out;
}

class PlayCtrThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    queues.videoQueue.initialise();
    queues.audioQueue.initialise();
    app().packetQueues = &queues;
    proc().runEvent = &run;
    run.set();
    platform.install();
    app().mainWindow = platform.createMainWindow(u"Lanterna", u"LANTERNA", [](const Message&) { return 0L; });
    devices.install();
    auto& c = avClock();
    c.audioTimestamp = 0;
    c.audioLatency = 0;
    c.decodeTime = 0;
    c.audioFailed = 0;
    resetPlayCounters();
    std::strcpy(app().stream.mode, "vod");
    gStream.durationSeconds = 0;
    gStream.frameInterval = 66;
    gStream.videoWidth = 320;
    gStream.videoHeight = 240;
    app().VOL = 10;
    gPlayClock.clear();
    gOpen = true;
  }
  void TearDown() override {
    gOpen = false;
    run.set();
    for (auto* t : {&video, &audio})
      if (*t) EXPECT_TRUE((*t)->wait(3000)) << "a decoding thread did not stop";
    video.reset();
    audio.reset();
    setPresentObserver(nullptr);
    setClock(nullptr);
    setDebugOutput(nullptr);
    waveOutput().closeOutput();
    std::vector<uint8_t> none(2);
    waveOutput().writePcm(none.data(), 0);  // lets go of what the device handed back
    setWaveSystem(nullptr);
    app().mainWindow = nullptr;
    app().packetQueues = nullptr;
    proc().runEvent = nullptr;
    queues.videoQueue.flush();
    queues.audioQueue.flush();
  }
  void pushAudio(const std::vector<uint8_t>& bytes, uint32_t ts) {
    queues.pushAudio(bytes.data(), int32_t(bytes.size()), ts);
  }
  void pushVideo(const std::vector<QueuedPacket>& packets, uint32_t ts) {
    for (const auto& p : packets) queues.pushVideo(p.bytes.data(), int32_t(p.bytes.size()), ts);
  }
  // What a playback gives its decoding threads, here the test's process state.
  static PresentTarget windowTarget() {
    const PlayerApp& a = app();
    PresentTarget t;
    t.fullScreen = a.fullScreen.load();
    t.ratio = a.RATIO;
    t.videoArea = a.videoArea;
    t.screenWidth = proc().screenWidth;
    t.screenHeight = proc().screenHeight;
    t.window = a.mainWindow;
    return t;
  }
  static DecodingContext context() {
    DecodingContext c;
    c.queues = app().packetQueues;
    c.runEvent = proc().runEvent;
    c.playbackOpen = &gOpen;
    c.stream = &gStream;
    c.playClock = &gPlayClock;
    c.volume = &app().VOL;
    c.live = isLiveMode(app().stream.mode);
    c.presentTarget = windowTarget;
    return c;
  }
  void startAudio() { audio = Thread::start("audio", [c = context()] { return audioThreadMain(c); }); }
  void startVideo() { video = Thread::start("video", [c = context()] { return videoThreadMain(c); }); }
  bool posted(uint32_t id) {
    auto p = platform.pendingCommands();
    return std::find(p.begin(), p.end(), id) != p.end();
  }

  MediaQueues queues;
  Event run;
  FakePlatform platform;
  FakeWaveSystem devices{FakeWaveOut::Completion::Instant};
  std::unique_ptr<Thread> video, audio;
};

// --- audio ------------------------------------------------------------------

TEST_F(PlayCtrThreads, ConfigurationPacketChecks) {
  const auto& raw = clip().audio.at(5);  // a real 44100 Hz stereo raw block
  struct Case {
    std::vector<uint8_t> config;
    bool ends;
    int latency, rate, channels;
    uint32_t blockBytes;
  } cases[] = {
      {{0, 0x12, 0x10}, false, 736, 44100, 2, 4096},
      {{0, 0x13, 0x88}, false, 1472, 22050, 1, 2048},  // a block that does not fit still gives a frame
      {{0, 0x2B, 0x10}, true, 0, 0, 0, 0},             // object type 5
      {{0, 0x12}, true, 0, 0, 0, 0},                   // too short
      {{0, 0x17, 0x90}, true, 0, 0, 0, 0},             // escape rate index 15
      {{0, 0x12, 0x40}, true, 0, 0, 0, 0},             // channel configuration 8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "config " << int(c.config[1]));
    avClock().audioLatency = 0;
    const int opensBefore = devices.openCount();
    pushAudio(c.config, 0);
    pushAudio(raw.bytes, 23);
    startAudio();
    if (c.ends) {
      // The sound is given up, but the thread still empties its queue and
      // leaves the time to the pictures.
      ASSERT_TRUE(waitFor([&] { return queues.audioQueue.count() == 0 && avClock().audioBusy.load() == 0; }));
      EXPECT_TRUE(audio->running());
      EXPECT_EQ(avClock().audioFailed.load(), 1);
      EXPECT_TRUE(gOpen.load());  // the playback goes on without sound
      EXPECT_EQ(devices.openCount(), opensBefore);
      EXPECT_EQ(avClock().audioLatency.load(), 0);
      gOpen = false;
      run.set();
      ASSERT_TRUE(audio->wait(2000));
      gOpen = true;
    } else {
      EXPECT_EQ(avClock().audioFailed.load(), 0);
      ASSERT_TRUE(waitFor([&] { return devices.openCount() > opensBefore && devices.device(-1)->blocksWritten() > 0; }));
      EXPECT_EQ(avClock().audioLatency.load(), c.latency);
      auto dev = devices.device(-1);
      EXPECT_EQ(int(dev->format.samplesPerSec), c.rate);
      EXPECT_EQ(dev->format.channels, c.channels);
      EXPECT_EQ(dev->blockSizes().at(0), c.blockBytes);
      EXPECT_EQ(dev->volume(), volumeWord(10));
      gOpen = false;
      run.set();
      ASSERT_TRUE(audio->wait(2000));
      EXPECT_TRUE(dev->closed());
      gOpen = true;
    }
    audio.reset();
    queues.audioQueue.flush();
  }
}

TEST_F(PlayCtrThreads, RawBlockSetUpFailureWritesTheAssertionText) {
  setDebugOutput(&captureDebug);
  pushAudio({0, 0x12, 0x00}, 0);  // channel configuration 0 with no channel count known
  startAudio();
  ASSERT_TRUE(waitFor([] {
    std::lock_guard<std::mutex> lock(gDebugMutex);
    return !gDebugText.empty();
  }));
  std::lock_guard<std::mutex> lock(gDebugMutex);
  EXPECT_EQ(gDebugText, kRawBlockAssertText);
  // No decoder set-up, no sound: the pictures keep their own time.
  ASSERT_TRUE(waitFor([] { return avClock().audioFailed.load() == 1; }));
  EXPECT_EQ(avClock().audioLatency.load(), 0);
}

TEST_F(PlayCtrThreads, AGoodConfigurationAfterABrokenOneBringsTheSoundBack) {
  const auto& raw = clip().audio.at(5);
  pushAudio({0, 0x12, 0x00}, 0);  // no channel count: refused
  pushAudio(raw.bytes, 23);       // dropped, keeps no time
  pushAudio({0, 0x12, 0x10}, 40);  // a new stream's configuration
  pushAudio(raw.bytes, 5000);
  startAudio();
  ASSERT_TRUE(waitFor([&] { return devices.openCount() == 1 && devices.device(0)->blocksWritten() == 1; }));
  EXPECT_EQ(avClock().audioFailed.load(), 0);
  EXPECT_EQ(avClock().audioLatency.load(), 736);
  EXPECT_EQ(avClock().audioTimestamp.load(), 5000u);
}

TEST_F(PlayCtrThreads, PlayClockFollowsTheAudioTimeStamp) {
  pushAudio(clip().audio[0].bytes, 0);
  pushAudio(clip().audio[3].bytes, 3723500);
  startAudio();
  ASSERT_TRUE(waitFor([] { return avClock().audioTimestamp.load() == 3723500; }));
  EXPECT_EQ(gPlayClock.hours.load(), 1);
  EXPECT_EQ(gPlayClock.minutes.load(), 2);
  EXPECT_EQ(gPlayClock.seconds.load(), 3);
}

// The audio thread never ends a playback at its duration: the stream
// ends when everything has been shown and heard, which the tick decides.
TEST_F(PlayCtrThreads, AudioThreadNeverEndsThePlaybackItself) {
  const struct {
    const char* mode;
    int32_t duration;
    uint32_t stamp;
  } cases[] = {{"vod", 120, 119000}, {"vod", 3, 4000000}, {"flive", 120, 119000}};
  const auto& raw = clip().audio.at(4).bytes;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.duration << " " << c.stamp);
    platform.pump();
    std::strcpy(app().stream.mode, c.mode);
    gStream.durationSeconds = c.duration;
    pushAudio(clip().audio[0].bytes, 0);
    pushAudio(raw, c.stamp);
    startAudio();
    ASSERT_TRUE(waitFor([&] { return avClock().audioTimestamp.load() == c.stamp && avClock().audioBusy.load() == 0; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(audio->running());
    EXPECT_TRUE(gOpen.load());
    EXPECT_FALSE(posted(kCmdEndOfStream));
    gOpen = false;
    run.set();
    ASSERT_TRUE(audio->wait(2000));
    audio.reset();
    gOpen = true;
  }
}

// An AudioSpecificConfig written bit by bit: each pair is (value, bits).
std::vector<uint8_t> packedConfig(const std::vector<std::pair<uint32_t, int>>& fields) {
  std::vector<uint8_t> out{0};  // the FLV AAC packet type: configuration
  int used = 8;
  for (const auto& [value, bits] : fields) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used == 8) {
        out.push_back(0);
        used = 0;
      }
      out.back() |= uint8_t(((value >> i) & 1) << (7 - used));
      ++used;
    }
  }
  return out;
}

// No HE-AAC encoder ships with Debian's ffmpeg, so the configurations are
// written by hand over AAC-LC blocks of the 22050 Hz core: object type 5
// (SBR) and 29 (SBR and parametric stereo) signalled explicitly, and the
// sync extension after an LC configuration. The decoder doubles the rate;
// the output is opened at what it reports, and the tone stays a tone.
TEST_F(PlayCtrThreads, HeAacPlaysAtTheRateTheDecoderReports) {
  struct Case {
    const char* name;
    int coreChannels;
    std::vector<uint8_t> config;
    uint32_t rate;
    uint16_t channels;
  };
  const std::vector<Case> cases = {
      {"HE-AAC", 2, packedConfig({{5, 5}, {7, 4}, {2, 4}, {4, 4}, {2, 5}, {0, 3}}), 44100, 2},
      {"HE-AAC v2", 1, packedConfig({{29, 5}, {7, 4}, {1, 4}, {4, 4}, {2, 5}, {0, 3}}), 44100, 2},
      {"sync extension", 2, packedConfig({{2, 5}, {7, 4}, {2, 4}, {0, 3}, {0x2B7, 11}, {5, 5}, {1, 1}, {4, 4}}),
       44100, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ClipPackets core;
    const std::string channels = std::to_string(c.coreChannels);
    ASSERT_TRUE(test::loadClipPackets(
        test::cachedMedia("lc-core-22050-" + channels + "ch.flv",
                          "-f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=frequency=440:sample_rate=22050 "
                          "-c:v libx264 -pix_fmt yuv420p -c:a aac -ac " + channels + " -ar 22050 -t 2"),
        core));
    ASSERT_GT(core.audio.size(), 40u);
    const int opensBefore = devices.openCount();
    pushAudio(c.config, 0);
    for (size_t i = 1; i < core.audio.size(); ++i) pushAudio(core.audio[i].bytes, core.audio[i].timestamp);
    startAudio();
    ASSERT_TRUE(waitFor([&] { return queues.audioQueue.count() == 0 && avClock().audioBusy.load() == 0; }));
    EXPECT_EQ(avClock().audioFailed.load(), 0);
    ASSERT_GT(devices.openCount(), opensBefore);
    auto dev = devices.device(-1);
    EXPECT_EQ(dev->format.samplesPerSec, c.rate);
    EXPECT_EQ(dev->format.channels, c.channels);
    EXPECT_EQ(avClock().audioLatency.load(), aacOutputLatency(22050));
    auto pcm = dev->written();
    const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
    const size_t frames = pcm.size() / 2 / c.channels;
    ASSERT_GT(frames, 3u * 4096u);
    // About two seconds of sound at the doubled rate.
    EXPECT_NEAR(double(frames), 2.0 * c.rate, 0.1 * c.rate);
    EXPECT_GT(test::toneShare(samples + c.channels * 4096, frames - 8192, c.channels, c.rate, 440), 0.8);
    gOpen = false;
    run.set();
    ASSERT_TRUE(audio->wait(2000));
    audio.reset();
    gOpen = true;
  }
}

TEST_F(PlayCtrThreads, LiveAmrNbOpensTheOutputAtEightKilohertz) {
  auto frames = test::amrTonePackets(2);
  ASSERT_GE(frames.size(), 90u) << "sox could not write AMR-NB";
  std::strcpy(app().stream.mode, "live");
  for (const auto& f : frames) pushAudio(f.bytes, f.timestamp);
  startAudio();
  ASSERT_TRUE(waitFor([&] { return queues.audioQueue.count() == 0 && devices.openCount() == 1; }));
  ASSERT_TRUE(waitFor([&] { return devices.device(0)->blocksWritten() == int(frames.size()); }));
  auto dev = devices.device(0);
  EXPECT_EQ(dev->format.samplesPerSec, 8000u);
  EXPECT_EQ(dev->format.channels, 1);
  EXPECT_EQ(avClock().audioLatency.load(), kAmrOutputLatency);
  // One 20 ms frame per block (the first is a little shorter: the sound of
  // a live stream goes through the drift resampler, whose filter delays it).
  EXPECT_EQ(dev->blockSizes().at(10), 320u);
  auto pcm = dev->written();
  const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
  EXPECT_GT(test::toneShare(s + 800, pcm.size() / 2 - 800, 1, 8000, 440), 0.8);
}

TEST_F(PlayCtrThreads, LiveAdtsFramesDecodeWhole) {
  auto frames = test::adtsTonePackets(1);
  ASSERT_GT(frames.size(), 20u);
  std::strcpy(app().stream.mode, "live");
  for (const auto& f : frames) pushAudio(f.bytes, f.timestamp);
  startAudio();
  ASSERT_TRUE(waitFor([&] { return devices.openCount() == 1 && devices.device(0)->blocksWritten() == int(frames.size()); }));
  EXPECT_EQ(devices.device(0)->format.samplesPerSec, 44100u);
  EXPECT_EQ(devices.device(0)->format.channels, 2);
  EXPECT_EQ(avClock().audioLatency.load(), 736);
  EXPECT_EQ(devices.device(0)->blockSizes().at(3), 4096u);
}

TEST_F(PlayCtrThreads, LiveSoundThatNeverDecodesIsGivenUp) {
  std::strcpy(app().stream.mode, "live");
  // ADTS headers in front of bytes that are no AAC: nothing ever decodes.
  std::vector<uint8_t> junk = {0xFF, 0xF1, 0x50, 0x80, 0x08, 0x3F, 0xFC};
  junk.resize(64, 0x11);
  for (int i = 0; i < 100; ++i) pushAudio(junk, uint32_t(i * 23));
  startAudio();
  ASSERT_TRUE(waitFor([&] { return avClock().audioFailed.load() == 1; }));
  ASSERT_TRUE(waitFor([&] { return queues.audioQueue.count() == 0; }));
  EXPECT_EQ(devices.openCount(), 0);
  EXPECT_EQ(avClock().audioLatency.load(), 0);
  EXPECT_LT(avClock().audioTimestamp.load(), 100u * 23) << "given-up sound keeps no time";
}

// --- stopping ----------------------------------------------------------------

TEST_F(PlayCtrThreads, StopWakesThreadsBlockedOnTheRunEvent) {
  run.reset();
  startAudio();
  startVideo();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(audio->running());
  EXPECT_TRUE(video->running());
  gOpen = false;
  run.set();
  EXPECT_TRUE(audio->wait(1000));
  EXPECT_TRUE(video->wait(1000));
  EXPECT_EQ(avClock().currentPicture.load(), nullptr);
}

TEST_F(PlayCtrThreads, RetiredThreadsTouchNothingShared) {
  run.reset();
  startAudio();
  startVideo();
  std::this_thread::sleep_for(30ms);
  pushAudio(clip().audio[0].bytes, 777);
  pushVideo(pictures(clip())[0], 777);
  retireDecodingThreads();  // a stop gave them up; the playback flag is set again for the next one
  run.set();
  EXPECT_TRUE(audio->wait(1000));
  EXPECT_TRUE(video->wait(1000));
  EXPECT_EQ(queues.audioQueue.count(), 1);
  EXPECT_GT(queues.videoQueue.count(), 0);
  EXPECT_EQ(avClock().audioTimestamp.load(), 0u);
  EXPECT_EQ(devices.openCount(), 0);
}

// --- video -------------------------------------------------------------------

class VideoThread : public PlayCtrThreads {
 protected:
  void SetUp() override {
    PlayCtrThreads::SetUp();
    setClock(&clock);
    setPresentObserver([this](const uint16_t* px, int w, int h, uint32_t ts) {
      std::lock_guard<std::mutex> lock(mutex);
      shown.push_back({ts, w, h});
      if (firstPicture.empty()) firstPicture.assign(px, px + size_t(w) * h);
    });
  }
  void TearDown() override {
    PlayCtrThreads::TearDown();
    setClock(nullptr);
  }
  // Queues the first stamps.size() pictures of the clip with those stamps and
  // waits until they have all been decoded.
  void runPictures(const std::vector<uint32_t>& stamps, const test::ClipPackets& c = clip()) {
    auto pics = pictures(c);
    for (size_t i = 0; i < stamps.size(); ++i) pushVideo(pics.at(i), stamps[i]);
    if (!video) startVideo();
    const uint32_t want = uint32_t(stamps.size());
    // Counted once each picture has been presented or dropped.
    ASSERT_TRUE(waitFor([&] {
      return playCounters().presented.load() + playCounters().dropped.load() >= want || !video->running();
    }));
  }
  struct Shown {
    uint32_t ts;
    int w, h;
  };
  std::vector<Shown> shownCopy() {
    std::lock_guard<std::mutex> lock(mutex);
    return shown;
  }
  RecordingClock clock;
  std::mutex mutex;
  std::vector<Shown> shown;
  std::vector<uint16_t> firstPicture;
};

// The first picture is shown as soon as it is decoded, however far ahead of
// the sound; the ones after it sleep by their lead.
TEST_F(VideoThread, SleepsByTheLeadOverTheAudioHeard) {
  avClock().audioTimestamp = 10000;
  avClock().audioLatency = 736;
  runPictures({9600, 9500, 9300, 9250, 9200, 9198});
  EXPECT_EQ(clock.sleeps(), (std::vector<int>{180, 130, 70, 20}));
  EXPECT_EQ(playCounters().presented.load(), 6u);
  auto s = shownCopy();
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0].ts, 9600u);
  EXPECT_EQ(s[5].ts, 9198u);
}

TEST_F(VideoThread, WithoutAnAudioClockPicturesWaitAndShowOnlyAboveHalfASecond) {
  for (int32_t interval : {66, 501}) {
    SCOPED_TRACE(interval);
    resetPlayCounters();
    // Each round is a stream of its own: a fraction of a second of pictures
    // with no sound yet, not a second of pictures with none at all.
    queues.videoQueue.flush();
    gStream.frameInterval = interval;
    const uint32_t base = interval * 100;
    const size_t sleptBefore = clock.sleeps().size();
    runPictures({base, base + 66, base + 133});
    // The first picture is shown at once; the two after it wait for the sound.
    EXPECT_EQ(clock.sleeps().size() - sleptBefore, 2u);
    for (int ms : clock.sleeps()) EXPECT_EQ(ms, 75);
    EXPECT_EQ(avClock().decodeTime.load(), 500);
    EXPECT_EQ(playCounters().presented.load(), interval > 500 ? 3u : 1u);
    EXPECT_EQ(playCounters().dropped.load(), interval > 500 ? 0u : 2u);
    gOpen = false;
    run.set();
    ASSERT_TRUE(video->wait(2000));
    video.reset();
    gOpen = true;
  }
}

TEST_F(VideoThread, WithoutWorkingSoundPicturesKeepTheWallClockAndTheStatusClock) {
  avClock().audioFailed = 1;
  avClock().audioLatency = 0;
  runPictures({5000, 5066, 5133, 5200});
  // Shown, not held back by a missing audio clock. The recording clock does
  // not move on a sleep, so each picture sleeps its whole distance from the
  // first (66 + 133 + 200 ms) less the few ticks the decoding took.
  EXPECT_EQ(playCounters().presented.load(), 4u);
  int slept = 0;
  for (int ms : clock.sleeps()) {
    EXPECT_LE(ms, 50);
    slept += ms;
  }
  EXPECT_GT(slept, 399 - 60);
  EXPECT_LE(slept, 399);
  EXPECT_EQ(gPlayClock.seconds.load(), 5);
  avClock().audioFailed = 0;
}

TEST_F(VideoThread, PictureTakingAFullFrameIntervalIsDropped) {
  avClock().audioLatency = 736;
  avClock().audioTimestamp = 0x7FFFFFFF;  // audio far ahead: no sleeps
  for (uint32_t step : {66u, 65u}) {
    SCOPED_TRACE(step);
    resetPlayCounters();
    clock.step = step;
    // The first picture is shown however long it took.
    runPictures({0, 66, 133});
    EXPECT_EQ(playCounters().presented.load(), step < 66 ? 3u : 1u);
    EXPECT_EQ(playCounters().dropped.load(), step < 66 ? 0u : 2u);
    EXPECT_EQ(avClock().decodeTime.load(), int32_t(step));
    gOpen = false;
    run.set();
    ASSERT_TRUE(video->wait(2000));
    video.reset();
    gOpen = true;
  }
  EXPECT_TRUE(clock.sleeps().empty());
}

// A seek flushes the queue while the thread holds the next picture, already
// taken out and waiting for the one after it to end its access unit: that
// picture belongs to the old position and is never shown, and the decoder
// starts over at the new position's key frame.
TEST_F(VideoThread, PicturesTakenBeforeAFlushAreNeverShownAfterIt) {
  avClock().audioTimestamp = 0x7FFFFFFF;  // audio far ahead: no sleeps
  avClock().audioLatency = 736;
  const auto pics = pictures(clip());
  std::vector<uint32_t> stamps;
  std::atomic<bool> flushed{false};
  setPresentObserver([&](const uint16_t*, int, int, uint32_t ts) {
    std::lock_guard<std::mutex> lock(mutex);
    stamps.push_back(ts);
    if (flushed.exchange(true)) return;
    queues.videoQueue.flush();
    for (uint32_t i = 0; i < 3; ++i) pushVideo(pics.at(i), 50000 + 66 * i);
  });
  for (uint32_t i = 0; i < 4; ++i) pushVideo(pics.at(i), 1000 + 66 * i);
  startVideo();
  ASSERT_TRUE(waitFor([&] { return playCounters().presented.load() >= 4; }));
  ASSERT_TRUE(waitFor([&] { return queues.videoQueue.count() == 0; }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(stamps, (std::vector<uint32_t>{1000, 50000, 50066, 50132}));
}

// A seek's flush while a picture is paced against the audio: that picture,
// decoded from the old position, is never shown; the new position's are.
TEST_F(VideoThread, APictureFlushedWhileItIsPacedIsNeverShown) {
  avClock().audioTimestamp = 10000;
  avClock().audioLatency = 736;  // every picture here is ahead of the audio: each sleeps
  const auto pics = pictures(clip());
  std::vector<uint32_t> stamps;
  setPresentObserver([&](const uint16_t*, int, int, uint32_t ts) {
    std::lock_guard<std::mutex> lock(mutex);
    stamps.push_back(ts);
  });
  clock.onSleep = [&](size_t n) {
    if (n != 1) return;  // the second picture's pacing (the first is shown at once)
    queues.videoQueue.flush();
    for (uint32_t i = 0; i < 3; ++i) pushVideo(pics.at(i), 50000 + 66 * i);
  };
  for (uint32_t i = 0; i < 4; ++i) pushVideo(pics.at(i), 9500 + 66 * i);
  startVideo();
  ASSERT_TRUE(waitFor([&] { return playCounters().presented.load() >= 4; }));
  ASSERT_TRUE(waitFor([&] { return queues.videoQueue.count() == 0; }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(stamps, (std::vector<uint32_t>{9500, 50000, 50066, 50132}));
}

TEST_F(VideoThread, ParameterSetsAloneNeitherSleepNorPresent) {
  avClock().audioLatency = 736;
  auto first = pictures(clip())[0];
  std::vector<QueuedPacket> sets;
  for (const auto& p : first)
    if ((p.bytes[4] & 0x1F) == 7 || (p.bytes[4] & 0x1F) == 8) sets.push_back(p);
  ASSERT_EQ(sets.size(), 2u);
  pushVideo(sets, 0);
  startVideo();
  ASSERT_TRUE(waitFor([&] { return queues.videoQueue.count() == 0; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(playCounters().decoded.load(), 0u);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_TRUE(shownCopy().empty());
}

TEST_F(VideoThread, ZeroFrameIntervalEndsTheThreadAfterTheFirstPicture) {
  gStream.frameInterval = 0;
  avClock().audioLatency = 736;
  runPictures({0, 66, 133});
  ASSERT_TRUE(video->wait(2000));
  EXPECT_EQ(playCounters().decoded.load(), 1u);
  EXPECT_EQ(playCounters().presented.load(), 0u);
  EXPECT_TRUE(gOpen.load());
  EXPECT_EQ(avClock().currentPicture.load(), nullptr);
}

TEST_F(VideoThread, PictureFollowsTheDecodedSizeNotTheAnnouncedOne) {
  avClock().audioLatency = 736;
  avClock().audioTimestamp = 0x7FFFFFFF;
  gStream.videoWidth = 640;  // the metadata promised more than the stream carries
  gStream.videoHeight = 480;
  runPictures({0, 66, 133});
  ASSERT_TRUE(waitFor([&] { return shownCopy().size() == 3; }));
  std::vector<uint16_t> px;
  int w = 0, h = 0;
  ASSERT_TRUE(copyCurrentPicture(px, w, h));
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(px.size(), 320u * 240u);
  // A new SPS with a smaller size mid-stream: the picture follows it.
  const auto& small = clip(176, 144, 1);
  auto pics = pictures(small);
  pushVideo(pics[0], 200);
  pushVideo(pics[1], 266);
  ASSERT_TRUE(waitFor([&] { return shownCopy().size() == 5; }));
  auto s = shownCopy();
  EXPECT_EQ(s[0].w, 320);
  EXPECT_EQ(s[4].w, 176);
  EXPECT_EQ(s[4].h, 144);
  ASSERT_TRUE(copyCurrentPicture(px, w, h));
  EXPECT_EQ(w * h, 176 * 144);
}

TEST_F(VideoThread, PicturesWiderThan4096AreRefused) {
  avClock().audioLatency = 736;
  avClock().audioTimestamp = 0x7FFFFFFF;
  const auto& wide = clip(4112, 16, 1);
  auto pics = pictures(wide);
  ASSERT_GE(pics.size(), 3u);
  for (size_t i = 0; i < 3; ++i) pushVideo(pics[i], uint32_t(i * 66));
  startVideo();
  ASSERT_TRUE(waitFor([&] { return queues.videoQueue.count() == 0 && avClock().videoBusy.load() == 0; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(playCounters().decoded.load(), 0u);
  EXPECT_TRUE(shownCopy().empty());
  std::vector<uint16_t> px;
  int w = 0, h = 0;
  EXPECT_FALSE(copyCurrentPicture(px, w, h));
  // A stream of a size we show goes on as usual behind it.
  runPictures({300, 366});
  EXPECT_EQ(playCounters().presented.load(), 2u);
}

// --- the whole clip ----------------------------------------------------------

TEST_F(PlayCtrThreads, ClipPlaysThroughBothThreadsPacedToTheAudioClock) {
  FakeWaveSystem realTime(FakeWaveOut::Completion::RealTime);
  realTime.install();
  const auto& c = clip(320, 240, 2);
  struct Shown {
    uint32_t ts;
    int32_t heard;  // audio position being heard when the picture was shown
    std::chrono::steady_clock::time_point at;
  };
  std::mutex m;
  std::vector<Shown> shown;
  std::vector<uint16_t> first;
  setPresentObserver([&](const uint16_t* px, int w, int h, uint32_t ts) {
    std::lock_guard<std::mutex> lock(m);
    const int32_t heard = int32_t(avClock().audioTimestamp.load()) - avClock().audioLatency.load();
    shown.push_back({ts, heard, std::chrono::steady_clock::now()});
    if (first.empty() && w == 320 && h == 240) first.assign(px, px + 320 * 240);
  });
  for (const auto& p : c.audio) pushAudio(p.bytes, p.timestamp);
  for (const auto& p : c.video) queues.pushVideo(p.bytes.data(), int32_t(p.bytes.size()), p.timestamp);
  startAudio();
  startVideo();
  ASSERT_TRUE(waitFor([&] { return playCounters().decoded.load() == uint32_t(c.videoFrames); }, 10000));
  ASSERT_TRUE(waitFor([&] { return realTime.openCount() == 1 && realTime.device(0)->blocksWritten() == c.audioFrames; }, 10000));
  auto dev = realTime.device(0);
  EXPECT_EQ(dev->format.samplesPerSec, 44100u);
  EXPECT_EQ(dev->format.channels, 2);

  // Every frame decoded, and the pictures show the colour bars.
  EXPECT_EQ(playCounters().decoded.load(), uint32_t(c.videoFrames));
  std::vector<Shown> s;
  {
    std::lock_guard<std::mutex> lock(m);
    s = shown;
    ASSERT_FALSE(first.empty());
    const struct {
      int x;
      bool r, g, b;
    } bars[] = {{100, true, false, true}, {140, false, false, true}, {180, true, true, false}, {220, false, true, false}};
    for (const auto& bar : bars) {
      const uint16_t px = first[60 * 320 + bar.x];
      const int r = px >> 11, g = (px >> 5) & 63, b = px & 31;
      EXPECT_EQ(r > 24, bar.r) << "x " << bar.x << " pixel " << std::hex << px;
      EXPECT_EQ(g > 48, bar.g) << "x " << bar.x;
      EXPECT_EQ(b > 24, bar.b) << "x " << bar.x;
      EXPECT_EQ(r < 6 || r > 24, true);
    }
  }

  // The PCM carries the tone for the clip's length on both channels.
  auto pcm = dev->written();
  EXPECT_EQ(pcm.size(), size_t(c.audioFrames) * 4096);
  const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
  const size_t frames = pcm.size() / 4;
  EXPECT_GE(frames, size_t(44100 * 1.9));
  EXPECT_GT(test::toneShare(samples + 2 * 4096, frames - 8192, 2, 44100, 440), 0.9);
  EXPECT_GT(test::toneShare(samples + 2 * 4096 + 1, frames - 8192, 2, 44100, 440), 0.9);

  // Pictures were shown over the clip's time, never far ahead of the sound heard.
  ASSERT_GE(s.size(), size_t(c.videoFrames) * 3 / 4);
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(s.back().at - s.front().at).count();
  EXPECT_GE(span, 1000);
  // Once the last packet is taken the audio clock stands still while the
  // device plays its 32 blocks, so only pictures before that are judged.
  const uint32_t clockEnd = c.audio.back().timestamp - 736;
  int farAhead = 0, judged = 0;
  for (const auto& p : s) {
    if (p.ts >= clockEnd) continue;
    ++judged;
    if (int32_t(p.ts) - p.heard > 66 + 250) ++farAhead;
  }
  EXPECT_GE(judged, 10);
  EXPECT_LE(farAhead, 2);
  gOpen = false;
  run.set();
  ASSERT_TRUE(audio->wait(3000));
  ASSERT_TRUE(video->wait(3000));
  setWaveSystem(nullptr);
}

}  // namespace
}  // namespace lanterna
