#include "playback/playback_stop.h"

#include "core/commands.h"
#include "core/player_app.h"
#include "media/packet_queue.h"
#include "media/play_ctr.h"
#include "media/stream_content.h"
#include "media/wave_out.h"
#include "net/http_stream.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "playback/playback.h"
#include "playback/playback_ui.h"
#include "playback/stream_reader.h"

namespace lanterna {

namespace {

template <typename F, typename... A>
void call(const F& f, A&&... args) {
  if (f) f(std::forward<A>(args)...);
}

void giveUpDecoding(std::unique_ptr<Thread>& t, int graceMs, const StopSteps& steps) {
  if (!retireThread(t, graceMs)) call(steps.retireDecodingThreads);
}

}  // namespace

StopSteps defaultStopSteps() {
  StopSteps s;
  s.closeOutput = [] { closeOutput(); };
  s.retireDecodingThreads = [] { retireDecodingThreads(); };
  return s;
}

bool retireThread(std::unique_ptr<Thread>& t, int graceMs) {
  if (!t) return true;
  bool ended = !t->running() || (graceMs > 0 && waitForEnd({t.get()}, graceMs));
  if (!ended) t->detach();
  t.reset();
  return ended;
}

void wakePlaybackWorkers() {
  advancePlaybackGeneration();
  playbackUi().dismissFailures();
}

void stopWorkerThreads(Playback* playback, const StopSteps& steps) {
  PlayerApp& a = app();
  std::unique_ptr<Thread> receiveThread = playback ? playback->stream().takeReceiveThread() : nullptr;
  if (receiveThread && a.videoThread && a.audioThread) {
    if (waitForEnd({receiveThread.get(), a.videoThread.get(), a.audioThread.get()}, kGraceAllThreeMs)) {
      receiveThread.reset();
      a.videoThread.reset();
      a.audioThread.reset();
      return;
    }
    giveUpDecoding(a.audioThread, kGraceAudioMs, steps);
    giveUpDecoding(a.videoThread, kGraceVideoMs, steps);
    retireThread(receiveThread, kGraceReceiveMs);
    return;
  }
  retireThread(receiveThread, kGraceSingleMs);
  giveUpDecoding(a.videoThread, kGraceSingleMs, steps);
  giveUpDecoding(a.audioThread, kGraceSingleMs, steps);
}

void resetPlayback(const StopSteps& steps) {
  PlayerApp& a = app();
  // The playback flags go down first, so no worker starts anything new.
  clearPlaybackFlags();
  // Queued packets of the old stream; its received bytes went with its playback.
  if (MediaQueues* q = a.packetQueues) q->flush();
  // Back in window mode, stopped.
  playbackUi().leaveFullScreen();
  a.playState = 2;
  call(steps.closeOutput);
  // The next stream's end and its declared media are its own.
  avClock().endOfData = 0;
  setDeclaredMedia(kDeclaresBoth);
  // Status line: neither buffering nor a fill level.
  a.buffering = false;
  a.bufferPercent = 0;
  a.targetPercent = 0;
  // The stream client stands at the start, with no connection of its own.
  if (HttpStream* s = httpStream()) {
    setPosition(*s, 0);
    setEndOffset(*s, 0);
    setActive(*s, false);
  }
  playbackUi().setPauseItemText(u"暂停");
}

bool stopPlayback(const StopSteps& steps, const StopOptions& options) {
  PlayerApp& a = app();
  ProcessState& p = proc();
  const std::shared_ptr<Playback> playback = takeCurrentPlayback();
  const bool running = playback || p.playbackOpen || a.videoThread || a.audioThread;
  wakePlaybackWorkers();
  if (running) {
    if (playback) playback->downloading = false;
    p.playbackOpen = false;
    if (playback) playback->stream().close();
    // The decoding threads wait on runEvent; they must wake to see the flags.
    if (p.runEvent) p.runEvent->set();
    sleepMs(options.settleMs);
    p.playing = false;
    p.requestOk = false;
    // Before the receive thread: the reader may be starting one.
    if (playback) playback->stream().stop(kControlWorkerGraceMs);
    stopWorkerThreads(playback.get(), steps);
  }
  // The start thread is not waited for: it ends by itself once it finds its
  // playback generation gone.
  retireThread(a.startThread, 0);
  resetPlayback(steps);
  if (HttpStream* s = httpStream()) resetHttpStream(*s);
  if (p.runEvent) p.runEvent->reset();
  return running;
}

}  // namespace lanterna
