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

awaitable<bool> writeFile(Conn& c, const std::string& head, const Answer& a, bool body, uint64_t& sent) {
  // The head waits in the socket for the first body bytes, so both leave in
  // one segment: held by MSG_MORE for a small body, by the cork for a large one.
  bool cork = body && a.length > kCorkBytes;
  if (cork) c.setCork(true);
  std::vector<iovec> iov = {{const_cast<char*>(head.data()), head.size()}};
  size_t at = 0;
  c.setDeadline(kStallMs);
  int sr = c.sendNow(iov, at, body && !cork);
  if (sr == 0) sr = co_await c.sendRest(iov, at, body && !cork) ? 1 : -1;
  if (sr > 0 && body) {
    sr = c.sendFileNow(a.file->fd, a.first, a.length, sent);
    if (sr == 0) sr = co_await c.sendFileRest(a.file->fd, a.first, a.length, sent) ? 1 : -1;
  }
  if (cork && sr > 0) c.setCork(false);  // lets the last part-filled segment go
  co_return sr > 0;
}

// Bytes in the socket's send queue: SIOCOUTQ counts those the viewer has not
// acknowledged, sent or not; SIOCOUTQNSD only those not sent yet.
uint64_t sendQueue(int fd, unsigned long which) {
  int n = 0;
  return ::ioctl(fd, which, &n) == 0 && n > 0 ? uint64_t(n) : 0;
}
uint64_t unacknowledged(int fd) { return sendQueue(fd, SIOCOUTQ); }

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

awaitable<bool> writeAnswer(Conn& c, const Request& req, Answer& a, const WriteContext& ctx) {
  std::string& head = c.head;
  buildHead(req, a, head);
  bool headOnly = req.isHead();
  // While the worker holds other connections, a file body leaves under
  // Nagle's rule: its last part-filled segment waits for the peer's ACK of
  // the one before, and that ACK's arrival sends it while the worker goes on
  // with the others (on loopback, as behind a local edge cache, the receiving
  // side's processor then does that work). Alone on the worker, or for any
  // other answer (flive's trickle above all), bytes leave as they are written.
  // Once the answer is wholly in the socket and the other connections have
  // had a turn (time for a quick ACK to send that segment), TCP_NODELAY goes
  // back on if it still waits, which pushes it out: a viewer that delays its
  // ACKs would otherwise get the end of the answer some 40 ms late, and the
  // next answer on the connection behind it.
  const bool nagle = a.kind == BodyKind::File && ctx.workerConns.size() > 1;
  c.setNoDelay(!nagle);
  bool ok = true;
  uint64_t logged = 0;
  // A file answer cut short is logged by what the viewer acknowledged: the
  // bytes still in the send buffer when the connection died never reached it.
  // What the socket took before it is the connection's own count: no system
  // call on an answer that goes through whole.
  const uint64_t takenBefore = c.written();
  const bool countDelivery = a.kind == BodyKind::File;
  switch (a.kind) {
    case BodyKind::None: {
      std::vector<iovec> iov = {{head.data(), head.size()}};
      ok = co_await c.sendAll(iov);
      break;
    }
    case BodyKind::Bytes: {
      std::vector<iovec> iov = {{head.data(), head.size()}};
      if (!headOnly && !a.body.empty()) iov.push_back({a.body.data(), a.body.size()});
      ok = co_await c.sendAll(iov);
      logged = a.body.size();
      break;
    }
    case BodyKind::File:
      ok = co_await writeFile(c, head, a, !headOnly && a.length > 0, logged);
      if (ok && nagle) {
        co_await c.yieldTurn();
        if (c.open() && sendQueue(c.fd(), SIOCOUTQNSD) > 0) c.setNoDelay(true);
      }
      break;
    case BodyKind::Flive:
      if (headOnly) {
        std::vector<iovec> iov = {{head.data(), head.size()}};
        ok = co_await c.sendAll(iov);
      } else {
        co_await writeFlive(c, head, a.flive.get(), a.channel.get(), ctx, logged);
        ok = false;
      }
      break;
  }
  uint64_t acked = 0;
  if (!ok && countDelivery && c.sock.is_open() && bytesAcknowledged(c.fd(), acked)) {
    const uint64_t before = takenBefore + head.size();
    logged = std::min(logged, acked > before ? acked - before : 0);
  }
  ctx.counters.count(req.form, a.status, logged);
  // An ingest key in the target never reaches the log. A file answer's line
  // also names the bytes it set out to send (first-last/size), so which
  // parts of a file a viewer asked for can be read back from the log.
  if (ctx.log.enabled()) {
    std::string part;
    if (a.kind == BodyKind::File && !headOnly && a.length > 0 && a.file)
      part = std::to_string(a.first) + "-" + std::to_string(a.first + a.length - 1) + "/" +
             std::to_string(uint64_t(a.file->id.size));
    ctx.log.line(c.peer, redactKeys(req.line()), a.status, logged, part);
  }
  co_return ok && req.keepAlive && !a.close;
}

}  // namespace lanterna::serve
