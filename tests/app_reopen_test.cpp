// The one connect-then-request routine of the stream reader, as each of its
// six callers plans it: which text a failing connect or request shows, and
// which request goes out, against a scripted loopback peer.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/playback_window.h"
#include "core/player_app.h"
#include "media/packet_queue.h"
#include "net/http_stream.h"
#include "net/stream_link.h"
#include "platform/thread.h"
#include "playback/download_common.h"
#include "playback/playback.h"
#include "playback/playback_control.h"
#include "playback/playback_stop.h"
#include "playback/stream_reader.h"
#include "support/net_peers.h"
#include "support/playback_fixtures.h"

namespace lanterna {
namespace {

enum class Failing { Nothing, Connect, Request };

// The socket transport, with a connection that can be lost just before every
// request, and a connect that can be watched.
class WatchedTransport final : public StreamTransport {
 public:
  explicit WatchedTransport(std::unique_ptr<StreamTransport> inner) : inner_(std::move(inner)) {}
  bool connect(int timeoutMs) override {
    timeouts.push_back(timeoutMs);
    watchedFailed_ = onConnect && !onConnect();
    if (watchedFailed_) return false;
    return inner_->connect(timeoutMs);
  }
  bool send(const StreamRequest& r) override {
    if (loseBeforeSend) {
      ++sends;
      if (onSend) onSend();
      inner_->close();
    }
    return inner_->send(r);
  }
  bool connectRace(ConnectRace& race) override {
    // Scripted connects come one after another; otherwise the socket's race.
    if (onConnect) return StreamTransport::connectRace(race);
    races.push_back(race.timeoutMs);
    return inner_->connectRace(race);
  }
  bool connectRefused() const override { return !watchedFailed_ && inner_->connectRefused(); }
  void close() override { inner_->close(); }
  void receive(const ReceiverPlayback& p) override { inner_->receive(p); }
  StreamFigures figures() const override { return inner_->figures(); }
  void expectNewAnswer() override { inner_->expectNewAnswer(); }
  void clearBadResponse() override { inner_->clearBadResponse(); }
  void rewind(int32_t position, int32_t totalBytes) override { inner_->rewind(position, totalBytes); }

  bool loseBeforeSend = false;
  int sends = 0;
  std::vector<int> timeouts;  // of every connect
  std::vector<int> races;     // the connect time-out of every race on the socket
  std::function<bool()> onConnect;
  std::function<void()> onSend;  // before every lost send

 private:
  std::unique_ptr<StreamTransport> inner_;
  bool watchedFailed_ = false;  // the watcher failed the connect: nothing was refused
};

struct Caller {
  const char* name;
  const char* mode;
  ReopenKind kind;
  const char16_t* connectText;
  std::string request;  // the request line's target and the line that says what is asked
};

class ReopenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static MediaQueues queues;
    app().packetQueues = &queues;
    if (!httpStream()) createHttpStream();
    app().TIMES = 1;
    app().LIMIT = 100000;
    app().accessMode = 2;
    app().mainWindow = nullptr;
    setTransportFactory([this](const Playback& pb) {
      auto t = std::make_unique<WatchedTransport>(socketTransport(*httpStream(), pb.live));
      transport_ = t.get();
      return t;
    });
  }
  void TearDown() override {
    endRow();
    setTransportFactory(nullptr);
  }

  Playback& beginRow(const char* mode, int port) {
    std::snprintf(app().stream.mode, sizeof app().stream.mode, "%s", mode);
    std::snprintf(streamLink().url, sizeof streamLink().url, "http://127.0.0.1:%d/s.flv", port);
    HttpStream& s = *httpStream();
    resetHttpStream(s);
    s.totalBytes = kStartTotalBytes;
    s.position = 5000;
    playback_ = beginPlayback(playbackGeneration(), processPlaybackSupply());
    playback_->playbackOpen = true;
    playback_->livePosition.lastRead = 41;
    playback_->downloading = true;
    return *playback_;
  }
  // Ends whatever the plan started (the receive thread of a start or a seek).
  void endRow() {
    stopPlayback(StopSteps{});
    playback_.reset();
  }

  test::InstantClock clock_;
  std::shared_ptr<Playback> playback_;
  WatchedTransport* transport_ = nullptr;
};

TEST_F(ReopenTest, EachCallerShowsItsTextAndAsksForItsRequest) {
  const Caller callers[] = {
      {"start", "vod", ReopenKind::Start, u"连接失败2！", "GET /s.flv |Range: bytes=5000-104999"},
      {"stall", "vod", ReopenKind::Stall, u"连接失败3！", "GET /s.flv |Range: bytes=5000-104999"},
      {"seek", "vod", ReopenKind::Seek, u"连接失败！", "GET /s.flv |Range: bytes=3000-102999"},
      // The first range of a stream asks LIMIT / 5.
      {"next range", "vod", ReopenKind::NextRange, u"连接失败！", "GET /s.flv |Range: bytes=5000-24999"},
      // A starved buffer asks 100 packets from the one read last.
      {"next batch", "live", ReopenKind::NextBatch, u"连接失败！", "GET /s.flv?startseq=41&count=100&media=-1 |"},
      {"hand-over", "vod", ReopenKind::HandOver, u"连接失败1！", "GET /s.flv |Range: bytes=5000-104999"},
  };
  for (const Caller& c : callers) {
    for (Failing failing : {Failing::Nothing, Failing::Connect, Failing::Request}) {
      SCOPED_TRACE(std::string(c.name) + (failing == Failing::Nothing   ? ", nothing fails"
                                          : failing == Failing::Connect ? ", connect fails"
                                                                        : ", request fails"));
      test::ScriptedHttpServer peer;
      peer.addReply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      // Nothing listens on a port just freed: every connect is refused.
      const int port = failing == Failing::Connect ? test::freeLoopbackPort() : peer.port();
      Playback& pb = beginRow(c.mode, port);
      ReopenPlan plan = reopenPlan(c.kind, pb);
      if (c.kind == ReopenKind::Seek) plan.request.start = 3000;
      transport_->loseBeforeSend = failing == Failing::Request;
      const int failuresBefore = failureCount();
      clock_.clear();
      const ReopenOutcome outcome = pb.stream().reopen(plan);

      switch (failing) {
        case Failing::Nothing: {
          EXPECT_EQ(outcome, ReopenOutcome::Sent);
          EXPECT_EQ(failureCount(), failuresBefore);
          ASSERT_TRUE(peer.waitForRequests(1, 5000));
          const std::string r = peer.requests().front();
          const size_t bar = c.request.find('|');
          EXPECT_EQ(r.rfind(c.request.substr(0, bar), 0), 0u) << r;
          EXPECT_NE(r.find(c.request.substr(bar + 1) + "\r\n"), std::string::npos) << r;
          break;
        }
        case Failing::Connect:
          EXPECT_EQ(outcome, ReopenOutcome::ConnectFailed);
          EXPECT_EQ(failureCount(), failuresBefore + 1);
          EXPECT_EQ(lastFailureText(), c.connectText);
          EXPECT_EQ(peer.connections(), 0);
          // Refused at once every time before the playback had a byte: nobody
          // is there, and that is said within the first seconds.
          EXPECT_GE(clock_.sleptMs(), kRefusedBeforeAnyByteMs - 60);
          EXPECT_LT(clock_.sleptMs(), 3000);
          break;
        case Failing::Request:
          EXPECT_EQ(outcome, ReopenOutcome::RequestFailed);
          EXPECT_EQ(transport_->sends, 100);
          EXPECT_EQ(failureCount(), failuresBefore + 1);
          EXPECT_EQ(lastFailureText(), u"申请播放失败！");
          EXPECT_TRUE(peer.requests().empty());
          break;
      }
      endRow();
    }
  }
}

// Once the stream has answered, refused connects span the whole phase
// (TIMES x 6 s), so a server back within it is found again.
TEST_F(ReopenTest, AfterTheFirstByteRefusalsTryForTheWholePhase) {
  for (ReopenKind kind : {ReopenKind::Stall, ReopenKind::Start}) {
    Playback& pb = beginRow("vod", test::freeLoopbackPort());
    pb.stats.bodyBytes = 1;
    clock_.clear();
    EXPECT_EQ(pb.stream().reopen(reopenPlan(kind, pb)), ReopenOutcome::ConnectFailed);
    EXPECT_GE(clock_.sleptMs(), 99 * 60);
    endRow();
  }
}

TEST_F(ReopenTest, APlaybackEndedMeanwhileEndsTheTriesQuietly) {
  Playback& pb = beginRow("vod", test::freeLoopbackPort());
  int connects = 0;
  transport_->onConnect = [&connects] {
    if (++connects == 3) advancePlaybackGeneration();  // back to the portal
    return false;
  };
  const int failuresBefore = failureCount();
  EXPECT_EQ(pb.stream().reopen(reopenPlan(ReopenKind::Stall, pb)), ReopenOutcome::Gone);
  EXPECT_EQ(connects, 3);
  EXPECT_EQ(failureCount(), failuresBefore);
}

// The stall reconnection waits 2 s after a failed try, whether the connect
// or the request failed; the start tries again at once (within its share of
// the connect phase). Timed on the test clock.
TEST_F(ReopenTest, OnlyTheStallReconnectionPausesTwoSecondsBetweenTries) {
  struct Case {
    const char* what;
    ReopenKind kind;
    Failing failing;
    uint32_t minGap, maxGap;  // clock ms between two tries
  } cases[] = {
      {"stall, connect", ReopenKind::Stall, Failing::Connect, 2000, 2000 + 100},
      {"stall, request", ReopenKind::Stall, Failing::Request, 2000, 2000},
      {"start, connect", ReopenKind::Start, Failing::Connect, 0, 100},
      {"start, request", ReopenKind::Start, Failing::Request, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScriptedHttpServer peer;
    const int port = c.failing == Failing::Connect ? test::freeLoopbackPort() : peer.port();
    Playback& pb = beginRow("vod", port);
    std::vector<uint32_t> at;
    if (c.failing == Failing::Connect) {
      transport_->onConnect = [this, &at] {
        at.push_back(clock_.tickCount());
        return false;
      };
    } else {
      transport_->loseBeforeSend = true;
      transport_->onSend = [this, &at] { at.push_back(clock_.tickCount()); };
    }
    pb.stream().reopen(reopenPlan(c.kind, pb));
    ASSERT_GE(at.size(), 3u);
    for (size_t i = 1; i < at.size(); ++i) {
      EXPECT_GE(at[i] - at[i - 1], c.minGap) << "try " << i;
      EXPECT_LE(at[i] - at[i - 1], c.maxGap) << "try " << i;
    }
    endRow();
  }
}

// The stop lands while the last try is on its way: the failure that try
// brings belongs to a playback that is gone, and no message shows for it.
TEST_F(ReopenTest, AFailureThatArrivesAfterTheStopIsNotReported) {
  for (Failing failing : {Failing::Connect, Failing::Request}) {
    SCOPED_TRACE(failing == Failing::Connect ? "connect" : "request");
    test::ScriptedHttpServer peer;
    const int port = failing == Failing::Connect ? test::freeLoopbackPort() : peer.port();
    Playback& pb = beginRow("vod", port);
    const ReopenPlan plan = reopenPlan(ReopenKind::Start, pb);
    int tries = 0;
    auto lastTryStops = [&tries, &plan] {
      if (++tries == plan.attempts) wakePlaybackWorkers();  // back to the portal
    };
    if (failing == Failing::Connect) {
      transport_->onConnect = [lastTryStops] {
        lastTryStops();
        return false;
      };
    } else {
      transport_->loseBeforeSend = true;
      transport_->onSend = lastTryStops;
    }
    const int failuresBefore = failureCount();
    pb.stream().reopen(plan);
    EXPECT_EQ(tries, plan.attempts);
    EXPECT_EQ(failureCount(), failuresBefore);
    endRow();
  }
}

// A dead zone: nothing answers for a while. Once the stream has played, its
// reconnection keeps trying (at most one try a second, backing off to 30 s)
// for up to five minutes since the last byte, and goes on from the next byte;
// before the first byte the bounded rules stand. Timed on the test clock.
TEST_F(ReopenTest, ADeadZoneAfterTheFirstByteIsRiddenOutForFiveMinutes) {
  struct Case {
    const char* what;
    ReopenKind kind;
    bool played;
    uint32_t backAfterMs;  // the server answers again after this long (0: never)
    ReopenOutcome outcome;
    const char16_t* text;  // reported, or none
    uint32_t minTriedMs, maxTriedMs;  // when the tries ended
  } cases[] = {
      {"stall, back after 3 min", ReopenKind::Stall, true, 180000, ReopenOutcome::Sent, nullptr, 180000, 210000},
      {"next range, back after 3 min", ReopenKind::NextRange, true, 180000, ReopenOutcome::Sent, nullptr, 180000,
       212000},
      {"stall, never back", ReopenKind::Stall, true, 0, ReopenOutcome::ConnectFailed, u"连接失败3！", 270000, 300000},
      {"start, never back", ReopenKind::Start, false, 0, ReopenOutcome::ConnectFailed, u"连接失败2！", 0, 6000},
      {"stall before the first byte", ReopenKind::Stall, false, 0, ReopenOutcome::ConnectFailed, u"连接失败3！", 0,
       6000 + 2000},
      {"stall before the first byte, back after 3 min", ReopenKind::Stall, false, 180000,
       ReopenOutcome::ConnectFailed, u"连接失败3！", 0, 6000 + 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScriptedHttpServer peer;
    peer.addReply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    Playback& pb = beginRow("vod", peer.port());
    if (c.played) pb.stats.noteBody(5000);
    const uint32_t start = clock_.tickCount();
    std::vector<uint32_t> at;
    transport_->onConnect = [&] {
      at.push_back(clock_.tickCount() - start);
      return c.backAfterMs > 0 && at.back() >= c.backAfterMs;
    };
    const int failuresBefore = failureCount();
    EXPECT_EQ(pb.stream().reopen(reopenPlan(c.kind, pb)), c.outcome);
    ASSERT_GE(at.size(), 2u);
    EXPECT_GE(at.back(), c.minTriedMs);
    EXPECT_LE(at.back(), c.maxTriedMs);
    if (c.played) {
      for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], 1000u) << "try " << i;
        EXPECT_LE(at[i] - at[i - 1], 30000u) << "try " << i;
      }
    }
    if (c.text) {
      EXPECT_EQ(failureCount(), failuresBefore + 1);
      EXPECT_EQ(lastFailureText(), c.text);
    } else {
      EXPECT_EQ(failureCount(), failuresBefore);
      ASSERT_TRUE(peer.waitForRequests(1, 5000));
      EXPECT_NE(peer.requests().front().find("Range: bytes=5000-"), std::string::npos) << peer.requests().front();
    }
    endRow();
  }
}

// A gateway that answers 504 twelve times in a row and then the stream: once
// the stream has played, the tick reconnects and the reader asks again after
// a back-off each time, from the next byte, and the stream goes on. Before
// the first byte, TIMES such answers end the start as ever.
TEST_F(ReopenTest, ABurstOfGatewayErrorsIsRiddenOutOnceTheStreamHasPlayed) {
  const std::string gatewayError =
      "HTTP/1.1 504 Gateway Time-out\r\nContent-Type: text/html\r\nContent-Length: 20\r\n\r\n<html>timeout</html>";
  const std::string stream =
      "HTTP/1.1 206 Partial Content\r\nContent-Type: video/x-flv\r\nContent-Range: bytes 5000-5099/100000\r\n"
      "Content-Length: 100\r\n\r\n" + std::string(100, 'x');
  for (bool played : {true, false}) {
    SCOPED_TRACE(played ? "after the first byte" : "before the first byte");
    app().TIMES = 3;
    test::ScriptedHttpServer peer;
    for (int i = 0; i < 12; ++i) peer.addReply(gatewayError);
    peer.addReply(stream);
    Playback& pb = beginRow("vod", test::freeLoopbackPort());
    // Through the gateway, which answers for the server (on loopback).
    app().accessMode = 1;
    setenv("LANTERNA_WAP_GATEWAY", ("127.0.0.1:" + std::to_string(peer.port())).c_str(), 1);
    if (played) pb.stats.noteBody(5000);
    const int64_t bytesBefore = pb.stats.bodyBytes.load();
    const int failuresBefore = failureCount();
    const uint32_t start = clock_.tickCount();
    pb.stream().startReceiving();
    ASSERT_TRUE(pb.stream().reconnectAfterStall());  // the connection was lost
    // The window's tick, as often as the test can: the back-off is the reader's.
    for (int i = 0; i < 5000; ++i) {
      if (pb.stats.bodyBytes.load() > bytesBefore || failureCount() > failuresBefore) break;
      playbackTick(&pb);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto requests = peer.requests();
    if (played) {
      ASSERT_GE(requests.size(), 13u);
      EXPECT_GE(pb.stats.bodyBytes.load(), bytesBefore + 100);
      EXPECT_EQ(failureCount(), failuresBefore);
      // Every error answer is asked again from the next byte, and so is the stream.
      for (size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(requests[i].rfind("GET http://127.0.0.1:", 0), 0u) << requests[i];
        EXPECT_NE(requests[i].find("Range: bytes=5000-"), std::string::npos) << requests[i];
      }
      // 1, 2, 4, 8 and 16 s, then 30 s for each of the other seven.
      EXPECT_GE(clock_.tickCount() - start, (1u + 2 + 4 + 8 + 16 + 7 * 30) * 1000);
    } else {
      EXPECT_EQ(requests.size(), 3u);
      EXPECT_EQ(failureCount(), failuresBefore + 1);
      EXPECT_EQ(lastFailureText(), u"申请播放失败！");
      EXPECT_EQ(pb.stats.bodyBytes.load(), 0);
    }
    endRow();
    unsetenv("LANTERNA_WAP_GATEWAY");
    app().accessMode = 2;
  }
}

// An outage reconnects with a race of short connects a quarter of a second
// apart, within the same budget (TIMES x 6 s), so a fresh one goes out soon
// after the link is back. (This transport has no socket to race: its
// connects come one after another, as the race starts them.)
TEST_F(ReopenTest, AnOutageTriesEveryQuarterSecondWithinTheBudget) {
  Playback& pb = beginRow("vod", test::freeLoopbackPort());
  std::vector<uint32_t> at;
  transport_->onConnect = [this, &at] {
    at.push_back(clock_.tickCount());
    return false;  // refused at once
  };
  const int failuresBefore = failureCount();
  EXPECT_EQ(pb.stream().reopen(outagePlan(pb)), ReopenOutcome::ConnectFailed);
  EXPECT_EQ(failureCount(), failuresBefore + 1);
  EXPECT_EQ(lastFailureText(), u"连接失败3！");
  ASSERT_EQ(at.size(), size_t(app().TIMES * kConnectPhaseMsPerTime / kOutageConnectSpacingMs));
  for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], uint32_t(kOutageConnectSpacingMs)) << "try " << i;
  for (int ms : transport_->timeouts) EXPECT_LE(ms, kOutageConnectMs);
  endRow();

  // Once the stream has played, the outage is ridden out: four tries a
  // second while it is young, then the dead zone's back-off from a second
  // on, never more than one a second.
  Playback& played = beginRow("vod", test::freeLoopbackPort());
  played.stats.noteBody(1000);
  at.clear();
  transport_->timeouts.clear();
  transport_->onConnect = [this, &at] {
    at.push_back(clock_.tickCount());
    return false;
  };
  EXPECT_EQ(played.stream().reopen(outagePlan(played)), ReopenOutcome::ConnectFailed);
  ASSERT_GT(at.size(), 100u);
  size_t quick = 0;
  std::vector<uint32_t> backOff;
  for (size_t i = 1; i < at.size(); ++i) {
    if (at[i] - at[0] < uint32_t(kOutageQuickTriesMs)) {
      EXPECT_EQ(at[i] - at[i - 1], uint32_t(kOutageConnectSpacingMs)) << "try " << i;
      ++quick;
    } else {
      EXPECT_GE(at[i] - at[i - 1], 1000u) << "try " << i;
      backOff.push_back(at[i] - at[i - 1]);
    }
  }
  EXPECT_GT(quick, 100u);
  ASSERT_GT(backOff.size(), 5u) << "the dead zone is ridden out beyond the quick tries";
  EXPECT_LT(backOff.front(), 2000u) << "the back-off starts from a second";
  EXPECT_GT(backOff.back(), 20000u);
  // Past the quick tries each connect may wait its whole time, so a link
  // whose answers come later than a second still gets through.
  ASSERT_EQ(transport_->timeouts.size(), at.size());
  for (size_t i = 0; i < at.size(); ++i) {
    if (at[i] - at[0] < uint32_t(kOutageQuickTriesMs) - 1000) EXPECT_EQ(transport_->timeouts[i], kOutageConnectMs);
    if (at[i] - at[0] > uint32_t(kOutageQuickTriesMs) + 1000) EXPECT_EQ(transport_->timeouts[i], kConnectTimeoutMs);
  }
}

// On the socket, an outage's connects overlap: a peer that drops handshakes
// for a while (its queue full) is reached by one race, whatever each
// connect's own back-off, and the stream is asked again from its next byte.
TEST_F(ReopenTest, AnOutageReachesAPeerThatDroppedHandshakesInOneRace) {
  int port = 0;
  const int listener = test::listenLoopback(0, port);
  ASSERT_GE(listener, 0);
  const int filler = test::connectLoopback(port);
  ASSERT_GE(filler, 0);
  Playback& pb = beginRow("vod", port);
  std::string request;
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ::listen(listener, 16);  // room for handshakes again
    pollfd p{listener, POLLIN, 0};
    // The filler first, then the reader's connection.
    for (int accepted = 0; accepted < 2 && ::poll(&p, 1, 5000) > 0; ++accepted) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) break;
      char buffer[2048];
      pollfd r{fd, POLLIN, 0};
      if (accepted == 1 && ::poll(&r, 1, 5000) > 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) request.assign(buffer, static_cast<size_t>(n));
      }
      ::close(fd);
    }
  });
  EXPECT_EQ(pb.stream().reopen(outagePlan(pb)), ReopenOutcome::Sent);
  peer.join();
  ::close(filler);
  ::close(listener);
  EXPECT_EQ(transport_->races, std::vector<int>{kOutageConnectMs}) << "one race, its connects overlapping";
  EXPECT_NE(request.find("Range: bytes=5000-"), std::string::npos) << request;
}

// On a link slow to answer, an outage's short connects are never much
// shorter than the last connect that got through took.
TEST_F(ReopenTest, AnOutageConnectWaitsLongerOnALinkSlowToAnswer) {
  test::ScriptedHttpServer peer;
  peer.addReply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  Playback& pb = beginRow("vod", peer.port());
  pb.stats.noteBody(1000);
  transport_->onConnect = [this] {
    clock_.sleep(800);  // the answer to the connect came after 0.8 s
    return true;
  };
  ASSERT_TRUE(reopened(pb.stream().reopen(reopenPlan(ReopenKind::Stall, pb))));
  transport_->timeouts.clear();
  transport_->onConnect = [] { return false; };
  EXPECT_EQ(pb.stream().reopen(outagePlan(pb)), ReopenOutcome::ConnectFailed);
  ASSERT_FALSE(transport_->timeouts.empty());
  EXPECT_EQ(transport_->timeouts.front(), 2400);
}

TEST_F(ReopenTest, NoAttemptsRunsTheConnectedStepsAndSendsNothing) {
  app().TIMES = 0;
  Playback& pb = beginRow("vod", test::freeLoopbackPort());
  pb.downloading = false;
  int connects = 0;
  transport_->onConnect = [&connects] { return ++connects, true; };
  EXPECT_EQ(pb.stream().reopen(reopenPlan(ReopenKind::Seek, pb)), ReopenOutcome::NotAsked);
  EXPECT_EQ(connects, 0);
  EXPECT_TRUE(pb.needKeyFrame.load());
  EXPECT_TRUE(pb.downloading.load());
  EXPECT_TRUE(pb.stream().receiving());
}

// Every "flive" range request begins a new FLV stream, whose first batch reads
// a file header again; a live batch does not.
TEST_F(ReopenTest, FliveRangeRequestsMarkANewStream) {
  for (const char* mode : {"flive", "live"}) {
    SCOPED_TRACE(mode);
    test::ScriptedHttpServer peer;
    peer.addReply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    Playback& pb = beginRow(mode, peer.port());
    pb.streamStart = false;
    EXPECT_EQ(pb.stream().reopen(reopenPlan(ReopenKind::Stall, pb)), ReopenOutcome::Sent);
    EXPECT_EQ(pb.streamStart.load(), std::strcmp(mode, "flive") == 0);
    endRow();
  }
}

}  // namespace
}  // namespace lanterna
