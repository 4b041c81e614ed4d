// lanterna-serve run as a service: signals (log reopened after rotation, a
// stop that lets answers finish), the metrics endpoint and the unit file. Real server
// processes on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/media_fixtures.h"
#include "support/net_peers.h"
#include "support/serve_fixtures.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace lanterna::test;
using lanterna::testing::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

class ServeOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (serveBinaryPath().empty()) GTEST_SKIP() << "lanterna-serve not built";
    std::string clip = makeFlvClip(3, 160, 120, 15);
    if (clip.empty()) GTEST_FAIL() << "ffmpeg could not make the test clip";
    fs::copy_file(clip, media.file("clip.flv"));
  }
  TempDir media;
  TempDir work;
};

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the process has ended (a zombie waiting to be reaped counts).
bool ended(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// One sample of /metrics by its name and labels as printed, or -1.
double metric(int port, const std::string& key) {
  HttpAnswer a;
  if (!httpGet(port, "/metrics", a) || a.status != 200) return -1;
  size_t at = a.body.find("\n" + key + " ");
  return at == std::string::npos ? -1 : std::stod(a.body.substr(at + key.size() + 2));
}

// Reads what a stream sends for ms; false when it ended meanwhile.
bool readFor(int fd, int ms) {
  char buf[16384];
  for (auto until = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1 && ::recv(fd, buf, sizeof buf, 0) <= 0) return false;
  }
  return true;
}

}  // namespace

TEST_F(ServeOpsTest, HangUpOpensTheLogAgainAfterItWasRotated) {
  const std::string log = work.file("access.log");
  ServeProcess server;
  std::string why;
  ASSERT_TRUE(server.start(media.path().string(), &why, {"--log", log})) << why;
  HttpAnswer a;
  ASSERT_TRUE(httpGet(server.port(), "/before", a));
  for (auto until = Clock::now() + std::chrono::seconds(3); Clock::now() < until && readText(log).empty();)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  fs::rename(log, log + ".1");
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  // The server looks for the signal a few times a second.
  for (auto until = Clock::now() + std::chrono::seconds(3); Clock::now() < until && !fs::exists(log);)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(httpGet(server.port(), "/after", a));
  EXPECT_TRUE(server.running());
  // A line is written once its answer has gone out: give it a moment.
  std::string rotated, fresh;
  for (auto until = Clock::now() + std::chrono::seconds(3); Clock::now() < until;) {
    rotated = readText(log + ".1");
    fresh = readText(log);
    if (fresh.find("/after") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(rotated.find("\"GET /before\" 404"), std::string::npos) << rotated;
  EXPECT_EQ(rotated.find("/after"), std::string::npos) << "still written into the renamed file";
  EXPECT_NE(fresh.find("\"GET /after\" 404"), std::string::npos) << fresh;
}

TEST_F(ServeOpsTest, TerminateLetsAVodAnswerInProgressFinishAndTakesNoMore) {
  // 8 MB, read slowly through a small window: the answer is far from done at the signal.
  {
    std::ofstream big(media.file("big.flv"), std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) big << block;
  }
  ServeProcess server;
  std::string why;
  ASSERT_TRUE(server.start(media.path().string(), &why)) << why;
  int vod = connectLoopback(server.port(), 0, 16384), idle = connectLoopback(server.port());
  ASSERT_GE(vod, 0);
  ASSERT_GE(idle, 0);
  const std::string ask = "GET /vod/big.flv HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(vod, ask.data(), ask.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[16384];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{vod, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ssize_t n = ::recv(vod, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // No new connection is taken, an idle one is closed.
  EXPECT_LT(connectLoopback(server.port()), 0);
  pollfd p{idle, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(::recv(idle, buf, sizeof buf, 0), 0);
  // The answer in progress goes on to its last byte, at about 4 MB/s.
  size_t body = got.size() - (got.find("\r\n\r\n") + 4);
  auto until = Clock::now() + std::chrono::seconds(8);
  while (body < (8u << 20) && Clock::now() < until) {
    pollfd q{vod, POLLIN, 0};
    if (::poll(&q, 1, 1000) != 1) continue;
    ssize_t n = ::recv(vod, buf, sizeof buf, 0);
    if (n <= 0) break;
    body += size_t(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  EXPECT_EQ(body, 8u << 20);
  pollfd q{vod, POLLIN, 0};
  EXPECT_EQ(::poll(&q, 1, 2000), 1);
  EXPECT_EQ(::recv(vod, buf, sizeof buf, 0), 0) << "the connection ends with its answer";
  // And then the server ends by itself.
  for (auto end = Clock::now() + std::chrono::seconds(3); Clock::now() < end && !ended(server.pid());)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ended(server.pid()));
  ::close(vod);
  ::close(idle);
}

// One answer on a kept-alive socket: its head, then its body of Content-Length
// bytes, read in small steps when slow, so the server's socket fills and it
// must wait for room. Empty when it does not come whole within 10 s.
std::string readBody(int fd, bool slow) {
  std::string got;
  char buf[16384];
  auto until = Clock::now() + std::chrono::seconds(10);
  size_t end = std::string::npos, want = 0;
  while (Clock::now() < until && (end == std::string::npos || got.size() < end + want)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) continue;
    ssize_t n = ::recv(fd, buf, slow ? 4096 : sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
    if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
      std::smatch m;
      std::string head = got.substr(0, end);
      if (!std::regex_search(head, m, std::regex("Content-Length: ([0-9]+)"))) return {};
      want = std::stoul(m[1]);
      end += 4;
    }
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (end == std::string::npos || got.size() != end + want) return {};
  return got.substr(end);
}

TEST_F(ServeOpsTest, LargeRangesArriveByteExactOnOneConnectionThroughASlowReader) {
  // A pattern that differs at every offset, so a byte from anywhere else shows.
  auto byteAt = [](size_t i) { return char((i * 131 + i / 4099) & 0xFF); };
  const size_t size = 6u << 20;
  {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = byteAt(i);
    std::ofstream(media.file("big.flv"), std::ios::binary) << data;
  }
  ServeProcess server;
  std::string why;
  ASSERT_TRUE(server.start(media.path().string(), &why)) << why;
  int fd = connectLoopback(server.port(), 0, 16384);
  ASSERT_GE(fd, 0);
  struct Part {
    size_t first, last;
    bool slow;
  };
  for (Part part : {Part{1000001, 3500000, true}, Part{3, 2000002, false}, Part{5000000, size - 1, true}}) {
    SCOPED_TRACE(part.first);
    const std::string ask = "GET /vod/big.flv HTTP/1.1\r\nHost: x\r\nRange: bytes=" + std::to_string(part.first) + "-" +
                            std::to_string(part.last) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
    std::string body = readBody(fd, part.slow);
    ASSERT_EQ(body.size(), part.last - part.first + 1);
    size_t wrong = 0;
    while (wrong < body.size() && body[wrong] == byteAt(part.first + wrong)) ++wrong;
    EXPECT_EQ(wrong, body.size()) << "first wrong byte at offset " << part.first + wrong;
  }
  ::close(fd);
}

TEST_F(ServeOpsTest, MetricsAreValidPrometheusTextAndCountAKnownLoadExactly) {
  ServeProcess server;
  std::string why;
  ASSERT_TRUE(server.start(media.path().string(), &why)) << why;
  HttpAnswer a;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(httpGet(server.port(), "/vod/clip.flv", a, {"Range: bytes=0-3"}));
  uint64_t liveBytes = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(httpGet(server.port(), "/live/clip?startseq=-1&count=5&media=-1", a));
    liveBytes += a.body.size();
  }
  ASSERT_TRUE(httpGet(server.port(), "/", a));
  uint64_t portalBytes = a.body.size();
  ASSERT_TRUE(httpGet(server.port(), "/nothing", a));
  // One flive viewer, watching while the metrics are read.
  int flive = connectLoopback(server.port());
  ASSERT_GE(flive, 0);
  const std::string ask = "GET /flive/clip.flv HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(flive, ask.data(), ask.size(), MSG_NOSIGNAL);
  char buf[4096];
  pollfd p{flive, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_GT(::recv(flive, buf, sizeof buf, 0), 0);

  // An answer is counted once it has gone out: the last one may still be on its way.
  for (auto until = Clock::now() + std::chrono::seconds(3); Clock::now() < until;) {
    ASSERT_TRUE(httpGet(server.port(), "/metrics", a));
    if (a.body.find("lanterna_requests_total{form=\"other\"} 1\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"].rfind("text/plain; version=0.0.4", 0), 0u);
  // Every line is a HELP or TYPE comment or a sample; every sample's family is typed first.
  const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*)"), type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
  const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\.)*"(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\.)*")*)?\})? (-?[0-9]+(\.[0-9]+)?))");
  std::map<std::string, double> values;
  std::set<std::string> typed;
  std::istringstream in(a.body);
  ASSERT_FALSE(a.body.empty());
  EXPECT_EQ(a.body.back(), '\n');
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, type)) {
      EXPECT_TRUE(typed.insert(m[1]).second) << "typed twice: " << line;
    } else if (std::regex_match(line, m, sample)) {
      EXPECT_TRUE(typed.count(m[1])) << "sample before its TYPE: " << line;
      std::string key = line.substr(0, line.rfind(' '));
      EXPECT_FALSE(values.count(key)) << "sample twice: " << line;
      values[key] = std::stod(line.substr(line.rfind(' ') + 1));
    } else {
      EXPECT_TRUE(std::regex_match(line, help)) << "not Prometheus text: " << line;
    }
  }
  auto v = [&](const std::string& key) {
    EXPECT_TRUE(values.count(key)) << key;
    return values.count(key) ? values[key] : -1;
  };
  EXPECT_EQ(v(R"(lanterna_requests_total{form="vod"})"), 3);
  EXPECT_EQ(v(R"(lanterna_sent_bytes_total{form="vod"})"), 12);
  EXPECT_EQ(v(R"(lanterna_requests_total{form="live"})"), 2);
  EXPECT_EQ(v(R"(lanterna_sent_bytes_total{form="live"})"), double(liveBytes));
  EXPECT_EQ(v(R"(lanterna_requests_total{form="portal"})"), 1);
  EXPECT_EQ(v(R"(lanterna_sent_bytes_total{form="portal"})"), double(portalBytes));
  EXPECT_EQ(v(R"(lanterna_requests_total{form="other"})"), 1);
  EXPECT_EQ(v(R"(lanterna_requests_total{form="flive"})"), 0) << "counted when it ends";
  EXPECT_EQ(v(R"(lanterna_responses_total{code="2xx"})"), 6);
  EXPECT_EQ(v(R"(lanterna_responses_total{code="4xx"})"), 1);
  EXPECT_EQ(v(R"(lanterna_refused_total{reason="per_address"})"), 0);
  EXPECT_EQ(v(R"(lanterna_viewers{channel="clip",mode="flive"})"), 1);
  EXPECT_EQ(v(R"(lanterna_viewers{channel="clip",mode="live"})"), 0);
  // The flive viewer and this request, and perhaps the request before, still closing.
  EXPECT_GE(v("lanterna_connections"), 2);
  EXPECT_LE(v("lanterna_connections"), 3);
  EXPECT_GT(v(R"(lanterna_live_sequence{channel="clip"})"), 0);

  ::close(flive);
  double viewers = 1;
  for (auto until = Clock::now() + std::chrono::seconds(3); Clock::now() < until && viewers != 0;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(httpGet(server.port(), "/metrics", a));
    std::smatch m;
    std::regex_search(a.body, m, std::regex(R"(lanterna_viewers\{channel="clip",mode="flive"\} ([0-9]+))"));
    viewers = m.empty() ? -1 : std::stod(m[1]);
  }
  EXPECT_EQ(viewers, 0) << "the viewer that left is no longer counted";
}

TEST_F(ServeOpsTest, AVodAnswerCutShortIsLoggedByWhatTheViewerAcknowledged) {
  // A viewer that reads 64 KB of an 8 MB answer through a small window and
  // then drops the connection (a reset, as after an outage): what the server
  // had written into its socket beyond what reached the viewer's host is not
  // counted as served.
  {
    std::ofstream big(media.file("big.flv"), std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) big << block;
  }
  const std::string log = work.file("access.log");
  ServeProcess server;
  std::string why;
  ASSERT_TRUE(server.start(media.path().string(), &why, {"--log", log})) << why;
  int vod = connectLoopback(server.port(), 0, 16384);
  ASSERT_GE(vod, 0);
  const std::string ask = "GET /vod/big.flv HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(vod, ask.data(), ask.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (got.size() < 65536) {
    pollfd p{vod, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ssize_t n = ::recv(vod, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  // The server fills its send buffer meanwhile; the viewer then resets.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int window = 0;
  socklen_t len = sizeof window;
  ::getsockopt(vod, SOL_SOCKET, SO_RCVBUF, &window, &len);
  linger l{1, 0};
  ::setsockopt(vod, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(vod);
  std::smatch m;
  std::string text;
  // The line also names the part of the file the answer set out to send.
  const std::regex line("\"GET /vod/big.flv\" 200 ([0-9]+) 0-8388607/8388608\n");
  for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
    text = readText(log);
    if (std::regex_search(text, m, line)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::regex_search(text, m, line)) << text;
  const uint64_t logged = std::stoull(m[1].str());
  // At most what was read plus what the viewer's window could have taken.
  EXPECT_GE(logged + 1024, got.size() - (got.find("\r\n\r\n") + 4));
  EXPECT_LE(logged, got.size() + uint64_t(window)) << "window " << window;
}

// The shipped unit's command line, with systemd's folders and this test's
// addresses filled in, starts the server as it is built: the live clock's
// state goes into the state folder, the access log into the logs folder,
// and the reload signal keeps it running.
TEST_F(ServeOpsTest, TheUnitFilesCommandLineRunsWithItsStateAndLogInSystemdsFolders) {
  const std::string unit = readText(std::string(LANTERNA_SOURCE_DIR) + "/deploy/lanterna-serve.service");
  std::string exec;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (exec.empty()) {
      if (line.rfind("ExecStart=", 0) != 0) continue;
      line = line.substr(10);
    }
    const bool more = !line.empty() && line.back() == '\\';  // continued on the next line
    if (more) line.pop_back();
    exec += line + ' ';
    if (!more) break;
  }
  EXPECT_NE(unit.find("ExecReload=/bin/kill -HUP $MAINPID"), std::string::npos) << unit;
  std::istringstream words(exec);
  std::vector<std::string> args;
  for (std::string w; words >> w;) args.push_back(w);
  ASSERT_GE(args.size(), 2u) << exec;
  EXPECT_EQ(args[0], "/usr/local/bin/lanterna-serve");
  args.erase(args.begin());
  fs::create_directories(work.file("state"));
  fs::create_directories(work.file("logs"));
  const std::map<std::string, std::string> here = {
      {"--host", "127.0.0.1"}, {"--port", "0"}, {"--media", media.path().string()}};
  for (size_t i = 0; i < args.size(); ++i) {
    for (auto [from, to] : {std::pair{"${STATE_DIRECTORY}", work.file("state")}, std::pair{"${LOGS_DIRECTORY}", work.file("logs")}})
      if (args[i].rfind(from, 0) == 0) args[i] = to + args[i].substr(std::string(from).size());
    if (here.count(args[i]) && i + 1 < args.size()) args[i + 1] = here.at(args[i]);
  }
  ServeProcess server;
  std::string why;
  ASSERT_TRUE(server.start(media.path().string(), &why, args)) << why << "\n" << exec;
  EXPECT_EQ(readText(work.file("state/state")).rfind("lanterna-serve state 1\n", 0), 0u) << "no state file in the state folder";
  HttpAnswer a;
  ASSERT_TRUE(httpGet(server.port(), "/vod/clip.flv", a, {"Range: bytes=0-3"}));
  EXPECT_EQ(a.status, 206);
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(server.running());
  std::string log;
  for (auto until = Clock::now() + std::chrono::seconds(3); Clock::now() < until;) {
    log = readText(work.file("logs/access.log"));
    if (log.find("/vod/clip.flv") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string part = "0-3/" + std::to_string(fs::file_size(media.file("clip.flv")));
  EXPECT_NE(log.find("\"GET /vod/clip.flv\" 206 4 " + part + "\n"), std::string::npos) << log;
}

// Loopback is trusted with the metrics unless the operator says it is not
// (an edge cache on the same host carries anyone's request from loopback);
// an address named with --metrics-from is let in either way.
TEST_F(ServeOpsTest, MetricsAreRefusedToAnAddressNotAllowed) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--metrics-loopback", "no"}, 403},
      {{"--metrics-loopback", "no", "--metrics-from", "::1"}, 403},
      {{"--metrics-loopback", "no", "--metrics-from", "127.0.0.1"}, 200},
      {{"--metrics-from", "192.0.2.1"}, 200},
  };
  for (const auto& c : cases) {
    ServeProcess server;
    std::string why;
    ASSERT_TRUE(server.start(media.path().string(), &why, c.args)) << why;
    HttpAnswer a;
    ASSERT_TRUE(httpGet(server.port(), "/metrics", a));
    std::string args;
    for (const auto& w : c.args) args += w + " ";
    EXPECT_EQ(a.status, c.status) << args;
    EXPECT_EQ(a.body.find("lanterna_") == std::string::npos, c.status == 403) << args << "\n" << a.body;
    // The refusal is the server's only: everything else is answered as before.
    ASSERT_TRUE(httpGet(server.port(), "/vod/clip.flv", a, {"Range: bytes=0-3"}));
    EXPECT_EQ(a.status, 206) << args;
  }
}

// Parsed media nobody asks for leaves memory after --media-idle, and the
// next request parses the file again and answers exactly as before.
TEST_F(ServeOpsTest, MediaNobodyAsksForIsDroppedAndLoadedAgainAlike) {
  ServeProcess server;
  std::string why;
  ASSERT_TRUE(server.start(media.path().string(), &why, {"--media-idle", "1"})) << why;
  EXPECT_EQ(metric(server.port(), "lanterna_media_held"), 0);
  // Packets from the clock's start, wholly in the past once it has run a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string past = "/live/clip?startseq=0&count=10&media=-1";
  HttpAnswer before, after;
  ASSERT_TRUE(httpGet(server.port(), past, before));
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(metric(server.port(), "lanterna_media_held"), 1);
  EXPECT_EQ(metric(server.port(), "lanterna_media_loads_total"), 1);
  double held = 1;
  for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until && held != 0;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held = metric(server.port(), "lanterna_media_held");
  }
  EXPECT_EQ(held, 0) << "not dropped after its idle time";
  ASSERT_TRUE(httpGet(server.port(), past, after));
  EXPECT_EQ(metric(server.port(), "lanterna_media_loads_total"), 2);
  EXPECT_EQ(after.status, 200);
  EXPECT_TRUE(after.body == before.body) << "answered differently after a new load";
}

// Media in use is never dropped, however long the idle time has passed: a
// watching flive viewer keeps its file (a second viewer joins it, no second
// copy is parsed), and so does a live viewer asking for its batches.
TEST_F(ServeOpsTest, MediaInUseIsNotDropped) {
  ServeProcess server;
  std::string why;
  ASSERT_TRUE(server.start(media.path().string(), &why, {"--media-idle", "1"})) << why;
  auto watch = [&] {
    int fd = connectLoopback(server.port());
    const std::string ask = "GET /flive/clip.flv HTTP/1.1\r\nHost: x\r\n\r\n";
    if (fd >= 0) ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    return fd;
  };
  int first = watch();
  ASSERT_GE(first, 0);
  ASSERT_TRUE(readFor(first, 3000));
  EXPECT_EQ(metric(server.port(), "lanterna_media_held"), 1);
  int second = watch();
  ASSERT_GE(second, 0);
  ASSERT_TRUE(readFor(second, 300));
  EXPECT_EQ(metric(server.port(), "lanterna_viewers{channel=\"clip\",mode=\"flive\"}"), 2);
  ::close(first);
  ::close(second);
  // Live viewers between them ask more often than the idle time.
  HttpAnswer a;
  for (auto until = Clock::now() + std::chrono::seconds(3); Clock::now() < until;) {
    ASSERT_TRUE(httpGet(server.port(), "/live/clip?startseq=-1&count=5&media=-1", a));
    ASSERT_EQ(a.status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(metric(server.port(), "lanterna_media_held"), 1);
  EXPECT_EQ(metric(server.port(), "lanterna_media_loads_total"), 1) << "parsed again while in use";
}
