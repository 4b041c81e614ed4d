/*
 * Plays PCM by copying each write into a heap block that the device owns until it reports the
 * block done. The device callback only files the finished header; the next writePcm, or the
 * destructor, frees it and lowers the outstanding count, which is what lets a waiting writer go
 * on. One mutex guards the finished lists and the device handle. Calls into the device are made
 * outside that mutex, on a shared copy of the handle, because the callback takes the same mutex.
 */
#include "media/wave_out.h"

#include <cstdlib>
#include <cstring>

#include "platform/clock.h"

namespace lanterna {

namespace {

void freeBlock(WaveHeader* h) {
  if (!h) return;
  std::free(h->data);
  std::free(h);
}

}  // namespace

// Out-of-range levels are clamped. Level 5 gives 3276750 / 100 = 32767, so the word is 0x7FFF7FFF;
// level 10 gives 0xFFFFFFFF.
uint32_t volumeWord(int level) {
  if (level < 0) level = 0;
  if (level > 10) level = 10;
  uint32_t v = static_cast<uint32_t>(level) * 655350u / 100u;
  return v | (v << 16);
}

// Closing comes first, so that the blocks the device hands back are on the lists when
// releaseFinished empties them.
WaveOutput::~WaveOutput() {
  closeOutput();
  releaseFinished();
}

// The instance pointer is the WaveOutput passed at open, so that object has to outlive its device.
// Nothing is freed here; the header is only recorded for releaseFinished.
void WaveOutput::onDeviceMessage(WaveOut*, uint32_t message, WaveHeader* header, void* instance) {
  if (message != kWaveBufferDone || !header || !instance) return;
  auto* self = static_cast<WaveOutput*>(instance);
  std::lock_guard<std::mutex> lock(self->lock_);
  if (self->completedCount_ < kMaxOutstandingBlocks)
    self->completed_[self->completedCount_++] = header;
  else
    self->overflow_.push_back(header);
}

// The returned copy keeps the device object alive for the caller even if closeOutput drops the
// member meanwhile, though the device may by then be closed.
std::shared_ptr<WaveOut> WaveOutput::currentDevice() {
  std::lock_guard<std::mutex> lock(lock_);
  return device_;
}

int WaveOutput::openOutput(int sampleRate, int bitsPerSample, int channels) {
  WaveSystem& system = waveSystem();
  if (system.outputDeviceCount() <= 0) return -1;
  if (sampleRate <= 0 || channels <= 0 || channels > 0xFFFF || bitsPerSample <= 0 || bitsPerSample > 0xFFFF) return -1;
  WaveFormat f;
  f.formatTag = 1;
  f.channels = static_cast<uint16_t>(channels);
  f.samplesPerSec = static_cast<uint32_t>(sampleRate);
  // For 44100 Hz, 16 bits and 2 channels this is 176400 bytes a second, with a block alignment of
  // 4.
  f.avgBytesPerSec = static_cast<uint32_t>(channels) * bitsPerSample * sampleRate / 8;
  f.blockAlign = static_cast<uint16_t>(channels * bitsPerSample / 8);
  f.bitsPerSample = static_cast<uint16_t>(bitsPerSample);
  // Only one device at a time: the one opened at start-up is given back
  // before a playback opens its own, so it is not left playing unowned.
  closeOutput();
  std::shared_ptr<WaveOut> device = system.open(f, &WaveOutput::onDeviceMessage, this);
  if (!device) return -1;
  device->reset();
  std::shared_ptr<WaveOut> previous;
  {
    std::lock_guard<std::mutex> lock(lock_);
    previous = std::move(device_);  // another open raced in: close it below
    device_ = std::move(device);
  }
  if (previous) {
    previous->reset();
    previous->close();
  }
  return 0;
}

// Empties both lists, taking one header per turn so that the lock is not held while memory is
// freed. The order does not matter, since the blocks have already been played.
void WaveOutput::releaseFinished() {
  for (;;) {
    WaveHeader* h = nullptr;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (!overflow_.empty()) {
        h = overflow_.back();
        overflow_.pop_back();
      } else if (completedCount_ > 0) {
        h = completed_[--completedCount_];
        completed_[completedCount_] = nullptr;
      } else {
        return;
      }
      // Lowered under the lock together with the list, so unplayed() cannot see a header gone from
      // the list but still counted.
      outstanding_.fetch_sub(1);
    }
    // The device that played it may be gone already; the header is ours.
    h->flags &= ~kWaveHeaderPrepared;
    freeBlock(h);
  }
}

int WaveOutput::writePcm(const uint8_t* bytes, int count, const std::atomic<bool>* keepWaiting) {
  if (!bytes || count <= 0) return -1;
  for (;;) {
    releaseFinished();
    // The stop flag is read only when the queue is full; with room left, a block is queued
    // whatever the flag says.
    if (outstanding_.load() < kMaxOutstandingBlocks) break;
    // A closed device has handed everything back; a paused one keeps its
    // blocks until it resumes or is closed.
    if (keepWaiting && !keepWaiting->load()) return -1;
    sleepMs(kOutputFullWaitMs);
  }
  auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(count)));
  auto* h = static_cast<WaveHeader*>(std::calloc(1, sizeof(WaveHeader)));
  if (!data || !h) {
    std::free(data);
    std::free(h);
    return -1;
  }
  std::memcpy(data, bytes, static_cast<size_t>(count));
  h->data = data;
  h->length = static_cast<uint32_t>(count);
  std::shared_ptr<WaveOut> device = currentDevice();
  if (!device || device->prepare(h) != kWaveOk) {
    freeBlock(h);
    return -1;
  }
  // Counted before the write so that a block finished at once is never
  // released against a count that does not include it yet.
  outstanding_.fetch_add(1);
  // Success leaves the block with the device until onDeviceMessage gets its header back. On
  // failure it is still ours, so the count is undone and the block freed here.
  if (device->write(h) != kWaveOk) {
    outstanding_.fetch_sub(1);
    device->unprepare(h);
    freeBlock(h);
    return -1;
  }
  return count;
}

int WaveOutput::unplayed() {
  std::lock_guard<std::mutex> lock(lock_);
  // With 32 outstanding and 5 of them handed back but not yet released, 27 are still to be played.
  const int left = outstanding_.load() - completedCount_ - static_cast<int>(overflow_.size());
  return left > 0 ? left : 0;
}

int WaveOutput::pauseOutput() {
  std::shared_ptr<WaveOut> device = currentDevice();
  return device && device->pause() == kWaveOk ? 1 : 0;
}

int WaveOutput::resumeOutput() {
  std::shared_ptr<WaveOut> device = currentDevice();
  return device && device->restart() == kWaveOk ? 1 : 0;
}

void WaveOutput::closeOutput() {
  std::shared_ptr<WaveOut> device;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The handle is taken out under the lock, but reset runs after it is let go: a reset can
    // return blocks through onDeviceMessage, which would otherwise block on this mutex.
    device = std::move(device_);
    device_.reset();
  }
  if (!device) return;
  device->reset();
  device->close();
}

void WaveOutput::setVolume(int level) {
  std::shared_ptr<WaveOut> device = currentDevice();
  if (device) device->setVolume(volumeWord(level));
}

bool WaveOutput::isOpen() { return currentDevice() != nullptr; }

int WaveOutput::completedCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return completedCount_ + static_cast<int>(overflow_.size());
}

WaveOutput& waveOutput() {
  static WaveOutput output;
  return output;
}

int openOutput(int sampleRate, int bitsPerSample, int channels) {
  return waveOutput().openOutput(sampleRate, bitsPerSample, channels);
}
int writePcm(const uint8_t* bytes, int count) { return waveOutput().writePcm(bytes, count); }
int pauseOutput() { return waveOutput().pauseOutput(); }
int resumeOutput() { return waveOutput().resumeOutput(); }
void closeOutput() { waveOutput().closeOutput(); }
void setVolume(int level) { waveOutput().setVolume(level); }

}  // namespace lanterna
