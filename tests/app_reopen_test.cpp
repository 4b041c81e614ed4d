// The one connect-then-request routine, as each of its six callers plans it:
// which text a failing connect or request shows, and which request goes out,
// against a scripted loopback peer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "app/shell_hooks.h"
#include "app/stopping.h"
#include "core/player_app.h"
#include "media/packet_queue.h"
#include "net/http_stream.h"
#include "net/stream_link.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "playback/download_common.h"
#include "playback/flv_download.h"
#include "playback/live_download.h"
#include "playback/playback_control.h"
#include "playback/reopen.h"
#include "support/net_peers.h"
#include "support/playback_fixtures.h"

namespace lanterna {
namespace {

enum class Failing { Nothing, Connect, Request };

struct Caller {
  const char* name;
  const char* mode;
  std::function<ReopenPlan(uint32_t)> plan;
  const char16_t* connectText;
  std::string request;  // the request line's target and the line that says what is asked
};

class ReopenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static MediaQueues queues;
    app().packetQueues = &queues;
    if (!httpStream()) createHttpStream();
    shellHooks() = defaultShellHooks();
    app().TIMES = 1;
    app().LIMIT = 100000;
    app().accessMode = 2;
    app().bufferPercent = 0;
    app().playState = 0;
    app().liveSequence = -1;
    app().mainWindow = nullptr;
  }
  void TearDown() override { endRow(); }

  void beginRow(const char* mode, int port) {
    std::snprintf(app().stream.mode, sizeof app().stream.mode, "%s", mode);
    std::snprintf(streamLink().url, sizeof streamLink().url, "http://127.0.0.1:%d/s.flv", port);
    HttpStream& s = *httpStream();
    resetHttpStream(s);
    s.totalBytes = kStartTotalBytes;
    s.position = 5000;
    packetSeq = 41;
    proc().playbackOpen = 1;
    proc().receiverStarted = 1;
  }
  // Ends whatever the plan started (the receive thread of a start or a seek).
  void endRow() {
    proc().receiverStarted = 0;
    proc().playbackOpen = 0;
    proc().playbackGeneration.fetch_add(1);
    if (HttpStream* s = httpStream()) closeStream(*s);
    if (app().receiveThread) {
      app().receiveThread->wait(5000);
      app().receiveThread.reset();
    }
    resetLiveDownload();
  }

  test::InstantClock clock_;
};

TEST_F(ReopenTest, EachCallerShowsItsTextAndAsksForItsRequest) {
  const Caller callers[] = {
      {"start", "vod", startPlan, u"连接失败2！", "GET /s.flv |Range: bytes=5000-104999"},
      {"stall", "vod", stallPlan, u"连接失败3！", "GET /s.flv |Range: bytes=5000-104999"},
      {"seek", "vod", [](uint32_t g) { return seekPlan(g, 3000); }, u"连接失败！",
       "GET /s.flv |Range: bytes=3000-102999"},
      // The first range of a stream asks LIMIT / 5.
      {"next range", "vod", [](uint32_t g) { return nextRangePlan(0, g); }, u"连接失败！",
       "GET /s.flv |Range: bytes=5000-24999"},
      // A starved buffer asks 100 packets from the one read last.
      {"next batch", "live", nextBatchPlan, u"连接失败！", "GET /s.flv?startseq=41&count=100&media=-1 |"},
      {"hand-over", "vod", handOverPlan, u"连接失败1！", "GET /s.flv |Range: bytes=5000-104999"},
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
      beginRow(c.mode, port);
      ReopenPlan plan = c.plan(proc().playbackGeneration.load());
      int sends = 0;
      if (failing == Failing::Request) {
        // The connection is lost just before every request.
        auto send = plan.send ? plan.send : sendOnStream;
        plan.send = [send, &sends](const ReopenRequest& r) {
          ++sends;
          closeStream(*httpStream());
          return send(r);
        };
      }
      const int failuresBefore = failureCount();
      clock_.clear();
      const ReopenOutcome outcome = reopenStream(plan);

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
          // Refused at once every time, yet the tries span the phase (TIMES x 6 s),
          // so a server back within it is found again.
          EXPECT_GE(clock_.sleptMs(), 99 * 60);
          break;
        case Failing::Request:
          EXPECT_EQ(outcome, ReopenOutcome::RequestFailed);
          EXPECT_EQ(sends, 100);
          EXPECT_EQ(failureCount(), failuresBefore + 1);
          EXPECT_EQ(lastFailureText(), u"申请播放失败！");
          EXPECT_TRUE(peer.requests().empty());
          break;
      }
      endRow();
    }
  }
}

TEST_F(ReopenTest, APlaybackEndedMeanwhileEndsTheTriesQuietly) {
  beginRow("vod", test::freeLoopbackPort());
  ReopenPlan plan = stallPlan(proc().playbackGeneration.load());
  int connects = 0;
  plan.connect = [&connects] {
    if (++connects == 3) proc().playbackGeneration.fetch_add(1);  // back to the portal
    return false;
  };
  const int failuresBefore = failureCount();
  EXPECT_EQ(reopenStream(plan), ReopenOutcome::Gone);
  EXPECT_EQ(connects, 3);
  EXPECT_EQ(failureCount(), failuresBefore);
}

TEST_F(ReopenTest, NoAttemptsRunsTheConnectedStepsAndSendsNothing) {
  app().TIMES = 0;
  beginRow("vod", test::freeLoopbackPort());
  ReopenPlan plan = seekPlan(proc().playbackGeneration.load(), 0);
  bool sent = false;
  plan.send = [&sent](const ReopenRequest&) { return sent = true; };
  EXPECT_EQ(reopenStream(plan), ReopenOutcome::NotAsked);
  EXPECT_FALSE(sent);
  EXPECT_EQ(app().needKeyFrame.load(), 1);
  EXPECT_NE(app().receiveThread, nullptr);
}

}  // namespace
}  // namespace lanterna
