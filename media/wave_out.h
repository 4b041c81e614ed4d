#pragma once
// 16-bit PCM to the waveform output device. The audio thread opens it for the
// stream's format and writes one decoded frame per call; at most 32 blocks are
// queued to the device, and a writer that finds 32 waits, which paces the
// audio thread and fixes the output latency (32 frames).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/wave_device.h"

namespace lanterna {

inline constexpr int kMaxOutstandingBlocks = 32;
inline constexpr int kOutputFullWaitMs = 26;

class WaveOutput {
 public:
  WaveOutput() = default;
  ~WaveOutput();  // closes the device and frees every block it handed back
  WaveOutput(const WaveOutput&) = delete;
  WaveOutput& operator=(const WaveOutput&) = delete;
  // 0 opened, -1 no device or the format was refused. A device already held
  // is reset and closed first.
  int openOutput(int sampleRate, int bitsPerSample, int channels);
  // Queues a copy of the bytes; the byte count, or -1 when nothing was queued.
  // Waits while 32 blocks are outstanding; with `keepWaiting` given, gives up
  // (-1) as soon as it reads 0, so a stopped playback never hangs here.
  int writePcm(const uint8_t* bytes, int count, const std::atomic<bool>* keepWaiting = nullptr);
  int pauseOutput();   // 1 paused, 0 failed
  int resumeOutput();  // 1 resumed, 0 failed
  // Resets and closes the device; the blocks it hands back are released by
  // the next writePcm. Harmless when nothing is held.
  void closeOutput();
  void setVolume(int level);  // 0 to 10

  bool isOpen();
  int outstanding() const { return outstanding_.load(); }
  // Blocks the device has not finished playing yet (outstanding ones it has
  // handed back are not counted): 0 once the output has played out.
  int unplayed();
  int completedCount();

 private:
  static void onDeviceMessage(WaveOut* device, uint32_t message, WaveHeader* header, void* instance);
  void releaseFinished();
  std::shared_ptr<WaveOut> currentDevice();

  std::mutex lock_;  // the completed list, both counts and the device handle
  std::shared_ptr<WaveOut> device_;
  WaveHeader* completed_[kMaxOutstandingBlocks] = {};
  int32_t completedCount_ = 0;
  std::vector<WaveHeader*> overflow_;  // never used while the 32-block rule holds
  std::atomic<int32_t> outstanding_{0};
};

// The process's one output.
WaveOutput& waveOutput();

// Device volume word for a level: v = level * 655350 / 100 on both channels.
uint32_t volumeWord(int level);

// The process output's operations, for callers outside the media layer.
int openOutput(int sampleRate, int bitsPerSample, int channels);
int writePcm(const uint8_t* bytes, int count);
int pauseOutput();
int resumeOutput();
void closeOutput();
void setVolume(int level);

}  // namespace lanterna
