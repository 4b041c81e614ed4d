#include "tools/serve/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/serve/flv_file.h"
#include "tools/serve/http_meta.h"
#include "tools/serve/live_clock.h"
#include "tools/serve/portal.h"
#include "tools/serve/range.h"
#include "tools/serve/streams.h"

namespace lanterna::serve {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr int kHeadMs = 10000;       // a request head must come on within this of its last byte
constexpr int kIdleMs = 15000;       // an idle keep-alive connection closes after this
constexpr int kStallMs = 20000;      // a reader that takes nothing for this long is dropped
constexpr int kLiveWaitMs = 2000;    // the longest wait at the live edge
constexpr int kMaxLiveCount = 1000;  // packets per live answer at most
constexpr int64_t kHoldMs = 120000;  // how far back a live request may start
constexpr int kPastMaxAge = 86400;   // a live answer that lies wholly in the past never changes
constexpr int64_t kFliveKeepMs = 10000;  // a flive viewer further behind than this is dropped
constexpr uint64_t kFliveLength = 2147483647;
constexpr uint64_t kMaxMediaBytes = 1ull << 30;
// File bodies above this leave corked. Without the cork, every ACK that
// comes in while sendfile runs pushes out the part-filled segment at the
// tail of the queue, so a large body leaves in many small segments (about
// half again as many on loopback); below it the two extra calls cost more
// than they save.
constexpr uint64_t kCorkBytes = 256 * 1024;

using Tag = std::shared_ptr<const std::vector<uint8_t>>;

// ---- shared server state ----

struct CachedMedia {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  std::shared_ptr<const MediaFile> file;
  std::shared_ptr<const LiveProgram> live;
  std::string error;
};

// One flive stream's timeline, shared by all its viewers: each tag is built
// once, when its time comes, and handed to every connection.
struct FliveChannel {
  std::shared_ptr<const MediaFile> file;
  std::mutex lock;
  int64_t lo = 0;         // tag index of ring.front()
  int64_t lastKey = -1;   // the latest key-frame tag in the ring
  std::deque<Tag> ring;
};

struct Conn;

// A vod file kept open by one worker between requests, with its validators
// formatted once: a request then costs one look at the name instead of an
// open, a stat and a close. Answers in progress hold their own reference, so
// dropping the entry never closes a file under a sendfile.
struct OpenFile {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  std::string etag, modified;
  uint64_t used = 0;  // the worker's sweep count when last asked for
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

struct Worker {
  asio::io_context io{1};
  std::list<Conn*> conns;  // touched only on this worker's thread
  std::map<std::string, std::shared_ptr<OpenFile>> files;  // likewise
  size_t maxFiles = 16;
  uint64_t sweeps = 0;
};

struct Server {
  ServerConfig config;
  std::atomic<bool>* stop = nullptr;
  int dirFd = -1;
  LiveClock clock;
  int64_t origin = 0;

  std::mutex cacheLock, loadLock;
  std::map<std::string, CachedMedia> cache;

  std::mutex fliveLock;
  std::map<std::string, std::shared_ptr<FliveChannel>> flive;

  std::atomic<int> active{0};

  std::mutex logLock;
  FILE* log = nullptr;

  // One event loop per thread, each with its own connections: no loop is
  // shared, so no thread waits on another to hand it work.
  std::vector<std::unique_ptr<Worker>> workers;

  int64_t channelNow() const { return clock.now(); }

  template <class R>
  void logLine(const std::string& peer, const R& req, int status, uint64_t bytes) {
    if (!log) return;
    std::string request = req.line();
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    std::lock_guard<std::mutex> g(logLock);
    std::fprintf(log, "%s %s \"%s\" %d %llu\n", when, peer.c_str(), request.c_str(), status,
                 static_cast<unsigned long long>(bytes));
    std::fflush(log);
  }
};

// The Date header, formatted once a second per thread.
const std::string& dateNow() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t t = std::time(nullptr);
  if (t != last) {
    last = t;
    text = httpDate(t);
  }
  return text;
}

std::string hex(uint64_t v, int width = 0) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(v));
  return buf;
}

uint64_t fnv(uint64_t h, uint64_t v) {
  for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (i * 8)) & 0xFF)) * 1099511628211ull;
  return h;
}

// Opens NAME directly inside the media folder: no symbolic links, regular
// files only. Returns the fd or -1 with status set to 403 or 404.
int openMedia(Server& s, const std::string& name, int& status, struct stat& st) {
  if (!safeName(name)) {
    status = 403;
    return -1;
  }
  int fd = ::openat(s.dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    status = errno == ELOOP ? 403 : 404;
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    status = 404;
    return -1;
  }
  return fd;
}

// Whether a kept OpenFile or CachedMedia is still the file st describes, unchanged.
template <class Kept>
bool sameFile(const Kept& f, const struct stat& st) {
  return f.dev == st.st_dev && f.ino == st.st_ino && f.size == st.st_size && f.mtime.tv_sec == st.st_mtim.tv_sec &&
         f.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// The open vod file that NAME in the media folder is now, or null with
// status set to 403 or 404, as openMedia decides. An entry serves only while
// the name still leads to the very same unchanged file.
std::shared_ptr<OpenFile> openVod(Server& s, Worker& w, const std::string& name, int& status) {
  if (!safeName(name)) {
    status = 403;
    return nullptr;
  }
  struct stat st;
  if (::fstatat(s.dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    status = 404;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    status = S_ISLNK(st.st_mode) ? 403 : 404;
    return nullptr;
  }
  auto it = w.files.find(name);
  if (it != w.files.end() && sameFile(*it->second, st)) {
    it->second->used = w.sweeps;
    return it->second;
  }
  struct stat fst;
  int fd = openMedia(s, name, status, fst);
  if (fd < 0) return nullptr;
  auto f = std::make_shared<OpenFile>();
  f->fd = fd;
  f->dev = fst.st_dev;
  f->ino = fst.st_ino;
  f->size = fst.st_size;
  f->mtime = fst.st_mtim;
  // The inode too: a file renamed over within one tick of the file system's
  // clock, at the same size, has the same time stamps but is another file.
  f->etag = "\"" + hex(uint64_t(fst.st_ino)) + "-" + hex(uint64_t(fst.st_mtim.tv_sec)) + "-" +
            hex(uint64_t(fst.st_mtim.tv_nsec)) + "-" + hex(uint64_t(fst.st_size)) + "\"";
  f->modified = httpDate(fst.st_mtim.tv_sec);
  f->used = w.sweeps;
  if (it != w.files.end()) {
    it->second = f;
  } else {
    if (w.files.size() >= w.maxFiles) {
      auto oldest = std::min_element(w.files.begin(), w.files.end(),
                                     [](const auto& a, const auto& b) { return a.second->used < b.second->used; });
      w.files.erase(oldest);
    }
    w.files.emplace(name, f);
  }
  return f;
}

bool readAll(int fd, uint64_t size, std::vector<uint8_t>& out) {
  out.resize(size);
  uint64_t got = 0;
  while (got < size) {
    ssize_t r = ::pread(fd, out.data() + got, size - got, off_t(got));
    if (r <= 0) return false;
    got += uint64_t(r);
  }
  return true;
}

// The parsed file and its live packets, kept while the file stays unchanged.
// One load at a time, so a crowd arriving at once parses the file once.
CachedMedia loadMedia(Server& s, const std::string& name, int& status) {
  struct stat st;
  int fd = openMedia(s, name, status, st);
  if (fd < 0) return {};
  auto cached = [&](CachedMedia& out) {
    std::lock_guard<std::mutex> g(s.cacheLock);
    auto it = s.cache.find(name);
    if (it == s.cache.end() || !sameFile(it->second, st)) return false;
    out = it->second;
    return true;
  };
  CachedMedia c;
  if (cached(c)) {
    ::close(fd);
    return c;
  }
  std::lock_guard<std::mutex> loading(s.loadLock);
  if (cached(c)) {
    ::close(fd);
    return c;
  }
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  c.size = st.st_size;
  c.mtime = st.st_mtim;
  std::vector<uint8_t> bytes;
  if (uint64_t(st.st_size) > kMaxMediaBytes) {
    c.error = "file too large to stream live";
  } else if (!readAll(fd, uint64_t(st.st_size), bytes)) {
    c.error = "read error";
  } else {
    c.file = parseFlv(std::move(bytes), c.error);
    if (c.file) {
      c.live = buildLiveProgram(*c.file);
      if (!c.live) c.error = "no pictures to send as packets";
    }
  }
  ::close(fd);
  std::lock_guard<std::mutex> g(s.cacheLock);
  s.cache[name] = c;
  return c;
}

std::vector<std::string> listMedia(Server& s) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(s.config.mediaDir, ec)) {
    std::error_code ec2;
    if (e.symlink_status(ec2).type() != std::filesystem::file_type::regular) continue;
    std::string file = e.path().filename().string();
    if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".flv") != 0 || !safeName(file)) continue;
    names.push_back(file.substr(0, file.size() - 4));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::shared_ptr<FliveChannel> fliveChannel(Server& s, const std::string& name,
                                           const std::shared_ptr<const MediaFile>& file) {
  std::lock_guard<std::mutex> g(s.fliveLock);
  auto& ch = s.flive[name];
  // A changed file starts a new timeline; viewers of the old one keep theirs.
  if (!ch || ch->file != file) {
    ch = std::make_shared<FliveChannel>();
    ch->file = file;
  }
  return ch;
}

// Tags from index g on whose time has come at channel time now, at most
// maxBytes of them (but at least one). False when g lies before what the
// channel keeps: that viewer has fallen too far behind.
bool takeTags(FliveChannel& ch, int64_t g, int64_t now, bool joining, size_t maxBytes, std::vector<Tag>& out) {
  const MediaFile& m = *ch.file;
  int64_t n = int64_t(m.mediaTags.size());
  std::lock_guard<std::mutex> lock(ch.lock);
  int64_t hi = ch.lo + int64_t(ch.ring.size());
  // Nobody watched for a while, or a new viewer's key frame was let go: start the ring there.
  if (ch.ring.empty() || g > hi || (joining && g < ch.lo)) {
    ch.ring.clear();
    ch.lo = hi = g;
    ch.lastKey = -1;
  }
  if (g < ch.lo) return false;
  while (fliveTime(m, hi) <= now && hi - g < 4096) {
    auto t = std::make_shared<std::vector<uint8_t>>();
    appendFliveTag(m, hi, *t);
    const FlvTag& ft = m.tags[m.mediaTags[size_t(hi % n)]];
    if (ft.type == 9 && ft.keyFrame) ch.lastKey = hi;
    ch.ring.push_back(std::move(t));
    ++hi;
  }
  // Keep the last seconds, and always the latest key frame on, where viewers join.
  while (ch.lo < ch.lastKey && fliveTime(m, ch.lo) < now - kFliveKeepMs) {
    ch.ring.pop_front();
    ++ch.lo;
  }
  if (g < ch.lo) return false;
  size_t bytes = 0;
  for (int64_t i = g; i < hi && out.size() < 512; ++i) {
    const Tag& t = ch.ring[size_t(i - ch.lo)];
    if (!out.empty() && bytes + t->size() > maxBytes) break;
    bytes += t->size();
    out.push_back(t);
  }
  return true;
}

// ---- one connection ----

struct Request {
  std::string method, target, path, query;
  std::string range, ifNoneMatch, ifModifiedSince, ifRange;
  unsigned version = 11;
  bool keepAlive = true;
  std::string line() const { return method + " " + target; }
};

// The socket and its one deadline: progress moves the deadline on, and the
// worker's sweep closes a socket whose deadline has passed, which ends any
// wait on it. Setting a deadline is a store, no timer work per request.
struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  Clock::time_point deadline = Clock::time_point::max();
  std::list<Conn*>::iterator where;

  int fd() { return sock.native_handle(); }
  void setDeadline(int ms) { deadline = Clock::now() + std::chrono::milliseconds(ms); }
  void clearDeadline() { deadline = Clock::time_point::max(); }
  void close() {
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }
};

constexpr int kSweepMs = 250;
constexpr uint64_t kFileKeepSweeps = 40;  // 10 s

awaitable<void> sweep(Worker& w) {
  asio::steady_timer timer(w.io);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(kSweepMs));
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    auto now = Clock::now();
    for (Conn* c : w.conns)
      if (now >= c->deadline && c->sock.is_open()) c->close();
    // A file nobody asked for in a while is closed: a replaced or deleted
    // file's space must not stay held.
    ++w.sweeps;
    for (auto it = w.files.begin(); it != w.files.end();)
      it = w.sweeps - it->second->used > kFileKeepSweeps ? w.files.erase(it) : std::next(it);
  }
}

awaitable<bool> waitFor(Conn& c, tcp::socket::wait_type w) {
  if (!c.sock.is_open()) co_return false;
  error_code ec;
  co_await c.sock.async_wait(w, asio::redirect_error(use_awaitable, ec));
  co_return !ec && c.sock.is_open();
}

// Gives other connections on this thread a turn during a long answer.
awaitable<void> yieldTurn(Conn& c) { co_await asio::post(c.sock.get_executor(), use_awaitable); }

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields noCache() { return {{"Cache-Control", "no-cache"}}; }

const char* reasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
  }
  return "Unknown";
}

std::string buildHead(const Request& req, int status, const char* reason, const Fields& fields) {
  std::string h;
  h.reserve(320);
  h += "HTTP/1.1 ";
  h += std::to_string(status);
  h += ' ';
  h += reason ? reason : reasonFor(status);
  h += "\r\nServer: lanterna-serve/" LANTERNA_VERSION "\r\nDate: ";
  h += dateNow();
  h += "\r\n";
  for (const auto& [k, v] : fields) {
    h += k;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  if (!req.keepAlive) h += "Connection: close\r\n";
  else if (req.version < 11) h += "Connection: keep-alive\r\n";
  h += "\r\n";
  return h;
}

// A target in absolute form ("http://host/path"), which an origin must
// accept, is reduced to its path and query: the host part names us.
std::string originForm(const std::string& target) {
  auto starts = [&](const char* scheme) {
    size_t n = std::strlen(scheme);
    if (target.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(target[i])) != scheme[i]) return false;
    return true;
  };
  size_t skip = starts("http://") ? 7 : starts("https://") ? 8 : 0;
  if (skip == 0) return target;
  size_t at = target.find_first_of("/?", skip);
  if (at == std::string::npos) return "/";
  return target[at] == '?' ? "/" + target.substr(at) : target.substr(at);
}

bool parseInt(const std::string& s, int& v) {
  if (s.empty() || s.size() > 11) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  long long x = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    x = x * 10 + (s[i] - '0');
  }
  if (s[0] == '-') x = -x;
  if (x < INT32_MIN || x > INT32_MAX) return false;
  v = int(x);
  return true;
}

class Session {
 public:
  Session(Server& s, Worker& w, std::shared_ptr<Conn> c, std::string peer)
      : s_(s), w_(w), c_(std::move(c)), peer_(std::move(peer)) {}

  awaitable<void> run() {
    bool first = true;
    while (!s_.stop->load() && c_->sock.is_open()) {
      Request req;
      int status = co_await readRequest(req, first);
      first = false;
      if (status < 0) break;  // closed, or no request in time
      if (status > 0) {
        req.keepAlive = false;
        co_await sendError(req, status);
        break;
      }
      if (!co_await handle(req) || !req.keepAlive) break;
    }
  }

 private:
  Server& s_;
  Worker& w_;
  std::shared_ptr<Conn> c_;
  std::string peer_;
  std::string in_;
  std::array<char, 2048> buf_;  // what one read takes in; small, as thousands of viewers wait here

  // 0: a request; > 0: answer that status and close; < 0: just close.
  awaitable<int> readRequest(Request& out, bool first) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    parser.eager(true);
    c_->setDeadline(first || !in_.empty() ? kHeadMs : kIdleMs);
    for (;;) {
      while (!in_.empty() && !parser.is_done()) {
        boost::beast::error_code ec;
        size_t used = parser.put(asio::buffer(in_.data(), in_.size()), ec);
        in_.erase(0, used);
        if (ec == http::error::need_more) break;
        if (ec == http::error::header_limit) co_return 431;
        if (ec) co_return 400;
        if (used == 0) break;
      }
      if (parser.is_done()) break;
      if (s_.stop->load() || !c_->sock.is_open()) co_return -1;
      // Asio's own read: it skips the try that would fail once a read has
      // drained the socket, and waits without re-arming the descriptor, where a
      // plain wait costs a system call each time.
      error_code ec;
      size_t n = co_await c_->sock.async_read_some(asio::buffer(buf_),
                                                   asio::redirect_error(use_awaitable, ec));
      if (ec || n == 0) co_return -1;  // closed, failed, or closed by the sweep
      in_.append(buf_.data(), n);
      c_->setDeadline(kHeadMs);
      if (in_.size() > 64 * 1024) co_return 431;
    }
    c_->clearDeadline();
    auto req = parser.release();
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    out.version = req.version();
    out.keepAlive = req.keep_alive();
    auto field = [&](http::field f, std::string& to) {
      auto it = req.find(f);
      if (it != req.end()) to = std::string(it->value());
    };
    field(http::field::range, out.range);
    field(http::field::if_none_match, out.ifNoneMatch);
    field(http::field::if_modified_since, out.ifModifiedSince);
    field(http::field::if_range, out.ifRange);
    std::string target = originForm(out.target);
    size_t q = target.find('?');
    out.path = target.substr(0, q);
    if (q != std::string::npos) out.query = target.substr(q + 1);
    co_return 0;
  }

  // What the socket takes now, without waiting: 1 all sent, 0 the rest must
  // wait for room, -1 failed. Each write that moves bytes moves the stall
  // deadline on. Most answers leave here whole, with no coroutine in between.
  int sendNow(std::vector<iovec>& iov, size_t& i, bool more) {
    while (i < iov.size()) {
      if (iov[i].iov_len == 0) {
        ++i;
        continue;
      }
      if (s_.stop->load() || !c_->sock.is_open()) return -1;
      msghdr m{};
      m.msg_iov = &iov[i];
      m.msg_iovlen = std::min<size_t>(iov.size() - i, IOV_MAX);
      ssize_t n = ::sendmsg(c_->fd(), &m, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
      }
      c_->setDeadline(kStallMs);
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

  awaitable<bool> sendRest(std::vector<iovec>& iov, size_t& i, bool more) {
    for (;;) {
      int r = sendNow(iov, i, more);
      if (r != 0) co_return r > 0;
      if (!co_await waitFor(*c_, tcp::socket::wait_write)) co_return false;
    }
  }

  // Writes every buffer.
  awaitable<bool> sendAll(std::vector<iovec>& iov, bool more = false) {
    size_t i = 0;
    c_->setDeadline(kStallMs);
    int r = sendNow(iov, i, more);
    if (r != 0) co_return r > 0;
    co_return co_await sendRest(iov, i, more);
  }

  awaitable<bool> sendHeadAndBody(const std::string& head, const void* body, size_t size) {
    std::vector<iovec> iov = {{const_cast<char*>(head.data()), head.size()}};
    if (size > 0) iov.push_back({const_cast<void*>(body), size});
    size_t at = 0;
    c_->setDeadline(kStallMs);
    int r = sendNow(iov, at, false);
    if (r != 0) co_return r > 0;
    co_return co_await sendRest(iov, at, false);
  }

  // An answer of head only, logged with no body bytes: a 304 or a 416.
  awaitable<bool> sendHeadOnly(Request& req, int status, const char* reason, const Fields& fields) {
    std::string head = buildHead(req, status, reason, fields);
    bool ok = co_await sendHeadAndBody(head, nullptr, 0);
    s_.logLine(peer_, req, status, 0);
    co_return ok;
  }

  void setCork(bool on) {
    int v = on ? 1 : 0;
    ::setsockopt(c_->fd(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }

  // The file bytes [first + sent, first + length) by sendfile, no copy
  // through here: 1 all sent, 0 the rest must wait for room, -1 failed.
  int sendFileNow(int fd, uint64_t first, uint64_t length, uint64_t& sent) {
    while (sent < length) {
      if (s_.stop->load() || !c_->sock.is_open()) return -1;
      off_t off = off_t(first + sent);
      ssize_t n = ::sendfile(c_->fd(), fd, &off, size_t(std::min<uint64_t>(length - sent, 1u << 30)));
      if (n > 0) {
        sent += uint64_t(n);
        c_->setDeadline(kStallMs);
        continue;
      }
      if (n == 0) return -1;  // the file was cut short under us: end the connection
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    return 1;
  }

  awaitable<bool> sendFileRest(int fd, uint64_t first, uint64_t length, uint64_t& sent) {
    uint64_t turn = sent;
    for (;;) {
      int r = sendFileNow(fd, first, length, sent);
      if (r != 0) co_return r > 0;
      if (!co_await waitFor(*c_, tcp::socket::wait_write)) co_return false;
      // Give other connections on this thread a turn during a long answer.
      if (sent - turn >= (8u << 20)) {
        turn = sent;
        co_await yieldTurn(*c_);
      }
    }
  }

  awaitable<bool> sendText(Request& req, int status, const char* type, const std::string& body, Fields extra) {
    extra.emplace_back("Content-Type", type);
    extra.emplace_back("Content-Length", std::to_string(body.size()));
    std::string head = buildHead(req, status, nullptr, extra);
    size_t bodySize = req.method == "HEAD" ? 0 : body.size();
    bool ok = co_await sendHeadAndBody(head, body.data(), bodySize);
    s_.logLine(peer_, req, status, body.size());
    co_return ok;
  }

  awaitable<bool> sendError(Request& req, int status) {
    Fields extra;
    if (status == 405) extra.emplace_back("Allow", "GET, HEAD");
    if (status >= 500 || status == 400 || status == 431) req.keepAlive = false;
    std::string text = std::to_string(status) + " " + reasonFor(status) + "\n";
    co_return co_await sendText(req, status, "text/plain; charset=utf-8", text, extra);
  }

  // The address this connection came in on, as a link description names it.
  bool localAddress(std::string& host, int& port) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(c_->fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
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

  awaitable<bool> handle(Request& req) {
    if (req.method != "GET" && req.method != "HEAD") co_return co_await sendError(req, 405);
    if (req.path.empty() || req.path[0] != '/') co_return co_await sendError(req, 400);
    // Split first, decode each segment after: an encoded "/" or a ".." can
    // never walk out of the media folder.
    std::vector<std::string> seg;
    size_t pos = 1;
    int refuse = 0;
    while (true) {
      size_t slash = req.path.find('/', pos);
      std::string part;
      if (!percentDecode(req.path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos), part)) {
        refuse = 400;
        break;
      }
      if (part == "." || part == ".." || part.find('\0') != std::string::npos) {
        refuse = 403;
        break;
      }
      seg.push_back(part);
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    for (const std::string& p : seg)
      if (!refuse && (p.find('/') != std::string::npos || p.find('\\') != std::string::npos)) refuse = 403;
    if (refuse) co_return co_await sendError(req, refuse);

    bool details = seg[0] == "page2.html";
    if (seg.size() == 1 && (seg[0].empty() || seg[0] == "index.html" || details))
      co_return co_await servePage(req, details);
    if (seg.size() == 3 && seg[0] == "suffix_hst") co_return co_await serveDescription(req, seg[1], seg[2]);
    if (seg.size() == 2 && seg[0] == "vod") co_return co_await serveVod(req, seg[1]);
    if (seg.size() == 2 && seg[0] == "flive") co_return co_await serveFlive(req, seg[1]);
    if (seg.size() == 2 && seg[0] == "live") co_return co_await serveLive(req, seg[1]);
    co_return co_await sendError(req, 404);
  }

  awaitable<bool> servePage(Request& req, bool details) {
    std::vector<PortalEntry> entries;
    for (const std::string& name : listMedia(s_)) {
      PortalEntry e;
      e.name = name;
      if (details) {
        int status = 0;
        CachedMedia c = loadMedia(s_, name + ".flv", status);
        e.fileSize = uint64_t(c.size);
        if (c.file) {
          e.duration = c.file->duration;
          e.width = c.file->width;
          e.height = c.file->height;
          e.frameRate = c.file->frameRate;
        }
        e.problem = c.error;
      }
      entries.push_back(std::move(e));
    }
    Fields f = noCache();
    std::string page;
    if (details) page = detailsPage(entries);
    else page = portalPage(entries);
    co_return co_await sendText(req, 200, "text/html; charset=utf-8", page, f);
  }

  awaitable<bool> serveDescription(Request& req, const std::string& mode, const std::string& name) {
    if (mode != "vod" && mode != "flive" && mode != "live") co_return co_await sendError(req, 404);
    int status = 0;
    struct stat st;
    int fd = openMedia(s_, name + ".flv", status, st);
    if (fd < 0) co_return co_await sendError(req, status);
    ::close(fd);
    std::string host;
    int port = 0;
    if (s_.config.publicPort > 0) {
      host = s_.config.publicHost;
      port = s_.config.publicPort;
    } else if (!localAddress(host, port)) {
      co_return co_await sendError(req, 500);
    }
    Fields f = noCache();
    std::string text = linkDescription(name, mode, host, port);
    co_return co_await sendText(req, 200, "text/plain; charset=utf-8", text, f);
  }

  awaitable<bool> serveVod(Request& req, const std::string& file) {
    int status = 0;
    std::shared_ptr<OpenFile> open = openVod(s_, w_, file, status);
    if (!open) co_return co_await sendError(req, status);
    const int fd = open->fd;
    uint64_t size = uint64_t(open->size);
    std::time_t modified = open->mtime.tv_sec;
    const std::string& etag = open->etag;
    // (Fields are added one by one: brace lists of them trip the compiler inside coroutines.)
    Fields validators;
    validators.emplace_back("ETag", etag);
    validators.emplace_back("Last-Modified", open->modified);
    validators.emplace_back("Cache-Control", "public, max-age=" + std::to_string(s_.config.vodMaxAge));

    // If-None-Match decides when present; If-Modified-Since only without it.
    bool notModified = false;
    std::time_t since;
    if (!req.ifNoneMatch.empty()) notModified = noneMatchHits(req.ifNoneMatch, etag);
    else if (!req.ifModifiedSince.empty() && parseHttpDate(req.ifModifiedSince, since) && since <= std::time(nullptr))
      notModified = modified <= since;  // a date in the future is no date
    if (notModified) co_return co_await sendHeadOnly(req, 304, nullptr, validators);

    // A range under If-Range applies only to the very file the client holds.
    bool useRange = !req.range.empty() && (req.ifRange.empty() || ifRangeHolds(req.ifRange, etag, modified));
    ByteRange r = useRange ? parseRange(req.range, size) : ByteRange{};
    if (r.kind == RangeKind::Unsatisfiable) {
      // The player knows the end of a file by this reason phrase, and only
      // looks for it when the header fails its check: so no Content-Type, no body.
      Fields f;
      f.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      f.emplace_back("Content-Length", "0");
      co_return co_await sendHeadOnly(req, 416, "Requested Range Not Satisfiable", f);
    }
    uint64_t first = 0, length = size;
    Fields f;
    f.emplace_back("Content-Type", "video/x-flv");
    f.emplace_back("Accept-Ranges", "bytes");
    int code = 200;
    if (r.kind == RangeKind::Part) {
      code = 206;
      first = r.first;
      length = r.last - r.first + 1;
      f.emplace_back("Content-Length", std::to_string(length));
      f.emplace_back("Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                                          std::to_string(size));
    } else {
      f.emplace_back("Content-Length", std::to_string(length));
    }
    f.insert(f.end(), validators.begin(), validators.end());
    std::string head = buildHead(req, code, nullptr, f);
    uint64_t sent = 0;
    bool body = req.method != "HEAD" && length > 0;
    // The head waits in the socket for the first body bytes, so both leave in
    // one segment: held by MSG_MORE for a small body, by the cork for a large one.
    bool cork = body && length > kCorkBytes;
    if (cork) setCork(true);
    std::vector<iovec> iov = {{head.data(), head.size()}};
    size_t at = 0;
    c_->setDeadline(kStallMs);
    int sr = sendNow(iov, at, body && !cork);
    if (sr == 0) {
      bool done = co_await sendRest(iov, at, body && !cork);
      sr = done ? 1 : -1;
    }
    if (sr > 0 && body) {
      sr = sendFileNow(fd, first, length, sent);
      if (sr == 0) {
        bool done = co_await sendFileRest(fd, first, length, sent);
        sr = done ? 1 : -1;
      }
    }
    if (cork && sr > 0) setCork(false);  // lets the last part-filled segment go
    bool ok = sr > 0;
    s_.logLine(peer_, req, code, sent);
    co_return ok;
  }

  awaitable<bool> serveFlive(Request& req, const std::string& file) {
    int status = 0;
    CachedMedia c = loadMedia(s_, file, status);
    if (!status) status = 404;
    if (!c.file) co_return co_await sendError(req, status);
    const MediaFile& m = *c.file;
    req.keepAlive = false;  // an endless answer ends only with the connection
    // Each connection is a new stream: no Range applies, no Content-Range.
    Fields f;
    f.emplace_back("Content-Type", "video/x-flv");
    f.emplace_back("Content-Length", std::to_string(kFliveLength));
    f.emplace_back("Cache-Control", "no-cache");
    std::string head = buildHead(req, 200, nullptr, f);
    if (req.method == "HEAD") {
      co_await sendHeadAndBody(head, nullptr, 0);
      co_return false;
    }
    std::shared_ptr<FliveChannel> ch = fliveChannel(s_, file, c.file);
    int64_t g = fliveJoin(m, s_.channelNow());
    std::vector<uint8_t> flvHead = fliveHead(m, uint32_t(fliveTime(m, g)));
    std::vector<iovec> iov = {{head.data(), head.size()}, {flvHead.data(), flvHead.size()}};
    bool ok = co_await sendAll(iov);
    uint64_t sent = flvHead.size();
    asio::steady_timer timer(c_->sock.get_executor());
    std::vector<Tag> tags;
    bool joining = true;
    while (ok && !s_.stop->load()) {
      int64_t now = s_.channelNow();
      tags.clear();
      if (!takeTags(*ch, g, now, joining, 256 * 1024, tags)) break;  // too far behind: dropped
      joining = false;
      if (tags.empty()) {
        // Wake for the next tag, but not more often than a few times a frame.
        int64_t wait = std::clamp<int64_t>(fliveTime(m, g) - now, 20, 100);
        c_->clearDeadline();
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
      ok = co_await sendAll(iov);
      if (ok) sent += bytes;
      g += int64_t(tags.size());
    }
    s_.logLine(peer_, req, 200, sent);
    co_return false;
  }

  awaitable<bool> serveLive(Request& req, std::string name) {
    std::map<std::string, std::string> q;
    size_t pos = 0;
    while (pos <= req.query.size() && !req.query.empty()) {
      size_t amp = req.query.find('&', pos);
      std::string item = req.query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      size_t eq = item.find('=');
      std::string key, value;
      if (eq == std::string::npos || !percentDecode(item.substr(0, eq), key) ||
          !percentDecode(item.substr(eq + 1), value)) {
        if (!item.empty()) co_return co_await sendError(req, 400);
      } else {
        q[key] = value;
      }
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    int startSeq = 0, count = 0, media = 0;
    if (!q.count("startseq") || !q.count("count") || !q.count("media") || !parseInt(q["startseq"], startSeq) ||
        !parseInt(q["count"], count) || !parseInt(q["media"], media) || startSeq < -1 || count < 1 ||
        media < -1)
      co_return co_await sendError(req, 400);
    count = std::min(count, kMaxLiveCount);
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".flv") != 0) name += ".flv";
    int status = 0;
    CachedMedia c = loadMedia(s_, name, status);
    if (!status) status = 404;
    if (!c.live) co_return co_await sendError(req, status);
    const LiveProgram& p = *c.live;
    const int seg = s_.config.segmentMs;

    // Answers come in whole segments of the channel clock. S = -1 (and an S
    // older than what is held) joins at the latest key frame before the last
    // complete segment's end: the same answer for everyone within a segment.
    // Otherwise the answer waits until a whole segment after S's own is
    // complete, so a caught-up player asks once per segment.
    int64_t now = s_.channelNow();
    bool header = startSeq < 0;
    int64_t held = now > kHoldMs ? liveEdge(p, now - kHoldMs) : 0;
    bool fromJoin = startSeq < 0 || startSeq < held;
    int64_t readyAt = fromJoin ? seg - 1 : (liveSegmentOf(p, startSeq, seg) + 2) * seg - 1;
    int64_t bound = std::max<int64_t>(kLiveWaitMs, seg + 500);
    if (readyAt > now) {
      c_->clearDeadline();
      asio::steady_timer timer(c_->sock.get_executor());
      timer.expires_after(std::chrono::milliseconds(std::min(readyAt - now, bound)));
      error_code ec;
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
      if (s_.stop->load()) co_return false;
      now = s_.channelNow();
    }
    int64_t end = liveSegmentEnd(p, liveLatestSegment(now, seg), seg);
    int64_t start = fromJoin ? liveJoin(p, end) : startSeq;
    bool edgeBound = false;
    if (end <= start) {
      // Only when the wait ran out (S ahead of the clock): what exists, as before.
      end = liveEdge(p, now);
      edgeBound = true;
    }
    std::vector<uint8_t> body;
    if (header) appendStreamHeader(p, body);
    int n = appendLivePackets(p, start, count, media, end, body);

    // Validators that are the same for everyone who gets these bytes.
    uint64_t h = 1469598103934665603ull;
    for (uint64_t v : {uint64_t(c.dev), uint64_t(c.ino), uint64_t(c.size), uint64_t(c.mtime.tv_sec),
                       uint64_t(c.mtime.tv_nsec), uint64_t(s_.origin), uint64_t(start), uint64_t(end),
                       uint64_t(count), uint64_t(int64_t(media)), uint64_t(header), uint64_t(n)})
      h = fnv(h, v);
    std::string etag = "\"" + hex(h, 16) + "\"";
    std::string cache;
    if (n == 0) cache = "no-cache";
    else if (n == count && !fromJoin && !edgeBound) cache = "public, max-age=" + std::to_string(kPastMaxAge);
    else cache = "public, max-age=" + std::to_string(std::max(1, (seg + 999) / 1000));

    if (!req.ifNoneMatch.empty() && n > 0 && noneMatchHits(req.ifNoneMatch, etag)) {
      Fields f;
      f.emplace_back("ETag", etag);
      f.emplace_back("Cache-Control", cache);
      co_return co_await sendHeadOnly(req, 304, nullptr, f);
    }
    uint64_t L = body.size();
    // The player's header check wants Content-Range in this mode as well.
    std::string range = L ? "bytes 0-" + std::to_string(L - 1) + "/" + std::to_string(L) : "bytes */0";
    Fields f;
    f.emplace_back("Content-Type", "application/octet-stream");
    f.emplace_back("Content-Length", std::to_string(L));
    f.emplace_back("Content-Range", range);
    f.emplace_back("Cache-Control", cache);
    f.emplace_back("ETag", etag);
    std::string head = buildHead(req, 200, nullptr, f);
    size_t bodySize = req.method == "HEAD" ? 0 : body.size();
    bool ok = co_await sendHeadAndBody(head, body.data(), bodySize);
    s_.logLine(peer_, req, 200, L);
    co_return ok;
  }
};

std::string peerName(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  else if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  return buf;
}

awaitable<void> session(Server& s, Worker& w, std::shared_ptr<Conn> c, std::string peer) {
  // Runs on w's thread from here on: only that thread touches w.conns.
  c->setDeadline(kHeadMs);
  c->where = w.conns.insert(w.conns.end(), c.get());
  struct Leave {
    Server& s;
    Worker& w;
    Conn& c;
    ~Leave() {
      w.conns.erase(c.where);
      c.close();
      s.active.fetch_sub(1);
    }
  } leave{s, w, *c};
  Session one(s, w, c, std::move(peer));
  co_await one.run();
}

awaitable<void> acceptLoop(Server& s, tcp::acceptor& acceptor) {
  asio::steady_timer pause(acceptor.get_executor());
  size_t next = 0;
  while (acceptor.is_open()) {
    error_code ec;
    Worker& w = *s.workers[next++ % s.workers.size()];
    tcp::socket sock = co_await acceptor.async_accept(w.io, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or memory: let connections end before trying again.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    if (s.active.load() >= s.config.maxConnections) {
      static const char busy[] =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(sock.native_handle(), busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      sock.close(ec);
      continue;
    }
    s.active.fetch_add(1);
    sock.native_non_blocking(true, ec);
    int one = 1;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getpeername(sock.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len);
    auto c = std::make_shared<Conn>(std::move(sock));
    asio::co_spawn(w.io, session(s, w, c, peerName(ss)), asio::detached);
  }
}

int listenOn(const std::string& host, int port, std::string& bound) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    std::fprintf(stderr, "lanterna-serve: %s: %s\n", host.c_str(), gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  int lastErr = 0;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    lastErr = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    std::fprintf(stderr, "lanterna-serve: cannot listen on %s port %d: %s\n", host.c_str(), port,
                 std::strerror(lastErr));
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int realPort = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port)
                                         : ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  std::string addr = peerName(ss);
  if (ss.ss_family == AF_INET6) addr = "[" + addr + "]";
  bound = "http://" + addr + ":" + std::to_string(realPort) + "/";
  return fd;
}

// Each connection needs its socket, and a file answer briefly a file more:
// raise the soft limit as far as the hard one allows, and hold fewer
// connections when even that is too low.
int fitConnections(int wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return wanted;
  rlim_t need = rlim_t(wanted) + 1024;
  if (rl.rlim_cur < need) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? need : std::min(need, rl.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur >= need) return wanted;
  int fit = std::max(1, int(rl.rlim_cur > 1024 ? rl.rlim_cur - 1024 : rl.rlim_cur / 2));
  std::fprintf(stderr, "lanterna-serve: the file limit (%llu) allows %d connections, not %d\n",
               static_cast<unsigned long long>(rl.rlim_cur), fit, wanted);
  return fit;
}

}  // namespace

int runServer(const ServerConfig& config, std::atomic<bool>& stop) {
  auto s = std::make_unique<Server>();
  s->config = config;
  s->stop = &stop;
  s->config.maxConnections = fitConnections(std::max(1, config.maxConnections));
  s->config.segmentMs = std::clamp(config.segmentMs, 100, 10000);
  s->dirFd = ::open(config.mediaDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->dirFd < 0) {
    std::fprintf(stderr, "lanterna-serve: cannot open media folder %s: %s\n", config.mediaDir.c_str(),
                 std::strerror(errno));
    return 1;
  }

  std::string statePath = config.statePath.empty() ? defaultStatePath() : config.statePath;
  int64_t nowMs = LiveClock::unixNowMs();
  int64_t origin = nowMs;
  std::string error;
  if (statePath.empty()) {
    std::fprintf(stderr, "lanterna-serve: no place for the state file (set --state): live numbers start anew\n");
  } else if (!loadOrCreateOrigin(statePath, nowMs, origin, error)) {
    std::fprintf(stderr, "lanterna-serve: %s\n", error.c_str());
    // A file asked for by name must work; the default place may just be unwritable here.
    if (!config.statePath.empty() || std::filesystem::exists(statePath)) return 1;
    std::fprintf(stderr, "lanterna-serve: live numbers start anew and will not survive a restart\n");
    origin = nowMs;
  } else if (origin > nowMs) {
    // A clock origin in the future cannot be continued from: begin again here.
    std::fprintf(stderr, "lanterna-serve: %s lies in the future; live numbers start anew\n", statePath.c_str());
    origin = nowMs;
    if (!writeStateFile(statePath, origin, error)) {
      std::fprintf(stderr, "lanterna-serve: %s\n", error.c_str());
      return 1;
    }
  }
  s->origin = origin;
  s->clock = LiveClock(origin);

  if (!config.logPath.empty()) {
    s->log = std::fopen(config.logPath.c_str(), "a");
    if (!s->log) {
      std::fprintf(stderr, "lanterna-serve: cannot open log %s: %s\n", config.logPath.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  std::string bound;
  int listenFd = listenOn(config.host, config.port, bound);
  if (listenFd < 0) return 1;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&ss), &len);
  int threads = config.threads;
  if (threads <= 0) {
    // One per core this process may run on.
    cpu_set_t set;
    CPU_ZERO(&set);
    threads = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                            : int(std::thread::hardware_concurrency());
    threads = std::max(1, threads);
  }
  for (int i = 0; i < threads; ++i) {
    s->workers.push_back(std::make_unique<Worker>());
    // Kept vod files come out of the descriptors set aside beyond the connections.
    s->workers.back()->maxFiles = size_t(std::clamp(512 / threads, 1, 64));
  }
  tcp::acceptor acceptor(s->workers[0]->io);
  error_code ec;
  acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listenFd, ec);
  if (ec) {
    std::fprintf(stderr, "lanterna-serve: %s\n", ec.message().c_str());
    return 1;
  }
  std::printf("lanterna-serve: listening on %s (media %s)\n", bound.c_str(), config.mediaDir.c_str());
  std::fflush(stdout);

  asio::co_spawn(s->workers[0]->io, acceptLoop(*s, acceptor), asio::detached);
  std::vector<std::thread> pool;
  for (auto& w : s->workers) {
    asio::co_spawn(w->io, sweep(*w), asio::detached);
    pool.emplace_back([&io = w->io] { io.run(); });
  }
  while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& w : s->workers) w->io.stop();
  for (auto& t : pool) t.join();
  if (s->log) std::fclose(s->log);
  s->log = nullptr;
  // Whatever is still open ends with the process: tearing down every
  // half-done answer in order would only delay the exit.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace lanterna::serve
