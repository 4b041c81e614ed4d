/*
 * Runs the socket side of a connection: reading heads and bodies, writing buffers and files, and
 * closing what makes no progress. The sending calls try at once and report whether to wait; the
 * caller then awaits room and calls again with the same progress variables. All of them share one
 * deadline, which moving bytes push on and which the periodic sweep enforces by closing the
 * socket, so that a pending wait ends with an error. Bytes read ahead of need stay in one buffer,
 * which heads and bodies both drain before the socket is read.
 */
#include "tools/serve/connection.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "tools/serve/request_head.h"

namespace lanterna::serve {

using asio::use_awaitable;
using error_code = boost::system::error_code;

namespace {
// A deadline is noticed at the next sweep, so a close can come about this much late.
constexpr int kSweepMs = 250;
constexpr uint64_t kFileKeepSweeps = 40;  // 10 s
}  // namespace

awaitable<void> sweep(Worker& w) {
  asio::steady_timer timer(w.io);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(kSweepMs));
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    auto now = Clock::now();
    bool draining = w.draining.load();
    for (Conn* c : w.conns) {
      // A closed connection stays listed until its owner removes it; skipping it keeps it from
      // being counted twice.
      if (!c->sock.is_open()) continue;
      if (now >= c->deadline) {
        c->close();
        w.counters.deadlineCloses.fetch_add(1, std::memory_order_relaxed);
      } else if (draining && !c->busy) {
        c->close();
      }
    }
    w.files.sweep(kFileKeepSweeps);
  }
}

PipePool::~PipePool() {
  for (Pipe& p : free_) {
    ::close(p.r);
    ::close(p.w);
  }
}

PipePool::Pipe PipePool::take() {
  Pipe p;
  if (!free_.empty()) {
    p = free_.back();
    free_.pop_back();
    return p;
  }
  // A failed pipe2 does not raise made_, so a later call may try again.
  if (made_ >= most_) return p;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return p;
  // As large as the system lets a pipe be, up to 1 MB; the default 64 KB still works.
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  ++made_;
  p.r = fds[0];
  p.w = fds[1];
  return p;
}

void PipePool::give(Pipe& p) {
  if (!p.ok()) return;
  // Bytes left in a pipe belong to the answer that was cut off, and the next borrower would send
  // them to its own client. Closing it lowers made_, which lets a new pipe take its place.
  if (p.fill == 0) {
    free_.push_back(p);
  } else {
    ::close(p.r);
    ::close(p.w);
    --made_;
  }
  // Clears the borrower's copy, so giving the same variable back twice does nothing the second
  // time.
  p = Pipe{};
}

bool AddressCounts::enter(const std::string& address) {
  if (limit_ <= 0 || unlimited_.count(address)) return true;
  std::lock_guard<std::mutex> g(lock_);
  // A new address starts at 0, which is below any positive limit, so a refusal never leaves an
  // empty entry behind.
  int& n = held_[address];
  if (n >= limit_) return false;
  ++n;
  return true;
}

// Call this once for each enter that returned true; after a refusal it would take away another
// connection's count.
void AddressCounts::leave(const std::string& address) {
  if (limit_ <= 0 || unlimited_.count(address)) return;
  std::lock_guard<std::mutex> g(lock_);
  auto it = held_.find(address);
  if (it != held_.end() && --it->second <= 0) held_.erase(it);
}

void Conn::close() {
  error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

void Conn::abort() {
  linger l{1, 0};
  ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  error_code ignored;
  sock.close(ignored);
}

awaitable<int> Conn::readRequest(Request& out, bool first) {
  RequestHead head(out);
  // A refused head leaves nothing of it behind in out.
  auto refuse = [&out](int status) {
    out = Request{};
    return status;
  };
  // The whole head must come within kHeadMs: of the connection's start for
  // the first request, of the previous answer's end when the next one is
  // already here, else of its first byte after an idle wait. Later bytes
  // never move it on, so trickling cannot hold a connection for long.
  bool started = first || !in_.empty();
  if (!first) setDeadline(started ? kHeadMs : kIdleMs);
  for (;;) {
    // 0 means the head is complete and a positive value is the status to refuse with; a negative
    // one asks for more bytes.
    int r = head.take(in_);
    if (r == 0) break;
    if (r > 0) co_return refuse(r);
    // Tested after the parser has had its turn, so a whole request that arrived just before the
    // client's end is still answered.
    if (!open() || peerEnded_) co_return refuse(-1);
    // Asio's own read: it skips the try that would fail once a read has
    // drained the socket, and waits without re-arming the descriptor, where a
    // plain wait costs a system call each time.
    error_code ec;
    size_t n = co_await sock.async_read_some(asio::buffer(buf_), asio::redirect_error(use_awaitable, ec));
    if (ec || n == 0) co_return refuse(-1);  // closed, failed, or closed by the sweep
    in_.append(buf_.data(), n);
    if (!started) {
      started = true;
      setDeadline(kHeadMs);
    }
    if (in_.size() > 4 * kMaxRequestHead) co_return refuse(431);
  }
  clearDeadline();
  if (int r = head.finish()) co_return refuse(r);
  co_return 0;
}

// Gives what one read brings, often less than n, so callers loop. It sets no deadline, and
// readRequest has cleared its own by then: the caller must set one or a silent client is waited
// for without limit.
awaitable<size_t> Conn::readBody(char* to, size_t n) {
  if (n == 0) co_return 0;
  if (!in_.empty()) {
    size_t k = std::min(n, in_.size());
    std::memcpy(to, in_.data(), k);
    // What lies beyond k stays for the next call, or for the next request head.
    in_.erase(0, k);
    co_return k;
  }
  if (!open()) co_return 0;
  error_code ec;
  size_t got = co_await sock.async_read_some(asio::buffer(to, n), asio::redirect_error(use_awaitable, ec));
  co_return ec ? 0 : got;
}

int Conn::sendNow(std::vector<iovec>& iov, size_t& i, bool more) {
  while (i < iov.size()) {
    // Passing over empty buffers means each sendmsg has something to send; a call with only empty
    // ones would return 0 and the loop would never advance.
    if (iov[i].iov_len == 0) {
      ++i;
      continue;
    }
    if (!open()) return -1;
    msghdr m{};
    m.msg_iov = &iov[i];
    // The kernel refuses a call with more than IOV_MAX buffers; the loop sends the rest in further
    // calls.
    m.msg_iovlen = std::min<size_t>(iov.size() - i, IOV_MAX);
    // Without MSG_NOSIGNAL, writing to a client that has gone raises SIGPIPE, which by default
    // ends the process.
    ssize_t n = ::sendmsg(fd(), &m, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    setDeadline(kStallMs);
    written_ += uint64_t(n);
    size_t left = size_t(n);
    // With buffers of 300 and 1000 bytes and 500 sent, the first is passed, and the second moves
    // on by 200 and keeps 800.
    while (left > 0 && i < iov.size()) {
      if (left >= iov[i].iov_len) {
        left -= iov[i].iov_len;
        ++i;
      } else {
        iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
        iov[i].iov_len -= left;
        left = 0;
      }
    }
  }
  return 1;
}

awaitable<bool> Conn::sendAll(std::vector<iovec>& iov) {
  size_t i = 0;
  // Set before the first try: if the socket is full at once, sendNow returns 0 without touching
  // the deadline.
  setDeadline(kStallMs);
  for (;;) {
    int r = sendNow(iov, i, false);
    if (r != 0) co_return r > 0;
    if (!co_await waitFor(tcp::socket::wait_write)) co_return false;
  }
}

void Conn::setCork(bool on) {
  int v = on ? 1 : 0;
  ::setsockopt(fd(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

void Conn::setNoDelay(bool on) {
  if (on == noDelay_) return;
  int v = on ? 1 : 0;
  // Remembered only on success, so a failed call is tried again next time.
  if (::setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0) noDelay_ = on;
}

int Conn::sendFileNow(int fileFd, uint64_t first, uint64_t length, uint64_t& sent) {
  while (sent < length) {
    if (!open()) return -1;
    // The offset is passed in a local copy, so the descriptor's own position is neither used nor
    // moved and several answers can send from one open file.
    off_t off = off_t(first + sent);
    ssize_t n = ::sendfile(fd(), fileFd, &off, size_t(std::min<uint64_t>(length - sent, 1u << 30)));
    if (n > 0) {
      sent += uint64_t(n);
      written_ += uint64_t(n);
      setDeadline(kStallMs);
      continue;
    }
    if (n == 0) return -1;  // the file was cut short under us: end the connection
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
  return 1;
}

// Progress lives in both sent and p.fill, so every call for one answer must bring the same pipe.
// Here sent counts only what reached the socket. If 1000 KB were read and the socket took 600,
// fill is 400 KB and the call may return 0; the next one sends those 400 before reading the file
// again.
int Conn::spliceFileNow(PipePool::Pipe& p, int fileFd, uint64_t first, uint64_t length, uint64_t& sent) {
  while (sent < length) {
    if (!open()) return -1;
    // Refilling only an empty pipe makes first + sent exactly the next unread file byte.
    if (p.fill == 0) {
      loff_t off = loff_t(first + sent);
      ssize_t n = ::splice(fileFd, &off, p.w, nullptr, size_t(std::min<uint64_t>(length - sent, 1u << 30)),
                           SPLICE_F_NONBLOCK);
      if (n == 0) return -1;  // the file was cut short under us: end the connection
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      p.fill = size_t(n);
    }
    ssize_t n = ::splice(p.r, nullptr, fd(), nullptr, p.fill, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    if (n > 0) {
      p.fill -= size_t(n);
      sent += uint64_t(n);
      written_ += uint64_t(n);
      setDeadline(kStallMs);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
  return 1;
}

bool Conn::readNow() {
  // False covers both nothing to read yet and a failed read; an error is left for the next read or
  // write to find.
  if (!open()) return false;
  ssize_t n = ::recv(fd(), buf_.data(), buf_.size(), MSG_DONTWAIT);
  if (n > 0) in_.append(buf_.data(), size_t(n));
  else if (n == 0) peerEnded_ = true;
  return n >= 0;
}

void Conn::pushTail() {
  int n = 0;
  // SIOCOUTQNSD: bytes not sent yet.
  if (open() && ::ioctl(fd(), SIOCOUTQNSD, &n) == 0 && n > 0) setNoDelay(true);
}

awaitable<bool> Conn::waitFor(tcp::socket::wait_type w) {
  if (!sock.is_open()) co_return false;
  error_code ec;
  co_await sock.async_wait(w, asio::redirect_error(use_awaitable, ec));
  // The sweep may close the socket after the wait has succeeded but before this resumes, so
  // success alone is not enough.
  co_return !ec && sock.is_open();
}

// Posting puts the rest of this coroutine behind the handlers already queued on the loop.
awaitable<void> Conn::yieldTurn() { co_await asio::post(sock.get_executor(), use_awaitable); }

bool Conn::localAddress(std::string& host, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
    host = buf;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    // An IPv4 client on an IPv6 socket shows up as a mapped address, with the IPv4 one in the last
    // 4 of its 16 bytes; it is written in plain IPv4 form.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a->sin6_addr) + 12, buf, sizeof buf);
      host = buf;
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      // Brackets keep the colons of the address apart from a port written after it.
      host = std::string("[") + buf + "]";
    }
    port = ntohs(a->sin6_port);
  }
  return true;
}

}  // namespace lanterna::serve
