#include "playback/playback_stop.h"

#include <chrono>

#include "core/commands.h"
#include "core/player_app.h"
#include "media/flv_reader.h"
#include "media/packet_queue.h"
#include "media/play_ctr.h"
#include "media/wave_out.h"
#include "net/http_stream.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "playback/download_common.h"
#include "playback/flv_download.h"
#include "playback/live_download.h"
#include "playback/playback_control.h"

namespace lanterna {

namespace {

template <typename F, typename... A>
void call(const F& f, A&&... args) {
  if (f) f(std::forward<A>(args)...);
}

template <typename F>
void onStream(F f) {
  if (HttpStream* s = httpStream()) f(*s);
}

void giveUpDecoding(std::unique_ptr<Thread>& t, int graceMs, const StopSteps& steps) {
  if (!retireThread(t, graceMs)) call(steps.retireDecodingThreads);
}

}  // namespace

StopSteps defaultStopSteps() {
  StopSteps s;
  s.closeStream = [] { onStream([](HttpStream& h) { closeStream(h); }); };
  s.resetHttpStream = [] { onStream([](HttpStream& h) { resetHttpStream(h); }); };
  s.resetStreamPosition = [] {
    onStream([](HttpStream& h) {
      setPosition(h, 0);
      setEndOffset(h, 0);
      setActive(h, 0);
    });
  };
  s.closeOutput = [] { closeOutput(); };
  s.resetDownloads = [] {
    resetFlvDownload();
    resetLiveDownload();
    flvReader().baseArmed = 1;
  };
  s.stopControlWorker = [](int ms) { stopControlWorker(ms); };
  s.retireDecodingThreads = [] { retireDecodingThreads(); };
  return s;
}

bool retireThread(std::unique_ptr<Thread>& t, int graceMs) {
  if (!t) return true;
  bool ended = !t->running() || (graceMs > 0 && t->wait(graceMs));
  if (!ended) t->detach();
  t.reset();
  return ended;
}

void wakePlaybackWorkers() {
  proc().playbackGeneration.fetch_add(1);
  if (Window* w = app().mainWindow) w->dismissMessageBoxes();
}

void stopWorkerThreads(const StopSteps& steps) {
  PlayerApp& a = app();
  if (a.receiveThread && a.videoThread && a.audioThread) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kGraceAllThreeMs);
    auto left = [&] {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      return ms > 0 ? static_cast<int>(ms) : 0;
    };
    const bool allEnded = a.receiveThread->wait(left()) & a.videoThread->wait(left()) & a.audioThread->wait(left());
    if (allEnded) {
      a.receiveThread.reset();
      a.videoThread.reset();
      a.audioThread.reset();
      return;
    }
    giveUpDecoding(a.audioThread, kGraceAudioMs, steps);
    giveUpDecoding(a.videoThread, kGraceVideoMs, steps);
    giveUpDecoding(a.receiveThread, kGraceReceiveMs, steps);
    return;
  }
  for (std::unique_ptr<Thread>* t : {&a.receiveThread, &a.videoThread, &a.audioThread}) {
    giveUpDecoding(*t, kGraceSingleMs, steps);
  }
}

void resetPlayback(const StopSteps& steps) {
  PlayerApp& a = app();
  ProcessState& p = proc();
  // The playback flags go down first, so no worker starts anything new.
  clearPlaybackFlags();
  // Queued packets and received bytes of the old stream.
  if (MediaQueues* q = a.packetQueues) q->flush();
  receiveBuffer().clear();
  // Back in window mode, stopped.
  if (a.fullScreen == 1) call(steps.leaveFullScreen);
  a.playState = 2;
  call(steps.closeOutput);
  call(steps.resetDownloads);
  a.needKeyFrame = 0;
  // Status line: neither buffering nor a fill level.
  a.buffering = 0;
  a.bufferPercent = 0;
  call(steps.resetStreamPosition);
  if (p.playerMenuBar) p.playerMenuBar->setItemText(kCmdPause, u"暂停");
  // The next live batch and the play clock start again.
  a.liveSequence = -1;
  a.playClock.clear();
}

void stopPlayback(const StopSteps& steps, const StopOptions& options) {
  PlayerApp& a = app();
  ProcessState& p = proc();
  const bool running = p.playbackOpen == 1 || a.receiveThread || a.videoThread || a.audioThread;
  const bool connecting = a.startThread && a.startThread->running();
  wakePlaybackWorkers();
  if (running) {
    if (options.forgetSeek) {
      a.seekMinute = 0;
      a.seeking = 0;
      p.seekPending = 0;
      a.rateSampleCount = 0;
      a.measureRate = 1;
    }
    a.linkReady = 0;
    p.receiverStarted = 0;
    p.playbackOpen = 0;
    call(steps.closeStream);
    // The decoding threads wait on runEvent; they must wake to see the flags.
    if (p.runEvent) p.runEvent->set();
    sleepMs(options.settleMs);
    p.playing = 0;
    p.requestOk = 0;
    // Before the receive thread: a control job may start one.
    call(steps.stopControlWorker, kControlWorkerGraceMs);
    stopWorkerThreads(steps);
  } else if (connecting) {
    // A link still connecting: waking its connect ends it.
    call(steps.closeStream);
  }
  // The start thread is not waited for: it ends by itself once it finds its
  // playback generation gone.
  retireThread(a.startThread, 0);
  resetPlayback(steps);
  call(steps.resetHttpStream);
  if (p.runEvent) p.runEvent->reset();
}

}  // namespace lanterna
