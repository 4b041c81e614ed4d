// The receive loop against a scripted loopback server: what reaches the data
// handler, the stream fields after an answer, stalls, the end of a file, and
// reconnections made from another thread or from inside the handler.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/player_app.h"
#include "net/http_stream.h"
#include "support/net_peers.h"

namespace lanterna {
namespace {

using test::ScriptedHttpServer;
using test::ScriptedReply;
using Ms = std::chrono::milliseconds;

// A vod playback's receive loop in the process's current generation, ended
// by the process flags as the player's own is.
std::atomic<int> gEndOfFileNotices{0};
void noteEndOfFile() { gEndOfFileNotices.fetch_add(1); }

std::atomic<bool> gReceiverWanted{false};
// The generation the loop compares between blocks, as a playback's counter.
std::atomic<uint32_t> gGeneration{0};
std::unique_ptr<Thread> gReceiveThread;

ReceiverPlayback currentPlayback() {
  ReceiverPlayback p;
  p.generation = gGeneration.load();
  p.currentGeneration = &gGeneration;
  p.receiverWanted = &gReceiverWanted;
  p.endOfFile = noteEndOfFile;
  return p;
}

struct Collector {
  std::mutex mutex;
  std::condition_variable changed;
  std::string bytes;
  int calls = 0;
};
Collector gCollected;

void collect(const uint8_t* data, int32_t count) {
  std::lock_guard<std::mutex> lock(gCollected.mutex);
  ASSERT_GE(count, 0);
  gCollected.bytes.append(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
  ++gCollected.calls;
  gCollected.changed.notify_all();
}

std::string collected() {
  std::lock_guard<std::mutex> lock(gCollected.mutex);
  return gCollected.bytes;
}
int collectedCalls() {
  std::lock_guard<std::mutex> lock(gCollected.mutex);
  return gCollected.calls;
}
bool waitForBytes(size_t n, int ms = 5000) {
  std::unique_lock<std::mutex> lock(gCollected.mutex);
  return gCollected.changed.wait_for(lock, Ms(ms), [&] { return gCollected.bytes.size() >= n; });
}

template <typename Pred>
bool eventually(Pred pred, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + Ms(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(Ms(5));
  }
  return pred();
}

std::string pattern(size_t n, char seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

std::string rangeAnswer(int32_t first, int32_t count, int32_t total, const std::string& body) {
  return test::httpAnswer("HTTP/1.1 206 Partial Content",
                          {"Content-Type: video/x-flv", "Content-Length: " + std::to_string(count),
                           "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(first + count - 1) +
                               "/" + std::to_string(total)},
                          body);
}

class ReceiveLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    initHttpStream(stream);
    {
      std::lock_guard<std::mutex> lock(gCollected.mutex);
      gCollected.bytes.clear();
      gCollected.calls = 0;
    }
    gReceiverWanted = true;
  }
  void TearDown() override {
    if (loop.joinable()) stop();
  }
  void start() {
    ended = false;
    loop = std::thread([this, playback = currentPlayback()] {
      receiveLoop(stream, playback);
      ended = true;
    });
  }
  void stop() {
    gReceiverWanted = false;
    closeStream(stream);
    loop.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/v/a.flv"; }
  void request(int32_t first, int32_t length) {
    closeStream(stream);
    expectNewHeader(stream);
    ASSERT_EQ(openStream(stream, address().c_str(), collect, 2), 1);
    ASSERT_EQ(sendRequest(stream, 0, first, length, -1, 50, -1), 1);
  }

  HttpStream stream;
  ScriptedHttpServer server;
  std::thread loop;
  std::atomic<bool> ended{false};
};

TEST_F(ReceiveLoop, HandsOnTheBodyAndDropsBytesPastTheAnswer) {
  const std::string body = pattern(300, 'a');
  const std::string extra(200, 'X');
  const struct {
    const char* name;
    int32_t first;
    ScriptedReply reply;
  } cases[] = {
      {"one block", 0, {{rangeAnswer(0, 300, 5000000, body) + extra}}},
      {"one block from an offset", 1000, {{rangeAnswer(1000, 300, 5000000, body) + extra}}},
      {"body over two blocks",
       0,
       {{rangeAnswer(0, 300, 5000000, body.substr(0, 100)), body.substr(100) + extra}, 150}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(gCollected.mutex);
      gCollected.bytes.clear();
    }
    stream.idleRounds = 0;
    server.addReply(c.reply);
    request(c.first, 1024000);
    ASSERT_TRUE(waitForBytes(body.size()));
    // The server closes after the answer; once that shows (an idle pass, or a
    // kept connection let go, since nothing was due on it), every byte has been seen.
    ASSERT_TRUE(eventually([&] { return stream.idleRounds.load() > 0 || stream.socket.load() == kNoSocket; }));
    EXPECT_EQ(collected(), body);
    EXPECT_EQ(stream.totalBytes.load(), 5000000);
    EXPECT_EQ(stream.endOffset.load(), c.first + 300);
    EXPECT_EQ(stream.position.load(), c.first + 300);
    EXPECT_FALSE(stream.badResponse.load());
  }
}

TEST_F(ReceiveLoop, HeaderWrittenInQuickPiecesIsOneBlock) {
  const std::string body = pattern(100, 'q');
  const std::string answer = rangeAnswer(0, 100, 100, body);
  const size_t cut = answer.find("\r\n") + 2;  // the status line alone first, as proxies write it
  server.addReply(ScriptedReply{{answer.substr(0, cut), answer.substr(cut)}, 20});
  start();
  request(0, 100);
  ASSERT_TRUE(waitForBytes(100));
  EXPECT_EQ(collected(), body);
  EXPECT_FALSE(stream.badResponse.load());
}

TEST_F(ReceiveLoop, UnusableHeaderSetsBadResponseAndHandsNothingOn) {
  const std::string headerLines =
      "HTTP/1.1 206 Partial Content\r\nContent-Type: video/x-flv\r\nContent-Length: 100\r\n";
  const struct {
    const char* name;
    ScriptedReply reply;
  } cases[] = {
      {"lower-case range header",
       {{headerLines + "content-range: bytes 0-99/100\r\n\r\n", std::string(100, 'b')}, 100}},
      {"header split over two blocks",
       {{headerLines, "Content-Range: bytes 0-99/100\r\n\r\n" + std::string(100, 'b')}, 600}},
      {"html error page",
       {{test::httpAnswer("HTTP/1.1 404 Not Found", {"Content-Type: html", "Content-Length: 5"}, "<p/>\n")}}},
      {"no content length",
       {{"HTTP/1.1 206 Partial Content\r\nContent-Type: video/x-flv\r\nContent-Range: bytes 0-99/100\r\n\r\n" +
         std::string(100, 'b')}}},
      {"an error status with every header a stream needs",
       {{test::httpAnswer("HTTP/1.1 503 Service Unavailable",
                          {"Content-Type: video/x-flv", "Content-Length: 100", "Content-Range: bytes 0-99/100"},
                          std::string(100, 'b'))}}},
  };
  start();
  int refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream.badResponse = false;
    server.addReply(c.reply);
    request(0, 100);
    ASSERT_TRUE(eventually([&] { return stream.badResponse.load(); }));
    // Refused answers are counted, and the connection is given up at once.
    EXPECT_EQ(stream.refusedAnswers.load(), ++refused);
    EXPECT_TRUE(eventually([&] { return stream.socket.load() == kNoSocket; }));
    std::this_thread::sleep_for(Ms(150));
    EXPECT_EQ(collectedCalls(), 0);
  }
  // A usable answer with body bytes clears the count.
  server.addReply(rangeAnswer(0, 100, 100, pattern(100, 'k')));
  request(0, 100);
  ASSERT_TRUE(waitForBytes(100));
  EXPECT_EQ(stream.refusedAnswers.load(), 0);
}

// A server that goes on sending after a header the player refused is not
// read: the connection is closed at once, so the peer's writes fail after
// little more than the socket buffers hold.
TEST_F(ReceiveLoop, ConnectionIsClosedAtOnceAfterARefusedHeader) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  std::atomic<int64_t> written{0};
  std::atomic<bool> peerDone{false};
  std::thread peer([&] {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char request[2048];
    ::recv(fd, request, sizeof request, 0);
    const std::string header = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n";
    ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
    const std::string chunk(65536, 'x');
    // At most 5 s or 1 GB: a reader that drains gets far more than a closed one.
    const auto end = std::chrono::steady_clock::now() + Ms(5000);
    while (std::chrono::steady_clock::now() < end && written.load() < (int64_t(1) << 30)) {
      pollfd w{fd, POLLOUT, 0};
      if (::poll(&w, 1, 100) <= 0) continue;
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      written.fetch_add(n);
    }
    ::close(fd);
    peerDone = true;
  });
  start();
  closeStream(stream);
  expectNewHeader(stream);
  const std::string target = "http://127.0.0.1:" + std::to_string(port) + "/v/a.flv";
  ASSERT_EQ(openStream(stream, target.c_str(), collect, 2), 1);
  ASSERT_EQ(sendRequest(stream, 0, 0, 100, -1, 50, -1), 1);
  ASSERT_TRUE(eventually([&] { return stream.badResponse.load(); }));
  peer.join();
  ::close(listener);
  EXPECT_TRUE(peerDone.load());
  RecordProperty("bytes_the_peer_wrote", std::to_string(written.load()));
  EXPECT_LT(written.load(), int64_t(32) << 20) << "the rest of the refused answer was read";
  EXPECT_EQ(collectedCalls(), 0);
}

TEST_F(ReceiveLoop, RangeNotSatisfiableEndsTheLoopAtTheEndOfTheFile) {
  const std::string page =
      "<html>\r\n<head><title>416 Requested Range Not Satisfiable</title></head>\r\n<body></body>\r\n</html>\r\n";
  const std::string full = "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                           "\r\nContent-Range: bytes */5000\r\n\r\n" + page;
  const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"every header present", "HTTP/1.1 416 Requested Range Not Satisfiable\r\nServer: peer\r\n" + full},
      {"newer reason text", "HTTP/1.1 416 Range Not Satisfiable\r\n" + full},
      {"no headers", "HTTP/1.1 416 Requested Range Not Satisfiable\r\n\r\n"},
      // A gateway that answers with its own page naming the origin's refusal.
      {"unusable answer whose page names it",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\n\r\n" + page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    initHttpStream(stream);
    setTotalBytes(stream, 5000);
    server.addReply(c.answer);
    gEndOfFileNotices = 0;
    start();
    request(5000, 1024000);
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    loop.join();
    EXPECT_FALSE(stream.active.load());
    EXPECT_EQ(stream.position.load(), 5000);
    EXPECT_FALSE(stream.badResponse.load());
    EXPECT_EQ(collectedCalls(), 0);
    // The download learns that it has the whole file.
    EXPECT_EQ(gEndOfFileNotices.load(), 1);
    closeStream(stream);
  }
}

TEST_F(ReceiveLoop, PeerThatClosesCountsIdlePassesUntilDataArrives) {
  server.addReply(ScriptedReply{});  // no answer at all: the server just closes
  start();
  request(0, 100);
  ASSERT_TRUE(eventually([&] { return stream.idleRounds.load() > 30; }));
  EXPECT_FALSE(ended.load());

  server.addReply(rangeAnswer(0, 100, 100, pattern(100, 'c')));
  request(0, 100);
  ASSERT_TRUE(waitForBytes(100));
  // Only arriving data clears the count (the next closed passes may add a few).
  EXPECT_LT(stream.idleRounds.load(), 30);
}

TEST_F(ReceiveLoop, KeepsRunningAcrossAReconnectionFromAnotherThread) {
  ASSERT_EQ(gReceiveThread, nullptr);
  const std::string first = pattern(100, 'd');
  const std::string second = pattern(100, 'e');
  server.addReply(rangeAnswer(0, 100, 200, first));
  server.addReply(rangeAnswer(100, 100, 200, second));
  ASSERT_EQ(openStream(stream, address().c_str(), collect, 2), 1);
  startReceiveThread(stream, gReceiveThread, currentPlayback());
  ASSERT_NE(gReceiveThread, nullptr);
  Thread* thread = gReceiveThread.get();
  startReceiveThread(stream, gReceiveThread, currentPlayback());  // one is running: nothing new
  EXPECT_EQ(gReceiveThread.get(), thread);
  ASSERT_EQ(sendRequest(stream, 0, 0, 100, -1, 50, -1), 1);
  ASSERT_TRUE(waitForBytes(100));

  // The gap of a reconnection: no socket, then a reopen that fails.
  closeStream(stream);
  const int idleBefore = stream.idleRounds.load();
  std::this_thread::sleep_for(Ms(300));
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/a";
  EXPECT_EQ(openStream(stream, refused.c_str(), collect, 2), 0);
  std::this_thread::sleep_for(Ms(300));
  EXPECT_TRUE(thread->running());
  EXPECT_LE(stream.idleRounds.load() - idleBefore, 2);  // it waited instead of spinning

  expectNewHeader(stream);
  ASSERT_EQ(openStream(stream, address().c_str(), collect, 2), 1);
  ASSERT_EQ(sendRequest(stream, 0, stream.position.load(), 100, -1, 50, -1), 1);
  ASSERT_TRUE(waitForBytes(200));
  EXPECT_EQ(collected(), first + second);
  EXPECT_EQ(stream.position.load(), 200);

  gReceiverWanted = false;
  closeStream(stream);
  EXPECT_TRUE(thread->wait(3000));
  gReceiveThread.reset();
}

// Like the download logic: asks for the next range from inside the handler
// as soon as an answer is complete.
HttpStream* gChainStream = nullptr;
std::string gChainAddress;
void chainNext(const uint8_t* data, int32_t count) {
  collect(data, count);
  HttpStream& s = *gChainStream;
  if (s.position.load() < s.endOffset.load() || s.position.load() >= s.totalBytes.load()) return;
  closeStream(s);
  expectNewHeader(s);
  if (openStream(s, gChainAddress.c_str(), chainNext, 2)) sendRequest(s, 0, s.position.load(), 100, -1, 50, -1);
}

TEST_F(ReceiveLoop, HandlerReconnectsFromInsideTheCall) {
  const std::string file = pattern(300, 'f');
  for (int i = 0; i < 3; ++i) server.addReply(rangeAnswer(i * 100, 100, 300, file.substr(i * 100, 100)));
  gChainStream = &stream;
  gChainAddress = address();
  start();
  closeStream(stream);
  expectNewHeader(stream);
  ASSERT_EQ(openStream(stream, address().c_str(), chainNext, 2), 1);
  ASSERT_EQ(sendRequest(stream, 0, 0, 100, -1, 50, -1), 1);
  ASSERT_TRUE(waitForBytes(300));
  // Each answer fits one block, so each next request went out from the header pass.
  EXPECT_EQ(collected(), file);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_FALSE(stream.badResponse.load());
}

TEST(ConnectWait, CloseStreamWakesAConnectInProgress) {
  test::SilentListener silent;
  HttpStream stream;
  initHttpStream(stream);
  const std::string address = "http://127.0.0.1:" + std::to_string(silent.port()) + "/a";
  std::atomic<int> result{-1};
  const auto begin = std::chrono::steady_clock::now();
  std::thread connector([&] { result = openStream(stream, address.c_str(), collect, 2); });
  std::this_thread::sleep_for(Ms(300));
  EXPECT_EQ(result.load(), -1) << "the connect should still be waiting";
  closeStream(stream);
  connector.join();
  const auto waited = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(result.load(), 0);
  EXPECT_LT(waited, 5000);  // well before the 10 s connection time-out
  EXPECT_EQ(stream.socket.load(), kNoSocket);
}

}  // namespace
}  // namespace lanterna
