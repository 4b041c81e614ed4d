#pragma once
// What the loopback test servers share: a listener on 127.0.0.1 with an
// ephemeral port, an accept thread that hands each connection on, the bounded
// read of one request head, holding a connection until its client goes, a
// record of requests a test can wait on, and the bounded end of a child
// process. Every wait here ends by itself: on time, on stop, or on the peer.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lanterna::test {

using SteadyClock = std::chrono::steady_clock;
// Milliseconds left until `deadline`, never negative.
int msLeft(SteadyClock::time_point deadline);
long msSince(SteadyClock::time_point start);

// A socket listening on 127.0.0.1 on `port`, or on one the system picks
// (port 0, then set to it); -1 on failure.
int listenLoopback(int backlog, int& port);

// Accepts connections on its own loopback listener until stopped. Each one is
// served by `serve` and closed after it, either on the accept thread itself
// (one connection at a time) or on a thread of its own.
class LoopbackAcceptor {
 public:
  enum class Serving { OneAtATime, ThreadPerConnection };
  LoopbackAcceptor(int backlog, int pollMs, Serving serving);
  ~LoopbackAcceptor() { stop(); }
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  // Starts the accept thread; false when the listener could not be opened.
  bool start(std::function<void(int fd)> serve);
  // Raises stopping(), joins the accept thread and every connection thread
  // (their loops must watch stopping()) and closes the listener. Call it in
  // the owner's destructor, before what `serve` uses goes.
  void stop();
  int port() const { return port_; }
  const std::atomic<bool>& stopping() const { return stop_; }
  int connections() const { return connections_.load(); }

 private:
  void acceptLoop();
  const int pollMs_;
  const Serving serving_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::function<void(int)> serve_;
  std::mutex lock_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

enum class HeadRead { Complete, Closed, TimedOut, Stopped, TooLong };
// Reads from `fd`, appending to `request`, until it holds a blank line; gives
// up when that takes longer than `timeoutMs`, the client closes, `stop` rises
// or the request grows past `maxBytes`. Polls every `pollMs`.
HeadRead readRequestHead(int fd, std::string& request, int timeoutMs, const std::atomic<bool>& stop,
                         size_t maxBytes = 65536, int pollMs = 50);

// Keeps the connection, discarding what the client sends, until the client
// closes it, `stop` rises or `maxMs` passed (maxMs < 0: no time limit).
void holdUntilClientLeaves(int fd, const std::atomic<bool>& stop, int maxMs, int pollMs = 50);

// Requests as a server saw them, in arrival order; tests wait on their number.
template <typename T>
class RequestLog {
 public:
  // Returns the request's index (0-based).
  size_t add(T request) {
    size_t index;
    {
      std::lock_guard<std::mutex> lock(lock_);
      index = items_.size();
      items_.push_back(std::move(request));
    }
    changed_.notify_all();
    return index;
  }
  std::vector<T> all() const {
    std::lock_guard<std::mutex> lock(lock_);
    return items_;
  }
  bool waitFor(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return items_.size() >= count; });
  }

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<T> items_;
};

// SIGTERM, up to `graceMs` for the process to end, then SIGKILL; reaps it.
void endChildProcess(pid_t pid, int graceMs);

}  // namespace lanterna::test
