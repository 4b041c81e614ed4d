// The ride-out rule of a stream that has played: back-off between tries and
// the five-minute budget, at each boundary and the value beside it.
#include <gtest/gtest.h>

#include "playback/ride_out.h"

namespace lanterna {
namespace {

TEST(RideOut, BacksOffToThirtySecondsWithinFiveMinutes) {
  struct Case {
    int failures;
    int64_t outageMs;
    bool giveUp;
    int pauseMs;
  } cases[] = {
      {0, 0, false, 0},  // nothing failed yet: try at once
      {1, 0, false, 1000},
      {2, 0, false, 2000},
      {3, 0, false, 4000},
      {5, 0, false, 16000},
      {6, 0, false, 30000},  // 32 s would be the next step: capped
      {7, 0, false, 30000},
      {400, 0, false, 30000},
      // The last try still goes out at the end of the budget, none after it.
      {1, 299000, false, 1000},
      {1, 299001, true, 0},
      {6, 270000, false, 30000},
      {6, 270001, true, 0},
      {3, 300000, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.failures << " failures, " << c.outageMs << " ms");
    const RideOutDecision d = decideRideOut(c.failures, c.outageMs);
    EXPECT_EQ(d.giveUp, c.giveUp);
    EXPECT_EQ(d.pauseMs, c.pauseMs);
  }
  // Never more than one try a second, for as many tries as the budget allows.
  int64_t at = 0;
  int tries = 0;
  for (int failures = 1;; ++failures) {
    const RideOutDecision d = decideRideOut(failures, at);
    if (d.giveUp) break;
    EXPECT_GE(d.pauseMs, 1000);
    at += d.pauseMs;
    ++tries;
  }
  EXPECT_LE(at, kRideOutBudgetMs);
  EXPECT_LT(tries, kRideOutMaxTries);
}

}  // namespace
}  // namespace lanterna
