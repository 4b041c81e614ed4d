#pragma once
// The waveform output device: open for a PCM format with a completion
// callback, queue prepared blocks, pause, restart, reset, close, volume.
// Shaped after the handset's waveform interface; on Linux it is SDL 2 audio,
// and tests install a recording fake.
#include <cstdint>
#include <memory>

namespace lanterna {

inline constexpr uint32_t kWaveOk = 0;
inline constexpr uint32_t kWaveError = 1;
inline constexpr uint32_t kWaveNotPrepared = 34;
// The buffer-done message the device sends for every finished block.
inline constexpr uint32_t kWaveBufferDone = 957;

struct WaveFormat {
  uint16_t formatTag = 1;  // PCM
  uint16_t channels = 0;
  uint32_t samplesPerSec = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
};

// One queued block; the caller owns it and its data until the device has
// handed it back through the callback.
struct WaveHeader {
  uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t flags = 0;     // kWaveHeaderPrepared, kWaveHeaderDone
  uint32_t played = 0;    // device-private: bytes already played
  WaveHeader* next = nullptr;  // device-private queue link
  void* user = nullptr;
};
inline constexpr uint32_t kWaveHeaderDone = 1;
inline constexpr uint32_t kWaveHeaderPrepared = 2;

class WaveOut;
// Called on the device's own thread (or inside reset) for each finished block.
using WaveCallback = void (*)(WaveOut* device, uint32_t message, WaveHeader* header, void* instance);

// An open output device. Every call returns kWaveOk or an error code.
class WaveOut {
 public:
  virtual ~WaveOut() = default;
  // Hands every queued block back through the callback, as finished.
  virtual uint32_t reset() = 0;
  // Ends the device; later calls fail. The object is freed by its owner.
  virtual uint32_t close() = 0;
  virtual uint32_t prepare(WaveHeader* header) = 0;
  virtual uint32_t unprepare(WaveHeader* header) = 0;
  virtual uint32_t write(WaveHeader* header) = 0;
  virtual uint32_t pause() = 0;
  virtual uint32_t restart() = 0;
  // Left level in the low 16 bits, right level in the high 16 bits.
  virtual uint32_t setVolume(uint32_t volume) = 0;
};

class WaveSystem {
 public:
  virtual ~WaveSystem() = default;
  virtual int outputDeviceCount() = 0;
  // Opens the default device; nullptr when it is missing or refuses the format.
  virtual std::shared_ptr<WaveOut> open(const WaveFormat& format, WaveCallback callback, void* instance) = 0;
};

// The system in force: the SDL one unless a test installed its own.
WaveSystem& waveSystem();
void setWaveSystem(WaveSystem* system);  // nullptr restores SDL
WaveSystem& sdlWaveSystem();

// Applies a volume word (left low, right high) to interleaved 16-bit samples.
void applyWaveVolume(int16_t* samples, int count, int channels, uint32_t volume);

}  // namespace lanterna
