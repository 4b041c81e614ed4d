// The channel clock of the live streams, and the small state file that keeps
// its origin across restarts: a restarted server goes on above every sequence
// number and time stamp it handed out before, so watching players continue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace lanterna::serve {

// $XDG_STATE_HOME/lanterna-serve/state, else ~/.local/state/lanterna-serve/state;
// empty when neither can be named.
std::string defaultStatePath();

// Reads the origin (Unix time in ms) from the state file at path, or, when the
// file does not exist yet, takes nowUnixMs as the origin and writes the file
// (atomically: a temporary file renamed over it). A file that exists but does
// not read as a state file is left alone and reported: overwriting it would
// start every number again. Returns false with error set.
bool loadOrCreateOrigin(const std::string& path, int64_t nowUnixMs, int64_t& originUnixMs, std::string& error);

// Writes the state file atomically; false with error set.
bool writeStateFile(const std::string& path, int64_t originUnixMs, std::string& error);

// Milliseconds since the origin. The wall clock is read once, at start; after
// that the monotonic clock runs it, so a stepped system clock cannot move it.
// Read by every thread; the origin moves only by moveOrigin.
class LiveClock {
 public:
  explicit LiveClock(int64_t originUnixMs = unixNowMs()) { reset(originUnixMs); }
  LiveClock(const LiveClock&) = delete;
  LiveClock& operator=(const LiveClock&) = delete;
  // Before any other thread reads the clock.
  void reset(int64_t originUnixMs);
  int64_t now() const {
    return startMs_.load(std::memory_order_relaxed) +
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  }
  int64_t originUnixMs() const { return origin_.load(std::memory_order_relaxed); }
  // Moves the origin on by byMs: channel time, and every number counted
  // from it, goes back by as much. Streams begun before can tell by epoch().
  void moveOrigin(int64_t byMs);
  unsigned epoch() const { return epoch_.load(std::memory_order_acquire); }
  static int64_t unixNowMs();

 private:
  std::chrono::steady_clock::time_point start_;
  std::atomic<int64_t> startMs_{0}, origin_{0};
  std::atomic<unsigned> epoch_{0};
};

}  // namespace lanterna::serve
