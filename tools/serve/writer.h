// The one writer: puts a decided answer on a connection, body and all, and
// logs it. Every form's answer leaves through here.
#pragma once

#include "tools/serve/access_log.h"
#include "tools/serve/answer.h"
#include "tools/serve/connection.h"
#include "tools/serve/live_clock.h"
#include "tools/serve/metrics.h"

namespace lanterna::serve {

struct WriteContext {
  const LiveClock& clock;  // flive's timeline
  AccessLog& log;
  const std::atomic<bool>& draining;  // endless answers end when set
  WorkerCounters& counters;           // this connection's worker's
  ServerCounters& server;
  Worker& worker;  // this connection's
};

// How far an answer has gone into the socket.
struct Writing {
  size_t at = 0;               // the first of the connection's buffers not wholly sent
  uint64_t sent = 0;           // file body bytes sent
  uint64_t takenBefore = 0;    // what the socket had taken from the connection before it
  bool fileBody = false, cork = false, nagle = false;
  PipePool::Pipe pipe;         // a large body's, lent by the worker
};

// Sends a and logs it, in two steps, so that an answer the socket takes whole
// costs no coroutine: writeAnswerNow sends what goes now and returns true
// once a is done, with more saying whether the connection may carry another
// request; when it returns false, the rest is for writeAnswerRest with the
// same w, whose result says the same.
bool writeAnswerNow(Conn& c, const Request& req, Answer& a, const WriteContext& ctx, Writing& w, bool& more);
awaitable<bool> writeAnswerRest(Conn& c, const Request& req, Answer& a, const WriteContext& ctx, Writing& w);

}  // namespace lanterna::serve
