#include "playback/next_request.h"

namespace lanterna {

int32_t immediateRangeLength(int32_t count, int32_t bufferPercent, int32_t playState, int32_t limit) {
  if (count == 0) return limit / 5;
  if (bufferPercent <= 40 && playState != 1) return limit;
  return 0;
}

int32_t rangeLengthAfterWait(int32_t bufferPercent, int32_t limit) {
  return bufferPercent <= 100 ? limit / 10 : limit / 100;
}

LiveBatchPlan liveBatchPlan(int32_t bufferPercent, int32_t playState) {
  if (bufferPercent <= 40 && playState != 1) return {100, 0};
  if (bufferPercent > 100) return {10, playState == 1 ? 6000 : 4000};
  return {50, 2000};
}

int32_t liveCatchUpCount(int32_t planCount, int32_t lastCount, bool behind) {
  int32_t count = planCount;
  if (behind && lastCount > 0) count = lastCount > kMaxLiveBatch / 2 ? kMaxLiveBatch : 2 * lastCount;
  else if (lastCount > count) count = lastCount;
  if (count < planCount) count = planCount;
  return count > kMaxLiveBatch ? kMaxLiveBatch : count;
}

namespace {

RequestDecision sendNow(int32_t length, int32_t count) {
  RequestDecision d;
  d.send = true;
  d.length = length;
  d.count = count;
  return d;
}

RequestDecision waitThen(int ms, RequestStep next) {
  RequestDecision d;
  d.waitMs = ms;
  d.next = next;
  return d;
}

// A range: at once for the first range or a starved buffer; otherwise after
// 3 s, and then by the fill of each try, longer and smaller when it is full.
RequestDecision nextRange(const RequestInputs& in) {
  switch (in.step) {
    case RequestStep::AnswerEnd: {
      const int32_t length = immediateRangeLength(in.lastBlock, in.bufferPercent, in.playState, in.limit);
      return length != 0 ? sendNow(length, 0) : waitThen(3000, RequestStep::Paced);
    }
    case RequestStep::Paced:
      if (in.bufferPercent <= 100) return sendNow(rangeLengthAfterWait(in.bufferPercent, in.limit), 0);
      return waitThen(2000, RequestStep::Full);
    case RequestStep::Full:
      return waitThen(in.bufferPercent >= 100 ? 2000 : 0, RequestStep::FullPaused);
    case RequestStep::FullPaused: {
      RequestDecision d = sendNow(in.limit / 100, 0);
      if (in.playState == 1) d.waitMs = 2000;
      return d;
    }
  }
  return sendNow(in.limit, 0);
}

// A batch: 100 packets at once while the buffer is low or the player is
// behind; otherwise after 2 s, 50, or 10 after the whole wait of a full buffer.
RequestDecision nextBatch(const RequestInputs& in) {
  const LiveBatchPlan plan = liveBatchPlan(in.bufferPercent, in.playState);
  // Behind the edge: the next batch at once, unless the buffer is full (the
  // server holds a caught-up player's request by itself).
  if (in.step == RequestStep::AnswerEnd && in.behind && in.bufferPercent <= 100 && in.playState != 1) {
    return sendNow(0, liveCatchUpCount(plan.count > 50 ? plan.count : 50, in.lastCount, true));
  }
  if (in.step == RequestStep::AnswerEnd) {
    return plan.waitMs == 0 ? sendNow(0, liveCatchUpCount(plan.count, in.lastCount, false))
                            : waitThen(2000, RequestStep::Paced);
  }
  if (plan.count < 50) {
    RequestDecision d = sendNow(0, plan.count);
    d.waitMs = plan.waitMs - 2000;  // the first 2 s have passed
    return d;
  }
  return sendNow(0, 50);
}

}  // namespace

RequestDecision decideNextRequest(const RequestInputs& in) { return in.live ? nextBatch(in) : nextRange(in); }

}  // namespace lanterna
