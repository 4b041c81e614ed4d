/*
 * Keeps one medium's stamps continuous across jumps; take reads lastRelative but leaves updating
 * it to the caller.
 */
#include "media/time_line.h"

namespace lanterna {

void MediaTimeLine::take(int64_t stamp, int64_t stepAtJump) {
  if (seen) {
    const int64_t delta = stamp - lastStamp;
    if (delta < -kJumpBackMs || delta > kJumpForwardMs) {
      // Last unit placed at 5000, stepAtJump 40, new stamp 0: base becomes -5040, so the stamp
      // lands at 5040.
      base = stamp - (lastRelative + stepAtJump);
    } else if (delta > 0) {
      step = delta;
    }
  }
  seen = true;
  lastStamp = stamp;
}

}  // namespace lanterna
