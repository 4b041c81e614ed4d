#pragma once
// What a download asks for next once an answer is complete, and after how
// long: a pure rule of the buffer fill, tested by tables. The reader applies
// it in steps: it waits what a step says, reads the fill again, and asks the
// next step, until one says what to send.
#include <cstdint>

namespace lanterna {

// The pause between closing a completed answer and reconnecting.
inline constexpr int kRangeReconnectPauseMs = 1000;
inline constexpr int kBatchReconnectPauseMs = 10;

enum class RequestStep : uint8_t {
  AnswerEnd,   // just reconnected after a complete answer
  Paced,       // after the first wait of a well-filled buffer; also before every later try
  Full,        // a range: the buffer was above 100 % after the first pause of 2 s
  FullPaused,  // a range: the wait that a pause adds
};

struct RequestInputs {
  bool live = false;
  RequestStep step = RequestStep::AnswerEnd;
  int32_t lastBlock = 0;      // a range: bytes of the block that completed the answer
  int32_t bufferPercent = 0;  // read at this step
  int32_t playState = 0;      // 1: paused
  int32_t limit = 0;          // the LIMIT setting
  // A live batch: the last answer was filled to its count from what the
  // server already had, so the player is behind its edge.
  bool behind = false;
  // A live batch: the count the last one asked for (0 before the first).
  int32_t lastCount = 0;
};

struct RequestDecision {
  // Wait `waitMs` first; then, with `send`, ask for `length` bytes or `count`
  // packets, otherwise read the fill again and ask the rule at `next`.
  bool send = false;
  int32_t length = 0;
  int32_t count = 0;
  int waitMs = 0;
  RequestStep next = RequestStep::AnswerEnd;
};

RequestDecision decideNextRequest(const RequestInputs& in);

// The same rule as single figures, for the callers and tests that need only them.
// Length of the next range when no waiting is involved: count 0 gives
// LIMIT / 5, a low buffer (at most 40 %, not paused) gives LIMIT; otherwise 0.
int32_t immediateRangeLength(int32_t count, int32_t bufferPercent, int32_t playState, int32_t limit);
// LIMIT / 10 up to 100 %, LIMIT / 100 above.
int32_t rangeLengthAfterWait(int32_t bufferPercent, int32_t limit);
// Batch size and the whole wait before it, by the buffer fill.
struct LiveBatchPlan {
  int32_t count;
  int32_t waitMs;
};
LiveBatchPlan liveBatchPlan(int32_t bufferPercent, int32_t playState);

// The most a live batch asks for: about ten seconds of a stream of 15
// pictures and 44.1 kHz sound a second, well inside what a server sends.
inline constexpr int32_t kMaxLiveBatch = 600;
// The count of a batch asked at once (a low buffer, or behind the edge). A
// round trip of idle link per batch costs a slow link more than the stream
// leaves it, so a batch that came back full asks twice as many next time,
// and a count once grown stays: at the edge the server sends only what it
// has, whatever the count.
int32_t liveCatchUpCount(int32_t planCount, int32_t lastCount, bool behind);

}  // namespace lanterna
