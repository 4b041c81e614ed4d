// lanterna-serve behind the shipped nginx edge cache (deploy/nginx-edge.conf),
// all on loopback: viewers that poll as the player does get every packet
// once, the origin sees about one request per segment however many watch
// (a crowd joining at once too), and vod and link descriptions come through the edge intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/media_fixtures.h"
#include "support/net_peers.h"
#include "support/serve_fixtures.h"

namespace fs = std::filesystem;
using namespace lanterna::test;

namespace {

using Clock = std::chrono::steady_clock;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

// The shipped edge file with only its addresses and cache folder changed,
// inside a minimal main configuration that runs as the current user.
class EdgeCache {
 public:
  ~EdgeCache() { process_.stop(); }

  bool start(int port, int originPort, std::string& error) {
    const std::string nginx = findProgram("nginx");
    if (nginx.empty()) {
      error = "nginx is not installed (scripts/install-deps installs nginx-light)";
      return false;
    }
    std::string edge = readText(std::string(LANTERNA_SOURCE_DIR) + "/deploy/nginx-edge.conf");
    const std::string dir = folder_.path();
    if (!replaceOnce(edge, "server 127.0.0.1:8800;", "server 127.0.0.1:" + std::to_string(originPort) + ";") ||
        !replaceOnce(edge, "listen 8080;", "listen 127.0.0.1:" + std::to_string(port) + ";") ||
        !replaceOnce(edge, "/var/lib/nginx/lanterna-edge", dir + "/cache")) {
      error = "deploy/nginx-edge.conf no longer has the origin, listen or cache lines this test changes";
      return false;
    }
    folder_.write("edge.conf", edge);
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log info;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log " << dir << "/access.log;\n"
         << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/scgi;\n"
         << "  include " << dir << "/edge.conf;\n}\n";
    folder_.write("nginx.conf", conf.str());
    if (!process_.spawn({nginx, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
                        dir + "/output.log")) {
      error = "could not start nginx";
      return false;
    }
    const auto begin = Clock::now();
    while (Clock::now() - begin < std::chrono::seconds(5)) {
      if (waitForLoopbackPort(port, 100)) return true;
      if (!process_.running()) break;
    }
    error = "nginx did not come up:\n" + log();
    process_.stop();
    return false;
  }
  std::string log() const { return readText(folder_.path() + "/error.log") + readText(folder_.path() + "/output.log"); }

 private:
  TempFolder folder_;
  ChildProcess process_;
};

class EdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string clip = makeFlvClip(3, 160, 120, 15);
    if (clip.empty()) GTEST_FAIL() << "ffmpeg could not make the test clip";
    fs::create_directory(media_.path() + "/media");
    fs::copy_file(clip, media_.path() + "/media/clip.flv");
    bytes_ = readText(clip);
    logPath_ = media_.path() + "/origin.log";
    std::string why;
    // The origin must name the edge, so the edge's port is chosen first; a
    // port taken in between costs another try.
    for (int attempt = 0; attempt < 3; ++attempt) {
      edgePort_ = freeLoopbackPort();
      origin_ = std::make_unique<ServeProcess>();
      if (!origin_->start(media_.path() + "/media", &why,
                          {"--log", logPath_, "--public-address", "127.0.0.1:" + std::to_string(edgePort_)}))
        GTEST_SKIP() << why;
      edge_ = std::make_unique<EdgeCache>();
      if (edge_->start(edgePort_, origin_->port(), why)) return;
      if (why.find("not installed") != std::string::npos) GTEST_SKIP() << why;
    }
    GTEST_FAIL() << why;
  }

  // Answers the origin logged whose request line contains `what`. The origin
  // writes a line once the answer has left, so the edge may pass an answer on
  // before its line is there: count again until two counts agree.
  int originRequests(const std::string& what) const {
    auto count = [&] {
      std::istringstream lines(readText(logPath_));
      std::string line;
      int n = 0;
      while (std::getline(lines, line))
        if (line.find(what) != std::string::npos) ++n;
      return n;
    };
    int n = count();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      int again = count();
      if (again == n) break;
      n = again;
    }
    return n;
  }

  TempFolder media_;
  std::string bytes_;
  std::string logPath_;
  int edgePort_ = 0;
  std::unique_ptr<ServeProcess> origin_;
  std::unique_ptr<EdgeCache> edge_;
};

uint32_t le(const std::string& s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | uint8_t(s[at + size_t(i)]);
  return v;
}

struct Packet {
  uint32_t seq;
  uint64_t digest;  // of media type, time stamp and payload
};

// The packets of one answer body from `from`; false when one is cut short.
bool readPackets(const std::string& body, size_t from, std::vector<Packet>& out) {
  out.clear();
  size_t at = from;
  while (at < body.size()) {
    if (body.size() - at < 12) return false;
    size_t len = le(body, at + 4, 2);
    if (body.size() - at - 12 < len) return false;
    uint64_t h = 1469598103934665603ull;
    for (size_t i = at + 6; i < at + 12 + len; ++i)
      if (i < at + 7 || i >= at + 8) h = (h ^ uint8_t(body[i])) * 1099511628211ull;
    out.push_back({le(body, at, 4), h});
    at += 12 + len;
  }
  return true;
}

struct ViewerResult {
  int answers = 0;
  int64_t first = -1, last = -1;
  int gaps = 0, repeats = 0, mismatches = 0;
  std::string problem;
};

TEST_F(EdgeTest, FiftyLiveViewersGetEveryPacketOnceAndTheOriginAFewRequestsPerSegment) {
  // The description fetched through the edge sends the player to the edge.
  HttpAnswer d;
  ASSERT_TRUE(httpGet(edgePort_, "/suffix_hst/live/clip", d));
  ASSERT_EQ(d.status, 200) << d.rawHeader;
  EXPECT_NE(d.body.find("server=127.0.0.1\r\n"), std::string::npos) << d.body;
  EXPECT_NE(d.body.find("port=" + std::to_string(edgePort_) + "\r\n"), std::string::npos) << d.body;
  ASSERT_NE(d.body.find("relatvieurl=/live/clip\r\n"), std::string::npos) << d.body;

  constexpr int kViewers = 50;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(9);
  std::mutex lock;
  std::map<uint32_t, uint64_t> seen;  // every viewer must get the same bytes for a number
  std::vector<ViewerResult> results(kViewers);
  std::vector<std::thread> viewers;
  for (int v = 0; v < kViewers; ++v) {
    viewers.emplace_back([&, v] {
      ViewerResult& r = results[size_t(v)];
      // Joins spread over the first second and a half, as real viewers come.
      std::this_thread::sleep_for(std::chrono::milliseconds(v * 30));
      int64_t next = -1;
      int count = 50;
      int failures = 0;
      std::vector<Packet> packets;
      while (Clock::now() < end && failures < 5) {
        HttpAnswer a;
        std::string target = "/live/clip?startseq=" + std::to_string(next) + "&count=" + std::to_string(count) +
                             "&media=-1";
        if (!httpGet(edgePort_, target, a, {}, 4u << 20, 15000) || a.status != 200 || !a.complete) {
          ++failures;
          r.problem = target + ": " + a.statusLine;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        size_t from = next < 0 ? 12 : 0;
        if (a.body.size() < from || !readPackets(a.body, from, packets)) {
          r.problem = target + ": packets cut short";
          break;
        }
        if (packets.empty()) continue;
        ++r.answers;
        size_t i = 0;
        // The player asks again from the last packet it has, so an answer
        // starts with that packet once more.
        if (next >= 0) {
          if (packets[0].seq != uint32_t(next)) {
            r.problem = target + ": answer starts at " + std::to_string(packets[0].seq);
            break;
          }
          i = 1;
        } else {
          r.first = packets[0].seq;
        }
        for (; i < packets.size(); ++i) {
          int64_t s = packets[i].seq;
          if (r.last >= 0 && s <= r.last) ++r.repeats;
          if (r.last >= 0 && s > r.last + 1) ++r.gaps;
          r.last = std::max(r.last, s);
        }
        {
          std::lock_guard<std::mutex> g(lock);
          for (const Packet& p : packets) {
            auto [it, fresh] = seen.emplace(p.seq, p.digest);
            if (!fresh && it->second != p.digest) ++r.mismatches;
          }
        }
        next = packets.back().seq;
        count = 100;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the player's pause
      }
    });
  }
  for (auto& t : viewers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  for (int v = 0; v < kViewers; ++v) {
    SCOPED_TRACE("viewer " + std::to_string(v));
    const ViewerResult& r = results[size_t(v)];
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.gaps, 0);
    EXPECT_EQ(r.repeats, 0);
    EXPECT_EQ(r.mismatches, 0) << "a cached answer differs from the origin's packets";
    // 15 pictures and about 43 sound frames a second: several seconds' worth.
    EXPECT_GT(r.last - r.first, 150);
  }
  const int live = originRequests("/live/");
  RecordProperty("origin_live_requests", live);
  // Fifty viewers on their own would ask at least fifty times a segment.
  EXPECT_LE(live, int(3 * seconds) + 3) << "origin answered " << live << " live requests in " << seconds
                                        << " s\n" << edge_->log();
}

// A flash crowd: everyone asks for the join answer (startseq -1) at once,
// seconds after the edge last stored one, then for the batch after it. The
// origin sees a handful of requests, not one per viewer, and nobody is handed
// the old copy: that would start them seconds behind, on batches long expired.
TEST_F(EdgeTest, ACrowdJoiningAtOnceCostsTheOriginAHandfulOfRequestsAndStartsAtTheLiveEdge) {
  const std::string join = "/live/clip?startseq=-1&count=50&media=-1";
  HttpAnswer warm;
  ASSERT_TRUE(httpGet(edgePort_, join, warm));
  ASSERT_EQ(warm.status, 200);
  constexpr int kViewers = 400;
  std::atomic<int> joined{0}, followed{0}, ready{0};
  std::atomic<int64_t> earliest{INT64_MAX};
  std::atomic<bool> go{false};
  std::vector<std::thread> viewers;
  for (int v = 0; v < kViewers; ++v) {
    viewers.emplace_back([&] {
      ++ready;
      while (!go.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      HttpAnswer a;
      std::vector<Packet> packets;
      if (!httpGet(edgePort_, join, a, {}, 4u << 20, 15000) || a.status != 200 || a.body.size() < 12 ||
          !readPackets(a.body, 12, packets) || packets.empty())
        return;
      ++joined;
      int64_t first = packets.front().seq, seen = earliest.load();
      while (first < seen && !earliest.compare_exchange_weak(seen, first)) {
      }
      std::string next = "/live/clip?startseq=" + std::to_string(packets.back().seq) + "&count=100&media=-1";
      if (httpGet(edgePort_, next, a, {}, 4u << 20, 15000) && a.status == 200 && readPackets(a.body, 0, packets) &&
          !packets.empty())
        ++followed;
    });
  }
  while (ready.load() < kViewers) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The stored copy keeps one segment (a second, counted in whole seconds):
  // it has surely expired by now, and the join point has moved on (a key
  // frame a second).
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // Where a viewer asking the origin itself would start now; the crowd asks after this.
  HttpAnswer direct;
  std::vector<Packet> now;
  ASSERT_TRUE(httpGet(origin_->port(), join, direct));
  ASSERT_TRUE(direct.status == 200 && readPackets(direct.body, 12, now) && !now.empty()) << direct.rawHeader;
  const int before = originRequests("/live/");
  go.store(true);
  for (auto& t : viewers) t.join();
  EXPECT_EQ(joined.load(), kViewers);
  EXPECT_EQ(followed.load(), kViewers);
  EXPECT_GE(earliest.load(), int64_t(now.front().seq)) << "a viewer joined from an old copy of the join answer";
  const int live = originRequests("/live/") - before;
  RecordProperty("origin_live_requests", live);
  EXPECT_LE(live, 5) << "the origin answered " << live << " of " << 2 * kViewers << " requests\n" << edge_->log();
}

TEST_F(EdgeTest, VodRangesComeFromTheCacheAndTheEndOfTheFileStaysRecognisable) {
  const size_t size = bytes_.size();
  struct Case {
    std::string range;
    int status;
    size_t first, length;
  } cases[] = {
      {"bytes=0-1023", 206, 0, 1024},
      {"bytes=1000-", 206, 1000, size - 1000},
      {"bytes=" + std::to_string(size - 10) + "-" + std::to_string(size + 100), 206, size - 10, 10},
      {"bytes=" + std::to_string(size) + "-", 416, 0, 0},
  };
  int afterFirst = 0;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.range + " round " + std::to_string(round));
      HttpAnswer a;
      ASSERT_TRUE(httpGet(edgePort_, "/vod/clip.flv", a, {"Range: " + c.range}, size + 1, 10000));
      EXPECT_EQ(a.status, c.status) << a.rawHeader;
      if (c.status == 416) {
        // The player takes any answer with a content type as data.
        EXPECT_EQ(a.statusLine, "HTTP/1.1 416 Requested Range Not Satisfiable");
        EXPECT_EQ(a.headers.count("content-type"), 0u) << a.rawHeader;
        continue;
      }
      EXPECT_EQ(a.headers["content-range"], "bytes " + std::to_string(c.first) + "-" +
                                                std::to_string(c.first + c.length - 1) + "/" + std::to_string(size));
      EXPECT_NE(a.rawHeader.find("Content-Range: "), std::string::npos) << "the player matches this exact case";
      EXPECT_TRUE(a.body == bytes_.substr(c.first, c.length)) << "wrong bytes";
    }
    // After the first round the file's pieces are at the edge: the second
    // round asks the origin nothing more for data (the past-the-end read
    // still goes to the origin, which alone knows the file's size for sure).
    if (round == 0) afterFirst = originRequests("/vod/");
    if (round == 1) EXPECT_LE(originRequests("/vod/"), afterFirst + 1);
  }
}

}  // namespace

// The origin trusts loopback with its metrics and (without a keys file) with
// pushes, and this edge reaches it from loopback: the edge itself refuses
// both, so no viewer gets them through it.
TEST_F(EdgeTest, TheEdgePassesNeitherTheMetricsNorAPushToTheOrigin) {
  HttpAnswer a;
  ASSERT_TRUE(httpGet(edgePort_, "/metrics", a));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body.find("lanterna_"), std::string::npos) << a.body;
  ASSERT_TRUE(httpGet(edgePort_, "/ingest/clip", a, {"Content-Length: 0"}, 4096, 10000, "PUT"));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(originRequests("/metrics") + originRequests("/ingest/"), 0);
}
