#pragma once
// One English line on stderr per failure, in the Unix form "lanterna: ...",
// beside the message boxes, so a terminal or a script can tell which failure
// it was. The network layer notes what went wrong on the wire; the failure
// report that follows prints it.
#include <cstdint>
#include <string>

namespace lanterna {

// Prints "lanterna: <text>" on stderr. The same text is printed once per
// round (a playback generation): a stream that keeps being refused does not
// flood the terminal.
void printDiagnostic(const std::string& text);
// A new round: the playback moved on, and the same text may be printed again.
void newDiagnosticRound();

// The cause of the latest network failure ("127.0.0.1:9: connection refused").
void noteFailureCause(const std::string& text);
// Takes the noted cause (empty when none was noted since the last take).
std::string takeFailureCause();

// An answer that is not the stream (an error status, a redirect): printed at
// once, and noted as the cause of the failure that follows.
void noteServerRefusal(const std::string& text);

// The latest line printed (tests).
std::string lastDiagnostic();

// "no answer from HOST:PORT after 60 s": the playback of one start got no
// byte at all for this long. Fed once a second.
inline constexpr int kSilenceLimitSeconds = 60;
class SilenceWatch {
 public:
  // `waiting`: a playback is open and not paused; `bytes`: body bytes
  // received so far and `failures`: failures reported so far (both counters
  // that only grow). True exactly once per playback, on the second the limit
  // is reached with no byte and no other failure since it started.
  bool tick(bool waiting, int64_t bytes, int failures, uint32_t generation);

 private:
  uint32_t generation_ = 0;
  int64_t startBytes_ = 0;
  int startFailures_ = 0;
  int seconds_ = 0;
  bool reported_ = false;
};

}  // namespace lanterna
