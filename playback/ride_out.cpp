#include "playback/ride_out.h"

namespace lanterna {

RideOutDecision decideRideOut(int failures, int64_t outageMs) {
  RideOutDecision d;
  if (failures <= 0) return d;
  int pause = kRideOutFirstPauseMs;
  for (int i = 1; i < failures && pause < kRideOutLongestPauseMs; ++i) pause *= 2;
  if (pause > kRideOutLongestPauseMs) pause = kRideOutLongestPauseMs;
  // The last try goes out within the budget; none after it.
  if (outageMs < 0) outageMs = 0;
  if (outageMs + pause > kRideOutBudgetMs) {
    d.giveUp = true;
    return d;
  }
  d.pauseMs = pause;
  return d;
}

}  // namespace lanterna
