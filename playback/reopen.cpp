/*
 * Connects the process's HTTP stream and then sends a request on it, retrying each phase as the
 * caller's plan allows. reopenStream drives both: connect tries until one succeeds or the tries or
 * budget run out, then afterConnect, then request tries. Steps the plan leaves empty fall back to
 * connectStreamLink and sendOnStream. A false from the alive, pause, afterConnect or beforeRequest
 * hook ends the run as Gone with nothing reported, while a phase that runs out is reported under
 * the plan's generation.
 */
#include "playback/reopen.h"

#include "core/player_app.h"
#include "core/stream_mode.h"
#include "net/stream_link.h"
#include "platform/clock.h"
#include "playback/download_common.h"
#include "playback/flv_download.h"

namespace lanterna {

bool connectStreamLink(DataHandler handler, int timeoutMs) {
  HttpStream* s = httpStream();
  return s && openStream(*s, streamLink().url, handler, app().accessMode.load(), timeoutMs) != 0;
}

bool sendOnStream(const ReopenRequest& r) {
  HttpStream* s = httpStream();
  if (!s || !sendRequest(*s, r.isLive, r.start, r.length, r.sequence, r.count, -1, isFliveMode(app().stream.mode)))
    return false;
  // Reached only when the request went out, so failed tries are not counted.
  downloadStats().requests.fetch_add(1);
  return true;
}

int32_t streamPosition() {
  const HttpStream* s = httpStream();
  return s ? s->position.load() : 0;
}

ReceiverPlayback receiverPlayback() {
  ReceiverPlayback p;
  p.flive = isFliveMode(app().stream.mode);
  // A copy of the value, while the next line hands over the live counter: the two differ once the
  // generation moves on.
  p.generation = proc().playbackGeneration.load();
  p.currentGeneration = &proc().playbackGeneration;
  p.receiverWanted = &proc().receiverStarted;
  p.endOfFile = onFlvEndOfFile;
  return p;
}

void startPlaybackReceiver(HttpStream& s) { startReceiveThread(s, app().receiveThread, receiverPlayback()); }

namespace {

bool isAlive(const ReopenPlan& plan) { return !plan.alive || plan.alive(); }

// Between failed tries; no pause after the last one.
bool pauseBetween(const ReopenPlan& plan, int attempt) {
  // With 3 attempts, a failure of attempt 2 (counted from 0) returns true without a pause, so the
  // caller's loop runs out and reports the failure instead of ending as Gone.
  if (attempt + 1 >= plan.attempts || !plan.pauseAfterFailure) return true;
  return plan.pauseAfterFailure();
}

}  // namespace

ReopenPlan reopenPlanFor(uint32_t generation) {
  ReopenPlan plan;
  plan.generation = generation;
  plan.attempts = app().TIMES * 100;
  plan.connectBudgetMs = app().TIMES * kConnectPhaseMsPerTime;
  plan.requestFailedText = kTextRequestFailed;
  return plan;
}

ReopenOutcome reopenStream(const ReopenPlan& plan) {
  const bool tries = plan.attempts > 0;
  if (tries) {
    const uint32_t startedAt = tickCount();
    // Each attempt has its share of the phase: a refused connect returns at
    // once, and a server restarting for a second must not use up every try.
    const int slotMs = plan.connectBudgetMs > 0 ? plan.connectBudgetMs / plan.attempts : 0;
    bool connected = false;
    for (int i = 0; i < plan.attempts; ++i) {
      if (!isAlive(plan)) return ReopenOutcome::Gone;
      // A connect that waits for its time-out takes no more than the phase has left.
      int timeoutMs = kConnectTimeoutMs;
      if (plan.connectBudgetMs > 0) {
        // The unsigned tick difference stays right when the counter wraps.
        const int64_t left = plan.connectBudgetMs - static_cast<int64_t>(tickCount() - startedAt);
        if (left <= 0) break;
        if (left < timeoutMs) timeoutMs = static_cast<int>(left);
      }
      const uint32_t triedAt = tickCount();
      if (plan.connect ? plan.connect() : connectStreamLink(plan.handler, timeoutMs)) {
        connected = true;
        break;
      }
      const auto took = static_cast<int32_t>(tickCount() - triedAt);
      // With TIMES at 10 the slot is 60000 / 1000 = 60 ms: a connect refused after 5 ms sleeps
      // another 55.
      if (took >= 0 && took < slotMs && i + 1 < plan.attempts) sleepMs(slotMs - took);
      if (!pauseBetween(plan, i)) return ReopenOutcome::Gone;
    }
    if (!connected) {
      reportFailure(plan.connectFailedText, plan.generation);
      return ReopenOutcome::ConnectFailed;
    }
  }
  if (!isAlive(plan)) return ReopenOutcome::Gone;
  if (plan.afterConnect && !plan.afterConnect()) return ReopenOutcome::Gone;
  if (!tries) return ReopenOutcome::NotAsked;

  for (int i = 0; i < plan.attempts; ++i) {
    if (!isAlive(plan)) return ReopenOutcome::Gone;
    // A fresh copy for each try, so nothing beforeRequest filled in carries over to the next one.
    ReopenRequest r = plan.request;
    if (plan.beforeRequest && !plan.beforeRequest(r)) return ReopenOutcome::Gone;
    if (plan.send ? plan.send(r) : sendOnStream(r)) {
      if (plan.afterSent) plan.afterSent();
      return ReopenOutcome::Sent;
    }
    if (!pauseBetween(plan, i)) return ReopenOutcome::Gone;
  }
  reportFailure(plan.requestFailedText, plan.generation);
  return ReopenOutcome::RequestFailed;
}

}  // namespace lanterna
