// Load generator for lanterna-serve and the servers it is compared with.
// Every client talks to 127.0.0.1 only, and every phase ends by itself at
// its deadline. One line of "key=value" figures on stdout per run, which
// bench/serve-load turns into ratios.
//
//   serve-load-gen vod   --port P --path /vod/x.flv --size BYTES --range BYTES --clients N --seconds S
//   serve-load-gen live  --port P --path /live/x --clients N --seconds S [--warmup S] [--join S]
//   serve-load-gen flive --port P --path /flive/x.flv --clients N --seconds S [--warmup S] [--join S]
//   serve-load-gen probe --port P --path A [--path B ...] --clients N --seconds S --pace-ms M [--range BYTES]
//     (a steady load of short answers, each client asking once every M ms in
//     turn for each path on one kept-alive connection, a /vod/ path for its
//     first BYTES: the latency of every answer in the window)
//   serve-load-gen free-port
// Also: --threads N (client threads, default 2), --server-pid PID (CPU and
// RSS of that process over the measured window), --origin-log FILE (counts
// the lines naming /live/ written during the window: requests that reached
// the origin behind an edge cache).
#include <sys/resource.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

struct Options {
  std::string mode;
  int port = 0;
  std::string path;
  std::vector<std::string> paths;  // probe: every --path given
  int paceMs = 20;                 // probe: one request per client this often
  uint64_t size = 0;        // vod: the file's length
  uint64_t range = 100000;  // vod: bytes per request
  int clients = 1;
  double seconds = 5;       // measured window
  double warmup = 0;        // before the window: joining and catching up
  double join = 0;          // viewers start spread over this many seconds
  int threads = 2;
  std::vector<int> serverPids;  // their CPU and RSS are added up
  std::string originLog;
};

Clock::time_point gStart;
Clock::time_point gWindowStart, gWindowEnd;

double msNow() { return std::chrono::duration<double, std::milli>(Clock::now() - gStart).count(); }
bool inWindow(Clock::time_point t) { return t >= gWindowStart && t < gWindowEnd; }

// Closes the socket when the time runs out, so no wait lasts longer.
class Watchdog {
 public:
  Watchdog(asio::io_context& io, std::shared_ptr<tcp::socket> s) : timer_(io), socket_(std::move(s)) {}
  ~Watchdog() { timer_.cancel(); }
  void arm(std::chrono::milliseconds ms) {
    timer_.expires_after(ms);
    timer_.async_wait([s = socket_](error_code ec) {
      if (!ec) {
        error_code ignored;
        s->close(ignored);
      }
    });
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<tcp::socket> socket_;
};

struct Head {
  int status = 0;
  uint64_t length = 0;
  bool hasLength = false;
  bool close = false;
};

bool parseHead(const std::string& text, Head& h) {
  if (text.compare(0, 5, "HTTP/") != 0) return false;
  size_t sp = text.find(' ');
  if (sp == std::string::npos) return false;
  h.status = std::atoi(text.c_str() + sp + 1);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "content-length") {
      h.length = std::strtoull(value.c_str(), nullptr, 10);
      h.hasLength = true;
    } else if (name == "connection") {
      for (char& c : value) c = char(std::tolower(static_cast<unsigned char>(c)));
      h.close = value.find("close") != std::string::npos;
    }
  }
  return h.status > 0;
}

// Reads one answer head; what came after it stays in `buf`.
asio::awaitable<bool> readHead(tcp::socket& s, asio::streambuf& buf, Head& h) {
  error_code ec;
  size_t n = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  std::string text(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + std::ptrdiff_t(n));
  buf.consume(n);
  co_return parseHead(text, h);
}

// Acknowledge at once: a client that delays its acknowledgements (the
// kernel's default, 40 ms on loopback) can stall a sender waiting for
// window space, and the figures would measure that instead of the server.
void quickAck(tcp::socket& s) {
  int one = 1;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// A new connection for a client that keeps its connections alive, with
// nothing left buffered from the old one; false (s null) when none could be
// made within 5 s.
asio::awaitable<bool> reconnect(asio::io_context& io, const tcp::endpoint& server, std::shared_ptr<tcp::socket>& s,
                                asio::streambuf& buf) {
  s = std::make_shared<tcp::socket>(io);
  buf.consume(buf.size());
  Watchdog w(io, s);
  w.arm(std::chrono::seconds(5));
  error_code ec;
  co_await s->async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    s.reset();
    co_return false;
  }
  s->set_option(tcp::no_delay(true), ec);
  co_return true;
}

// ---- vod ----

struct VodStats {
  uint64_t requests = 0, errors = 0, bytes = 0;
};

asio::awaitable<void> vodClient(const Options& o, VodStats& st, unsigned seed, std::vector<char>& sink) {
  auto ex = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(ex.context());
  tcp::endpoint server(asio::ip::address_v4::loopback(), uint16_t(o.port));
  std::mt19937_64 rng(seed);
  const uint64_t slots = std::max<uint64_t>(1, o.size / o.range);
  std::shared_ptr<tcp::socket> s;
  asio::streambuf buf;
  while (Clock::now() < gWindowEnd) {
    error_code ec;
    bool connected = s && s->is_open();
    if (!connected) connected = co_await reconnect(io, server, s, buf);
    if (!connected) {
      ++st.errors;
      asio::steady_timer t(io, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
      continue;
    }
    uint64_t first = (rng() % slots) * o.range;
    uint64_t last = std::min(o.size, first + o.range) - 1;
    std::string req = "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) +
                      "\r\nRange: bytes=" + std::to_string(first) + "-" + std::to_string(last) +
                      "\r\nConnection: keep-alive\r\n\r\n";
    Watchdog w(io, s);
    w.arm(std::chrono::seconds(10));
    co_await asio::async_write(*s, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
    Head h;
    bool ok = !ec && co_await readHead(*s, buf, h) && h.status == 206 && h.hasLength;
    uint64_t left = ok ? h.length : 0;
    quickAck(*s);
    size_t pre = std::min<uint64_t>(left, buf.size());
    buf.consume(pre);
    left -= pre;
    while (ok && left > 0) {
      // MSG_TRUNC: the kernel drops the bytes without copying them out, so the
      // client's own cost stays small next to the server's.
      size_t want = size_t(std::min<uint64_t>(left, sink.size()));
      size_t n = co_await s->async_receive(asio::buffer(sink.data(), want), MSG_TRUNC,
                                           asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) ok = false;
      left -= std::min<uint64_t>(left, n);
      quickAck(*s);
    }
    if (!ok) {
      if (Clock::now() < gWindowEnd) ++st.errors;
      s->close(ec);
      continue;
    }
    if (inWindow(Clock::now())) {
      ++st.requests;
      st.bytes += h.length;
    }
    if (h.close) s->close(ec);
  }
}

// ---- live packets, polled as the player polls ----

// What live and flive viewers both count; each thread keeps its own, summed at the end.
struct ViewerStats {
  uint64_t failures = 0;  // refused, cut or unanswered requests
  uint64_t gaps = 0, repeats = 0;
  std::map<int, uint64_t> statuses;
  std::vector<double> realTime;  // media time advanced / wall time, in the window
  uint64_t viewersOk = 0;        // kept real time with no refused or failed request

  void add(const ViewerStats& v) {
    failures += v.failures;
    gaps += v.gaps;
    repeats += v.repeats;
    for (auto& [k, n] : v.statuses) statuses[k] += n;
    realTime.insert(realTime.end(), v.realTime.begin(), v.realTime.end());
    viewersOk += v.viewersOk;
  }
};

struct LiveStats : ViewerStats {
  uint64_t requests = 0;  // answered in the window
  uint64_t packets = 0;
  std::vector<double> latency;  // arrival minus time stamp, ms, for video packets in the window
  std::vector<double> perViewerRate;  // requests per second in the window

  void add(const LiveStats& v) {
    ViewerStats::add(v);
    requests += v.requests;
    packets += v.packets;
    latency.insert(latency.end(), v.latency.begin(), v.latency.end());
    perViewerRate.insert(perViewerRate.end(), v.perViewerRate.begin(), v.perViewerRate.end());
  }
};

// A viewer keeps real time when its pictures advanced at least this fast
// over the window.
constexpr double kRealTime = 0.95;
// Live answers leave in a burst when a segment is complete, and a viewer may
// be served early in one burst and late in another: its position is known to
// within about a segment, which it may lag by without falling behind.
constexpr double kLiveSlackMs = 1000;

uint32_t le(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | uint8_t(b[at + size_t(i)]);
  return v;
}

asio::awaitable<void> liveViewer(const Options& o, LiveStats& st, double joinDelayMs) {
  auto ex = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(ex.context());
  tcp::endpoint server(asio::ip::address_v4::loopback(), uint16_t(o.port));
  {
    asio::steady_timer t(io, std::chrono::microseconds(int64_t(joinDelayMs * 1000)));
    co_await t.async_wait(asio::use_awaitable);
  }
  int64_t next = -1, lastQueued = -1;
  int count = 50;
  uint64_t windowRequests = 0;
  double firstWall = -1, firstTs = 0, lastWall = -1, lastTs = 0;
  int64_t maxTs = INT64_MIN;
  uint64_t myFailures = 0;
  asio::streambuf buf;
  std::string body;
  while (Clock::now() < gWindowEnd) {
    // The player opens a new connection for every batch.
    auto s = std::make_shared<tcp::socket>(io);
    error_code ec;
    Watchdog w(io, s);
    w.arm(std::chrono::seconds(15));
    co_await s->async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
    std::string req = "GET " + o.path + "?startseq=" + std::to_string(next) + "&count=" + std::to_string(count) +
                      "&media=-1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) +
                      "\r\nAccept: */*\r\nConnection: Keep-Alive\r\n\r\n";
    if (!ec) co_await asio::async_write(*s, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
    Head h;
    buf.consume(buf.size());
    bool ok = !ec && co_await readHead(*s, buf, h) && h.hasLength && h.length < (16u << 20);
    if (ok) {
      body.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      buf.consume(buf.size());
      if (body.size() > h.length) body.resize(h.length);
      size_t have = body.size();
      body.resize(h.length);
      if (have < h.length)
        co_await asio::async_read(*s, asio::buffer(body.data() + have, h.length - have),
                                  asio::redirect_error(asio::use_awaitable, ec));
      ok = !ec;
    }
    s->close(ec);
    auto now = Clock::now();
    bool counted = inWindow(now);
    if (!ok || h.status != 200) {
      if (Clock::now() < gWindowEnd) {
        ++st.failures;
        if (counted) ++myFailures;
        if (h.status) ++st.statuses[h.status];
      }
      asio::steady_timer t(io, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
      continue;
    }
    if (counted) ++windowRequests;
    double wall = msNow();
    size_t at = next < 0 ? 12 : 0;
    int64_t lastSeq = -1;
    bool firstOfAnswer = true;
    while (at + 12 <= body.size()) {
      uint32_t seq = le(body, at, 4);
      size_t len = le(body, at + 4, 2);
      uint8_t media = uint8_t(body[at + 6]);
      int32_t ts = int32_t(le(body, at + 8, 4));
      if (at + 12 + len > body.size()) break;
      at += 12 + len;
      lastSeq = seq;
      // The answer starts again with the packet the request named: the
      // player expects that one copy and does not queue it.
      bool expectedRepeat = firstOfAnswer && next >= 0 && int64_t(seq) == next;
      firstOfAnswer = false;
      if (lastQueued >= 0 && int64_t(seq) <= lastQueued) {
        if (!expectedRepeat && counted) ++st.repeats;
        continue;
      }
      if (lastQueued >= 0 && int64_t(seq) != lastQueued + 1 && counted) ++st.gaps;
      lastQueued = seq;
      if (counted) {
        ++st.packets;
        if (media == 0) st.latency.push_back(wall - ts);
      }
      maxTs = std::max<int64_t>(maxTs, ts);
    }
    body.clear();
    body.shrink_to_fit();  // thousands of viewers wait between answers
    if (counted && maxTs != INT64_MIN) {
      if (firstWall < 0) {
        firstWall = wall;
        firstTs = double(maxTs);
      }
      lastWall = wall;
      lastTs = double(maxTs);
    }
    if (lastSeq >= 0) {
      next = lastSeq;
      count = 100;
    }
    asio::steady_timer t(io, std::chrono::milliseconds(10));  // the player's pause before reconnecting
    co_await t.async_wait(asio::use_awaitable);
  }
  double window = std::chrono::duration<double>(gWindowEnd - gWindowStart).count();
  st.requests += windowRequests;
  st.perViewerRate.push_back(double(windowRequests) / window);
  double rt = lastWall > firstWall ? (lastTs - firstTs) / (lastWall - firstWall) : 0;
  st.realTime.push_back(rt);
  bool kept = lastWall > firstWall && (lastTs - firstTs) + kLiveSlackMs >= lastWall - firstWall;
  if (kept && myFailures == 0) ++st.viewersOk;
}

// ---- flive: one endless FLV answer per viewer ----

struct FliveStats : ViewerStats {
  uint64_t bytes = 0, dropped = 0;
  std::vector<double> perViewerBytes;  // bytes per second in the window

  void add(const FliveStats& v) {
    ViewerStats::add(v);
    bytes += v.bytes;
    dropped += v.dropped;
    perViewerBytes.insert(perViewerBytes.end(), v.perViewerBytes.begin(), v.perViewerBytes.end());
  }
};

asio::awaitable<void> fliveViewer(const Options& o, FliveStats& st, double joinDelayMs) {
  auto ex = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(ex.context());
  tcp::endpoint server(asio::ip::address_v4::loopback(), uint16_t(o.port));
  {
    asio::steady_timer t(io, std::chrono::microseconds(int64_t(joinDelayMs * 1000)));
    co_await t.async_wait(asio::use_awaitable);
  }
  auto s = std::make_shared<tcp::socket>(io);
  error_code ec;
  Watchdog w(io, s);
  w.arm(std::chrono::seconds(10));
  co_await s->async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
  std::string req = "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) +
                    "\r\nAccept: */*\r\nRange: bytes=0-1023999\r\nConnection: Keep-Alive\r\n\r\n";
  if (!ec) co_await asio::async_write(*s, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
  asio::streambuf buf;
  Head h;
  if (ec || !co_await readHead(*s, buf, h) || h.status != 200) {
    ++st.failures;
    if (h.status) ++st.statuses[h.status];
    st.perViewerBytes.push_back(0);
    st.realTime.push_back(0);
    co_return;
  }
  std::string pending(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  std::vector<char> chunk(16 * 1024);
  size_t at = 13;  // FLV header and the first previous-tag size
  uint64_t windowBytes = 0;
  int64_t lastTs = -1;
  double firstWall = -1, firstTs = 0, lastWall = -1, lastMediaTs = 0;
  bool ended = false;
  while (Clock::now() < gWindowEnd) {
    w.arm(std::chrono::seconds(10));
    size_t n = co_await s->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) {
      ended = true;
      break;
    }
    bool counted = inWindow(Clock::now());
    if (counted) windowBytes += n;
    pending.append(chunk.data(), n);
    double wall = msNow();
    while (at + 11 <= pending.size()) {
      uint8_t type = uint8_t(pending[at]);
      size_t size = (size_t(uint8_t(pending[at + 1])) << 16) | (size_t(uint8_t(pending[at + 2])) << 8) |
                    uint8_t(pending[at + 3]);
      if (at + 11 + size + 4 > pending.size()) break;
      int64_t ts = (int64_t(uint8_t(pending[at + 7])) << 24) | (int64_t(uint8_t(pending[at + 4])) << 16) |
                   (int64_t(uint8_t(pending[at + 5])) << 8) | uint8_t(pending[at + 6]);
      // Pictures only, and not the decoder configuration, which carries the join time.
      if (type == 9 && size >= 2 && uint8_t(pending[at + 12]) == 1) {
        if (lastTs >= 0 && counted) {
          if (ts <= lastTs) ++st.repeats;
          else if (ts - lastTs > 250) ++st.gaps;
        }
        lastTs = ts;
        if (counted) {
          if (firstWall < 0) {
            firstWall = wall;
            firstTs = double(ts);
          }
          lastWall = wall;
          lastMediaTs = double(ts);
        }
      }
      at += 11 + size + 4;
    }
    if (at > 64 * 1024) {
      pending.erase(0, at);
      at = 0;
    }
  }
  const bool droppedEarly = ended && Clock::now() < gWindowEnd;
  if (droppedEarly) ++st.dropped;
  s->close(ec);
  double window = std::chrono::duration<double>(gWindowEnd - gWindowStart).count();
  st.bytes += windowBytes;
  st.perViewerBytes.push_back(double(windowBytes) / window);
  double rt = lastWall > firstWall ? (lastMediaTs - firstTs) / (lastWall - firstWall) : 0;
  st.realTime.push_back(rt);
  if (rt >= kRealTime && !droppedEarly) ++st.viewersOk;
}

// ---- probe: the latency of short answers under a steady load ----

struct ProbeStats {
  uint64_t errors = 0;
  std::vector<double> latency;  // ms, for requests sent in the window
};

asio::awaitable<void> probeClient(const Options& o, ProbeStats& st, size_t first) {
  auto ex = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(ex.context());
  tcp::endpoint server(asio::ip::address_v4::loopback(), uint16_t(o.port));
  std::shared_ptr<tcp::socket> s;
  asio::streambuf buf;
  std::vector<char> sink(64 * 1024);
  auto next = Clock::now();
  for (size_t k = first; Clock::now() < gWindowEnd; ++k) {
    next += std::chrono::milliseconds(o.paceMs);
    const std::string& path = o.paths[k % o.paths.size()];
    const auto sentAt = Clock::now();
    error_code ec;
    bool ok = s && s->is_open();
    if (!ok) ok = co_await reconnect(io, server, s, buf);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) + "\r\n";
    if (path.rfind("/vod/", 0) == 0) req += "Range: bytes=0-" + std::to_string(o.range - 1) + "\r\n";
    req += "Connection: keep-alive\r\n\r\n";
    Head h;
    if (ok) {
      Watchdog w(io, s);
      w.arm(std::chrono::seconds(10));
      co_await asio::async_write(*s, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
      ok = !ec && co_await readHead(*s, buf, h) && h.status >= 200 && h.status < 300 && h.hasLength;
      uint64_t left = ok ? h.length : 0;
      size_t pre = std::min<uint64_t>(left, buf.size());
      buf.consume(pre);
      left -= pre;
      while (ok && left > 0) {
        size_t n = co_await s->async_receive(asio::buffer(sink.data(), size_t(std::min<uint64_t>(left, sink.size()))),
                                             MSG_TRUNC, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) ok = false;
        left -= std::min<uint64_t>(left, n);
      }
    }
    if (inWindow(sentAt)) {
      if (ok) st.latency.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count());
      else ++st.errors;
    }
    if (s && (!ok || h.close)) {
      s->close(ec);
      s.reset();
    }
    // A steady pace: a late answer does not make the next ones come in a burst.
    next = std::max(next, Clock::now());
    asio::steady_timer t(io, next);
    co_await t.async_wait(asio::use_awaitable);
  }
  if (s) {
    error_code ec;
    s->close(ec);
  }
}

// ---- the measured server ----

struct ProcessSample {
  double cpuSeconds = 0;
  double rssMb = 0;
};

ProcessSample sampleOne(int pid) {
  ProcessSample p;
  if (pid <= 0) return p;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(text.substr(close + 2));
    std::vector<std::string> f;
    std::string x;
    while (in >> x && f.size() < 20) f.push_back(x);
    // Fields 14 and 15 of the line (user and system time); the 3rd is f[0].
    if (f.size() > 12) p.cpuSeconds = double(std::atoll(f[11].c_str()) + std::atoll(f[12].c_str())) / double(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) p.rssMb = std::atof(line.c_str() + 6) / 1024.0;
  return p;
}

ProcessSample sampleProcess(const std::vector<int>& pids) {
  ProcessSample all;
  for (int pid : pids) {
    ProcessSample p = sampleOne(pid);
    all.cpuSeconds += p.cpuSeconds;
    all.rssMb += p.rssMb;
  }
  return all;
}

uint64_t countLines(const std::string& file, const char* what) {
  if (file.empty()) return 0;
  std::ifstream in(file);
  std::string line;
  uint64_t n = 0;
  while (std::getline(in, line))
    if (line.find(what) != std::string::npos) ++n;
  return n;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string statusText(const std::map<int, uint64_t>& m) {
  std::string s;
  for (auto& [k, v] : m) s += (s.empty() ? "" : ",") + std::to_string(k) + ":" + std::to_string(v);
  return s.empty() ? "-" : s;
}

int freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

bool parseArgs(int argc, char** argv, Options& o) {
  if (argc < 2) return false;
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") o.port = std::atoi(v.c_str());
    else if (k == "--path") {
      o.path = v;
      o.paths.push_back(v);
    }
    else if (k == "--pace-ms") o.paceMs = std::atoi(v.c_str());
    else if (k == "--size") o.size = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--range") o.range = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--clients") o.clients = std::atoi(v.c_str());
    else if (k == "--seconds") o.seconds = std::atof(v.c_str());
    else if (k == "--warmup") o.warmup = std::atof(v.c_str());
    else if (k == "--join") o.join = std::atof(v.c_str());
    else if (k == "--threads") o.threads = std::max(1, std::atoi(v.c_str()));
    else if (k == "--server-pid") {
      std::istringstream list(v);
      std::string pid;
      while (std::getline(list, pid, ','))
        if (std::atoi(pid.c_str()) > 0) o.serverPids.push_back(std::atoi(pid.c_str()));
    }
    else if (k == "--origin-log") o.originLog = v;
    else return false;
  }
  if (o.mode == "free-port") return true;
  if (o.port <= 0 || o.path.empty() || o.clients < 1 || o.clients > 20000 || o.seconds <= 0 || o.seconds > 120 ||
      o.warmup < 0 || o.warmup > 60 || o.join < 0 || o.join > 60)
    return false;
  if (o.mode == "vod") return o.size > 0 && o.range > 0 && o.range <= o.size;
  if (o.mode == "probe") return o.paceMs >= 1 && o.paceMs <= 10000 && o.range > 0;
  return o.mode == "live" || o.mode == "flive";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) {
    std::fprintf(stderr, "usage: see the head of bench/serve_load.cpp\n");
    return 2;
  }
  if (o.mode == "free-port") {
    std::printf("%d\n", freePort());
    return 0;
  }
  // Thousands of viewers need as many sockets.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  gStart = Clock::now();
  gWindowStart = gStart + std::chrono::milliseconds(int64_t(o.warmup * 1000));
  gWindowEnd = gWindowStart + std::chrono::milliseconds(int64_t(o.seconds * 1000));

  const int T = o.threads;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int t = 0; t < T; ++t) ios.push_back(std::make_unique<asio::io_context>(1));
  std::vector<VodStats> vod(static_cast<size_t>(T));
  std::vector<LiveStats> live(static_cast<size_t>(T));
  std::vector<FliveStats> flive(static_cast<size_t>(T));
  std::vector<ProbeStats> probe(static_cast<size_t>(T));
  std::vector<std::vector<char>> sinks(static_cast<size_t>(T), std::vector<char>(256 * 1024));
  for (int c = 0; c < o.clients; ++c) {
    size_t t = size_t(c % T);
    double delay = o.join * 1000.0 * double(c) / double(o.clients);
    if (o.mode == "vod") asio::co_spawn(*ios[t], vodClient(o, vod[t], unsigned(c) * 7919u + 1, sinks[t]), asio::detached);
    if (o.mode == "live") asio::co_spawn(*ios[t], liveViewer(o, live[t], delay), asio::detached);
    if (o.mode == "flive") asio::co_spawn(*ios[t], fliveViewer(o, flive[t], delay), asio::detached);
    if (o.mode == "probe") asio::co_spawn(*ios[t], probeClient(o, probe[t], size_t(c)), asio::detached);
  }

  // The window's figures for the server and the origin log, sampled from here.
  std::atomic<bool> done{false};
  ProcessSample before, after;
  double rssMax = 0;
  uint64_t logBefore = 0, logAfter = 0;
  std::thread sampler([&] {
    std::this_thread::sleep_until(gWindowStart);
    before = sampleProcess(o.serverPids);
    logBefore = countLines(o.originLog, "/live/");
    while (!done.load() && Clock::now() < gWindowEnd) {
      rssMax = std::max(rssMax, sampleProcess(o.serverPids).rssMb);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    after = sampleProcess(o.serverPids);
    logAfter = countLines(o.originLog, "/live/");
    rssMax = std::max(rssMax, after.rssMb);
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < T; ++t) workers.emplace_back([&, t] { ios[size_t(t)]->run(); });
  // Every client ends at the window's end; one that is still waiting then
  // is closed by its watchdog, so this join is bounded too.
  for (auto& w : workers) w.join();
  done = true;
  sampler.join();

  const double window = o.seconds;
  const double cpu = after.cpuSeconds - before.cpuSeconds;
  // The generator's own processor time over its whole run: near its thread
  // count means the load, not the server, set the pace.
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const double selfCpu = double(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                         double(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
  char clientText[64];
  std::snprintf(clientText, sizeof clientText, " client_cpu=%.2f",
                selfCpu / std::chrono::duration<double>(Clock::now() - gStart).count());
  std::string server = clientText;
  if (!o.serverPids.empty()) {
    char b[160];
    std::snprintf(b, sizeof b, " server_cpu=%.3f server_cpu_ms_per_viewer_s=%.4f server_rss_max_mb=%.1f", cpu / window,
                  1000.0 * cpu / window / double(o.clients), rssMax);
    server += b;
  }
  if (!o.originLog.empty()) {
    char b[80];
    std::snprintf(b, sizeof b, " origin_live_rps=%.2f", double(logAfter - logBefore) / window);
    server += b;
  }
  if (o.mode == "vod") {
    VodStats s;
    for (auto& v : vod) {
      s.requests += v.requests;
      s.errors += v.errors;
      s.bytes += v.bytes;
    }
    std::printf("vod clients=%d range=%llu rps=%.1f mbps=%.1f errors=%llu%s\n", o.clients,
                static_cast<unsigned long long>(o.range), double(s.requests) / window,
                double(s.bytes) * 8 / window / 1e6, static_cast<unsigned long long>(s.errors), server.c_str());
  } else if (o.mode == "live") {
    LiveStats s;
    for (auto& v : live) s.add(v);
    // News latency: how much later than the earliest delivery seen in the
    // run a picture reached its viewer (arrival minus time stamp, less the
    // smallest such difference).
    double base = s.latency.empty() ? 0 : *std::min_element(s.latency.begin(), s.latency.end());
    for (double& d : s.latency) d -= base;
    std::printf("live viewers=%d viewers_ok=%llu req_per_viewer_s=%.3f req_per_viewer_s_max=%.3f realtime_min=%.3f "
                "realtime_median=%.3f gaps=%llu repeats=%llu packets=%llu news_latency_p50_ms=%.0f "
                "news_latency_p95_ms=%.0f news_latency_max_ms=%.0f failures=%llu statuses=%s%s\n",
                o.clients, static_cast<unsigned long long>(s.viewersOk),
                double(s.requests) / window / double(o.clients), percentile(s.perViewerRate, 1.0),
                percentile(s.realTime, 0.0), percentile(s.realTime, 0.5), static_cast<unsigned long long>(s.gaps),
                static_cast<unsigned long long>(s.repeats), static_cast<unsigned long long>(s.packets),
                percentile(s.latency, 0.5), percentile(s.latency, 0.95), percentile(s.latency, 1.0),
                static_cast<unsigned long long>(s.failures), statusText(s.statuses).c_str(), server.c_str());
  } else if (o.mode == "probe") {
    ProbeStats s;
    for (auto& v : probe) {
      s.errors += v.errors;
      s.latency.insert(s.latency.end(), v.latency.begin(), v.latency.end());
    }
    std::printf("probe clients=%d answers=%zu errors=%llu latency_p50_ms=%.2f latency_p99_ms=%.2f latency_max_ms=%.2f%s\n",
                o.clients, s.latency.size(), static_cast<unsigned long long>(s.errors), percentile(s.latency, 0.5),
                percentile(s.latency, 0.99), percentile(s.latency, 1.0), server.c_str());
  } else {
    FliveStats s;
    for (auto& v : flive) s.add(v);
    std::printf("flive viewers=%d viewers_ok=%llu bytes_per_viewer_s_median=%.0f bytes_per_viewer_s_min=%.0f realtime_min=%.3f "
                "realtime_median=%.3f gaps=%llu repeats=%llu dropped=%llu failures=%llu statuses=%s%s\n",
                o.clients, static_cast<unsigned long long>(s.viewersOk), percentile(s.perViewerBytes, 0.5),
                percentile(s.perViewerBytes, 0.0),
                percentile(s.realTime, 0.0), percentile(s.realTime, 0.5), static_cast<unsigned long long>(s.gaps),
                static_cast<unsigned long long>(s.repeats), static_cast<unsigned long long>(s.dropped),
                static_cast<unsigned long long>(s.failures), statusText(s.statuses).c_str(), server.c_str());
  }
  return 0;
}
