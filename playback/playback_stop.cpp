#include "playback/playback_stop.h"

#include "core/commands.h"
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

// What the stopped playback was lent, or without one what the caller lends.
MediaQueues* queuesInUse(const Playback* playback, const StopSteps& steps) {
  return playback && playback->queues ? playback->queues : steps.queues;
}
Event* runEventInUse(const Playback* playback, const StopSteps& steps) {
  return playback && playback->runEvent ? playback->runEvent : steps.runEvent;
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
  if (!playback) return;
  std::unique_ptr<Thread>& video = playback->videoThread;
  std::unique_ptr<Thread>& audio = playback->audioThread;
  std::unique_ptr<Thread> receiveThread = playback->stream().takeReceiveThread();
  if (receiveThread && video && audio) {
    if (waitForEnd({receiveThread.get(), video.get(), audio.get()}, kGraceAllThreeMs)) {
      receiveThread.reset();
      video.reset();
      audio.reset();
      return;
    }
    giveUpDecoding(audio, kGraceAudioMs, steps);
    giveUpDecoding(video, kGraceVideoMs, steps);
    retireThread(receiveThread, kGraceReceiveMs);
    return;
  }
  retireThread(receiveThread, kGraceSingleMs);
  giveUpDecoding(video, kGraceSingleMs, steps);
  giveUpDecoding(audio, kGraceSingleMs, steps);
}

void resetPlayback(Playback* playback, const StopSteps& steps) {
  if (playback) {
    // The flags go down first, so no worker starts anything new; the status
    // line shows neither buffering nor a fill level.
    playback->playbackOpen = false;
    playback->playing = false;
    playback->requestOk = false;
    playback->playState = 2;
    playback->buffering = false;
    playback->bufferPercent = 0;
    playback->targetPercent = 0;
    playback->playClock.clear();
  }
  // Queued packets of the old stream; its received bytes went with its playback.
  if (MediaQueues* q = queuesInUse(playback, steps)) q->flush();
  // Back in window mode, stopped.
  playbackUi().leaveFullScreen();
  call(steps.closeOutput);
  // The next stream's end and its declared media are its own.
  avClock().endOfData = 0;
  setDeclaredMedia(kDeclaresBoth);
  // The stream client stands at the start, with no connection of its own.
  if (HttpStream* s = httpStream()) {
    setPosition(*s, 0);
    setEndOffset(*s, 0);
    setActive(*s, false);
  }
  playbackUi().setPauseItemText(u"暂停");
}

bool stopPlayback(const StopSteps& steps, const StopOptions& options) {
  const std::shared_ptr<Playback> playback = takeCurrentPlayback();
  Event* runEvent = runEventInUse(playback.get(), steps);
  const bool running = playback != nullptr;
  wakePlaybackWorkers();
  if (running) {
    playback->downloading = false;
    playback->playbackOpen = false;
    playback->stream().close();
    // The decoding threads wait on runEvent; they must wake to see the flags.
    if (runEvent) runEvent->set();
    sleepMs(options.settleMs);
    playback->playing = false;
    playback->requestOk = false;
    // Before the receive thread: the reader may be starting one.
    playback->stream().stop(kControlWorkerGraceMs);
    stopWorkerThreads(playback.get(), steps);
  }
  resetPlayback(playback.get(), steps);
  if (HttpStream* s = httpStream()) resetHttpStream(*s);
  if (runEvent) runEvent->reset();
  return running;
}

}  // namespace lanterna
