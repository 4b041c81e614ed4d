#pragma once
// A recording waveform device for tests: it keeps every format opened, every
// byte written, the volume and pause calls, and finishes blocks when the test
// says so (finish), at once (Completion::Instant), or at the pace the format
// plays at (Completion::RealTime), reporting each through the callback.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/wave_device.h"

namespace lanterna {

class FakeWaveOut : public WaveOut {
 public:
  enum class Completion { Manual, Instant, RealTime };
  FakeWaveOut(const WaveFormat& format, WaveCallback callback, void* instance, Completion completion);
  ~FakeWaveOut() override;

  uint32_t reset() override;
  uint32_t close() override;
  uint32_t prepare(WaveHeader* header) override;
  uint32_t unprepare(WaveHeader* header) override;
  uint32_t write(WaveHeader* header) override;
  uint32_t pause() override;
  uint32_t restart() override;
  uint32_t setVolume(uint32_t volume) override;

  // Finishes up to `n` of the oldest queued blocks; returns how many.
  int finish(int n);
  int queued();
  std::vector<uint8_t> written();   // every byte written, in order
  int blocksWritten();
  std::vector<uint32_t> blockSizes();
  uint32_t volume();
  int resets();
  int pauses();
  int restarts();
  bool closed();
  bool paused();
  const WaveFormat format;
  bool failWrite = false;  // set before use
  // RealTime: how many times faster than the format's rate blocks are
  // played (1.005: a card 0.5 % fast; 20: a test that runs ahead of time).
  std::atomic<double> speed{1.0};
  // Off: written() stays empty (a long test need not hold all its sound).
  std::atomic<bool> recordBytes{true};

 private:
  void play();
  void done(WaveHeader* h);
  WaveCallback callback_;
  void* instance_;
  Completion completion_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<WaveHeader*> queue_;
  std::vector<uint8_t> written_;
  std::vector<uint32_t> sizes_;
  uint32_t volume_ = 0xFFFFFFFFu;
  int resets_ = 0, pauses_ = 0, restarts_ = 0;
  bool closed_ = false, paused_ = false, stopping_ = false;
  std::thread player_;
};

class FakeWaveSystem : public WaveSystem {
 public:
  explicit FakeWaveSystem(FakeWaveOut::Completion completion = FakeWaveOut::Completion::Manual)
      : completion_(completion) {}
  ~FakeWaveSystem() override;
  void install() { setWaveSystem(this); }

  int outputDeviceCount() override { return deviceCount; }
  std::shared_ptr<WaveOut> open(const WaveFormat& format, WaveCallback callback, void* instance) override;

  int deviceCount = 1;
  bool refuseOpen = false;
  double playSpeed = 1.0;   // given to every device opened (set before use)
  bool recordBytes = true;  // likewise
  std::vector<WaveFormat> opened();          // every format a device was opened with
  std::shared_ptr<FakeWaveOut> device(int i);  // -1: the last one
  int openCount();

 private:
  FakeWaveOut::Completion completion_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeWaveOut>> devices_;
};

}  // namespace lanterna
