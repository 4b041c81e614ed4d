#include "tools/serve/writer.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/serve/flive_channel.h"
#include "tools/serve/forms.h"
#include "tools/serve/streams.h"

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

// The endless flive answer: the FLV head stamped at the join point, then the
// channel's tags as their time comes, until the viewer falls too far behind,
// the announced length is spent or the connection ends.
awaitable<void> writeFlive(Conn& c, const std::string& head, FliveChannel& ch, const LiveClock& clock,
                           uint64_t& sent) {
  const MediaFile& m = *ch.file;
  const unsigned epoch = clock.epoch();
  int64_t g = fliveJoin(m, clock.now());
  std::vector<uint8_t> flvHead = fliveHead(m, uint32_t(fliveTime(m, g)));
  std::vector<iovec> iov = {{const_cast<char*>(head.data()), head.size()}, {flvHead.data(), flvHead.size()}};
  bool ok = co_await c.sendAll(iov);
  sent = flvHead.size();
  asio::steady_timer timer(c.sock.get_executor());
  std::vector<Tag> tags;
  bool joining = true;
  // Ends when the clock's origin moves: this stream's time stamps would go back.
  while (ok && c.open() && clock.epoch() == epoch) {
    int64_t now = clock.now();
    tags.clear();
    if (!takeTags(ch, g, now, joining, 256 * 1024, tags)) break;  // too far behind: dropped
    joining = false;
    if (tags.empty()) {
      // Wake for the next tag, but not more often than a few times a frame.
      int64_t wait = std::clamp<int64_t>(fliveTime(m, g) - now, 20, 100);
      c.clearDeadline();
      timer.expires_after(std::chrono::milliseconds(wait));
      error_code ec;
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    iov.clear();
    uint64_t bytes = 0;
    for (const Tag& t : tags) {
      iov.push_back({const_cast<uint8_t*>(t->data()), t->size()});
      bytes += t->size();
    }
    if (sent + bytes > kFliveLength) break;  // the announced length is spent
    ok = co_await c.sendAll(iov);
    if (ok) sent += bytes;
    g += int64_t(tags.size());
  }
}

}  // namespace

awaitable<bool> writeAnswer(Conn& c, const Request& req, Answer& a, const WriteContext& ctx) {
  std::string head = buildHead(req, a);
  bool headOnly = req.isHead();
  bool ok = true;
  uint64_t logged = 0;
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
      break;
    case BodyKind::Flive:
      if (headOnly) {
        std::vector<iovec> iov = {{head.data(), head.size()}};
        ok = co_await c.sendAll(iov);
      } else {
        co_await writeFlive(c, head, *a.flive, ctx.clock, logged);
        ok = false;
      }
      break;
  }
  if (ctx.log.enabled()) ctx.log.line(c.peer, req.line(), a.status, logged);
  co_return ok && req.keepAlive && !a.close;
}

}  // namespace lanterna::serve
