// What a download asks for next once an answer is complete, and after how
// long, at each threshold of the buffer fill and the value beside it.
#include <gtest/gtest.h>

#include "playback/next_request.h"

namespace lanterna {
namespace {

constexpr int32_t kLimit = 100000;

struct Asked {
  int waitMs = 0;  // all the waits before the request
  int32_t length = 0;
  int32_t count = 0;
};

// Runs the rule from the end of an answer to the request it sends, the fill
// and the pause state staying as given.
Asked walk(bool live, int32_t percent, int32_t playState, int32_t lastBlock = 4096) {
  RequestInputs in;
  in.live = live;
  in.lastBlock = lastBlock;
  in.bufferPercent = percent;
  in.playState = playState;
  in.limit = kLimit;
  Asked a;
  for (int step = 0; step < 8; ++step) {
    const RequestDecision d = decideNextRequest(in);
    a.waitMs += d.waitMs;
    if (d.send) {
      a.length = d.length;
      a.count = d.count;
      return a;
    }
    in.step = d.next;
  }
  ADD_FAILURE() << "no request after 8 steps";
  return a;
}

TEST(NextRequest, RangeLengthAndWaitAtEachThreshold) {
  struct Case {
    int32_t percent, playState, lastBlock;
    int waitMs;
    int32_t length;
  } cases[] = {
      {90, 0, 0, 0, kLimit / 5},         // the answer's last block brought nothing
      {40, 0, 4096, 0, kLimit},          // low buffer: the whole limit at once
      {41, 0, 4096, 3000, kLimit / 10},  // just above: paced
      {40, 1, 4096, 3000, kLimit / 10},  // paused: paced whatever the fill
      {55, 0, 4096, 3000, kLimit / 10},
      {100, 0, 4096, 3000, kLimit / 10},
      {101, 0, 4096, 3000 + 2000 + 2000, kLimit / 100},  // full: 2 s more, 2 s again while still full
      {120, 1, 4096, 3000 + 2000 + 2000 + 2000, kLimit / 100},  // and 2 s more when paused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.percent << " %, state " << c.playState << ", last block " << c.lastBlock);
    const Asked a = walk(false, c.percent, c.playState, c.lastBlock);
    EXPECT_EQ(a.waitMs, c.waitMs);
    EXPECT_EQ(a.length, c.length);
  }
}

// A full buffer that drains below 100 % during its first 2 s skips the second.
TEST(NextRequest, FullBufferWaitsAgainOnlyWhileStillFull) {
  for (int32_t percent : {99, 100}) {
    SCOPED_TRACE(percent);
    RequestInputs in;
    in.step = RequestStep::Full;
    in.bufferPercent = percent;
    in.limit = kLimit;
    const RequestDecision d = decideNextRequest(in);
    EXPECT_FALSE(d.send);
    EXPECT_EQ(d.waitMs, percent >= 100 ? 2000 : 0);
    EXPECT_EQ(d.next, RequestStep::FullPaused);
  }
}

TEST(NextRequest, LiveBatchCountAndWaitAtEachThreshold) {
  struct Case {
    int32_t percent, playState;
    int waitMs;
    int32_t count;
  } cases[] = {
      {40, 0, 0, 100},    // starved: 100 packets at once
      {41, 0, 2000, 50},  // just above: 50 after 2 s
      {40, 1, 2000, 50},  // paused
      {100, 0, 2000, 50},
      {101, 0, 4000, 10},  // full: 10 after 4 s
      {101, 1, 6000, 10},  // 6 s when paused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.percent << " %, state " << c.playState);
    const Asked a = walk(true, c.percent, c.playState);
    EXPECT_EQ(a.waitMs, c.waitMs);
    EXPECT_EQ(a.count, c.count);
    const LiveBatchPlan plan = liveBatchPlan(c.percent, c.playState);
    EXPECT_EQ(plan.count, c.count);
    EXPECT_EQ(plan.waitMs, c.waitMs);
  }
}

// A batch asked at once grows while answers come back full (the player is
// behind its edge) and keeps what it grew to at the edge; the paced counts of
// a well-filled buffer stay as they were.
TEST(NextRequest, LiveBatchGrowsWhileBehind) {
  struct Case {
    int32_t percent, lastCount;
    bool behind;
    int32_t count;
    int waitMs;
  } cases[] = {
      {0, 0, false, 100, 0},     // the first batch after the join
      {0, 50, true, 100, 0},     // the join's 50 came back full
      {0, 100, true, 200, 0},
      {0, 400, true, kMaxLiveBatch, 0},
      {0, kMaxLiveBatch, true, kMaxLiveBatch, 0},
      {0, 400, false, 400, 0},   // at the edge: what the server has, whatever the count
      {0, 50, false, 100, 0},
      {80, 400, true, kMaxLiveBatch, 0},  // behind and not full: at once, grown
      {80, 400, false, 0, 2000}, // well filled at the edge: paced as before
      {101, 400, true, 0, 2000}, // full: paced even when behind
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.percent << " %, last " << c.lastCount << ", behind " << c.behind);
    RequestInputs in;
    in.live = true;
    in.bufferPercent = c.percent;
    in.lastCount = c.lastCount;
    in.behind = c.behind;
    const RequestDecision d = decideNextRequest(in);
    EXPECT_EQ(d.send, c.count != 0);
    EXPECT_EQ(d.count, c.count);
    EXPECT_EQ(d.waitMs, c.waitMs);
  }
}

}  // namespace
}  // namespace lanterna
