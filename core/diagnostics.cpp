#include "core/diagnostics.h"

#include <atomic>
#include <cstdio>
#include <mutex>


namespace lanterna {

namespace {

std::mutex gLock;
std::string gLastPrinted;
uint32_t gLastRound = 0;
std::string gCause;
std::atomic<uint32_t> gRound{0};

}  // namespace

void printDiagnostic(const std::string& text) {
  if (text.empty()) return;
  const uint32_t round = gRound.load();
  std::lock_guard<std::mutex> lock(gLock);
  if (text == gLastPrinted && round == gLastRound) return;
  gLastPrinted = text;
  gLastRound = round;
  // One call per line, so lines from two threads never interleave.
  std::string line = "lanterna: " + text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void newDiagnosticRound() { gRound.fetch_add(1); }

void noteFailureCause(const std::string& text) {
  std::lock_guard<std::mutex> lock(gLock);
  gCause = text;
}

std::string takeFailureCause() {
  std::lock_guard<std::mutex> lock(gLock);
  std::string cause;
  cause.swap(gCause);
  return cause;
}

void noteServerRefusal(const std::string& text) {
  noteFailureCause(text);
  printDiagnostic(text);
}

std::string lastDiagnostic() {
  std::lock_guard<std::mutex> lock(gLock);
  return gLastPrinted;
}

bool SilenceWatch::tick(bool waiting, int64_t bytes, int failures, uint32_t generation) {
  if (!waiting || generation != generation_) {
    // A new playback, a seek or a pause starts the count again.
    generation_ = generation;
    startBytes_ = bytes;
    startFailures_ = failures;
    seconds_ = 0;
    reported_ = false;
    if (!waiting) return false;
  }
  // An answer came, or the failure was already reported in its own words.
  if (reported_ || bytes != startBytes_ || failures != startFailures_) return false;
  if (++seconds_ < kSilenceLimitSeconds) return false;
  reported_ = true;
  return true;
}

}  // namespace lanterna
