#include "tools/serve/connection.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>

#include "tools/serve/http_meta.h"

namespace lanterna::serve {

namespace http = boost::beast::http;
using asio::use_awaitable;
using error_code = boost::system::error_code;

namespace {
constexpr int kSweepMs = 250;
constexpr uint64_t kFileKeepSweeps = 40;  // 10 s
constexpr size_t kMaxHead = 16 * 1024;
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

bool AddressCounts::enter(const std::string& address) {
  if (limit_ <= 0 || unlimited_.count(address)) return true;
  std::lock_guard<std::mutex> g(lock_);
  int& n = held_[address];
  if (n >= limit_) return false;
  ++n;
  return true;
}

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

namespace {

// Beast's request parser with the checks it makes on the syntax, the
// framing and the limits, but no field container behind it: each field is
// looked at once as it is parsed, and what the server reads of it goes
// straight into the Request (copied, as an obs-fold's value lives only
// during its call). The counts are those the framing rules need.
class HeadParser : public http::basic_parser<true> {
 public:
  explicit HeadParser(Request& r) : r_(r) {}
  size_t hosts = 0, codings = 0, lengths = 0;
  bool connectionSeen = false;
  std::string connection;  // the first Connection field, as keep-alive reads it

 private:
  Request& r_;
  bool rangeSeen_ = false, noneMatchSeen_ = false, sinceSeen_ = false, ifRangeSeen_ = false, keySeen_ = false;

  static void first(bool& seen, std::string& to, std::string_view v) {
    if (seen) return;
    seen = true;
    to.assign(v.data(), v.size());
  }
  void on_request_impl(http::verb, std::string_view method, std::string_view target, int version,
                       boost::beast::error_code&) override {
    r_.method.assign(method.data(), method.size());
    r_.target.assign(target.data(), target.size());
    r_.version = unsigned(version);
  }
  void on_response_impl(int, std::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(http::field f, std::string_view name, std::string_view value,
                     boost::beast::error_code&) override {
    switch (f) {
      case http::field::host:
        if (hosts++ == 0) r_.host.assign(value.data(), value.size());
        break;
      case http::field::transfer_encoding:
        if (codings++ == 0) r_.transferEncoding.assign(value.data(), value.size());
        break;
      case http::field::content_length: ++lengths; break;
      case http::field::connection: first(connectionSeen, connection, value); break;
      case http::field::range: first(rangeSeen_, r_.range, value); break;
      case http::field::if_none_match: first(noneMatchSeen_, r_.ifNoneMatch, value); break;
      case http::field::if_modified_since: first(sinceSeen_, r_.ifModifiedSince, value); break;
      case http::field::if_range: first(ifRangeSeen_, r_.ifRange, value); break;
      default:
        if (f == http::field::unknown && boost::beast::iequals(name, "X-Ingest-Key")) first(keySeen_, r_.ingestKey, value);
        break;
    }
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  size_t on_body_impl(std::string_view body, boost::beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, std::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, std::string_view body, boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

}  // namespace

awaitable<int> Conn::readRequest(Request& out, bool first) {
  HeadParser parser(out);
  // A refused head leaves nothing of it behind in out.
  auto refuse = [&out](int status) {
    out = Request{};
    return status;
  };
  parser.header_limit(kMaxHead);
  // The whole head must come within kHeadMs: of the connection's start for
  // the first request, of the previous answer's end when the next one is
  // already here, else of its first byte after an idle wait. Later bytes
  // never move it on, so trickling cannot hold a connection for long.
  bool started = first || !in_.empty();
  if (!first) setDeadline(started ? kHeadMs : kIdleMs);
  for (;;) {
    while (!in_.empty() && !parser.is_header_done()) {
      boost::beast::error_code ec;
      size_t used = parser.put(asio::buffer(in_.data(), in_.size()), ec);
      in_.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec == http::error::header_limit) co_return refuse(431);
      if (ec) co_return refuse(400);
      if (used == 0) break;
    }
    if (parser.is_header_done()) break;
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
    if (in_.size() > 4 * kMaxHead) co_return refuse(431);
  }
  clearDeadline();
  // Keep-alive as the first Connection field and the version say.
  if (out.version < 11)
    out.keepAlive = parser.connectionSeen && http::token_list{parser.connection}.exists("keep-alive");
  else
    out.keepAlive = !(parser.connectionSeen && http::token_list{parser.connection}.exists("close"));
  // A request whose framing is not plain is refused and the connection
  // closed: a coding other than exactly "chunked", or a length beside it,
  // would let what follows be read as a request of its own. HTTP/1.1
  // requires one Host.
  if (parser.hosts > 1 || (parser.hosts == 0 && out.version >= 11)) co_return refuse(400);
  if (parser.codings > 1) co_return refuse(400);
  if (auto length = parser.content_length()) {
    out.hasContentLength = true;
    out.contentLength = *length;
  }
  if (parser.codings == 1) {
    std::string_view te = trimOws(out.transferEncoding);
    if (te.size() != 7 || !boost::beast::iequals(te, "chunked") || parser.lengths) co_return refuse(400);
  }
  // A body on a request that takes none is refused: its bytes would
  // otherwise be read as the next request.
  if (!parser.is_done() && (out.method == "GET" || out.method == "HEAD")) co_return refuse(400);
  std::string target = originForm(out.target);
  size_t q = target.find('?');
  out.path = target.substr(0, q);
  if (q != std::string::npos) out.query = target.substr(q + 1);
  co_return 0;
}

awaitable<size_t> Conn::readBody(char* to, size_t n) {
  if (n == 0) co_return 0;
  if (!in_.empty()) {
    size_t k = std::min(n, in_.size());
    std::memcpy(to, in_.data(), k);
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
    if (iov[i].iov_len == 0) {
      ++i;
      continue;
    }
    if (!open()) return -1;
    msghdr m{};
    m.msg_iov = &iov[i];
    m.msg_iovlen = std::min<size_t>(iov.size() - i, IOV_MAX);
    ssize_t n = ::sendmsg(fd(), &m, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    setDeadline(kStallMs);
    written_ += uint64_t(n);
    size_t left = size_t(n);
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

awaitable<bool> Conn::sendRest(std::vector<iovec>& iov, size_t& i, bool more) {
  for (;;) {
    int r = sendNow(iov, i, more);
    if (r != 0) co_return r > 0;
    if (!co_await waitFor(tcp::socket::wait_write)) co_return false;
  }
}

awaitable<bool> Conn::sendAll(std::vector<iovec>& iov, bool more) {
  size_t i = 0;
  setDeadline(kStallMs);
  int r = sendNow(iov, i, more);
  if (r != 0) co_return r > 0;
  co_return co_await sendRest(iov, i, more);
}

void Conn::setCork(bool on) {
  int v = on ? 1 : 0;
  ::setsockopt(fd(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

void Conn::setNoDelay(bool on) {
  if (on == noDelay_) return;
  int v = on ? 1 : 0;
  if (::setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0) noDelay_ = on;
}

int Conn::sendFileNow(int fileFd, uint64_t first, uint64_t length, uint64_t& sent) {
  while (sent < length) {
    if (!open()) return -1;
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

bool Conn::readNow() {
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
  co_return !ec && sock.is_open();
}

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
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a->sin6_addr) + 12, buf, sizeof buf);
      host = buf;
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      host = std::string("[") + buf + "]";
    }
    port = ntohs(a->sin6_port);
  }
  return true;
}

}  // namespace lanterna::serve
