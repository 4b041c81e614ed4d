#include "playback/playback_control.h"

#include <cstring>
#include <functional>
#include <memory>

#include "core/commands.h"
#include "core/player_app.h"
#include "core/stream_mode.h"
#include "media/packet_queue.h"
#include "media/play_ctr.h"
#include "media/stream_content.h"
#include "media/wave_out.h"
#include "net/http_stream.h"
#include "net/stream_link.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "playback/download_common.h"
#include "playback/flv_download.h"
#include "playback/live_download.h"
#include "playback/playback_stop.h"
#include "playback/reopen.h"
#include "store/link_list.h"

namespace lanterna {

namespace {

void (*gLeaveFullScreen)() = nullptr;

void (*gStartDecoders)() = startDecodingThreads;

void leaveFullScreen() {
  if (app().fullScreen.load() == 1 && gLeaveFullScreen) gLeaveFullScreen();
}

void setPauseItemText(const char16_t* text) {
  if (MenuBar* bar = proc().playerMenuBar) bar->setItemText(kCmdPause, text);
}

DataHandler currentHandler() { return isLiveMode(app().stream.mode) ? onLiveData : onFlvData; }

// One job at a time off the user-interface thread. Touched only from the
// user-interface thread; the job itself reports its end through `done`.
struct ControlWorker {
  std::unique_ptr<Thread> thread;
  std::shared_ptr<std::atomic<bool>> done;

  bool busy() const { return thread && done && !done->load(); }

  bool run(const char* name, std::function<void()> job) {
    if (busy()) return false;
    retireThread(thread, 1000);  // its job is over; the thread is on its way out
    done = std::make_shared<std::atomic<bool>>(false);
    auto flag = done;
    thread = Thread::start(name, [flag, job = std::move(job)] {
      job();
      flag->store(true);
      return 0;
    });
    return true;
  }

  bool waitIdle(int timeoutMs) { return !thread || thread->wait(timeoutMs); }

  void stop(int timeoutMs) {
    if (!thread) return;
    retireThread(thread, timeoutMs);
    done.reset();
  }
};

ControlWorker& worker() {
  static ControlWorker w;
  return w;
}

// Copies at most size - 1 bytes and terminates.
void copyText(char* out, size_t size, const char* text) {
  size_t n = strnlen(text, size - 1);
  std::memcpy(out, text, n);
  out[n] = 0;
}

void addToHistory() {
  LinkRecord record;
  copyText(record.title, sizeof record.title, streamLink().title);
  copyText(record.url, sizeof record.url, streamLink().url);
  copyText(record.mode, sizeof record.mode, app().stream.mode);
  historyList().add(record);
  historyList().save();
}

// The stall reconnection's pause after a failed attempt: 2 s, checked each second.
bool stallPause(uint32_t generation) {
  return sleepWhileAlive(1000, generation) && sleepWhileAlive(1000, generation);
}

// The request of a start or a reconnection: from where the stream stands,
// LIMIT bytes, or 50 live packets from the sequence in force.
ReopenRequest firstRequest() {
  ReopenRequest r;
  r.isLive = isLiveMode(app().stream.mode) ? 1 : 0;
  r.length = app().LIMIT;
  r.count = 50;
  return r;
}

// Once connected: this playback's receive thread on the stream, and wanted.
bool startReceiver() {
  if (HttpStream* s = httpStream()) startPlaybackReceiver(*s);
  proc().receiverStarted = 1;
  return true;
}

}  // namespace

ReopenPlan startPlan(uint32_t generation) {
  ReopenPlan plan = reopenPlanFor(generation);
  // A back-to-portal (or exit) during the loops ends them: the playback of
  // this start is gone, and nothing may be started for it.
  plan.alive = [generation] { return generationCurrent(generation) && proc().playbackOpen.load() == 1; };
  plan.handler = currentHandler();
  plan.connectFailedText = kTextConnectFailed2;
  plan.afterConnect = startReceiver;
  plan.request = firstRequest();
  plan.beforeRequest = [](ReopenRequest& r) {
    r.start = streamPosition();
    r.sequence = app().liveSequence.load();
    return true;
  };
  plan.afterSent = [] {
    proc().requestOk = 1;
    addToHistory();
  };
  return plan;
}

ReopenPlan stallPlan(uint32_t generation) {
  ReopenPlan plan = reopenPlanFor(generation);
  plan.alive = [generation] { return downloadAlive(generation); };
  plan.pauseAfterFailure = [generation] { return stallPause(generation); };
  plan.handler = currentHandler();
  plan.connectFailedText = kTextConnectFailed3;
  plan.request = firstRequest();
  plan.beforeRequest = [](ReopenRequest& r) {
    if (isLiveMode(app().stream.mode) && liveRejoinDue()) requestLiveRejoin();
    // Ask again from the packet read last, so nothing is skipped.
    app().liveSequence = static_cast<int32_t>(packetSeq.load());
    r.start = streamPosition();
    r.sequence = app().liveSequence.load();
    return true;
  };
  return plan;
}

ReopenPlan seekPlan(uint32_t generation, int32_t start) {
  ReopenPlan plan = reopenPlanFor(generation);
  plan.alive = [generation] { return generationCurrent(generation); };
  plan.handler = onFlvData;
  plan.connectFailedText = kTextConnectFailed;
  plan.afterConnect = [] {
    app().needKeyFrame = 1;
    return startReceiver();
  };
  plan.request = firstRequest();
  plan.request.start = start;
  plan.beforeRequest = [](ReopenRequest& r) {
    r.sequence = app().liveSequence.load();
    return true;
  };
  return plan;
}

namespace {

void stallReconnect(uint32_t generation) {
  if (!httpStream()) return;
  reopenStream(stallPlan(generation));
}

// The seek's connect and request, after the user-interface thread has
// stopped the download and cleared the buffer.
void seekConnect(uint32_t generation, int32_t start) {
  if (!httpStream()) return;
  if (!reopened(reopenStream(seekPlan(generation, start)))) return;
  if (!generationCurrent(generation)) return;
  app().linkReady = 1;
  app().seeking = 0;
}

}  // namespace

int32_t bufferPercentFor(int32_t videoPackets) {
  return static_cast<int32_t>(static_cast<float>(videoPackets) * 0.0005f * 100.0f);
}

int64_t seekStartOffset(int32_t fileSize, int32_t durationSeconds, int32_t minute) {
  if (durationSeconds <= 0) return -1;
  return static_cast<int64_t>(fileSize / durationSeconds) * minute * 60;
}

int startPlaybackFor(uint32_t generation) {
  if (!generationCurrent(generation)) return 0;
  proc().playbackOpen = 1;
  if (!httpStream()) return 0;
  return reopened(reopenStream(startPlan(generation))) ? 1 : 0;
}

int startPlayback() { return startPlaybackFor(proc().playbackGeneration.load()); }

bool startPlaybackAsync() {
  const uint32_t generation = proc().playbackGeneration.load();
  return worker().run("start", [generation] { startPlaybackFor(generation); });
}

bool wholeFileIn(bool fileComplete, bool vod) { return fileComplete && vod; }

TickDecision decideTick(const TickInputs& in) {
  TickDecision d;
  d.playState = in.playState;
  d.playing = in.playing;
  d.buffering = in.buffering;
  d.seekPending = in.seekPending;

  if (in.tap) {
    d.bufferPercent = in.shownPercent;
    const bool enough = in.shownPercent >= 2 && in.linkReady;
    if (enough && !in.playing) {
      d.runEvent = TickDecision::Event::Set;
      d.startDecoders = true;
      d.playing = true;
      d.buffering = false;
    } else if (enough && in.playing && in.playState == 0 && in.buffering) {
      d.runEvent = TickDecision::Event::Set;
      d.buffering = false;
    } else if (!in.fullScreen && in.playing && in.playState == 0 && !in.buffering) {
      d.enterFullScreen = true;
    } else if (in.fullScreen) {
      d.leaveFullScreen = true;
    }
    return d;
  }

  // Focus rule: a window that lost the foreground pauses.
  if (in.playbackOpen && !in.foreground) {
    d.pauseForFocus = true;
    d.playState = 1;
    d.runEvent = TickDecision::Event::Reset;
    d.leaveFullScreen = true;
  }

  const int32_t percent = bufferPercentFor(in.queuedVideo);
  d.bufferPercent = percent;

  // Start decoding. A whole file too short for 4 % starts with what it has.
  const bool allIn = in.wholeFileIn && in.queuedVideo > 0;
  if ((percent >= 4 || allIn) && d.playing == 0 && in.linkReady == 1) {
    d.runEvent = TickDecision::Event::Set;
    d.startDecoders = true;
    d.playState = 0;
    d.buffering = 0;
    d.playing = 1;
  }
  // Hold. Not once the whole file is in: nothing more can come, and
  // holding would keep the last second from ever reaching its end.
  if (d.playing == 1 && percent <= 0 && !in.wholeFileIn) {
    d.runEvent = TickDecision::Event::Reset;
    d.buffering = 1;
    d.leaveFullScreen = true;
  }
  // A whole file needs no refill before it goes on: what is left of it (the
  // end after a hold, or a seek close to the end) plays out at any fill.
  if (d.playing == 1 && in.wholeFileIn && in.linkReady == 1 && d.playState == 0 && percent < 4) {
    d.runEvent = TickDecision::Event::Set;
    d.buffering = 0;
  }
  // Resume.
  if (d.playing == 1 && percent >= 4 && in.linkReady == 1 && d.playState == 0) {
    d.runEvent = TickDecision::Event::Set;
    d.buffering = 0;
  }
  // After a key seek.
  if (d.playing == 1 && percent >= 4 && d.seekPending == 1 && d.playState == 0) {
    d.runEvent = TickDecision::Event::Set;
    d.buffering = 0;
    d.seekPending = 0;
  }

  // Stall reconnection. A complete on-demand file is idle on purpose, and a
  // refused stream stays stopped; neither is reconnected. One at a time.
  d.reconnect = in.receiving && (in.badResponse || in.idleRounds > kStallIdleRounds) && !in.wholeFileIn &&
                !in.refused && !in.reconnecting;
  // A server that keeps refusing (an error page, a header without the
  // stream's fields) is not asked again and again: after TIMES refusals in a
  // row with no body byte between them the playback gives up.
  if (d.reconnect && in.badResponse && in.times > 0 && in.refusedAnswers >= in.times) {
    d.reconnect = false;
    d.giveUp = true;
  }

  // The end of an on-demand file: all of it has been queued, and shown and
  // heard (the last picture presented, the output played out).
  d.endOfStream = in.playbackOpen && in.wholeFileIn && in.fileQueued && in.linkReady == 1 && in.playedOut;
  if (d.endOfStream) d.reconnect = false;
  return d;
}

namespace {

bool threadRunning(const std::unique_ptr<Thread>& t) { return t && t->running(); }

// Nothing of the playback is left to show or play. Decoding threads that were
// never started have played out only when nothing came for them.
bool playedOut(uint8_t playing) {
  PlayerApp& a = app();
  if (playing == 0) {
    MediaQueues* q = a.packetQueues;
    return !q || (q->videoQueue.count() == 0 && q->audioQueue.count() == 0);
  }
  return decodersDrained(threadRunning(a.videoThread), threadRunning(a.audioThread));
}

// The stream keeps refusing: the download stays stopped (as after a record
// too large to hold) and the request failure is reported off this thread.
void giveUpRefusedStream() {
  if (HttpStream* s = httpStream()) {
    s->badResponse = 0;
    closeStream(*s);
  }
  downloadRefused = 1;
  const uint32_t generation = proc().playbackGeneration.load();
  worker().run("refused", [generation] { reportFailure(kTextRequestFailed, generation); });
}

// What the end of an on-demand stream does; the window (or the check) then
// stops the threads on the end-of-stream command.
void endOnDemandPlayback() {
  ProcessState& p = proc();
  PlayerApp& a = app();
  p.playbackOpen = 0;
  if (p.runEvent) p.runEvent->set();
  p.requestOk = 0;
  a.playState = 2;
  a.playClock.clear();
  if (a.mainWindow) a.mainWindow->postCommand(kCmdEndOfStream);
}

TickInputs gatherTickInputs(Window* window) {
  PlayerApp& a = app();
  ProcessState& p = proc();
  TickInputs in;
  in.playbackOpen = p.playbackOpen.load() == 1;
  in.foreground = !window || window->isForeground();
  in.queuedVideo = a.packetQueues ? a.packetQueues->videoQueue.count() : 0;
  // A stream without pictures is buffered by its sound: the same count of
  // packets, about two seconds of AAC frames.
  if (a.packetQueues && playbackPicturesMissing()) in.queuedVideo = a.packetQueues->audioQueue.count();
  in.wholeFileIn = wholeFileIn(fileComplete.load() == 1, isVodMode(a.stream.mode));
  in.playing = p.playing.load();
  in.linkReady = a.linkReady.load();
  in.seekPending = p.seekPending.load();
  in.buffering = a.buffering.load();
  in.playState = a.playState.load();
  HttpStream* s = httpStream();
  in.receiving = s && p.receiverStarted.load() != 0;
  in.badResponse = s && s->badResponse.load() == 1;
  in.idleRounds = s ? s->idleRounds.load() : 0;
  in.refused = downloadRefused.load() == 1;
  in.reconnecting = worker().busy();
  in.refusedAnswers = s ? s->refusedAnswers.load() : 0;
  in.times = a.TIMES;
  in.fileQueued = fileQueued.load() == 1;
  in.playedOut = in.wholeFileIn && in.fileQueued && playedOut(in.playing);
  return in;
}

void applyTick(const TickInputs& in, const TickDecision& d, Window* window) {
  PlayerApp& a = app();
  ProcessState& p = proc();
  if (d.pauseForFocus) {
    setPauseItemText(u"播放");
    pauseOutput();
  }
  a.bufferPercent = d.bufferPercent;
  if (Event* runEvent = p.runEvent) {
    if (d.runEvent == TickDecision::Event::Set) runEvent->set();
    if (d.runEvent == TickDecision::Event::Reset) runEvent->reset();
  }
  if (d.startDecoders && gStartDecoders) gStartDecoders();
  if (d.playState != in.playState) a.playState = d.playState;
  if (d.buffering != in.buffering) a.buffering = d.buffering;
  if (d.playing != in.playing) p.playing = d.playing;
  if (d.seekPending != in.seekPending) p.seekPending = d.seekPending;
  if (d.leaveFullScreen) leaveFullScreen();
  // Repaint the status lines.
  if (window) {
    window->invalidate(&a.bottomBand, a.fullScreen.load() != 1);
    window->invalidate(&a.topBand, false);
  }
  if (d.endOfStream) {
    endOnDemandPlayback();
    return;
  }
  if (d.giveUp) {
    giveUpRefusedStream();
    return;
  }
  if (!d.reconnect) return;
  HttpStream* s = httpStream();
  if (!s) return;
  s->badResponse = 0;
  closeStream(*s);
  expectNewHeader(*s);
  if (isLiveMode(a.stream.mode)) requestLiveResync();
  downloadStats().reconnects.fetch_add(1);
  const uint32_t generation = p.playbackGeneration.load();
  worker().run("reconnect", [generation] { stallReconnect(generation); });
}

}  // namespace

void playbackTick(Window* window) {
  const TickInputs in = gatherTickInputs(window);
  applyTick(in, decideTick(in), window);
}

void seekTo() {
  PlayerApp& a = app();
  ProcessState& p = proc();
  if (a.linkReady.load() == 0 || p.receiverStarted.load() == 0) {
    // Still connecting at the start: nothing to reposition, and no seek may
    // stay on show once it plays. A seek in progress (linkReady 0) clears
    // the state itself when it lands.
    if (a.linkReady.load() == 1) {
      a.seeking = 0;
      p.seekPending = 0;
    }
    return;
  }
  const int64_t offset =
      seekStartOffset(a.stream.fileSize.load(), a.stream.durationSeconds.load(), a.seekMinute.load());
  if (offset < 0) {
    // No duration: no position to compute, and nothing left to wait for.
    a.seeking = 0;
    p.seekPending = 0;
    return;
  }

  a.linkReady = 0;
  p.receiverStarted = 0;
  HttpStream* s = httpStream();
  if (s) closeStream(*s);
  if (p.runEvent) p.runEvent->reset();
  // Whatever still runs for the old position must leave the new one alone.
  p.playbackGeneration.fetch_add(1);
  const uint32_t generation = p.playbackGeneration.load();

  worker().stop(4000);
  retireThread(a.receiveThread, 4000);

  a.buffering = 1;
  clearFlvDownloadForSeek();
  if (a.packetQueues) a.packetQueues->flush();
  a.playState = 0;
  setPauseItemText(u"暂停");
  if (!s) return;
  resetHttpStream(*s);
  setPosition(*s, 0);
  setEndOffset(*s, 0);
  const auto start = static_cast<int32_t>(offset > INT32_MAX ? INT32_MAX : offset);
  setPosition(*s, start);
  setTotalBytes(*s, a.stream.fileSize.load());
  worker().run("seek", [generation, start] { seekConnect(generation, start); });
}

bool waitControlIdle(int timeoutMs) { return worker().waitIdle(timeoutMs); }
void stopControlWorker(int timeoutMs) { worker().stop(timeoutMs); }

void setLeaveFullScreenHandler(void (*handler)()) { gLeaveFullScreen = handler; }
void setDecoderStarter(void (*starter)()) { gStartDecoders = starter; }

}  // namespace lanterna
