/*
 * Runs a function on its own thread and lets others wait for its end, with a limit, through a flag
 * and condition variable. That state is shared between the handle and the running thread, so
 * either may go away first. A handle is either joined, once the body has ended, or detached, so
 * destroying it never blocks on a body that is still running. Event applies the same
 * flag-and-condition pattern to a signal that is set and cleared by hand.
 */
#include "platform/thread.h"

#include <chrono>

#include "platform/clock.h"

namespace lanterna {

namespace {
std::atomic<int> gDetached{0};
}

struct Thread::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  int exitCode = 0;
};

std::unique_ptr<Thread> Thread::start(std::string name, std::function<int()> body) {
  std::unique_ptr<Thread> t(new Thread());
  t->name_ = std::move(name);
  t->shared_ = std::make_shared<Shared>();
  auto shared = t->shared_;
  // The lambda holds its own reference to the shared state and does not touch the Thread object,
  // which may be destroyed while the body runs.
  t->thread_ = std::thread([shared, body = std::move(body)]() {
    int code = body();
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->exitCode = code;
    shared->ended = true;
    shared->cv.notify_all();
  });
  return t;
}

Thread::~Thread() {
  if (!thread_.joinable()) return;
  // The last owner of an object that holds this handle may be the thread
  // itself, letting go as it ends: it cannot join itself, and needs no join.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  // Once ended is set only the thread's last few steps remain, so this join is short.
  if (wait(0)) {
    thread_.join();
  } else {
    detach();
  }
}

bool Thread::wait(int timeoutMs) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  if (timeoutMs < 0) {
    shared_->cv.wait(lock, [&] { return shared_->ended; });
    return true;
  }
  return shared_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return shared_->ended; });
}

bool Thread::running() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return !shared_->ended;
}

int Thread::exitCode() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->exitCode;
}

void Thread::detach() {
  if (!thread_.joinable()) return;
  bool ended;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ended = shared_->ended;
  }
  // A thread that has already ended is joined and not counted; only one still running adds to the
  // count.
  if (ended) {
    thread_.join();
    return;
  }
  thread_.detach();
  gDetached.fetch_add(1);
}

int detachedThreadCount() { return gDetached.load(); }

// The grace covers all the threads together, not each in turn. With a grace of zero or less the
// threads are checked once, and false is returned if one still runs.
bool waitForEnd(std::initializer_list<Thread*> threads, int graceMs) {
  // Each real wait is short, so a clock that moves faster than real time
  // (a test's) is read again soon; a thread that ends still ends the wait at once.
  constexpr int kSliceMs = 2;
  const uint32_t startedAt = tickCount();
  const auto realEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs > 0 ? graceMs : 0);
  for (;;) {
    Thread* waiting = nullptr;
    for (Thread* t : threads) {
      if (t && t->running()) {
        waiting = t;
        break;
      }
    }
    if (!waiting) return true;
    // The unsigned difference survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 is 32
    // ms, which leaves 68 of a 100 ms grace.
    const int64_t clockLeft = static_cast<int64_t>(graceMs) - static_cast<int32_t>(tickCount() - startedAt);
    const int64_t realLeft =
        std::chrono::duration_cast<std::chrono::milliseconds>(realEnd - std::chrono::steady_clock::now()).count();
    const int64_t left = clockLeft < realLeft ? clockLeft : realLeft;
    if (left <= 0) return false;
    waiting->wait(static_cast<int>(left < kSliceMs ? left : kSliceMs));
  }
}

void Event::set() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = true;
  cv_.notify_all();
}

void Event::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool Event::isSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signalled_;
}

// The predicate is tested before sleeping and after each wake-up, so an event set earlier returns
// at once and a spurious wake-up does not count as a signal.
bool Event::wait(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (timeoutMs < 0) {
    cv_.wait(lock, [&] { return signalled_; });
    return true;
  }
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return signalled_; });
}

}  // namespace lanterna
