// The address split, the exact bytes of each request form (direct and through
// the gateway), connection failures and the header parse.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/player_app.h"
#include "net/http_stream.h"
#include "support/loopback_server.h"
#include "support/net_peers.h"

namespace lanterna {
namespace {

using test::ScriptedHttpServer;

// The host, path and port are compared only when `ok` is true; refused addresses carry
// placeholders.
struct SplitCase {
  std::string address;
  bool ok;
  std::string host;
  std::string path;
  int port;
};

TEST(HttpStreamSplit, CoversTheLinkFormAndRefusesTheRest) {
  // With its leading slash the path is 301 characters long, more than a 260-byte field can hold.
  const std::string longPath = "http://srv/" + std::string(300, 'a');
  // The rows pin both ends of the port range: 65535 passes, while 0 and 65536 are refused. A space
  // or line break is refused because the path is copied into the request line, where it would end
  // the target early or start a header of its own.
  const SplitCase cases[] = {
      {"http://srv:8080/v/a.flv", true, "srv", "/v/a.flv", 8080},
      {"http://srv/v/a.flv?x=1", true, "srv", "/v/a.flv?x=1", 80},
      {"https://srv:443/p", true, "srv", "/p", 443},
      {"srv:81/p", true, "srv", "/p", 81},
      {"http://srv:65535/", true, "srv", "/", 65535},
      {"http://srv:8080", false, "", "", 0},          // no "/" after the host
      {"http://srv", false, "", "", 0},
      {"http://srv/a?t=1:2", false, "", "", 0},       // "/" before the ":"
      {"http://srv:0/a", false, "", "", 0},
      {"http://srv:65536/a", false, "", "", 0},
      {"http://srv:8a/a", false, "", "", 0},
      {"http://srv:/a", false, "", "", 0},
      {"http://:80/a", false, "", "", 0},             // empty host
      {"http://srv/a b", false, "", "", 0},
      {"http://srv/a\r\nX-Injected: 1", false, "", "", 0},
      {longPath, false, "", "", 0},                   // does not fit the 260-byte field
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    char host[kAddressTextSize] = {};
    char path[kAddressTextSize] = {};
    // No expected port is -1, so a split that succeeds without setting the port is caught,
    // including where the default 80 should apply.
    int port = -1;
    ASSERT_EQ(splitAddress(c.address.c_str(), host, path, port), c.ok);
    if (!c.ok) continue;
    EXPECT_STREQ(host, c.host.c_str());
    EXPECT_STREQ(path, c.path.c_str());
    EXPECT_EQ(port, c.port);
  }
}

// The stream takes a data callback on opening; these tests look at requests and connections, so
// received bytes are dropped.
void ignoreData(const uint8_t*, int32_t) {}

class HttpStreamRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    initHttpStream(stream);
    server.addReply(test::httpAnswer("HTTP/1.1 200 OK", {"Content-Length: 0"}, ""));
  }
  void TearDown() override {
    closeStream(stream);
    ::unsetenv("LANTERNA_WAP_GATEWAY");
  }
  // Opens, sends one request and returns the bytes the server saw.
  std::string requestBytes(const std::string& address, int access, int live, int32_t start, int32_t length,
                           int32_t startSeq = -1, int32_t count = 50, int32_t media = -1) {
    // The log keeps growing during a test, so the count taken here is also the index of the
    // request about to be sent.
    const size_t before = server.requests().size();
    // Closing first gives each call a connection of its own, so one test can move between
    // addresses and forms.
    closeStream(stream);
    expectNewHeader(stream);
    EXPECT_EQ(openStream(stream, address.c_str(), ignoreData, access), 1) << address;
    EXPECT_EQ(sendRequest(stream, live, start, length, startSeq, count, media), 1);
    // sendRequest returns once the bytes are handed to the socket; the server reads them later, so
    // the log has to be waited for.
    EXPECT_TRUE(server.waitForRequests(before + 1, 5000));
    const auto all = server.requests();
    // After a timeout this gives an empty string instead of reading past the end of the log, and
    // the caller's comparison then fails.
    return all.size() > before ? all[before] : std::string();
  }
  std::string local() const { return "127.0.0.1:" + std::to_string(server.port()); }

  HttpStream stream;
  ScriptedHttpServer server;
};

TEST_F(HttpStreamRequests, DirectFormsAreSentByteForByte) {
  const std::string address = "http://" + local() + "/v/a.flv";
  const std::string host = "Host: " + local() + "\r\n";
  // The last byte in a Range is inclusive: start 0 and length 1024000 end at 1023999.
  EXPECT_EQ(requestBytes(address, 2, 0, 0, 1024000),
            "GET /v/a.flv HTTP/1.1\r\nUser-Agent: Openwave\r\n" + host +
                "Accept: */*\r\nRange: bytes=0-1023999\r\nConnection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(stream.position.load(), 0);

  // The total caps the range: 4500000 + 1024000 - 1 would be 5523999, so the request ends at
  // 4999999, the last byte of a 5000000-byte file.
  setTotalBytes(stream, 5000000);
  EXPECT_EQ(requestBytes(address, 2, 0, 4500000, 1024000),
            "GET /v/a.flv HTTP/1.1\r\nUser-Agent: Openwave\r\n" + host +
                "Accept: */*\r\nRange: bytes=4500000-4999999\r\nConnection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(stream.position.load(), 4500000);

  // Length 0 leaves the range open, asking for everything from byte 777 on.
  EXPECT_EQ(requestBytes(address, 2, 0, 777, 0),
            "GET /v/a.flv HTTP/1.1\r\nUser-Agent: Openwave\r\n" + host +
                "Accept: */*\r\nRange: bytes=777-\r\nConnection: Keep-Alive\r\n\r\n");

  // A live request has no Range line; the sequence, count and media values go into the query
  // instead, and -1 is sent as it stands.
  EXPECT_EQ(requestBytes("http://" + local() + "/live/s1", 2, 1, 123, 456, -1, 50, -1),
            "GET /live/s1?startseq=-1&count=50&media=-1 HTTP/1.1\r\nUser-Agent: Openwave\r\n" + host +
                "Accept: */*\r\nConnection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(stream.position.load(), 123);  // start and length only set the position
}

TEST_F(HttpStreamRequests, GatewayCarriesTheWholeAddress) {
  ::setenv("LANTERNA_WAP_GATEWAY", local().c_str(), 1);
  // The stream host is never resolved or contacted: everything goes to the gateway.
  EXPECT_EQ(requestBytes("http://srv:8080/v/a.flv", 1, 0, 0, 1024000),
            "GET http://srv:8080/v/a.flv HTTP/1.1\r\nUser-Agent: Openwave\r\nHost: srv:8080\r\n"
            "Accept: */*\r\nRange: bytes=0-1023999\r\nConnection: Keep-Alive\r\n\r\n");
  // The address is still split in gateway mode, because the Host line names the stream's server
  // and not the gateway.
  EXPECT_STREQ(stream.host, "srv");
  EXPECT_EQ(stream.port.load(), 8080);
  // Without a port the host line still names one.
  EXPECT_EQ(requestBytes("http://srv/v/a.flv", 1, 0, 10, 0),
            "GET http://srv/v/a.flv HTTP/1.1\r\nUser-Agent: Openwave\r\nHost: srv:80\r\n"
            "Accept: */*\r\nRange: bytes=10-\r\nConnection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(requestBytes("http://srv/live", 1, 1, 0, 0, 7, 100, 2),
            "GET http://srv/live?startseq=7&count=100&media=2 HTTP/1.1\r\nUser-Agent: Openwave\r\n"
            "Host: srv:80\r\nAccept: */*\r\nConnection: Keep-Alive\r\n\r\n");
}

TEST_F(HttpStreamRequests, NameResolvingToBothFamiliesConnectsOverIpv4) {
  // localhost may list ::1 first; the server listens on 127.0.0.1 only.
  const std::string address = "http://localhost:" + std::to_string(server.port()) + "/a.flv";
  const std::string bytes = requestBytes(address, 2, 0, 0, 10);
  // The Host line keeps the name from the address, not the numeric address the connection was made
  // to.
  EXPECT_NE(bytes.find("Host: localhost:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
}

TEST(HttpStreamConnect, FailuresComeBackAsZero) {
  HttpStream stream;
  initHttpStream(stream);
  const std::string closedPort = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/a";
  // The port was free a moment ago and nothing listens on it, so the connect is refused rather
  // than timing out.
  EXPECT_EQ(openStream(stream, closedPort.c_str(), ignoreData, 2), 0);
  EXPECT_EQ(stream.socket.load(), kNoSocket);
  EXPECT_EQ(openStream(stream, nullptr, ignoreData, 2), 0);
  // Without a slash after the host the address does not split, so this fails before any connection
  // is tried.
  EXPECT_EQ(openStream(stream, "http://127.0.0.1:80", ignoreData, 2), 0);
  // Access 1 is the gateway and 2 is direct; the values on either side of them are refused.
  for (int access : {0, 3}) EXPECT_EQ(openStream(stream, "http://127.0.0.1:9/a", ignoreData, access), 0);
  EXPECT_EQ(sendRequest(stream, 0, 0, 100, -1, 50, -1), 0);  // no socket
  EXPECT_EQ(sendAll(stream, "x", 1), 0);
  // Closing a stream that has no socket succeeds, so callers may close without checking first.
  EXPECT_EQ(closeStream(stream), 1);
  EXPECT_FALSE(stream.active.load());
}

// Connects that time out one after another: the report names the time the
// user has waited through all of them, not the last one's share.
TEST(HttpStreamConnect, TheNoAnswerFigureIsTheTimeWaited) {
  int port = 0;
  const int listener = test::listenLoopback(0, port);
  ASSERT_GE(listener, 0);
  // A listener that never accepts: once its queue is full, SYNs go unanswered.
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, because the connects that find the queue full would otherwise hold up the
    // test; the descriptors are kept so that they can be closed later.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  HttpStream stream;
  initHttpStream(stream);
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/a";
  // Discards a cause left by an earlier test, so the one read below comes from this test's
  // connects.
  takeFailureCause();
  // Five waits of 400 ms add up to 2 s, the figure expected below. The last wait alone would be
  // reported as 0 s.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(openStream(stream, address.c_str(), ignoreData, 2, 400), 0);
  const std::string cause = takeFailureCause();
  // Closed before the checks, so that a skip or a failure does not leave descriptors open for
  // later tests that count them.
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  // How many connections a full queue still takes is up to the kernel, so a run without a timeout
  // proves nothing and is skipped.
  if (cause.find("no answer") == std::string::npos) GTEST_SKIP() << "the queue did not fill here: " << cause;
  EXPECT_NE(cause.find("no answer to the connection after 2 s"), std::string::npos) << cause;
}

// A race called off (its playback gone) after some of its connects timed out
// is no failure of the link, as a connect that a close ended is not: it names
// no cause, and the next connect's wait is counted from that connect's start.
TEST(HttpStreamConnect, ARaceCalledOffLeavesNoCauseAndNoWaitBehind) {
  test::SilentListener silent;
  const std::string address = "http://127.0.0.1:" + std::to_string(silent.port()) + "/a";
  HttpStream stream;
  initHttpStream(stream);
  ConnectRace race;
  race.timeoutMs = 300;
  race.spacingMs = 100;
  // With two allowed in flight, connects start at about 0 and 100 ms. The third has to wait until
  // the first times out at 300 ms, so when the race is called off at three launches a timeout has
  // already happened.
  race.maxInFlight = 2;
  race.windowMs = 5000;
  race.maxLaunches = 30;
  race.keepGoing = [&] { return race.launched < 3; };  // the third starts once the first timed out
  takeFailureCause();
  // A nonzero result means a connection got through after all, and then there is no timeout to
  // test.
  if (openStreamRacing(stream, address.c_str(), ignoreData, 2, race) != 0) GTEST_SKIP() << "the queue did not fill here";
  EXPECT_EQ(race.launched, 3);
  EXPECT_EQ(takeFailureCause(), "");
  // A single 400 ms wait is reported as 0 s; time carried over from the race would be added to it.
  EXPECT_EQ(openStream(stream, address.c_str(), ignoreData, 2, 400), 0);
  const std::string cause = takeFailureCause();
  EXPECT_NE(cause.find("no answer to the connection after 0 s"), std::string::npos) << cause;
  closeStream(stream);
}

// Counts the entries of /proc/self/fd, which exists on Linux. The directory handle opened for the
// listing is itself among them, so only the difference between two counts means something.
int openDescriptors() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// A race of connects on a link that drops handshakes (a listener whose queue
// is full) or refuses them: the connects overlap, each waiting for its own
// answer; once the peer can answer, the first connect started after that
// gets through, and every other one is closed. Bounded by its launches and
// its window.
TEST(HttpStreamConnect, ARaceGetsThroughOnTheFirstConnectAfterThePeerCanAnswer) {
  enum class Peer { DropsHandshakes, Refuses, NeverAnswers };
  for (Peer peer : {Peer::DropsHandshakes, Peer::Refuses, Peer::NeverAnswers}) {
    SCOPED_TRACE(peer == Peer::DropsHandshakes ? "drops handshakes" : peer == Peer::Refuses ? "refuses" : "never answers");
    int port = 0;
    int listener = test::listenLoopback(0, port);
    ASSERT_GE(listener, 0);
    int filler = -1;
    // Closing the listener but keeping its port number makes connects to that port fail at once
    // with a refusal.
    if (peer == Peer::Refuses) {
      ::close(listener);
      listener = -1;
    } else {
      filler = test::connectLoopback(port);  // fills the queue: later handshakes go unanswered
      ASSERT_GE(filler, 0);
    }
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/a";
    // Taken after the listener and filler are open, so a later difference comes from the race or
    // from the listener reopened during it.
    const int before = openDescriptors();
    HttpStream stream;
    initHttpStream(stream);
    ConnectRace race;
    race.timeoutMs = kConnectTimeoutMs;  // a lone connect would wait for its own resend, a second or more
    race.spacingMs = 100;
    // The peer that stays silent gets a low limit: at 100 ms spacing a 700 ms window has time for
    // more than three launches, so stopping at exactly 3 shows the limit at work.
    race.maxInFlight = peer == Peer::NeverAnswers ? 3 : 16;
    race.windowMs = peer == Peer::NeverAnswers ? 700 : 5000;
    race.maxLaunches = 30;
    // 0 means the peer is still shut, a positive value is the number of connects launched when it
    // opened, and -1 means its port could not be taken again, in which case nothing is checked for
    // this peer.
    int answersAfter = 0;
    // The race calls this while it runs, which makes it a place to change the peer midway: once
    // three connects are out, the peer is opened, one time only. It returns true throughout, so it
    // does not end the race itself.
    race.keepGoing = [&] {
      if (peer != Peer::NeverAnswers && answersAfter == 0 && race.launched >= 3) {
        answersAfter = race.launched;
        if (peer == Peer::DropsHandshakes) {
          ::listen(listener, 16);  // room in the queue
        } else {
          listener = test::listenLoopback(16, port);
          if (listener < 0) answersAfter = -1;  // the port was taken meanwhile
        }
      }
      return true;
    };
    const int result = openStreamRacing(stream, address.c_str(), ignoreData, 2, race);
    if (peer == Peer::NeverAnswers) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(race.launched, 3) << "no more than the pending allowed while none has timed out";
      EXPECT_EQ(stream.socket.load(), kNoSocket);
      // Connects that were still pending when the window closed must have been closed as well.
      EXPECT_EQ(openDescriptors(), before);
    } else if (answersAfter > 0) {
      ASSERT_EQ(result, 1);
      // If the peer opens after three launches, the fourth connect wins. It is answered before a
      // fifth is due 100 ms later, and long before the first three send their handshakes again.
      EXPECT_EQ(race.launched, answersAfter + 1) << "the first connect after the peer could answer";
      EXPECT_NE(stream.socket.load(), kNoSocket);
      EXPECT_GE(race.connectMs, 0);
      // The winner, and the listener that came up again.
      EXPECT_EQ(openDescriptors(), before + (peer == Peer::Refuses ? 2 : 1)) << "only the winner is left open";
    }
    closeStream(stream);
    if (filler >= 0) ::close(filler);
    if (listener >= 0) ::close(listener);
  }
  // The caller's check ends a race at once.
  HttpStream stream;
  initHttpStream(stream);
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/a";
  ConnectRace race;
  race.windowMs = 5000;
  race.maxLaunches = 30;
  // The closed port refuses each connect at once, and neither the 30 launches nor the 5 s window
  // is near, so only this check can stop the race at 2.
  race.keepGoing = [&] { return race.launched < 2; };
  EXPECT_EQ(openStreamRacing(stream, closed.c_str(), ignoreData, 2, race), 0);
  EXPECT_EQ(race.launched, 2);
}

TEST(HttpStreamState, InitAndResetRestoreStartValues) {
  HttpStream stream;
  initHttpStream(stream);
  EXPECT_EQ(stream.totalBytes.load(), 209715200);
  EXPECT_TRUE(stream.expectHeader.load());
  // Fields are moved off their start values first, so that the checks after the reset show that it
  // wrote them. The total survives because it belongs to the file being played, not to one
  // request.
  setTotalBytes(stream, 5000);
  setPosition(stream, 10);
  setEndOffset(stream, 20);
  stream.badResponse = true;
  stream.idleRounds = 7;
  stream.expectHeader = false;
  resetHttpStream(stream);
  EXPECT_EQ(stream.totalBytes.load(), 5000);  // kept
  EXPECT_EQ(stream.position.load(), 0);
  EXPECT_EQ(stream.endOffset.load(), 0);
  EXPECT_FALSE(stream.badResponse.load());
  EXPECT_EQ(stream.idleRounds.load(), 0);
  EXPECT_TRUE(stream.expectHeader.load());
  EXPECT_EQ(stream.onData.load(), nullptr);
}

// The numbers are compared only for accepted headers, and `total` only when `hasTotal` is set.
struct HeaderCase {
  const char* name;
  std::string block;
  bool flive;
  bool ok;
  int32_t contentLength;
  bool hasTotal;
  int32_t total;
};

// Adds the status line and the closing blank line, so `lines` must end in CR LF. The rows for a
// split header and for fields in the body build their blocks by hand, because they need that blank
// line missing or placed earlier.
std::string head(const std::string& lines) { return "HTTP/1.1 206 Partial Content\r\n" + lines + "\r\n"; }

TEST(HttpStreamParseHeader, AcceptsOnlyUsableHeaders) {
  const std::string type = "Content-Type: video/x-flv\r\n";
  const std::string length = "Content-Length: 1024000\r\n";
  const std::string range = "Content-Range: bytes 0-1023999/5000000\r\n";
  // Type and length are found in any letter case, but the range only as Content-Range. In lower
  // case it counts as missing: that refuses a header outside flive, and within flive it passes
  // without a total. The type is compared as a whole, so html is refused while text/html passes.
  const HeaderCase cases[] = {
      {"range answer", head(type + length + range) + "FLV", false, true, 1024000, true, 5000000},
      {"names in any case", head("CONTENT-TYPE: video/x-flv\r\ncontent-LENGTH: 5\r\n" + range), false, true, 5, true,
       5000000},
      {"lower-case range header", head(type + length + "content-range: bytes 0-1/5\r\n"), false, false, 0, false, 0},
      {"lower-case range header in flive", head(type + length + "content-range: bytes 0-1/5\r\n"), true, true,
       1024000, false, 0},
      {"flive needs no range", head(type + length), true, true, 1024000, false, 0},
      {"no range in vod", head(type + length), false, false, 0, false, 0},
      {"range without total", head(type + length + "Content-Range: bytes 0-9\r\n"), false, true, 1024000, false, 0},
      {"unsatisfied range form", head(type + length + "Content-Range: bytes */4000\r\n"), false, true, 1024000, true,
       4000},
      {"unknown total", head(type + length + "Content-Range: bytes 0-9/*\r\n"), false, false, 0, false, 0},
      {"text/html passes", head("Content-Type: text/html\r\n" + length + range), false, true, 1024000, true,
       5000000},
      {"html", head("Content-Type: html\r\n" + length + range), false, false, 0, false, 0},
      {"htm", head("Content-Type: htm\r\n" + length + range), false, false, 0, false, 0},
      {"XML", head("Content-Type: XML\r\n" + length + range), false, false, 0, false, 0},
      {"empty type", head("Content-Type: \r\n" + length + range), false, false, 0, false, 0},
      {"no type", head(length + range), false, false, 0, false, 0},
      {"no length", head(type + range), false, false, 0, false, 0},
      {"negative length", head(type + "Content-Length: -5\r\n" + range), false, false, 0, false, 0},
      {"length past 32 bits", head(type + "Content-Length: 99999999999\r\n" + range), false, false, 0, false, 0},
      {"length with junk", head(type + "Content-Length: 12abc\r\n" + range), false, false, 0, false, 0},
      {"negative total", head(type + length + "Content-Range: bytes 0-1/-7\r\n"), false, false, 0, false, 0},
      {"split header", "HTTP/1.1 206 Partial Content\r\n" + type + length + range, false, false, 0, false, 0},
      {"headers only in the body", "HTTP/1.1 200 OK\r\n\r\n" + type + length + range, false, false, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedHeader h;
    const bool ok = parseHeader(reinterpret_cast<const uint8_t*>(c.block.data()),
                                static_cast<int32_t>(c.block.size()), c.flive, h);
    ASSERT_EQ(ok, c.ok);
    if (!ok) continue;
    EXPECT_EQ(h.contentLength, c.contentLength);
    EXPECT_EQ(h.hasTotal, c.hasTotal);
    if (c.hasTotal) EXPECT_EQ(h.total, c.total);
    // The header length includes the blank line, so the body starts exactly at that offset.
    EXPECT_EQ(c.block.substr(h.headerLength - 4, 4), "\r\n\r\n");
  }
}

TEST(HttpStreamParseHeader, SaysWhetherTheConnectionCarriesTheNextRequest) {
  // Complete enough for the parse to succeed, so the rows differ only in HTTP version and
  // connection fields.
  const std::string fields = "Content-Type: video/x-flv\r\nContent-Length: 5\r\nContent-Range: bytes 0-4/5\r\n";
  const struct {
    const char* name;
    std::string block;
    bool keeps;
  } cases[] = {
      {"HTTP/1.1 without a word", "HTTP/1.1 206 Partial Content\r\n" + fields + "\r\n", true},
      {"keep-alive said", "HTTP/1.1 206 Partial Content\r\n" + fields + "Connection: Keep-Alive\r\n\r\n", true},
      {"close", "HTTP/1.1 206 Partial Content\r\n" + fields + "Connection: close\r\n\r\n", false},
      {"close in any case", "HTTP/1.1 206 Partial Content\r\n" + fields + "CONNECTION: Close\r\n\r\n", false},
      {"a gateway's close", "HTTP/1.1 206 Partial Content\r\n" + fields + "Proxy-Connection: close\r\n\r\n", false},
      {"HTTP/1.0 closes by default", "HTTP/1.0 206 Partial Content\r\n" + fields + "\r\n", false},
      {"HTTP/1.0 that keeps", "HTTP/1.0 206 Partial Content\r\n" + fields + "Connection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedHeader h;
    ASSERT_TRUE(parseHeader(reinterpret_cast<const uint8_t*>(c.block.data()), static_cast<int32_t>(c.block.size()),
                            false, h));
    EXPECT_EQ(h.keepsConnection, c.keeps);
  }
}

TEST(HttpStreamParseHeader, SearchesStayInsideTheReceivedBytes) {
  // The terminator lies just past the bytes said to be received.
  const std::string block = head("Content-Type: video/x-flv\r\nContent-Length: 1\r\nContent-Range: bytes 0-0/1\r\n");
  ParsedHeader h;
  // One byte short leaves the final line feed outside the stated length. It is there in memory, so
  // a search that ran past the length would find the terminator and wrongly succeed.
  EXPECT_FALSE(parseHeader(reinterpret_cast<const uint8_t*>(block.data()), static_cast<int32_t>(block.size() - 1),
                           false, h));
  EXPECT_TRUE(parseHeader(reinterpret_cast<const uint8_t*>(block.data()), static_cast<int32_t>(block.size()),
                          false, h));
}

TEST(HttpStreamParseHeader, RecognisesRangeNotSatisfiable) {
  // Either sign is enough: status code 416, with or without a reason text, or the phrase itself
  // within the header. The phrase does not count after the blank line, where it is body, and 4160
  // must not match on its first three digits.
  const struct {
    std::string block;
    bool is416;
  } cases[] = {
      {"HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Type: text/html\r\n\r\n", true},
      {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.0 416\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nX-Note: Requested Range Not Satisfiable\r\n\r\n", true},
      {"HTTP/1.1 206 Partial Content\r\nContent-Length: 40\r\n\r\nRequested Range Not Satisfiable", false},
      {"HTTP/1.1 4160 Odd\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(isRangeNotSatisfiable(reinterpret_cast<const uint8_t*>(c.block.data()),
                                    static_cast<int32_t>(c.block.size())),
              c.is416);
  }
}

}  // namespace
}  // namespace lanterna
