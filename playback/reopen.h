#pragma once
// The one connect-then-request routine. Every place that (re)opens the stream
// (the start, a seek, the stall reconnection, the next range, the next live
// batch, a handed-over link) describes what it wants in a ReopenPlan and lets
// reopenStream try it: up to `attempts` connects, then up to `attempts`
// requests, each try preceded by the plan's alive check.
#include <cstdint>
#include <functional>

#include "net/http_stream.h"

namespace lanterna {

// What the request asks for: a byte range (start, length; length 0 is open)
// or a live batch (sequence, count).
struct ReopenRequest {
  int32_t isLive = 0;
  int32_t start = 0;
  int32_t length = 0;
  int32_t sequence = -1;
  int32_t count = 0;
};

struct ReopenPlan {
  uint32_t generation = 0;  // failures are reported only while it is current
  int attempts = 0;         // tries per phase; 0 or less: neither phase runs
  // 0: the connect phase is bounded by its attempts only; otherwise it also
  // ends once this many milliseconds of the process clock have passed.
  int connectBudgetMs = 0;

  // False once the playback this plan serves is gone: the routine ends quietly.
  std::function<bool()> alive;
  // After a failed try that is not the last one; false ends the routine
  // quietly. Empty: the next try follows at once.
  std::function<bool()> pauseAfterFailure;
  // Once connected (also when no attempt was allowed): start the receiver,
  // take the sequence read last, wait for the buffer... False: gone.
  std::function<bool()> afterConnect;
  // Before every request try: fills in the fields read at that moment, and
  // may wait. False: gone.
  std::function<bool(ReopenRequest&)> beforeRequest;
  // After the request went out.
  std::function<void()> afterSent;

  ReopenRequest request;
  const char16_t* connectFailedText = nullptr;
  const char16_t* requestFailedText = nullptr;

  // The steps on the wire. Empty: the process's HttpStream, connected to the
  // stream link with `handler` and the access mode in force, and sendRequest
  // (counted in downloadStats).
  DataHandler handler = nullptr;
  std::function<bool()> connect;
  std::function<bool(const ReopenRequest&)> send;
};

enum class ReopenOutcome {
  Sent,           // the request went out
  NotAsked,       // attempts allowed no try: connected steps ran, nothing sent
  Gone,           // the playback ended meanwhile; nothing reported
  ConnectFailed,  // reported with connectFailedText
  RequestFailed,  // reported with requestFailedText
};

// The default steps: connect the process's HttpStream to the stream link;
// send `r` on it (counted in downloadStats).
bool connectStreamLink(DataHandler handler, int timeoutMs = kConnectTimeoutMs);
bool sendOnStream(const ReopenRequest& r);
// Where the process's HttpStream stands (0 without one): the start of a
// request that goes on from there.
int32_t streamPosition();

// The playback in play as its receive thread sees it: the mode, the
// generation of this moment and the flags that end the thread.
ReceiverPlayback receiverPlayback();
// Starts that receive thread on `s` into app().receiveThread.
void startPlaybackReceiver(HttpStream& s);

// How long one connect phase may try, per unit of TIMES: 60 s at the default
// 10, however many of its attempts that leaves unused. A connect that fails
// sooner than its share of the phase (6 s / 100) waits out the rest of it.
inline constexpr int kConnectPhaseMsPerTime = 6000;

// A plan with what every caller shares: the generation, TIMES x 100 tries
// per phase, a connect phase of at most TIMES x 6 s, and "申请播放失败！"
// for a request that never went out.
ReopenPlan reopenPlanFor(uint32_t generation);

// Runs the plan on the calling thread (never the user-interface thread: it
// may show a message box and wait for it).
ReopenOutcome reopenStream(const ReopenPlan& plan);

// Sent or NotAsked: the caller goes on as after a sent request.
inline bool reopened(ReopenOutcome o) { return o == ReopenOutcome::Sent || o == ReopenOutcome::NotAsked; }

}  // namespace lanterna
