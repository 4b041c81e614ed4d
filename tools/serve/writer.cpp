#include "tools/serve/writer.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/serve/flive_channel.h"
#include "tools/serve/forms.h"
#include "tools/serve/ingest.h"
#include "tools/serve/streams.h"
#include "tools/serve/tcp_delivery.h"

namespace lanterna::serve {
namespace {

using asio::use_awaitable;
using error_code = boost::system::error_code;

// File bodies above this leave corked. Without the cork, every ACK that
// comes in while sendfile runs pushes out the part-filled segment at the
// tail of the queue, so a large body leaves in many small segments (about
// half again as many on loopback); below it the two extra calls cost more
// than they save.
constexpr uint64_t kCorkBytes = 256 * 1024;
// A flive socket's send buffer: seconds of a mobile stream, not the
// megabytes the kernel would grow it to.
constexpr int kFliveSendBuffer = 128 * 1024;

// What of a's head and body the socket takes now: 1 all of it, 0 the rest
// must wait for room, -1 failed. The head is c.iov from w.at on.
int sendPart(Conn& c, const Answer& a, Writing& w) {
  if (w.at < c.iov.size()) {
    // The head waits in the socket for the first body bytes, so both leave in
    // one segment: held by MSG_MORE for a small body, by the cork for a large one.
    int r = c.sendNow(c.iov, w.at, w.fileBody && !w.cork);
    if (r <= 0) return r;
  }
  if (w.fileBody) {
    int r = w.pipe.ok() ? c.spliceFileNow(w.pipe, a.file->fd, a.first, a.length, w.sent)
                        : c.sendFileNow(a.file->fd, a.first, a.length, w.sent);
    if (r <= 0) return r;
    if (w.cork) c.setCork(false);  // lets the last part-filled segment go
    w.cork = false;
  }
  return 1;
}

awaitable<bool> sendPartRest(Conn& c, const Answer& a, Writing& w) {
  uint64_t turn = w.sent;
  for (;;) {
    int r = sendPart(c, a, w);
    if (r != 0) co_return r > 0;
    if (!co_await c.waitFor(tcp::socket::wait_write)) co_return false;
    if (w.sent - turn >= (8u << 20)) {
      turn = w.sent;
      co_await c.yieldTurn();
    }
  }
}

// Bytes the socket still holds, sent or not, that the viewer has not acknowledged.
uint64_t unacknowledged(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 && n > 0 ? uint64_t(n) : 0;
}

size_t remaining(const std::vector<iovec>& iov, size_t i) {
  size_t n = 0;
  for (; i < iov.size(); ++i) n += iov[i].iov_len;
  return n;
}

// The endless flive answer: the FLV head stamped at the join point, then the
// channel's tags as their time comes, until the viewer falls too far behind
// what it has received, the announced length is spent or the connection
// ends. The send buffer is kept small, so what the kernel holds cannot hide
// a backlog of many seconds.
//
// A channel fed from outside (in, in place of ch) also ends it when its
// source has been gone too long; its tags carry their own times.
awaitable<void> writeFlive(Conn& c, const std::string& head, FliveChannel* ch, LiveChannel* in,
                           const WriteContext& ctx, uint64_t& sent) {
  const LiveClock& clock = ctx.clock;
  const unsigned epoch = clock.epoch();
  int sndbuf = kFliveSendBuffer;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  int64_t joinedAt = clock.now();
  int64_t g = 0, joinTime = 0;
  std::vector<uint8_t> flvHead;
  if (in) {
    if (!in->fliveStart(g, joinTime, flvHead)) co_return;
  } else {
    g = fliveJoin(*ch->file, joinedAt);
    joinTime = fliveTime(*ch->file, g);
    flvHead = fliveHead(*ch->file, uint32_t(joinTime));
  }
  FliveBacklog backlog(joinTime, std::max<int64_t>(0, joinedAt - joinTime));
  std::vector<iovec> iov = {{const_cast<char*>(head.data()), head.size()}};
  if (!co_await c.sendAll(iov)) co_return;
  // Body bytes the socket has taken; the pending batch is iov from index at.
  uint64_t taken = 0, batchStart = 0, batchBytes = flvHead.size();
  iov = {{flvHead.data(), flvHead.size()}};
  size_t at = 0;
  asio::steady_timer timer(c.sock.get_executor());
  std::vector<Tag> tags;
  bool joining = true;
  int64_t checkedAt = joinedAt;
  // Looked at a few times a second: each look is a system call.
  auto tooFarBehind = [&](int64_t now) {
    if (now - checkedAt < 250) return false;
    checkedAt = now;
    return backlog.behind(taken - std::min(taken, unacknowledged(c.fd())), now) > kFliveKeepMs;
  };
  // Ends when the clock's origin moves: this stream's time stamps would go back.
  while (c.open() && clock.epoch() == epoch && !ctx.draining.load(std::memory_order_relaxed)) {
    int64_t now = clock.now();
    if (at < iov.size()) {
      int r = c.sendNow(iov, at, false);
      taken = batchStart + batchBytes - remaining(iov, at);
      if (r < 0) break;
      if (tooFarBehind(now)) {
        c.abort();  // too far behind what it has received: dropped, and what is queued for it with it
        ctx.server.dropsBehind.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      if (r == 0) {
        // The socket is full: look again shortly, so the backlog is measured while it stays full.
        timer.expires_after(std::chrono::milliseconds(50));
        error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
      }
      continue;
    }
    tags.clear();
    int64_t wait = 50;  // from outside, the next tag comes when it comes
    if (in) {
      // What it needs next was let go, or the source has been gone too long.
      if (in->fliveTake(g, 256 * 1024, tags) != LiveChannel::Take::Ok) break;
    } else {
      FliveTake took = takeTags(*ch, g, now, joining, 256 * 1024, tags);
      if (took != FliveTake::Ok) {  // what it needs next was let go, or the file was cut under it
        if (took == FliveTake::Behind) ctx.server.dropsBehind.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      // Wake for the next tag, but not more often than a few times a frame.
      wait = std::clamp<int64_t>(fliveTime(*ch->file, g) - now, 20, 100);
    }
    joining = false;
    if (tags.empty()) {
      if (tooFarBehind(now)) {
        c.abort();
        ctx.server.dropsBehind.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      c.clearDeadline();
      timer.expires_after(std::chrono::milliseconds(wait));
      error_code ec;
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    iov.clear();
    at = 0;
    batchStart = taken;
    batchBytes = 0;
    for (size_t i = 0; i < tags.size(); ++i) {
      iov.push_back({const_cast<uint8_t*>(tags[i]->data()), tags[i]->size()});
      batchBytes += tags[i]->size();
      backlog.sent(batchStart + batchBytes, in ? flvTagTime(*tags[i]) : fliveTime(*ch->file, g + int64_t(i)));
    }
    if (batchStart + batchBytes > kFliveLength) break;  // the announced length is spent
    g += int64_t(tags.size());
  }
  sent = taken;
}

}  // namespace

namespace {

// Counts and logs an answer that has ended; whether the connection may carry another.
bool finish(Conn& c, const Request& req, const Answer& a, const WriteContext& ctx, Writing& w, bool ok,
            uint64_t logged) {
  ctx.worker.pipes.give(w.pipe);
  uint64_t acked = 0;
  // A file answer cut short is logged by what the viewer acknowledged: the
  // bytes still in the send buffer when the connection died never reached it.
  // What the socket took before it is the connection's own count: no system
  // call on an answer that goes through whole.
  if (!ok && a.kind == BodyKind::File && c.sock.is_open() && bytesAcknowledged(c.fd(), acked)) {
    const uint64_t before = w.takenBefore + c.head.size();
    logged = std::min(logged, acked > before ? acked - before : 0);
  }
  ctx.counters.count(req.form, a.status, logged);
  // An ingest key in the target never reaches the log. A file answer's line
  // also names the bytes it set out to send (first-last/size), so which
  // parts of a file a viewer asked for can be read back from the log.
  if (ctx.log.enabled()) {
    std::string part;
    if (a.kind == BodyKind::File && !req.isHead() && a.length > 0 && a.file)
      part = std::to_string(a.first) + "-" + std::to_string(a.first + a.length - 1) + "/" +
             std::to_string(uint64_t(a.file->id.size));
    ctx.log.line(c.peer, redactKeys(req.line()), a.status, logged, part);
  }
  return ok && req.keepAlive && !a.close;
}

uint64_t bodyLogged(const Answer& a, const Writing& w) {
  return a.kind == BodyKind::Bytes ? a.body.size() : a.kind == BodyKind::File ? w.sent : 0;
}

}  // namespace

bool writeAnswerNow(Conn& c, const Request& req, Answer& a, const WriteContext& ctx, Writing& w, bool& more) {
  std::string& head = c.head;
  buildHead(req, a, head);
  const bool headOnly = req.isHead();
  // While the worker holds other connections, a file body leaves under
  // Nagle's rule: its last part-filled segment waits for the peer's ACK of
  // the one before, and that ACK's arrival sends it while the worker goes on
  // with the others (on loopback, as behind a local edge cache, the receiving
  // side's processor then does that work). Alone on the worker, or for any
  // other answer (flive's trickle above all), bytes leave as they are written.
  // A viewer that delays its ACKs would otherwise get the end of the answer
  // some 40 ms late, and the next answer on the connection behind it: once
  // the answer is wholly in the socket, the session pushes that segment out
  // if it still waits after the other connections' turn (Conn::pushTail).
  w = Writing{};
  w.nagle = a.kind == BodyKind::File && ctx.worker.conns.size() > 1;
  c.setNoDelay(!w.nagle);
  w.takenBefore = c.written();
  if (a.kind == BodyKind::Flive && !headOnly) return false;  // endless: writeAnswerRest
  c.iov.clear();
  c.iov.push_back({head.data(), head.size()});
  if (a.kind == BodyKind::Bytes && !headOnly && !a.body.empty()) c.iov.push_back({a.body.data(), a.body.size()});
  w.fileBody = a.kind == BodyKind::File && !headOnly && a.length > 0;
  w.cork = w.fileBody && a.length > kCorkBytes;
  if (w.cork) {
    c.setCork(true);
    w.pipe = ctx.worker.pipes.take();
  }
  c.setDeadline(kStallMs);
  int r = sendPart(c, a, w);
  if (r == 0) return false;
  more = finish(c, req, a, ctx, w, r > 0, bodyLogged(a, w));
  return true;
}

awaitable<bool> writeAnswerRest(Conn& c, const Request& req, Answer& a, const WriteContext& ctx, Writing& w) {
  bool ok = false;
  uint64_t logged = 0;
  if (a.kind == BodyKind::Flive && !req.isHead()) {
    co_await writeFlive(c, c.head, a.flive.get(), a.channel.get(), ctx, logged);
  } else {
    ok = co_await sendPartRest(c, a, w);
    logged = bodyLogged(a, w);
  }
  co_return finish(c, req, a, ctx, w, ok, logged);
}

}  // namespace lanterna::serve
