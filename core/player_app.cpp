/*
 * Builds the two process-wide objects on the first call that asks for each, and copies start
 * values back into them field by field.
 */
#include "core/player_app.h"

#include <cstring>

namespace lanterna {

PlayerApp& app() {
  static PlayerApp instance;
  return instance;
}

ProcessState& proc() {
  static ProcessState instance;
  return instance;
}

namespace {

// Atomics cannot be copy-assigned, so the start value is loaded, then stored.
template <typename T>
void restore(std::atomic<T>& field, const std::atomic<T>& start) {
  field = start.load();
}

}  // namespace

void resetProcessState() {
  // The start values are the initialisers, read from fresh objects so that
  // they are written once.
  static const PlayerApp a0;
  static const ProcessState p0;
  // A field added to the struct needs its own line here, or it keeps its old value across resets.
  PlayerApp& a = app();
  a.topBand = a0.topBand;
  a.videoArea = a0.videoArea;
  a.bottomBand = a0.bottomBand;
  restore(a.fullScreen, a0.fullScreen);
  restore(a.accessMode, a0.accessMode);
  a.ACESS = a0.ACESS;
  a.RATIO = a0.RATIO;
  restore(a.VOL, a0.VOL);
  a.LIMIT = a0.LIMIT;
  restore(a.seekMinute, a0.seekMinute);
  a.TIMES = a0.TIMES;
  // Arrays cannot be assigned, so whole buffers are copied.
  std::memcpy(a.stream.mode, a0.stream.mode, sizeof a.stream.mode);
  std::memcpy(a.baseUrl, a0.baseUrl, sizeof a.baseUrl);
  std::memcpy(a.pageUrl, a0.pageUrl, sizeof a.pageUrl);
  a.commandLine = a0.commandLine;

  ProcessState& p = proc();
  p.screenWidth = p0.screenWidth;
  p.screenHeight = p0.screenHeight;
}

}  // namespace lanterna
