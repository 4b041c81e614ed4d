#include "tools/serve/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/serve/connection.h"  // first: Asio wants std::exchange before it

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tools/serve/access_log.h"
#include "tools/serve/answer.h"
#include "tools/serve/flive_channel.h"
#include "tools/serve/forms.h"
#include "tools/serve/ingest.h"
#include "tools/serve/live_clock.h"
#include "tools/serve/media_cache.h"
#include "tools/serve/portal.h"
#include "tools/serve/pull.h"
#include "tools/serve/writer.h"

namespace lanterna::serve {
namespace {

using asio::use_awaitable;
using error_code = boost::system::error_code;

constexpr int kIngestQuietMs = 10000;  // a push that sends nothing for this long has ended
constexpr int kDrainMs = 10000;           // how long answers in progress may take to finish at a stop

// What all workers share.
struct Server {
  explicit Server(int dir) : dirFd(dir), media(dir) {}
  ServerConfig config;
  std::atomic<bool> stop{false};      // end every connection now
  std::atomic<bool> draining{false};  // take no more requests
  int dirFd = -1;
  LiveClock clock;
  std::string statePath;  // empty: the origin is not kept
  std::mutex originLock;
  MediaCache media;
  FliveChannels flive;
  AccessLog log;
  std::atomic<int> active{0};
  std::unique_ptr<AddressCounts> perAddress;
  // Channels fed by pushes and pulls, and who may push.
  std::unique_ptr<ChannelHub> hub;
  IngestKeys keys;
  bool loopbackOnly = false;
  std::vector<std::unique_ptr<Puller>> pulls;
  // Ingest events: why a stream was refused, when a source came and went.
  void event(const std::string& text) const { std::fprintf(stderr, "lanterna-serve: %s\n", text.c_str()); }
  ServerCounters counters;
  // One event loop per thread, each with its own connections: no loop is
  // shared, so no thread waits on another to hand it work.
  std::vector<std::unique_ptr<Worker>> workers;
};

std::vector<std::string> listMedia(const Server& s) {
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

// ---- the forms: look up what a decision needs, then decide ----

// Live sequence numbers are 32 bits on the wire and signed in the player:
// before any would pass 2^31 the clock origin moves on to now, numbers
// start again from 0, and watching players re-join once (a start ahead of
// the clock is answered from the join point).
constexpr int64_t kSeqLimit = (int64_t(1) << 31) - (int64_t(1) << 20);
constexpr int64_t kSeqLookAheadMs = 600000;  // numbers that may be handed out in the next 10 minutes

void keepNumbersInRange(Server& s, const LiveProgram& p) {
  if (liveEdge(p, s.clock.now() + kSeqLookAheadMs) < kSeqLimit) return;
  std::lock_guard<std::mutex> g(s.originLock);
  int64_t now = s.clock.now();
  if (liveEdge(p, now + kSeqLookAheadMs) < kSeqLimit) return;  // another request moved it
  s.clock.moveOrigin(now);
  std::fprintf(stderr, "lanterna-serve: live numbers would pass 2^31: the clock starts again from 0\n");
  std::string error;
  if (!s.statePath.empty() && !writeStateFile(s.statePath, s.clock.originUnixMs(), error))
    std::fprintf(stderr, "lanterna-serve: %s\n", error.c_str());
}

awaitable<Answer> servePage(Server& s, bool details) {
  std::vector<PortalEntry> entries;
  for (const std::string& name : listMedia(s)) {
    PortalEntry e;
    e.name = name;
    if (details) {
      CachedMedia c = co_await s.media.get(name + ".flv");
      e.fileSize = uint64_t(c.id.size);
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
  // Channels fed from outside take the place of a file of the same name.
  for (const auto& ch : s.hub->all()) {
    std::erase_if(entries, [&](const PortalEntry& e) { return e.name == ch->name(); });
    PortalEntry e;
    e.name = ch->name();
    e.channel = true;
    e.sourceOn = ch->sourceOn();
    if (auto cfg = ch->config()) {
      e.width = cfg->width;
      e.height = cfg->height;
      e.frameRate = cfg->frameRate;
    }
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const PortalEntry& a, const PortalEntry& b) { return a.name < b.name; });
  co_return pageAnswer(entries, details);
}

Answer serveDescription(Server& s, Conn& c, const std::string& mode, const std::string& name) {
  if (mode != "vod" && mode != "flive" && mode != "live") return errorAnswer(404);
  if (mode == "vod" || !s.hub->find(name)) {
    int status = 0;
    struct stat st;
    int fd = openMedia(s.dirFd, name + ".flv", status, st);
    if (fd < 0) return errorAnswer(status);
    ::close(fd);
  }
  std::string host;
  int port = 0;
  if (s.config.publicPort > 0) {
    host = s.config.publicHost;
    port = s.config.publicPort;
  } else if (!c.localAddress(host, port)) {
    return errorAnswer(500);
  }
  return descriptionAnswer(mode, name, host, port);
}

Answer serveVod(Server& s, Worker& w, const Request& req, const std::string& name) {
  int status = 0;
  std::shared_ptr<OpenFile> file = w.files.open(s.dirFd, name, status);
  if (!file) return errorAnswer(status);
  return vodAnswer(req, file, s.config.vodMaxAge, std::time(nullptr));
}

// The channel a file name stands for ("NAME" or "NAME.flv"), as the hub and the metrics name it.
std::string channelName(const std::string& file) {
  return file.size() > 4 && file.compare(file.size() - 4, 4, ".flv") == 0 ? file.substr(0, file.size() - 4) : file;
}

// The channel of that name fed from outside, if there is one.
std::shared_ptr<LiveChannel> outsideChannel(const Server& s, const std::string& name) {
  return s.hub->find(channelName(name));
}

awaitable<Answer> serveFlive(Server& s, const Request& req, const std::string& name) {
  if (auto ch = outsideChannel(s, name)) {
    // No source yet, or none for longer than viewers are held: nothing to join.
    int64_t g, joinTime;
    std::vector<uint8_t> head;
    if (!ch->fliveStart(g, joinTime, head)) co_return errorAnswer(503);
    Answer a = fliveAnswer(req);
    a.channel = std::move(ch);
    if (!req.isHead())
      a.hold = std::make_shared<GaugeHold>(s.counters.channel(channelName(name)), &ChannelGauges::flive);
    co_return a;
  }
  CachedMedia c = co_await s.media.get(name);
  if (!c.file) co_return errorAnswer(c.status ? c.status : 404);
  Answer a = fliveAnswer(req);
  a.flive = s.flive.get(name, c.file);
  if (!req.isHead())
    a.hold = std::make_shared<GaugeHold>(s.counters.channel(channelName(name)), &ChannelGauges::flive);
  co_return a;
}

awaitable<Answer> serveLive(Server& s, Conn& c, const Request& req, std::string name) {
  LiveQuery q;
  if (!parseLiveQuery(req.query, q)) co_return errorAnswer(400);
  LiveSource src;
  src.segmentMs = s.config.segmentMs;
  CachedMedia m;
  std::optional<LoopedFeed> looped;
  std::shared_ptr<LiveChannel> ch = outsideChannel(s, name);
  if (ch) {
    if (!ch->config()) co_return errorAnswer(503);  // no source has sent a picture yet
    src.feed = ch.get();
    src.identity = fnv(ch->identity(), uint64_t(s.clock.originUnixMs()));
    src.outside = true;
  } else {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".flv") != 0) name += ".flv";
    m = co_await s.media.get(name);
    if (!m.live) co_return errorAnswer(m.status ? m.status : 404);
    keepNumbersInRange(s, *m.live);
    uint64_t h = 1469598103934665603ull;
    for (uint64_t v : {uint64_t(m.id.dev), uint64_t(m.id.ino), uint64_t(m.id.size), uint64_t(m.id.mtime.tv_sec),
                       uint64_t(m.id.mtime.tv_nsec), uint64_t(s.clock.originUnixMs())})
      h = fnv(h, v);
    src.identity = h;
    looped.emplace(*m.live, h);
    src.feed = &*looped;
  }
  auto viewer = std::make_shared<GaugeHold>(s.counters.channel(channelName(name)), &ChannelGauges::live);
  Answer a = liveAnswer(req, q, src, s.clock.now(), false);
  if (a.waitMs > 0) {
    // At the live edge the answer waits for the next whole segment.
    c.clearDeadline();
    asio::steady_timer timer(c.sock.get_executor());
    timer.expires_after(std::chrono::milliseconds(a.waitMs));
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    a = liveAnswer(req, q, src, s.clock.now(), true);
  }
  a.hold = std::move(viewer);
  co_return a;
}

// A pushed FLV: admitted before a byte of its body is read, then read into
// the channel until it ends, fails its checks, or goes quiet.
awaitable<Answer> serveIngest(Server& s, Conn& c, const Request& req, const std::string& name) {
  std::string why;
  int status = ingestAdmission(req, name, s.keys, s.loopbackOnly, why);
  std::shared_ptr<LiveChannel> ch;
  if (!status) {
    ch = s.hub->open(name);
    if (ch->sourceOn()) {
      why = "another source feeds this channel";
      status = 409;
    }
  }
  auto refuse = [&](int code) {
    s.event("ingest " + name + " refused (" + std::to_string(code) + "): " + why);
    Answer a = errorAnswer(code);
    a.close = true;  // the rest of the body is not read
    return a;
  };
  if (status) co_return refuse(status);
  const bool chunked = !req.transferEncoding.empty();
  uint64_t left = req.contentLength;
  ChunkedDecoder chunks;
  IngestSession in(ch);
  std::vector<char> raw(64 * 1024);
  std::vector<uint8_t> payload;
  uint64_t got = 0;
  bool announced = false;
  asio::steady_timer timer(c.sock.get_executor());
  while (!s.stop.load() && !s.draining.load()) {
    c.setDeadline(kIngestQuietMs);
    size_t n = co_await c.readBody(raw.data(), chunked ? raw.size() : size_t(std::min<uint64_t>(left, raw.size())));
    c.clearDeadline();
    if (n == 0) break;  // the source went away or went quiet
    payload.clear();
    const auto* bytes = reinterpret_cast<const uint8_t*>(raw.data());
    if (!chunked) {
      payload.assign(bytes, bytes + n);
      left -= n;
    } else if (!chunks.feed(bytes, n, payload)) {
      why = "bad chunked framing";
      co_return refuse(400);
    }
    got += payload.size();
    if ((status = in.feed(payload.data(), payload.size(), why))) co_return refuse(status);
    if (in.attached() && !announced) {
      announced = true;
      s.event("ingest " + name + ": source on");
    }
    bool ended = chunked ? chunks.done() : left == 0;
    // A source faster than real time waits for its pace instead of piling
    // up here; at its end, what is held still goes out in time.
    while (!s.stop.load() && (ended || in.heldMs() > IngestSession::kHoldMs)) {
      int64_t due = in.release();
      if (due == 0) break;
      timer.expires_after(std::chrono::milliseconds(due));
      error_code ec;
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    if (ended) break;
  }
  if (!in.attached()) {
    why = in.flvSeen() ? "no H.264 video in the stream" : "not an FLV stream";
    co_return refuse(in.flvSeen() ? 415 : 400);
  }
  s.event("ingest " + name + ": source off after " + std::to_string(got) + " bytes");
  Fields f;
  f.emplace_back("Cache-Control", "no-cache");
  Answer a = textAnswer(200, "text/plain; charset=utf-8", "ingest ended\n", std::move(f));
  a.close = true;
  co_return a;
}

Answer serveMetrics(Server& s, const Conn& c) {
  if (!mayReadMetrics(c.peer, s.config.metricsLoopback, s.config.metricsFrom)) return errorAnswer(403);
  MetricsSnapshot m;
  m.connections = s.active.load();
  for (const auto& w : s.workers) {
    for (size_t f = 0; f < m.requests.size(); ++f) {
      m.requests[f] += w->counters.requests[f].load(std::memory_order_relaxed);
      m.bytes[f] += w->counters.bytes[f].load(std::memory_order_relaxed);
    }
    for (size_t k = 0; k < m.byClass.size(); ++k) m.byClass[k] += w->counters.byClass[k].load(std::memory_order_relaxed);
    m.deadlineCloses += w->counters.deadlineCloses.load(std::memory_order_relaxed);
  }
  m.refusedFull = s.counters.refusedFull.load();
  m.refusedPerAddress = s.counters.refusedPerAddress.load();
  m.dropsBehind = s.counters.dropsBehind.load();
  m.mediaHeld = s.media.held();
  m.mediaLoads = s.media.loads();
  std::map<std::string, MetricsSnapshot::Channel> channels;
  {
    std::lock_guard<std::mutex> g(s.counters.lock);
    for (const auto& [name, gauges] : s.counters.channels) {
      auto& ch = channels[name];
      ch.name = name;
      ch.flive = gauges->flive.load();
      ch.live = gauges->live.load();
    }
  }
  int64_t now = s.clock.now();
  for (const auto& [file, program] : s.media.livePrograms()) {
    auto& ch = channels[channelName(file)];
    ch.name = channelName(file);
    ch.hasSequence = true;
    ch.sequence = liveEdge(*program, now);
  }
  for (const auto& in : s.hub->all()) {
    auto& ch = channels[in->name()];
    ch.name = in->name();
    LiveChannel::Stats st = in->stats();
    ch.ingest = true;
    ch.sourceOn = st.sourceOn;
    ch.ingestBytes = st.bytes;
    ch.ingestBitsPerSecond = st.bitsPerSecond;
    ch.hasSequence = true;
    ch.sequence = in->edge(now);
  }
  for (auto& [name, ch] : channels) m.channels.push_back(std::move(ch));
  Fields f;
  f.emplace_back("Cache-Control", "no-cache");
  return textAnswer(200, "text/plain; version=0.0.4; charset=utf-8", metricsText(m), std::move(f));
}

// A vod request, the one asked most, is decided without a coroutine step:
// true when req is one, with a its answer. refuse: splitPath's result.
bool routeVod(Server& s, Worker& w, Request& req, int refuse, Answer& a) {
  const std::vector<std::string>& seg = req.segments;
  if (refuse || seg.size() != 2 || seg[0] != "vod" || (req.method != "GET" && req.method != "HEAD")) return false;
  req.form = Form::Vod;
  a = serveVod(s, w, req, seg[1]);
  return true;
}

// Who answers what, once routeVod has not. Each form has its line; the ingest
// of pushed streams takes PUT and POST, every other form GET and HEAD.
// refuse: splitPath's result.
awaitable<Answer> route(Server& s, Conn& c, Request& req, int refuse) {
  const std::vector<std::string>& seg = req.segments;
  const bool push = req.method == "PUT" || req.method == "POST";
  if (!refuse && seg.size() == 2 && seg[0] == "ingest") {
    req.form = Form::Ingest;
    if (push) co_return co_await serveIngest(s, c, req, seg[1]);
    Answer a = errorAnswer(405);
    for (auto& [k, v] : a.fields)
      if (k == "Allow") v = "PUT, POST";
    co_return a;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    Answer a = errorAnswer(405);
    a.close = a.close || push;  // a body that is not read cannot be skipped
    co_return a;
  }
  if (refuse) co_return errorAnswer(refuse);
  const std::string& first = seg[0];
  bool details = first == "page2.html";
  if (seg.size() == 2 && first == "live") {
    req.form = Form::Live;
    co_return co_await serveLive(s, c, req, seg[1]);
  }
  if (seg.size() == 2 && first == "flive") {
    req.form = Form::Flive;
    co_return co_await serveFlive(s, req, seg[1]);
  }
  if (seg.size() == 1 && (first.empty() || first == "index.html" || details)) {
    req.form = Form::Portal;
    co_return co_await servePage(s, details);
  }
  if (seg.size() == 3 && first == "suffix_hst") {
    req.form = Form::Description;
    co_return serveDescription(s, c, seg[1], seg[2]);
  }
  if (seg.size() == 1 && first == "metrics") {
    req.form = Form::Metrics;
    co_return serveMetrics(s, c);
  }
  co_return errorAnswer(404);
}

// ---- connections ----

awaitable<void> session(Server& s, Worker& w, std::shared_ptr<Conn> c) {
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
      if (c.counted) s.perAddress->leave(c.peer);
      s.active.fetch_sub(1);
    }
  } leave{s, w, *c};
  WriteContext ctx{s.clock, s.log, s.draining, w.counters, s.counters, w};
  bool first = true;
  while (c->open() && !s.draining.load()) {
    Request req;
    int status = co_await c->readRequest(req, first);
    first = false;
    if (status < 0) break;  // closed, or no request in time
    c->busy = true;
    Answer a;
    if (status > 0) {
      req.keepAlive = false;
      a = errorAnswer(status);
    } else {
      int refuse = splitPath(req.path, req.segments);
      if (!routeVod(s, w, req, refuse, a)) a = co_await route(s, *c, req, refuse);
      if (s.stop.load()) break;
    }
    if (s.draining.load()) a.close = true;  // the last answer on this connection
    bool more = false;
    Writing writing;
    if (!writeAnswerNow(*c, req, a, ctx, writing, more)) more = co_await writeAnswerRest(*c, req, a, ctx, writing);
    if (more && writing.nagle) {
      // The other connections first: time for the client's ACK to send the
      // answer's last segment (see writer.cpp). If its next request is here
      // by then, it had the whole answer; else that segment may still wait
      // (a client that delays its ACKs), and goes now.
      co_await c->yieldTurn();
      if (!c->readNow()) c->pushTail();
    }
    c->busy = false;
    if (!more) break;
  }
}

std::string peerName(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  else if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  return buf;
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
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getpeername(sock.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len);
    std::string peer = peerName(ss);
    // Over the limit, in all or for this address: a short 503, and the
    // socket is let go at once.
    bool full = s.active.load() >= s.config.maxConnections;
    if (full || !s.perAddress->enter(peer)) {
      (full ? s.counters.refusedFull : s.counters.refusedPerAddress).fetch_add(1);
      static const char busy[] =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(sock.native_handle(), busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      sock.close(ec);
      continue;
    }
    s.active.fetch_add(1);
    sock.native_non_blocking(true, ec);
    auto c = std::make_shared<Conn>(std::move(sock), std::move(peer), s.stop);
    c->counted = true;
    asio::co_spawn(w.io, session(s, w, c), asio::detached);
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

bool canonicalAddress(const std::string& text, std::string& out) {
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr a4;
  in6_addr a6;
  std::string bare = text.size() > 2 && text.front() == '[' && text.back() == ']' ? text.substr(1, text.size() - 2)
                                                                                  : text;
  if (::inet_pton(AF_INET, bare.c_str(), &a4) == 1) ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
  else if (::inet_pton(AF_INET6, bare.c_str(), &a6) == 1) ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  else return false;
  out = buf;
  return true;
}

int runServer(const ServerConfig& config, ServerControl& control) {
  int dirFd = ::open(config.mediaDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    std::fprintf(stderr, "lanterna-serve: cannot open media folder %s: %s\n", config.mediaDir.c_str(),
                 std::strerror(errno));
    return 1;
  }
  auto s = std::make_unique<Server>(dirFd);
  s->config = config;
  s->config.maxConnections = fitConnections(std::max(1, config.maxConnections));
  s->config.segmentMs = std::clamp(config.segmentMs, 100, 10000);
  s->perAddress = std::make_unique<AddressCounts>(
      config.maxPerAddress, std::set<std::string>(config.unlimitedFrom.begin(), config.unlimitedFrom.end()));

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
  s->clock.reset(origin);
  s->statePath = statePath;
  s->hub = std::make_unique<ChannelHub>(s->clock);
  s->loopbackOnly = loopbackHost(config.host);
  if (!config.ingestKeysPath.empty()) {
    if (!s->keys.load(config.ingestKeysPath, error)) {
      std::fprintf(stderr, "lanterna-serve: %s\n", error.c_str());
      return 1;
    }
    for (const std::string& name : s->keys.names()) s->hub->open(name);
  }
  for (const std::string& text : config.pulls) {
    PullSpec spec;
    if (!parsePullSpec(text, spec, error)) {
      std::fprintf(stderr, "lanterna-serve: %s\n", error.c_str());
      return 2;
    }
    // With keys, every channel the server takes in is one the keys file names.
    if (s->keys.loaded() && !s->keys.has(spec.name)) {
      std::fprintf(stderr, "lanterna-serve: --pull %s: the channel is not in the keys file\n", spec.name.c_str());
      return 2;
    }
    if (!pullSupported()) {
      std::fprintf(stderr, "lanterna-serve: --pull needs a build with libavformat\n");
      return 2;
    }
    const Server* raw = s.get();
    s->pulls.push_back(std::make_unique<Puller>(spec, s->hub->open(spec.name),
                                                [raw](const std::string& text) { raw->event(text); }));
  }

  if (!s->log.open(config.logPath, error)) {
    std::fprintf(stderr, "lanterna-serve: %s\n", error.c_str());
    return 1;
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
    // Kept vod files and lent pipes (two each) come out of the descriptors
    // set aside beyond the connections.
    s->workers.push_back(std::make_unique<Worker>(size_t(std::clamp(512 / threads, 1, 64)),
                                                  size_t(std::clamp(128 / threads, 1, 16)), s->draining));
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

  for (auto& p : s->pulls) p->start();
  asio::co_spawn(s->workers[0]->io, acceptLoop(*s, acceptor), asio::detached);
  std::vector<std::thread> pool;
  for (auto& w : s->workers) {
    asio::co_spawn(w->io, sweep(*w), asio::detached);
    pool.emplace_back([&io = w->io] { io.run(); });
  }
  // Media nobody asked for in --media-idle leaves memory: looked at every
  // 10 s, or twice within a shorter idle time.
  const int64_t idleMs = int64_t(std::max(1, config.mediaIdleS)) * 1000;
  const int sweepTicks = int(std::clamp<int64_t>(idleMs / 200, 1, 100));
  for (int tick = 0; control.stop.load() == 0; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (tick % sweepTicks == 0) {
      // The channels first: one nobody watches no longer keeps its file in use.
      s->flive.dropUnwatched();
      s->media.dropUnused(idleMs);
    }
    if (control.reopenLog.exchange(false) && !s->log.reopen(error))
      std::fprintf(stderr, "lanterna-serve: %s\n", error.c_str());
  }
  // Take no more connections or requests; what is in progress may finish.
  asio::post(s->workers[0]->io, [&acceptor] {
    error_code ignored;
    acceptor.close(ignored);
  });
  s->draining.store(true);
  auto drainUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
  while (s->active.load() > 0 && control.stop.load() < 2 && std::chrono::steady_clock::now() < drainUntil)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto& p : s->pulls) p->stop();
  s->stop.store(true);
  for (auto& w : s->workers) w->io.stop();
  for (auto& t : pool) t.join();
  // Whatever is still open ends with the process: tearing down every
  // half-done answer in order would only delay the exit.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace lanterna::serve
