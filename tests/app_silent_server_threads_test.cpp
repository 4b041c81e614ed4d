// A server that takes the connection and then says nothing must never hold
// the window: the seek key and the back key return to the event loop at once,
// whatever the network does, because the stream reader does the waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/keys.h"
#include "app/main_window.h"
#include "app/playback_window.h"
#include "app/shell_hooks.h"
#include "app/window_proc.h"
#include "core/commands.h"
#include "core/player_app.h"
#include "media/packet_queue.h"
#include "net/http_stream.h"
#include "net/stream_link.h"
#include "platform/fake/fake_platform.h"
#include "playback/playback.h"
#include "playback/playback_control.h"
#include "support/loopback_server.h"
#include "support/net_peers.h"

namespace lanterna {
namespace {

using Steady = std::chrono::steady_clock;

// Takes every connection, reads its request, and never answers.
class MuteServer {
 public:
  MuteServer() {
    acceptor_.start([this](int fd) {
      std::string head;
      if (test::readRequestHead(fd, head, 5000, acceptor_.stopping()) == test::HeadRead::Complete) requests_ += 1;
      test::holdUntilClientLeaves(fd, acceptor_.stopping(), 20000);
    });
  }
  int port() const { return acceptor_.port(); }
  bool waitForRequests(int count, int timeoutMs) const {
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    while (requests_.load() < count) {
      if (Steady::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::atomic<int> requests_{0};
  test::LoopbackAcceptor acceptor_{8, 50, test::LoopbackAcceptor::Serving::ThreadPerConnection};
};

class SilentServer : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.install();
    saved_ = shellHooks();
    shellHooks() = defaultShellHooks();
    // Nothing here plays sound (a silent server never fills the buffer, so
    // no decoding thread starts either).
    shellHooks().closeOutput = nullptr;
    resetProcessState();
    PlayerApp& a = app();
    static MediaQueues queues;
    a.packetQueues = &queues;
    if (!httpStream()) createHttpStream();
    a.TIMES = 1;
    a.LIMIT = 100000;
    a.accessMode = 2;
    std::snprintf(a.stream.mode, sizeof a.stream.mode, "vod");
    a.mainWindow = platform_.createMainWindow(u"Lanterna", u"LANTERNA", mainWindowProc);
    if (!proc().runEvent) proc().runEvent = new Event();
  }
  void TearDown() override {
    send(MessageKind::Command, kCmdBackToPortal);
    shellHooks() = saved_;
    app().mainWindow = nullptr;
  }
  // The time one message takes to come back from the window procedure.
  long timedSend(MessageKind kind, uint32_t wParam) {
    const auto start = Steady::now();
    send(kind, wParam);
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
  }
  void send(MessageKind kind, uint32_t wParam) {
    Message m;
    m.kind = kind;
    m.wParam = wParam;
    platform_.window()->deliver(m);
  }
  void play(int port) {
    std::snprintf(streamLink().url, sizeof streamLink().url, "http://127.0.0.1:%d/v.flv", port);
    ASSERT_EQ(startPlayback(processPlaybackSupply()), 1);
    // What the metadata would have said: ten minutes, a megabyte a minute.
    currentPlayback()->properties.durationSeconds = 600;
    currentPlayback()->properties.fileSize = 10000000;
  }

  FakePlatform platform_;
  ShellHooks saved_;
};

TEST_F(SilentServer, SeekAndBackReturnAtOnceWhileTheServerSaysNothing) {
  MuteServer server;
  play(server.port());
  ASSERT_TRUE(server.waitForRequests(1, 5000));
  ASSERT_TRUE(waitPlaybackIdle(5000));

  // Right down and up: a seek to minute 1, its reconnection left to the reader.
  EXPECT_LT(timedSend(MessageKind::KeyDown, kKeyRight), 100);
  EXPECT_LT(timedSend(MessageKind::KeyUp, kKeyRight), 100);
  ASSERT_NE(currentPlayback(), nullptr);
  EXPECT_NE(currentPlayback()->seek.load(), SeekState::None);
  ASSERT_TRUE(server.waitForRequests(2, 10000)) << "the seek's request never went out";

  EXPECT_LT(timedSend(MessageKind::Command, kCmdBackToPortal), 100);
  EXPECT_EQ(currentPlayback(), nullptr);
}

// The same while the connect itself hangs (a listener that never accepts).
TEST_F(SilentServer, BackReturnsAtOnceWhileTheConnectHangs) {
  test::SilentListener listener;
  play(listener.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reader is inside its connect
  EXPECT_LT(timedSend(MessageKind::KeyDown, kKeyRight), 100);
  EXPECT_LT(timedSend(MessageKind::KeyUp, kKeyRight), 100);
  EXPECT_LT(timedSend(MessageKind::Command, kCmdBackToPortal), 100);
  EXPECT_EQ(currentPlayback(), nullptr);
}

}  // namespace
}  // namespace lanterna
