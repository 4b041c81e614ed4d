#pragma once
// Worker threads and the manual-reset event, shaped after what the program
// needs of them: start, a timed wait for the end, a still-running query.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace lanterna {

class Thread {
 public:
  // Starts `body` on a new thread; `name` is shown by debuggers.
  static std::unique_ptr<Thread> start(std::string name, std::function<int()> body);
  ~Thread();  // joins when the thread has ended, otherwise detaches it (see detach)

  // Waits up to `timeoutMs` for the thread to end; true when it has ended.
  bool wait(int timeoutMs);
  bool running() const;
  int exitCode() const;  // valid once ended
  // Gives up a thread that outlived its grace period: it keeps running on its
  // own and is counted in detachedThreadCount().
  void detach();
  const std::string& name() const { return name_; }

 private:
  struct Shared;
  Thread() = default;
  std::string name_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Threads given up since the process started (stop paths that timed out).
int detachedThreadCount();

// Waits up to `graceMs` for every thread of `threads` to end (null entries
// count as ended); true when all have. The grace is measured on the process
// clock, so tests can let it pass without waiting it out, and it never lasts
// longer than that in real time either.
bool waitForEnd(std::initializer_list<Thread*> threads, int graceMs);

// Manual-reset event: stays signalled until reset.
class Event {
 public:
  void set();
  void reset();
  bool isSet() const;
  // Waits until signalled or `timeoutMs` passed (negative: forever); true when signalled.
  bool wait(int timeoutMs);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

}  // namespace lanterna
