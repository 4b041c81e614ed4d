// The stop's grace periods for the worker threads, on a clock the test moves:
// how long the stop waits before it gives a thread up, without waiting that
// long in real time.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/player_app.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "playback/playback.h"
#include "support/playback_supply.h"
#include "playback/playback_stop.h"
#include "playback/stream_reader.h"

namespace lanterna {
namespace {

// What lets the worker threads end. A thread given up outlives its test, so
// it reads nothing that the test owns.
std::atomic<bool> gRelease{false};
std::atomic<int> gWorkers{0};

// Lets every worker go, also those given up, and waits until they have ended.
void releaseWorkers() {
  gRelease = true;
  while (gWorkers.load() > 0) std::this_thread::yield();
}

// Every read moves the clock on by `step` ms; once it has passed `releaseAt`
// (ms after the start) the worker threads are let go, from inside that read.
class SteppingClock : public Clock {
 public:
  SteppingClock() { setClock(this); }
  ~SteppingClock() override { setClock(nullptr); }
  uint32_t tickCount() override {
    const uint32_t now = now_.fetch_add(kStep) + kStep;
    if (now - kStart >= releaseAt.load()) gRelease.store(true);
    return now;
  }
  void sleep(int ms) override { now_.fetch_add(static_cast<uint32_t>(ms > 0 ? ms : 0)); }
  // Milliseconds of this clock since the start, without moving it.
  uint32_t elapsed() const { return now_.load() - kStart; }

  static constexpr uint32_t kStep = 50;
  static constexpr uint32_t kStart = 5000;
  std::atomic<uint32_t> releaseAt{UINT32_MAX};

 private:
  std::atomic<uint32_t> now_{kStart};
};

// A transport whose receive thread runs until the workers are let go.
class HeldTransport final : public StreamTransport {
 public:
  bool connect(int) override { return true; }
  bool send(const StreamRequest&) override { return true; }
  void close() override {}
  void receive(const ReceiverPlayback&) override {
    while (!gRelease.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    gWorkers.fetch_sub(1);
  }
  StreamFigures figures() const override { return {}; }
  void expectNewAnswer() override {}
  void clearBadResponse() override {}
  void rewind(int32_t, int32_t) override {}
};

class StopGrace : public ::testing::Test {
 protected:
  void SetUp() override {
    setTransportFactory([](const Playback&) { return std::make_unique<HeldTransport>(); });
  }
  void TearDown() override {
    endRow();
    setTransportFactory(nullptr);
  }
  // A playback with its receive thread running.
  Playback& beginRow() {
    playback_ = beginPlayback(playbackGeneration(), test::processSupply());
    gWorkers.fetch_add(1);
    playback_->stream().startReceiving();
    return *playback_;
  }
  void endRow() {
    releaseWorkers();
    if (!playback_) return;
    for (auto* t : {&playback_->videoThread, &playback_->audioThread}) t->reset();
    // A receive thread given up still holds the playback; it lets go once it ends.
    std::weak_ptr<Playback> held = playback_;
    takeCurrentPlayback();
    playback_.reset();
    while (!held.expired()) std::this_thread::yield();
  }
  std::unique_ptr<Thread> worker() {
    gWorkers.fetch_add(1);
    return Thread::start("worker", [] {
      while (!gRelease.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      gWorkers.fetch_sub(1);
      return 0;
    });
  }
  SteppingClock clock_;
  std::shared_ptr<Playback> playback_;
};

// Three threads get 3000 ms together, then audio 1000, video 1000 and receive
// 2000 more each; one alone gets 1000.
TEST_F(StopGrace, EachThreadIsWaitedForItsGraceThenGivenUp) {
  struct Case {
    const char* what;
    bool three;
    uint32_t endsAtMs;  // clock time at which the threads end
    uint32_t stopMs;    // how long the stop waited
    int givenUp;
  } cases[] = {
      {"three, ending inside the shared grace", true, 2800, 2800, 0},
      {"three that never end", true, UINT32_MAX, 3000 + 1000 + 1000 + 2000, 3},
      {"one alone, ending inside its grace", false, 800, 800, 0},
      {"one alone that never ends", false, UINT32_MAX, 1000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gRelease = false;
    clock_.releaseAt = UINT32_MAX;
    Playback& pb = beginRow();
    if (c.three) {
      pb.videoThread = worker();
      pb.audioThread = worker();
    }
    const int detachedBefore = detachedThreadCount();
    const uint32_t before = clock_.elapsed();
    clock_.releaseAt = c.endsAtMs == UINT32_MAX ? UINT32_MAX : before + c.endsAtMs;
    stopWorkerThreads(&pb, StopSteps{});
    const uint32_t waited = clock_.elapsed() - before;
    // The stop reads the clock once per short wait, so it may overshoot by a
    // step or two per grace period.
    EXPECT_GE(waited, c.stopMs);
    EXPECT_LE(waited, c.stopMs + 4 * 2 * SteppingClock::kStep);
    EXPECT_EQ(detachedThreadCount() - detachedBefore, c.givenUp);
    EXPECT_FALSE(pb.stream().receiving());
    EXPECT_EQ(pb.videoThread, nullptr);
    EXPECT_EQ(pb.audioThread, nullptr);
    endRow();
  }
}

}  // namespace
}  // namespace lanterna
