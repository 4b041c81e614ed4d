/*
 * Stands in for a sound card: blocks passed to write() go into a queue and come back through the
 * callback when finish(), the player thread, reset() or close() takes them out, or straight from
 * write() with instant completion. One mutex guards the queue, the counters and the state flags,
 * and the condition variable tells the player thread that one of them changed. Blocks are taken
 * out under the mutex but handed back after it is released, so a callback may call the device
 * again. The wave system creates the devices and keeps a reference to each, so a test can still
 * inspect them after the caller lets go.
 */
#include "platform/fake/fake_wave_device.h"

#include <chrono>

namespace lanterna {

FakeWaveOut::FakeWaveOut(const WaveFormat& f, WaveCallback callback, void* instance, Completion completion)
    : format(f), callback_(callback), instance_(instance), completion_(completion) {
  // Only RealTime needs a thread; in the other modes player_ stays empty and the destructor has
  // nothing to join.
  if (completion_ == Completion::RealTime) player_ = std::thread([this] { play(); });
}

FakeWaveOut::~FakeWaveOut() {
  {
    // Setting the flag under the mutex keeps the player from missing the wake-up between testing
    // stopping_ and starting to wait. Blocks still queued are dropped without a callback.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (player_.joinable()) player_.join();
}

// Call this without mutex_ held: the callback may write the next block at once, and the mutex is
// not recursive. The done flag is set first so that the callback already sees a finished header.
void FakeWaveOut::done(WaveHeader* h) {
  h->flags |= kWaveHeaderDone;
  if (callback_) callback_(this, kWaveBufferDone, h, instance_);
}

// Plays the head block for as long as its bytes last at the format's rate.
// Blocks played back to back keep the pace of one running clock, so the
// time spent handing each one back does not slow the device down.
void FakeWaveOut::play() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool running = false;
  std::chrono::steady_clock::time_point clock;
  while (!stopping_) {
    if (queue_.empty() || paused_ || closed_) {
      // Forgetting the clock here makes the next block start from the present; otherwise idle or
      // paused time would count as time already played.
      running = false;
      cv_.wait(lock);
      continue;
    }
    WaveHeader* h = queue_.front();
    // A format without a byte rate counts as one byte per second, which avoids dividing by zero; a
    // speed of zero or less counts as 1.
    uint32_t rate = format.avgBytesPerSec ? format.avgBytesPerSec : 1;
    const double speed = this->speed.load() > 0 ? this->speed.load() : 1.0;
    if (!running) clock = std::chrono::steady_clock::now();
    running = true;
    // For example, 44100 bytes at 176400 bytes per second last 250000 microseconds, and at speed
    // 20 they last 12500.
    auto due = clock + std::chrono::microseconds(static_cast<int64_t>(double(h->length) * 1000000.0 / rate / speed));
    // True means something changed before the block was over, false that it played to its end. The
    // head is compared with h because finish() or reset() may have taken the block meanwhile. A
    // paused block stays at the head and is timed again over its full length.
    bool interrupted = cv_.wait_until(lock, due, [&] {
      return stopping_ || paused_ || closed_ || queue_.empty() || queue_.front() != h;
    });
    if (interrupted) {
      running = false;
      continue;
    }
    // The next block counts from the due time, not from now: with blocks of 200 ms and a callback
    // taking 15 ms, the second one still ends at 400 ms, not 415.
    clock = due;
    // Removed before unlocking, so that reset(), close() or finish() cannot hand the same block
    // back a second time.
    queue_.pop_front();
    lock.unlock();
    done(h);
    lock.lock();
  }
}

// Hands back the queued blocks in order, marked done although they were not played out. The paused
// state and the recorded bytes stay as they are.
uint32_t FakeWaveOut::reset() {
  std::deque<WaveHeader*> back;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return kWaveError;
    ++resets_;
    back.swap(queue_);
  }
  cv_.notify_all();
  for (WaveHeader* h : back) done(h);
  return kWaveOk;
}

uint32_t FakeWaveOut::close() {
  std::deque<WaveHeader*> back;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return kWaveError;
    // Set in the same locked section that empties the queue, so no write() can slip a block in
    // afterwards. The player thread then idles until the destructor joins it.
    closed_ = true;
    back.swap(queue_);
  }
  cv_.notify_all();
  for (WaveHeader* h : back) done(h);
  return kWaveOk;
}

uint32_t FakeWaveOut::prepare(WaveHeader* h) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || !h) return kWaveError;
  // Clearing the done flag lets a header be used again after it came back.
  h->flags = (h->flags & ~kWaveHeaderDone) | kWaveHeaderPrepared;
  return kWaveOk;
}

// Works on a closed device too, so blocks handed back by close() can still be unprepared.
uint32_t FakeWaveOut::unprepare(WaveHeader* h) {
  if (!h) return kWaveError;
  h->flags &= ~kWaveHeaderPrepared;
  return kWaveOk;
}

uint32_t FakeWaveOut::write(WaveHeader* h) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || !h || failWrite) return kWaveError;
    if (!(h->flags & kWaveHeaderPrepared)) return kWaveNotPrepared;
    // Recorded on acceptance, not when played, so bytes that reset() later throws out remain in
    // written(). Block sizes are kept even when recordBytes is off.
    if (recordBytes.load()) written_.insert(written_.end(), h->data, h->data + h->length);
    sizes_.push_back(h->length);
    if (completion_ != Completion::Instant) {
      queue_.push_back(h);
      cv_.notify_all();
      return kWaveOk;
    }
  }
  // Only instant completion gets here, with the lock already released for the callback.
  done(h);
  return kWaveOk;
}

uint32_t FakeWaveOut::pause() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return kWaveError;
  ++pauses_;
  paused_ = true;
  cv_.notify_all();
  return kWaveOk;
}

uint32_t FakeWaveOut::restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return kWaveError;
  ++restarts_;
  paused_ = false;
  cv_.notify_all();
  return kWaveOk;
}

uint32_t FakeWaveOut::setVolume(uint32_t v) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return kWaveError;
  volume_ = v;
  return kWaveOk;
}

// All blocks are taken out before the first callback runs, so blocks written by those callbacks
// wait for the next call. With three queued, finish(5) returns 3. It also works while paused.
int FakeWaveOut::finish(int n) {
  std::vector<WaveHeader*> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (n-- > 0 && !queue_.empty()) {
      out.push_back(queue_.front());
      queue_.pop_front();
    }
  }
  for (WaveHeader* h : out) done(h);
  return static_cast<int>(out.size());
}

// The expression is evaluated under the lock and returned by value, so a caller gets a snapshot
// that later writes do not change.
#define FAKE_WAVE_GETTER(type, name, expr) \
  type FakeWaveOut::name() {               \
    std::lock_guard<std::mutex> lock(mutex_); \
    return expr;                           \
  }
FAKE_WAVE_GETTER(int, queued, static_cast<int>(queue_.size()))
FAKE_WAVE_GETTER(std::vector<uint8_t>, written, written_)
FAKE_WAVE_GETTER(int, blocksWritten, static_cast<int>(sizes_.size()))
FAKE_WAVE_GETTER(std::vector<uint32_t>, blockSizes, sizes_)
FAKE_WAVE_GETTER(uint32_t, volume, volume_)
FAKE_WAVE_GETTER(int, resets, resets_)
FAKE_WAVE_GETTER(int, pauses, pauses_)
FAKE_WAVE_GETTER(int, restarts, restarts_)
FAKE_WAVE_GETTER(bool, closed, closed_)
FAKE_WAVE_GETTER(bool, paused, paused_)
#undef FAKE_WAVE_GETTER

FakeWaveSystem::~FakeWaveSystem() {
  // Uninstalls only itself; a wave system installed later stays in force.
  if (&waveSystem() == this) setWaveSystem(nullptr);
}

std::shared_ptr<WaveOut> FakeWaveSystem::open(const WaveFormat& format, WaveCallback callback, void* instance) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (deviceCount <= 0 || refuseOpen) return nullptr;
  auto d = std::make_shared<FakeWaveOut>(format, callback, instance, completion_);
  // The settings are copied at opening, so changing them on the system later does not affect
  // devices already open.
  d->speed = playSpeed;
  d->recordBytes = recordBytes;
  devices_.push_back(d);
  return d;
}

std::vector<WaveFormat> FakeWaveSystem::opened() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<WaveFormat> out;
  for (auto& d : devices_) out.push_back(d->format);
  return out;
}

std::shared_ptr<FakeWaveOut> FakeWaveSystem::device(int i) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (devices_.empty()) return nullptr;
  // Any negative index means the most recent device; one past the end gives null.
  if (i < 0) return devices_.back();
  return i < static_cast<int>(devices_.size()) ? devices_[i] : nullptr;
}

int FakeWaveSystem::openCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(devices_.size());
}

}  // namespace lanterna
