#pragma once
// One medium's place on a playback's time line, shared by the FLV reader and
// the live container's cutter so that both judge a jump in a source's stamps
// by the same rule.
#include <cstdint>

namespace lanterna {

struct MediaTimeLine {
  // Largest distance between two stamps of one medium that is not a jump.
  static constexpr int64_t kJumpBackMs = 1000;
  static constexpr int64_t kJumpForwardMs = 10000;

  bool seen = false;
  int64_t base = 0;          // stamps are placed at stamp - base
  int64_t lastStamp = 0;
  int64_t lastRelative = 0;  // where the medium's last unit was placed
  int64_t step = 0;          // the last ordinary distance between two stamps

  // Takes the medium's next stamp (in decode order). A jump of more than a
  // second back or ten forward (a source that restarted, a server that starts
  // each connection at 0) moves the base, so the line goes on `stepAtJump`
  // after the last unit instead of piling up at one time or waiting for the
  // old clock.
  void take(int64_t stamp, int64_t stepAtJump);
};

}  // namespace lanterna
