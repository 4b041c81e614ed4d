// lanterna-serve as an origin many viewers depend on: restarts that watching
// players survive, crowds of idle and trickling sockets that delay nobody and
// take no more than their address's share, and one shared flive timeline.
// Real peers, all on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/media_fixtures.h"
#include "support/net_peers.h"
#include "support/player_binary.h"
#include "support/serve_fixtures.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace lanterna::test;
using lanterna::testing::TempDir;
using lanterna::testing::writeFile;
using Clock = std::chrono::steady_clock;

namespace {

struct Packet {
  uint32_t seq;
  int32_t time;
};

uint32_t le(const std::string& s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | uint8_t(s[at + i]);
  return v;
}

std::vector<Packet> packets(const std::string& body, size_t from) {
  std::vector<Packet> out;
  for (size_t pos = from; pos + 12 <= body.size();) {
    size_t len = le(body, pos + 4, 2);
    if (pos + 12 + len > body.size()) break;
    out.push_back({le(body, pos, 4), int32_t(le(body, pos + 8, 4))});
    pos += 12 + len;
  }
  return out;
}

class ServeScaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string clip = makeFlvClip(3, 160, 120, 15);
    if (clip.empty()) GTEST_FAIL() << "ffmpeg could not make the test clip";
    fs::copy_file(clip, media.file("clip.flv"));
    if (serveBinaryPath().empty()) GTEST_SKIP() << "lanterna-serve not built";
  }
  TempDir media;
  TempDir work;
};

}  // namespace

namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(ServeScaleTest, ARestartContinuesTheNumbersAndAWatchingPlayerGoesOn) {
  if (playerBinary().empty()) GTEST_SKIP() << "build/lanterna is not built here";
  const std::string state = work.file("state");
  ServeProcess server;
  std::string why;
  ASSERT_TRUE(server.start(media.path().string(), &why, {"--state", state})) << why;
  const int port = server.port();

  std::string link = work.file("live.txt");
  writeFile(link, "description=clip\nserver=127.0.0.1\nport=" + std::to_string(port) +
                      "\nrelatvieurl=/live/clip\nmode=live\n");
  const std::string outFile = work.file("check.out");
  constexpr int kSeconds = 24;
  auto started = Clock::now();
  std::thread player([&] {
    runCommand("cd " + work.path().string() + " && LANTERNA_HOME=" + work.path().string() +
               " SDL_AUDIODRIVER=dummy timeout 60 " + playerBinary() + " --check " + link + " --seconds " +
               std::to_string(kSeconds) + " >" + outFile + " 2>/dev/null");
  });
  // Restart once the player is showing pictures, not while it still fills its buffer.
  bool watching = false;
  while (!watching && Clock::now() - started < std::chrono::seconds(15)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& [t, c] : checkLines(readText(outFile))) watching = watching || c.presented > 0;
  }
  HttpAnswer before;
  EXPECT_TRUE(httpGet(port, "/live/clip?startseq=-1&count=200&media=-1", before));
  std::vector<Packet> old = packets(before.body, 12);

  server.stop();
  double restartAt = std::chrono::duration<double>(Clock::now() - started).count();
  // The same port, so the player's link still leads here; the same state file.
  bool up = false;
  for (int i = 0; i < 20 && !up; ++i) {
    up = server.start(media.path().string(), &why, {"--state", state, "--port", std::to_string(port)});
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << why;
  // Asked from the last packet before the restart: the same packet, then news.
  ASSERT_FALSE(old.empty());
  HttpAnswer after;
  EXPECT_TRUE(httpGet(port, "/live/clip?startseq=" + std::to_string(old.back().seq) + "&count=200&media=-1", after));
  std::vector<Packet> now = packets(after.body, 0);
  ASSERT_GE(now.size(), 2u);
  EXPECT_EQ(now[0].seq, old.back().seq);
  EXPECT_EQ(now[0].time, old.back().time);
  EXPECT_GT(now.back().seq, old.back().seq) << "sequence numbers go on rising";
  EXPECT_GT(now.back().time, old.back().time) << "time stamps go on rising";
  player.join();

  const std::string out = readText(outFile);
  ASSERT_TRUE(watching) << "the player never showed a picture before the restart\n" << out;
  std::map<int, CheckLine> lines = checkLines(out);
  const int tr = int(restartAt);
  ASSERT_TRUE(lines.count(tr) && lines.count(tr + 5) && lines.count(kSeconds)) << out;
  // Within 5 s of the restart the player takes in new pictures (a player that
  // waited for the numbers to pass its old ones would take in none), and long
  // after the pictures it held at the restart are spent it is still showing
  // them at about the clip's 15 a second.
  EXPECT_GT(lines[tr + 5].bytes, lines[tr].bytes) << "news within 5 s of the restart\n" << out;
  EXPECT_GE(lines[tr + 5].takenIn() - lines[tr].takenIn(), 15) << "pictures taken in within 5 s\n" << out;
  const long heldAtRestart = lines[tr].videoQueued;
  const auto spent = std::find_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.first > tr && l.second.decoded - lines[tr].decoded > heldAtRestart;
  });
  ASSERT_NE(spent, lines.end()) << "no picture from after the restart was shown\n" << out;
  EXPECT_GE(lines[kSeconds].presented - spent->second.presented, 15 * (kSeconds - spent->first) / 2)
      << "still playing\n" << out;
  EXPECT_NE(out.find("end reason=seconds"), std::string::npos) << out;
}

TEST_F(ServeScaleTest, ARequestFromBeforeWhatIsHeldJoinsWithoutTheStreamHeader) {
  // A clock that started ten minutes ago: sequence number 0 is long gone.
  const std::string state = work.file("state");
  auto unixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  writeFile(state, "lanterna-serve state 1\norigin-ms=" + std::to_string(unixMs - 600000) + "\n");
  ServeProcess server;
  std::string why;
  ASSERT_TRUE(server.start(media.path().string(), &why, {"--state", state})) << why;

  HttpAnswer join, old;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(httpGet(server.port(), "/live/clip?startseq=-1&count=200&media=-1", join));
    ASSERT_TRUE(httpGet(server.port(), "/live/clip?startseq=0&count=200&media=-1", old));
    if (join.body.size() >= 12 && join.body.substr(12) == old.body) break;  // else a segment ended between
  }
  EXPECT_EQ(join.body.substr(0, 4), "LNTV");
  EXPECT_TRUE(join.body.size() >= 12 && join.body.substr(12) == old.body)
      << "the current join point, without the stream header";
  std::vector<Packet> p = packets(old.body, 0);
  ASSERT_FALSE(p.empty());
  EXPECT_GT(p[0].time, 590000) << "numbers follow the stored clock";

  // A damaged state file is reported, not overwritten.
  writeFile(state, "garbage");
  ServeProcess second;
  EXPECT_FALSE(second.start(media.path().string(), &why, {"--state", state}));
  std::ifstream kept(state);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "garbage");
}

// Numbers a viewer holds from before a lost state file lie ahead of the
// clock; a state file old enough would take numbers past 2^31. Either way a
// request is answered from the current join point, and no number handed out
// reaches 2^31.
TEST_F(ServeScaleTest, NumbersAheadOfTheClockOrNearTwoToTheThirtyFirstJoinAgain) {
  struct Case {
    const char* what;
    int64_t originAgeMs;
    const char* startSeq;
    bool originMoves;
  };
  const Case cases[] = {
      {"a fresh clock, a viewer from before", 0, "2000000000", false},
      {"a clock 1000 days old", int64_t(1000) * 86400 * 1000, "2147000000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string state = work.file(std::string("state-") + c.startSeq);
    int64_t origin = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() - c.originAgeMs;
    writeFile(state, "lanterna-serve state 1\norigin-ms=" + std::to_string(origin) + "\n");
    ServeProcess server;
    std::string why;
    ASSERT_TRUE(server.start(media.path().string(), &why, {"--state", state})) << why;
    HttpAnswer join, ahead;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(httpGet(server.port(), "/live/clip?startseq=-1&count=200&media=-1", join));
      ASSERT_TRUE(httpGet(server.port(), std::string("/live/clip?startseq=") + c.startSeq + "&count=200&media=-1",
                          ahead));
      if (join.body.size() > 12 && join.body.substr(12) == ahead.body) break;  // else a segment ended between
    }
    EXPECT_EQ(ahead.status, 200);
    EXPECT_EQ(join.body.substr(0, 4), "LNTV");
    EXPECT_TRUE(join.body.size() > 12 && join.body.substr(12) == ahead.body)
        << "the join point, without the stream header";
    std::vector<Packet> p = packets(join.body, 12);
    ASSERT_FALSE(p.empty());
    for (const Packet& k : p) EXPECT_LT(k.seq, 1u << 31);
    std::string kept = readText(state);
    int64_t keptOrigin = std::atoll(kept.c_str() + kept.find("origin-ms=") + 10);
    if (c.originMoves) {
      EXPECT_LT(p[0].seq, 100000u) << "numbers start again from 0";
      EXPECT_GT(keptOrigin, origin + c.originAgeMs - 60000) << "the moved origin is kept";
    } else {
      EXPECT_EQ(keptOrigin, origin);
    }
  }
}

TEST_F(ServeScaleTest, IdleAndTricklingCrowdsDelayNoOtherAnswer) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 1300 && rl.rlim_max >= 1300) {
    rl.rlim_cur = 1300;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 1300) GTEST_SKIP() << "the file limit is too low for 1100 sockets";
  ServeProcess server;
  std::string why;
  // All from one address here: the crowd itself is under test, not the share.
  ASSERT_TRUE(server.start(media.path().string(), &why, {"--threads", "2", "--max-per-address", "0"})) << why;

  std::vector<int> idle, trickle;
  for (int i = 0; i < 1000; ++i) {
    int fd = connectLoopback(server.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  for (int i = 0; i < 100; ++i) {
    int fd = connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    trickle.push_back(fd);
  }
  // The trickling ones send a request head one byte every 100 ms, never ending it.
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    const std::string head = "GET /vod/clip.flv HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (size_t n = 0; n < 300 && !stop.load(); ++n) {
      char c = n < head.size() ? head[n] : 'a';
      for (int fd : trickle) ::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  for (const char* target : {"/vod/clip.flv", "/live/clip?startseq=-1&count=5&media=-1", "/"}) {
    SCOPED_TRACE(target);
    HttpAnswer a;
    auto asked = Clock::now();
    EXPECT_TRUE(httpGet(server.port(), target, a, {}, 64u << 20, 5000));
    EXPECT_LT(a.status, 300);
    EXPECT_TRUE(a.complete);
    // Generous: only a server that waits on the crowd would take this long.
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(4));
  }
  // The crowd is still held, not dropped to make room: each idle socket still gets an answer.
  const std::string ask = "GET /vod/clip.flv HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\nConnection: close\r\n\r\n";
  int answered = 0;
  for (size_t i = 0; i < idle.size(); i += 100) {
    ::send(idle[i], ask.data(), ask.size(), MSG_NOSIGNAL);
    pollfd p{idle[i], POLLIN, 0};
    char buf[256];
    if (::poll(&p, 1, 5000) == 1 && ::recv(idle[i], buf, sizeof buf, 0) > 12 &&
        std::string(buf, 12) == "HTTP/1.1 206")
      ++answered;
  }
  EXPECT_EQ(answered, 10);
  stop.store(true);
  trickler.join();
  for (int fd : idle) ::close(fd);
  for (int fd : trickle) ::close(fd);
}

// What the socket shows now: 1 an answer starting with "HTTP/1.1 503", 0
// still open and silent, -1 closed without an answer.
int socketState(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return 0;
  char buf[16];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n >= 12 && std::string(buf, 12) == "HTTP/1.1 503") return 1;
  return n <= 0 ? -1 : 2;
}

TEST_F(ServeScaleTest, ATricklingCrowdTakesOnlyItsAddressesShareAndNotForLong) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 2300 && rl.rlim_max >= 2300) {
    rl.rlim_cur = 2300;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 2300) GTEST_SKIP() << "the file limit is too low for 2000 sockets";
  ServeProcess server;
  std::string why;
  ASSERT_TRUE(server.start(media.path().string(), &why, {"--threads", "2", "--max-per-address", "64"})) << why;

  // 2000 sockets from eight addresses, each sending the first byte of a head at once.
  constexpr int kAddresses = 8, kEach = 250, kShare = 64;
  std::vector<std::vector<int>> crowd(kAddresses);
  for (int a = 0; a < kAddresses; ++a)
    for (int i = 0; i < kEach; ++i) {
      int fd = connectLoopback(server.port(), 2 + a);
      ASSERT_GE(fd, 0) << "address " << a << " socket " << i;
      ::send(fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      crowd[a].push_back(fd);
    }
  auto started = Clock::now();
  // Each address keeps its share; every other socket gets 503 at once.
  std::vector<int> held(kAddresses), refused(kAddresses);
  for (auto until = started + std::chrono::seconds(5); Clock::now() < until;) {
    std::fill(held.begin(), held.end(), 0);
    std::fill(refused.begin(), refused.end(), 0);
    for (int a = 0; a < kAddresses; ++a)
      for (int fd : crowd[a]) (socketState(fd) == 0 ? held : refused)[a]++;
    if (std::all_of(held.begin(), held.end(), [](int n) { return n <= kShare; })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<int> heldFds;
  for (int a = 0; a < kAddresses; ++a) {
    EXPECT_EQ(held[a], kShare) << "address 127.0.0." << 2 + a;
    EXPECT_EQ(refused[a], kEach - kShare) << "address 127.0.0." << 2 + a;
    for (int fd : crowd[a])
      if (socketState(fd) == 0) heldFds.push_back(fd);
  }
  // Another address is answered at once.
  HttpAnswer normal;
  auto asked = Clock::now();
  EXPECT_TRUE(httpGet(server.port(), "/vod/clip.flv", normal, {"Range: bytes=0-3"}, 64u << 20, 5000));
  EXPECT_EQ(normal.status, 206);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2));

  // A byte every 5 s does not keep a head alive: 10 s after its first byte
  // each held socket is closed, unanswered, and the share is free again.
  std::this_thread::sleep_for(std::chrono::seconds(5) - (Clock::now() - started));
  for (int fd : heldFds) ::send(fd, "E", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  std::this_thread::sleep_for(std::chrono::seconds(9) - (Clock::now() - started));
  int closedEarly = 0;
  for (int fd : heldFds) closedEarly += socketState(fd) != 0;
  EXPECT_EQ(closedEarly, 0) << "held sockets closed or answered before their 10 s were up";
  int stillHeld = int(heldFds.size());
  for (auto until = started + std::chrono::seconds(13); Clock::now() < until && stillHeld > 0;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stillHeld = 0;
    for (int fd : heldFds) stillHeld += socketState(fd) == 0;
  }
  EXPECT_EQ(stillHeld, 0);
  int again = connectLoopback(server.port(), 2);
  ASSERT_GE(again, 0);
  const std::string ask = "GET /vod/clip.flv HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\nConnection: close\r\n\r\n";
  ::send(again, ask.data(), ask.size(), MSG_NOSIGNAL);
  pollfd p{again, POLLIN, 0};
  char buf[64] = {};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(::recv(again, buf, sizeof buf, 0), 0))).substr(0, 12),
            "HTTP/1.1 206");
  ::close(again);
  for (auto& fds : crowd)
    for (int fd : fds) ::close(fd);
}

TEST_F(ServeScaleTest, FliveViewersShareOneTimelineAndEachStartsAtAKeyFrame) {
  ServeProcess server;
  std::string why;
  ASSERT_TRUE(server.start(media.path().string(), &why)) << why;
  // Two viewers, the second joining later; both read for a while.
  auto watch = [&](int delayMs, std::string& got) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    HttpAnswer a;
    httpGet(server.port(), "/flive/clip.flv", a, {}, 256 * 1024, 3500);
    got = a.body;
  };
  std::string first, second;
  std::thread a([&] { watch(0, first); });
  std::thread b([&] { watch(1200, second); });
  a.join();
  b.join();

  // Tags by (type, time stamp) -> payload, and the first media tag of each viewer.
  struct Tags {
    std::map<std::pair<int, uint32_t>, std::string> byTime;
    int firstVideoFrameType = -1;
    std::vector<int> order;
  };
  auto parse = [](const std::string& s) {
    Tags t;
    for (size_t pos = 13; pos + 11 <= s.size();) {
      int type = uint8_t(s[pos]);
      size_t size = size_t(uint8_t(s[pos + 1])) << 16 | size_t(uint8_t(s[pos + 2])) << 8 | uint8_t(s[pos + 3]);
      uint32_t ts = uint32_t(uint8_t(s[pos + 4])) << 16 | uint32_t(uint8_t(s[pos + 5])) << 8 |
                    uint8_t(s[pos + 6]) | uint32_t(uint8_t(s[pos + 7])) << 24;
      if (pos + 11 + size + 4 > s.size()) break;
      std::string data = s.substr(pos + 11, size);
      t.order.push_back(type);
      bool sequenceHeader = size > 1 && uint8_t(data[1]) == 0;
      if (type == 9 && !sequenceHeader && t.firstVideoFrameType < 0) t.firstVideoFrameType = uint8_t(data[0]) >> 4;
      if (type != 18 && !sequenceHeader) t.byTime[{type, ts}] = data;
      pos += 11 + size + 4;
    }
    return t;
  };
  ASSERT_EQ(second.substr(0, 3), "FLV");
  Tags x = parse(first), y = parse(second);
  ASSERT_GE(y.order.size(), 3u);
  EXPECT_EQ(y.order[0], 18) << "onMetaData first";
  EXPECT_EQ(y.order[1], 9) << "then the video sequence header";
  EXPECT_EQ(y.firstVideoFrameType, 1) << "the first picture is a key frame";
  int shared = 0;
  for (const auto& [key, data] : y.byTime) {
    auto it = x.byTime.find(key);
    if (it == x.byTime.end()) continue;
    EXPECT_TRUE(it->second == data) << "tag at " << key.second;
    ++shared;
  }
  EXPECT_GT(shared, 15) << "both viewers saw the same stretch of the one timeline";
}

// A flive viewer that takes the stream at a quarter of its pace falls 0.75 s
// behind every second. What the server's socket holds must not hide that:
// it is dropped once more than 10 s behind what it has received.
TEST_F(ServeScaleTest, ASlowFliveReaderIsDroppedTenSecondsBehindWhatItReceived) {
  ServeProcess server;
  std::string why;
  ASSERT_TRUE(server.start(media.path().string(), &why)) << why;
  int fd = connectLoopback(server.port(), 0, 4096);  // a small window
  ASSERT_GE(fd, 0);
  const std::string ask = "GET /flive/clip.flv HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::string in;
  size_t pos = std::string::npos;  // the next tag's offset in `in`, once past the heads
  int64_t firstTs = -1, lastTs = -1;
  auto start = Clock::now();
  bool ended = false;
  double lagAtEnd = 0;
  while (Clock::now() - start < std::chrono::seconds(30)) {
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ended = true;
      break;
    }
    if (n > 0) in.append(buf, size_t(n));
    if (pos == std::string::npos) {
      size_t body = in.find("\r\n\r\n");
      if (body == std::string::npos) continue;
      pos = body + 4 + 13;  // past the FLV header and the first back pointer
    }
    while (pos + 11 <= in.size()) {
      size_t size = size_t(uint8_t(in[pos + 1])) << 16 | size_t(uint8_t(in[pos + 2])) << 8 | uint8_t(in[pos + 3]);
      if (pos + 11 + size + 4 > in.size()) break;
      int64_t ts = int64_t(uint8_t(in[pos + 4])) << 16 | int64_t(uint8_t(in[pos + 5])) << 8 | uint8_t(in[pos + 6]) |
                   int64_t(uint8_t(in[pos + 7])) << 24;
      if (in[pos] != 18) {
        if (firstTs < 0) firstTs = ts;
        lastTs = ts;
      }
      pos += 11 + size + 4;
    }
    double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    double streamMs = firstTs < 0 ? 0 : double(lastTs - firstTs);
    lagAtEnd = (wall - streamMs) / 1000;
    if (streamMs * 4 > wall) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(streamMs * 4 - wall));
  }
  ::close(fd);
  ASSERT_TRUE(ended) << "a viewer " << lagAtEnd << " s behind was still served after 30 s";
  ASSERT_GT(lastTs, firstTs);
  EXPECT_GT(lagAtEnd, 9.5) << "dropped before it was 10 s behind";
  EXPECT_LT(lagAtEnd, 12.5) << "held well past 10 s behind what it received";
}
