#pragma once
// How a stream that has played rides out a dead zone (a tunnel, a lift) or a
// burst of error answers from a gateway: instead of ending after TIMES
// failures, it keeps trying for up to five minutes since it last brought a
// byte, the tries spaced 1, 2, 4 ... 30 s apart. Before the first byte the
// bounded rules of the start hold. A pure rule, tested by a table; the
// stream reader applies it.
#include <cstdint>

namespace lanterna {

inline constexpr int64_t kRideOutBudgetMs = 5 * 60 * 1000;
inline constexpr int kRideOutFirstPauseMs = 1000;
inline constexpr int kRideOutLongestPauseMs = 30000;
// The most tries one ride-out can make: never more than one a second.
inline constexpr int kRideOutMaxTries = static_cast<int>(kRideOutBudgetMs / kRideOutFirstPauseMs) + 1;

struct RideOutDecision {
  bool giveUp = false;  // the budget is spent: the failure is reported as before
  int pauseMs = 0;      // before the next try
};

// `failures`: tries failed in a row since the stream last brought a byte (a
// connect refused or timed out, a request not sent, an answer that was no
// stream); `outageMs`: how long ago that byte came.
RideOutDecision decideRideOut(int failures, int64_t outageMs);

}  // namespace lanterna
