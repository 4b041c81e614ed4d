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
  const std::list<Conn*>& workerConns;  // every connection on this one's worker
};

// Sends a, logs it, and says whether the connection may carry another request.
awaitable<bool> writeAnswer(Conn& c, const Request& req, Answer& a, const WriteContext& ctx);

}  // namespace lanterna::serve
