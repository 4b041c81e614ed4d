#include "tools/serve/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tools/serve/flv_file.h"
#include "tools/serve/portal.h"
#include "tools/serve/range.h"
#include "tools/serve/streams.h"

namespace lanterna::serve {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr int kMaxConnections = 64;
constexpr int kIdleMs = 15000;       // a request must arrive within this
constexpr int kStallMs = 20000;      // a reader that takes nothing for this long is dropped
constexpr int kLiveWaitMs = 2000;    // the longest wait at the live edge
constexpr int kMaxLiveCount = 1000;  // packets per live answer at most
constexpr uint64_t kFliveLength = 2147483647;
constexpr uint64_t kMaxMediaBytes = 1ull << 30;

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

struct Server {
  ServerConfig config;
  std::atomic<bool>* stop = nullptr;
  int dirFd = -1;
  Clock::time_point epoch = Clock::now();

  std::mutex cacheLock;
  std::map<std::string, CachedMedia> cache;

  std::mutex clientLock;
  std::set<int> clients;
  std::atomic<int> active{0};

  std::mutex logLock;
  FILE* log = nullptr;

  int64_t channelNow() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch).count();
  }

  void logLine(const std::string& peer, const std::string& request, int status, uint64_t bytes) {
    if (!log) return;
    std::time_t t = std::time(nullptr);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", std::localtime(&t));
    std::lock_guard<std::mutex> g(logLock);
    std::fprintf(log, "%s %s \"%s\" %d %llu\n", when, peer.c_str(), request.c_str(), status,
                 static_cast<unsigned long long>(bytes));
    std::fflush(log);
  }
};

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
CachedMedia loadMedia(Server& s, const std::string& name, int& status) {
  struct stat st;
  int fd = openMedia(s, name, status, st);
  if (fd < 0) return {};
  {
    std::lock_guard<std::mutex> g(s.cacheLock);
    auto it = s.cache.find(name);
    if (it != s.cache.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
        it->second.size == st.st_size && it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
        it->second.mtime.tv_nsec == st.st_mtim.tv_nsec) {
      ::close(fd);
      return it->second;
    }
  }
  CachedMedia c;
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

// ---- one connection ----

struct Request {
  std::string method, target, path, query;
  std::string range;
  bool keepAlive = true;
  std::string line() const { return method + " " + target; }
};

class Connection {
 public:
  Connection(Server& s, int fd, std::string peer) : s_(s), fd_(fd), peer_(std::move(peer)) {}

  void run() {
    while (!s_.stop->load()) {
      Request req;
      int status = readRequest(req);
      if (status < 0) return;  // closed or idle
      if (status > 0) {
        req.keepAlive = false;
        sendError(req, status);
        return;
      }
      if (!handle(req) || !req.keepAlive) return;
    }
  }

 private:
  Server& s_;
  int fd_;
  std::string peer_;
  std::string in_;
  uint64_t sentBody_ = 0;

  // 0: a request; > 0: answer that status and close; < 0: just close.
  int readRequest(Request& out) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    parser.eager(true);
    int waited = 0;
    for (;;) {
      while (!in_.empty() && !parser.is_done()) {
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::buffer(in_.data(), in_.size()), ec);
        in_.erase(0, used);
        if (ec == http::error::need_more) break;
        if (ec == http::error::header_limit) return 431;
        if (ec) return 400;
        if (used == 0) break;
      }
      if (parser.is_done()) break;
      if (s_.stop->load()) return -1;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 200);
      if (r < 0 && errno != EINTR) return -1;
      if (r <= 0) {
        waited += 200;
        if (waited >= kIdleMs) return -1;
        continue;
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return -1;
      if (in_.size() + size_t(n) > 64 * 1024) return 431;
      in_.append(buf, size_t(n));
    }
    auto req = parser.release();
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    out.keepAlive = req.keep_alive();
    auto range = req.find(http::field::range);
    if (range != req.end()) out.range = std::string(range->value());
    size_t q = out.target.find('?');
    out.path = out.target.substr(0, q);
    if (q != std::string::npos) out.query = out.target.substr(q + 1);
    return 0;
  }

  bool sendAll(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    int stalled = 0;
    while (size > 0) {
      if (s_.stop->load()) return false;
      pollfd pf{fd_, POLLOUT, 0};
      int r = ::poll(&pf, 1, 200);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) {
        stalled += 200;
        if (stalled >= kStallMs) return false;
        continue;
      }
      if (pf.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
      ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      stalled = 0;
      p += n;
      size -= size_t(n);
    }
    return true;
  }

  using Fields = std::vector<std::pair<http::field, std::string>>;

  bool sendHead(const Request& req, int status, const char* reason, const Fields& fields) {
    http::response<http::empty_body> res{static_cast<http::status>(status), 11};
    if (reason) res.reason(reason);
    res.set(http::field::server, "lanterna-serve/" LANTERNA_VERSION);
    for (const auto& [f, v] : fields) res.set(f, v);
    res.keep_alive(req.keepAlive);
    std::ostringstream os;
    os << res.base();
    std::string head = os.str();
    return sendAll(head.data(), head.size());
  }

  bool sendText(const Request& req, int status, const char* reason, const std::string& type,
                const std::string& body, Fields extra = {}) {
    extra.emplace_back(http::field::content_type, type);
    extra.emplace_back(http::field::content_length, std::to_string(body.size()));
    bool ok = sendHead(req, status, reason, extra);
    if (ok && req.method != "HEAD") ok = sendAll(body.data(), body.size());
    s_.logLine(peer_, req.line(), status, body.size());
    return ok;
  }

  bool sendError(Request& req, int status) {
    const char* text = "Bad Request";
    switch (status) {
      case 403: text = "Forbidden"; break;
      case 404: text = "Not Found"; break;
      case 405: text = "Method Not Allowed"; break;
      case 431: text = "Request Header Fields Too Large"; break;
      case 500: text = "Internal Server Error"; break;
      case 503: text = "Service Unavailable"; break;
    }
    Fields extra;
    if (status == 405) extra.emplace_back(http::field::allow, "GET, HEAD");
    if (status >= 500 || status == 400 || status == 431) req.keepAlive = false;
    return sendText(req, status, nullptr, "text/plain; charset=utf-8",
                    std::to_string(status) + " " + text + "\n", extra);
  }

  // The address this connection came in on, as a link description names it.
  bool localAddress(std::string& host, int& port) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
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

  bool handle(Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return sendError(req, 405);
    if (req.path.empty() || req.path[0] != '/') return sendError(req, 400);
    // Split first, decode each segment after: an encoded "/" or a ".." can
    // never walk out of the media folder.
    std::vector<std::string> seg;
    size_t pos = 1;
    while (true) {
      size_t slash = req.path.find('/', pos);
      std::string part;
      if (!percentDecode(req.path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos), part))
        return sendError(req, 400);
      if (part == "." || part == ".." || part.find('\0') != std::string::npos) return sendError(req, 403);
      seg.push_back(part);
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    for (const std::string& p : seg)
      if (p.find('/') != std::string::npos || p.find('\\') != std::string::npos) return sendError(req, 403);

    if (seg.size() == 1 && (seg[0].empty() || seg[0] == "index.html" || seg[0] == "page2.html"))
      return servePage(req, seg[0] == "page2.html");
    if (seg.size() == 3 && seg[0] == "suffix_hst") return serveDescription(req, seg[1], seg[2]);
    if (seg.size() == 2 && seg[0] == "vod") return serveVod(req, seg[1]);
    if (seg.size() == 2 && seg[0] == "flive") return serveFlive(req, seg[1]);
    if (seg.size() == 2 && seg[0] == "live") return serveLive(req, seg[1]);
    return sendError(req, 404);
  }

  bool servePage(Request& req, bool details) {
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
    return sendText(req, 200, nullptr, "text/html; charset=utf-8",
                    details ? detailsPage(entries) : portalPage(entries),
                    {{http::field::cache_control, "no-cache"}});
  }

  bool serveDescription(Request& req, const std::string& mode, const std::string& name) {
    if (mode != "vod" && mode != "flive" && mode != "live") return sendError(req, 404);
    int status = 0;
    struct stat st;
    int fd = openMedia(s_, name + ".flv", status, st);
    if (fd < 0) return sendError(req, status);
    ::close(fd);
    std::string host;
    int port = 0;
    if (s_.config.publicPort > 0) {
      host = s_.config.publicHost;
      port = s_.config.publicPort;
    } else if (!localAddress(host, port)) {
      return sendError(req, 500);
    }
    return sendText(req, 200, nullptr, "text/plain; charset=utf-8",
                    linkDescription(name, mode, host, port), {{http::field::cache_control, "no-cache"}});
  }

  bool serveVod(Request& req, const std::string& file) {
    int status = 0;
    struct stat st;
    int fd = openMedia(s_, file, status, st);
    if (fd < 0) return sendError(req, status);
    uint64_t size = uint64_t(st.st_size);
    ByteRange r = req.range.empty() ? ByteRange{} : parseRange(req.range, size);
    if (r.kind == RangeKind::Unsatisfiable) {
      ::close(fd);
      // The player knows the end of a file by this reason phrase, and only
      // looks for it when the header fails its check: so no Content-Type, no body.
      bool ok = sendHead(req, 416, "Requested Range Not Satisfiable",
                         {{http::field::content_range, "bytes */" + std::to_string(size)},
                          {http::field::content_length, "0"}});
      s_.logLine(peer_, req.line(), 416, 0);
      return ok;
    }
    uint64_t first = 0, length = size;
    Fields f = {{http::field::content_type, "video/x-flv"}, {http::field::accept_ranges, "bytes"}};
    int code = 200;
    if (r.kind == RangeKind::Part) {
      code = 206;
      first = r.first;
      length = r.last - r.first + 1;
      f.emplace_back(http::field::content_length, std::to_string(length));
      f.emplace_back(http::field::content_range, "bytes " + std::to_string(r.first) + "-" +
                                                     std::to_string(r.last) + "/" + std::to_string(size));
    } else {
      f.emplace_back(http::field::content_length, std::to_string(length));
    }
    bool ok = sendHead(req, code, nullptr, f);
    uint64_t sent = 0;
    if (ok && req.method != "HEAD") {
      std::vector<char> buf(64 * 1024);
      while (ok && sent < length) {
        size_t want = size_t(std::min<uint64_t>(buf.size(), length - sent));
        ssize_t n = ::pread(fd, buf.data(), want, off_t(first + sent));
        // A file cut short under us: the answer cannot be completed, so end the connection.
        if (n <= 0) { ok = false; break; }
        ok = sendAll(buf.data(), size_t(n));
        sent += uint64_t(n);
      }
    }
    ::close(fd);
    s_.logLine(peer_, req.line(), code, sent);
    return ok;
  }

  bool serveFlive(Request& req, const std::string& file) {
    int status = 0;
    CachedMedia c = loadMedia(s_, file, status);
    if (!c.file) return status ? sendError(req, status) : sendError(req, 404);
    const MediaFile& m = *c.file;
    req.keepAlive = false;  // an endless answer ends only with the connection
    // Each connection is a new stream: no Range applies, no Content-Range.
    bool ok = sendHead(req, 200, nullptr,
                       {{http::field::content_type, "video/x-flv"},
                        {http::field::content_length, std::to_string(kFliveLength)},
                        {http::field::cache_control, "no-cache"}});
    if (!ok || req.method == "HEAD") return false;
    int64_t g = fliveJoin(m, s_.channelNow());
    std::vector<uint8_t> out = fliveHead(m, uint32_t(fliveTime(m, g)));
    uint64_t sent = 0;
    while (!s_.stop->load()) {
      int64_t now = s_.channelNow();
      while (fliveTime(m, g) <= now && out.size() < 256 * 1024) appendFliveTag(m, g++, out);
      if (!out.empty()) {
        if (sent + out.size() > kFliveLength) break;  // the announced length is spent
        if (!sendAll(out.data(), out.size())) break;
        sent += out.size();
        out.clear();
        continue;
      }
      int64_t wait = std::clamp<int64_t>(fliveTime(m, g) - now, 1, 100);
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    s_.logLine(peer_, req.line(), 200, sent);
    return false;
  }

  static bool parseInt(const std::string& s, int& v) {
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

  bool serveLive(Request& req, std::string name) {
    std::map<std::string, std::string> q;
    size_t pos = 0;
    while (pos <= req.query.size() && !req.query.empty()) {
      size_t amp = req.query.find('&', pos);
      std::string item = req.query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      size_t eq = item.find('=');
      std::string key, value;
      if (eq == std::string::npos || !percentDecode(item.substr(0, eq), key) ||
          !percentDecode(item.substr(eq + 1), value)) {
        if (!item.empty()) return sendError(req, 400);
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
      return sendError(req, 400);
    count = std::min(count, kMaxLiveCount);
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".flv") != 0) name += ".flv";
    int status = 0;
    CachedMedia c = loadMedia(s_, name, status);
    if (!c.live) return status ? sendError(req, status) : sendError(req, 404);
    const LiveProgram& p = *c.live;

    // At the live edge, wait a little for news so that a player asking again
    // from its last packet is not answered with that packet alone, at once.
    int need = std::min(count, startSeq < 0 ? 2 : 3);
    std::vector<uint8_t> body;
    int64_t start = startSeq;
    auto begin = Clock::now();
    for (;;) {
      int64_t edge = liveEdge(p, s_.channelNow());
      if (startSeq < 0 && start < 0) start = liveJoin(p, edge);
      body.clear();
      if (startSeq < 0) appendStreamHeader(p, body);
      int n = appendLivePackets(p, start, count, media, edge, body);
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
      if (n >= need || waited >= kLiveWaitMs || s_.stop->load()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    uint64_t L = body.size();
    // The player's header check wants Content-Range in this mode as well.
    std::string range = L ? "bytes 0-" + std::to_string(L - 1) + "/" + std::to_string(L) : "bytes */0";
    bool ok = sendHead(req, 200, nullptr,
                       {{http::field::content_type, "application/octet-stream"},
                        {http::field::content_length, std::to_string(L)},
                        {http::field::content_range, range},
                        {http::field::cache_control, "no-cache"}});
    if (ok && req.method != "HEAD") ok = sendAll(body.data(), body.size());
    s_.logLine(peer_, req.line(), 200, L);
    return ok;
  }
};

void serveConnection(Server* s, int fd, std::string peer) {
  {
    Connection c(*s, fd, std::move(peer));
    c.run();
  }
  {
    std::lock_guard<std::mutex> g(s->clientLock);
    s->clients.erase(fd);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  s->active.fetch_sub(1);
}

std::string peerName(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  else if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  return buf;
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
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 64) == 0) break;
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

}  // namespace

int runServer(const ServerConfig& config, std::atomic<bool>& stop) {
  Server s;
  s.config = config;
  s.stop = &stop;
  s.dirFd = ::open(config.mediaDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s.dirFd < 0) {
    std::fprintf(stderr, "lanterna-serve: cannot open media folder %s: %s\n", config.mediaDir.c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (!config.logPath.empty()) {
    s.log = std::fopen(config.logPath.c_str(), "a");
    if (!s.log) {
      std::fprintf(stderr, "lanterna-serve: cannot open log %s: %s\n", config.logPath.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  std::string bound;
  int listenFd = listenOn(config.host, config.port, bound);
  if (listenFd < 0) return 1;
  std::printf("lanterna-serve: listening on %s (media %s)\n", bound.c_str(), config.mediaDir.c_str());
  std::fflush(stdout);

  while (!stop.load()) {
    pollfd p{listenFd, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r <= 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (s.active.load() >= kMaxConnections) {
      static const char busy[] =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    s.active.fetch_add(1);
    {
      std::lock_guard<std::mutex> g(s.clientLock);
      s.clients.insert(fd);
    }
    std::thread(serveConnection, &s, fd, peerName(ss)).detach();
  }
  ::close(listenFd);
  {
    // Wake every connection thread out of its waits.
    std::lock_guard<std::mutex> g(s.clientLock);
    for (int fd : s.clients) ::shutdown(fd, SHUT_RDWR);
  }
  for (int i = 0; i < 50 && s.active.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (s.active.load() > 0) {
    // A thread still inside a call would outlive the server state: leave at once.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (s.log) std::fclose(s.log);
  ::close(s.dirFd);
  return 0;
}

}  // namespace lanterna::serve
