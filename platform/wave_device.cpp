/*
 * Plays queued sound blocks through SDL and reports each one back when it is used up. write()
 * links headers into a list, SDL's audio thread empties it in pull(), and reset() or close() hands
 * back what is left. The mutex state_ orders the callers' side, while SDL's device lock guards the
 * list against pull(). SdlWaveSystem starts SDL audio once and falls back to the silent driver
 * when no real device opens. waveSystem() picks between it and an installed replacement.
 */
#include "platform/wave_device.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace lanterna {

// Here count is the number of samples over all channels, not frames. Each is scaled by level /
// 65535, so 10000 at level 0x8000 becomes 5000. The largest product, -32768 * 65535, still fits in
// 32 bits. With more than two channels, only the second takes the right level.
void applyWaveVolume(int16_t* samples, int count, int channels, uint32_t volume) {
  const uint32_t left = volume & 0xFFFF;
  const uint32_t right = volume >> 16;
  if (left == 0xFFFF && (right == 0xFFFF || channels < 2)) return;  // full level: samples unchanged
  for (int i = 0; i < count; ++i) {
    uint32_t level = (channels >= 2 && (i % channels) == 1) ? right : left;
    samples[i] = static_cast<int16_t>((static_cast<int32_t>(samples[i]) * static_cast<int32_t>(level)) / 65535);
  }
}

namespace {

// SDL pulls sound through a callback; the queued headers are played in order
// and each one that has been played out is reported as finished.
class SdlWaveOut : public WaveOut {
 public:
  SdlWaveOut(WaveCallback callback, void* instance, int channels, int bits)
      : callback_(callback), instance_(instance), channels_(channels), bits_(bits) {
    // Room made up front spares the audio thread an allocation unless more than 64 blocks finish
    // in one pull.
    done_.reserve(64);
  }
  ~SdlWaveOut() override { close(); }

  bool openDevice(const WaveFormat& format) {
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(format.samplesPerSec);
    want.format = format.bitsPerSample == 8 ? AUDIO_U8 : AUDIO_S16SYS;
    want.channels = static_cast<Uint8>(format.channels);
    want.samples = 1024;
    want.callback = &SdlWaveOut::pull;
    want.userdata = this;
    SDL_AudioSpec have{};
    // The final 0 allows no change of format, so SDL converts for the hardware and pull() sees
    // exactly the format asked for.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) return false;
    SDL_PauseAudioDevice(device_, 0);  // a waveform device plays as soon as blocks arrive
    return true;
  }

  uint32_t reset() override {
    WaveHeader* list = nullptr;
    {
      std::lock_guard<std::mutex> lock(state_);
      if (closed_) return kWaveError;
      SDL_LockAudioDevice(device_);
      list = takeQueue();
      SDL_UnlockAudioDevice(device_);
    }
    // Called after state_ is released: the mutex is not recursive, and a callback that queues a
    // new block from here would block on it.
    finishAll(list);
    return kWaveOk;
  }

  uint32_t close() override {
    WaveHeader* list = nullptr;
    {
      std::lock_guard<std::mutex> lock(state_);
      if (closed_) return kWaveError;
      closed_ = true;
      // Closing comes before taking the queue. No pull() can run afterwards, so the list needs no
      // device lock.
      SDL_CloseAudioDevice(device_);  // waits for a callback in progress
      list = takeQueue();
    }
    finishAll(list);
    return kWaveOk;
  }

  uint32_t prepare(WaveHeader* h) override {
    std::lock_guard<std::mutex> lock(state_);
    if (closed_ || !h || (!h->data && h->length)) return kWaveError;
    h->flags = (h->flags & ~kWaveHeaderDone) | kWaveHeaderPrepared;
    return kWaveOk;
  }

  // Works on a closed device too, so blocks handed back by close() can still be unprepared.
  uint32_t unprepare(WaveHeader* h) override {
    if (!h) return kWaveError;
    h->flags &= ~kWaveHeaderPrepared;
    return kWaveOk;
  }

  // The list runs through the header's own next field, so a header must not be written again
  // before it has been handed back. Resetting played lets a finished one be queued anew from its
  // start.
  uint32_t write(WaveHeader* h) override {
    std::lock_guard<std::mutex> lock(state_);
    if (closed_ || !h) return kWaveError;
    if (!(h->flags & kWaveHeaderPrepared)) return kWaveNotPrepared;
    h->flags &= ~kWaveHeaderDone;
    h->played = 0;
    h->next = nullptr;
    SDL_LockAudioDevice(device_);
    if (tail_) tail_->next = h; else head_ = h;
    tail_ = h;
    SDL_UnlockAudioDevice(device_);
    return kWaveOk;
  }

  // While paused SDL does not call pull(), so the queue stays as it is and blocks come back only
  // through reset() or close().
  uint32_t pause() override {
    std::lock_guard<std::mutex> lock(state_);
    if (closed_) return kWaveError;
    SDL_PauseAudioDevice(device_, 1);
    return kWaveOk;
  }

  uint32_t restart() override {
    std::lock_guard<std::mutex> lock(state_);
    if (closed_) return kWaveError;
    SDL_PauseAudioDevice(device_, 0);
    return kWaveOk;
  }

  uint32_t setVolume(uint32_t volume) override {
    volume_.store(volume);
    return kWaveOk;
  }

 private:
  // Runs on SDL's audio thread with the device lock held.
  static void pull(void* userdata, Uint8* stream, int len) {
    auto* self = static_cast<SdlWaveOut*>(userdata);
    std::vector<WaveHeader*>& done = self->done_;
    done.clear();
    int filled = 0;
    // One pull may span several blocks or end inside one. With len 4096 and blocks of 3000 and
    // 2000 bytes, the first is finished and the second stays at the head with played at 1096. An
    // empty block finishes at once.
    while (filled < len && self->head_) {
      WaveHeader* h = self->head_;
      uint32_t left = h->length - h->played;
      uint32_t n = std::min<uint32_t>(left, static_cast<uint32_t>(len - filled));
      std::memcpy(stream + filled, h->data + h->played, n);
      h->played += n;
      filled += static_cast<int>(n);
      if (h->played >= h->length) {
        self->head_ = h->next;
        if (!self->head_) self->tail_ = nullptr;
        h->next = nullptr;
        done.push_back(h);
      }
    }
    if (filled < len) std::memset(stream + filled, 0, static_cast<size_t>(len - filled));
    if (self->bits_ == 16)
      applyWaveVolume(reinterpret_cast<int16_t*>(stream), filled / 2, self->channels_, self->volume_.load());
    // Reported only after the blocks are unlinked and the list is consistent again. Done means
    // copied into SDL's buffer, which may not have been heard yet.
    for (WaveHeader* h : done) {
      h->flags |= kWaveHeaderDone;
      if (self->callback_) self->callback_(self, kWaveBufferDone, h, self->instance_);
    }
  }

  // The caller must keep pull() out, by the device lock or by having closed the device.
  WaveHeader* takeQueue() {
    WaveHeader* list = head_;
    head_ = tail_ = nullptr;
    return list;
  }

  void finishAll(WaveHeader* list) {
    while (list) {
      // Read the link first: the owner may free or reuse the header inside the callback.
      WaveHeader* next = list->next;
      list->next = nullptr;
      list->flags |= kWaveHeaderDone;
      if (callback_) callback_(this, kWaveBufferDone, list, instance_);
      list = next;
    }
  }

  WaveCallback callback_;
  void* instance_;
  int channels_;
  int bits_;
  SDL_AudioDeviceID device_ = 0;
  std::mutex state_;
  bool closed_ = false;
  WaveHeader* head_ = nullptr;  // guarded by SDL's device lock
  WaveHeader* tail_ = nullptr;
  std::vector<WaveHeader*> done_;  // scratch of the callback
  // Atomic because setVolume() takes no lock while the audio thread reads it; a new level applies
  // from the next pull.
  std::atomic<uint32_t> volume_{0xFFFFFFFFu};
};

// The move to the silent driver is one way: nothing here switches back to a real one.
class SdlWaveSystem : public WaveSystem {
 public:
  int outputDeviceCount() override {
    if (!init()) return 0;
    int n = SDL_GetNumAudioDevices(0);
    if (n == 0 && switchToSilentDriver()) n = SDL_GetNumAudioDevices(0);
    // -1: the driver cannot list its devices, but the default one may still open.
    return n < 0 ? 1 : n;
  }

  std::shared_ptr<WaveOut> open(const WaveFormat& format, WaveCallback callback, void* instance) override {
    if (!init()) return nullptr;
    if (format.formatTag != 1 || format.channels == 0 || format.samplesPerSec == 0 ||
        (format.bitsPerSample != 16 && format.bitsPerSample != 8) || format.channels > 8)
      return nullptr;
    auto out = std::make_shared<SdlWaveOut>(callback, instance, format.channels, format.bitsPerSample);
    if (out->openDevice(format)) return out;
    // No sound card (or it refuses the format): play on SDL's silent driver,
    // which still takes the blocks at their real pace, so the audio clock
    // runs and the pictures keep time instead of racing through the stream.
    if (!switchToSilentDriver()) return nullptr;
    // The same object can be tried again because the failed open left device_ at 0.
    if (!out->openDevice(format)) return nullptr;
    return out;
  }

 private:
  bool init() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first outcome is kept, so a failed start is not repeated on each call.
    if (!tried_) {
      tried_ = true;
      // SDL's own SIGINT/SIGTERM handlers turn the signal into an event that
      // nobody reads here; the program ends on them in its own exit order.
      SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
      ok_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
      if (!ok_) {
        // Override priority makes the hint win over a driver named in the environment.
        SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, "dummy", SDL_HINT_OVERRIDE);
        ok_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
      }
    }
    return ok_;
  }

  bool switchToSilentDriver() {
    std::lock_guard<std::mutex> lock(mutex_);
    const char* current = SDL_GetCurrentAudioDriver();
    // Already silent: a restart would gain nothing, and false tells open() to give up.
    if (current && std::strcmp(current, "dummy") == 0) return false;
    // SDL chooses its driver when the audio subsystem starts, so it must be shut down for the new
    // hint to count.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, "dummy", SDL_HINT_OVERRIDE);
    ok_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    return ok_;
  }
  std::mutex mutex_;
  bool tried_ = false;
  bool ok_ = false;
};

std::atomic<WaveSystem*> gWaveSystem{nullptr};

}  // namespace

WaveSystem& sdlWaveSystem() {
  static SdlWaveSystem system;
  return system;
}

WaveSystem& waveSystem() {
  WaveSystem* s = gWaveSystem.load(std::memory_order_acquire);
  return s ? *s : sdlWaveSystem();
}

// The pointer is not owned, so an installed system must live until it is replaced. Release here
// pairs with acquire in waveSystem(), so a reader sees the object fully built.
void setWaveSystem(WaveSystem* system) { gWaveSystem.store(system, std::memory_order_release); }

}  // namespace lanterna
