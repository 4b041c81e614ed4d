#include "playback/playback_control.h"

#include "core/commands.h"
#include "core/player_app.h"
#include "core/stream_mode.h"
#include "media/packet_queue.h"
#include "media/play_ctr.h"
#include "media/stream_content.h"
#include "media/wave_out.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "playback/download_common.h"
#include "playback/playback_stop.h"

namespace lanterna {

namespace {

void (*gLeaveFullScreen)() = nullptr;

void (*gStartDecoders)() = startPlaybackDecoders;

void leaveFullScreen() {
  if (app().fullScreen.load() && gLeaveFullScreen) gLeaveFullScreen();
}

void setPauseItemText(const char16_t* text) {
  if (MenuBar* bar = proc().playerMenuBar) bar->setItemText(kCmdPause, text);
}

}  // namespace

int32_t bufferPercentFor(int32_t videoPackets) {
  return static_cast<int32_t>(static_cast<float>(videoPackets) * 0.0005f * 100.0f);
}

int64_t seekStartOffset(int32_t fileSize, int32_t durationSeconds, int32_t minute) {
  if (durationSeconds <= 0) return -1;
  return static_cast<int64_t>(fileSize / durationSeconds) * minute * 60;
}

bool wholeFileIn(bool fileComplete, bool vod) { return fileComplete && vod; }

TickDecision decideTick(const TickInputs& in) {
  TickDecision d;
  d.playState = in.playState;
  d.playing = in.playing;
  d.buffering = in.buffering;
  d.seek = in.seek;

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
  if ((percent >= 4 || allIn) && !d.playing && in.linkReady) {
    d.runEvent = TickDecision::Event::Set;
    d.startDecoders = true;
    d.playState = 0;
    d.buffering = false;
    d.playing = true;
  }
  // Hold. Not once the whole file is in: nothing more can come, and
  // holding would keep the last second from ever reaching its end.
  if (d.playing && percent <= 0 && !in.wholeFileIn) {
    d.runEvent = TickDecision::Event::Reset;
    d.buffering = true;
    d.leaveFullScreen = true;
  }
  // A whole file needs no refill before it goes on: what is left of it (the
  // end after a hold, or a seek close to the end) plays out at any fill.
  if (d.playing && in.wholeFileIn && in.linkReady && d.playState == 0 && percent < 4) {
    d.runEvent = TickDecision::Event::Set;
    d.buffering = false;
  }
  // Resume.
  if (d.playing && percent >= 4 && in.linkReady && d.playState == 0) {
    d.runEvent = TickDecision::Event::Set;
    d.buffering = false;
  }
  // After a seek, once refilled.
  if (d.playing && percent >= 4 && d.seek == SeekState::Refilling && d.playState == 0) {
    d.runEvent = TickDecision::Event::Set;
    d.buffering = false;
    d.seek = SeekState::None;
  }

  // Stall reconnection. A complete on-demand file is idle on purpose, and a
  // refused stream stays stopped; neither is reconnected. One at a time.
  d.reconnect = in.receiving && (in.badResponse || in.idleRounds > kStallIdleRounds) && !in.wholeFileIn &&
                !in.refused && !in.reconnecting;
  // A server that keeps refusing (an error page, a header without the
  // stream's fields) is not asked again and again: after TIMES refusals in a
  // row with no body byte between them the playback gives up. Once the
  // stream has played, a burst of them (a gateway's) is ridden out instead.
  if (d.reconnect && in.badResponse && !in.played && in.times > 0 && in.refusedAnswers >= in.times) {
    d.reconnect = false;
    d.giveUp = true;
  }

  // The end of an on-demand file: all of it has been queued, and shown and
  // heard (the last picture presented, the output played out).
  d.endOfStream = in.playbackOpen && in.wholeFileIn && in.fileQueued && in.linkReady && in.playedOut;
  if (d.endOfStream) d.reconnect = false;
  return d;
}

namespace {

bool threadRunning(const std::unique_ptr<Thread>& t) { return t && t->running(); }

// Nothing of the playback is left to show or play. Decoding threads that were
// never started have played out only when nothing came for them.
bool playedOut(const Playback& pb, bool playing) {
  if (!playing) {
    MediaQueues* q = pb.queues;
    return !q || (q->videoQueue.count() == 0 && q->audioQueue.count() == 0);
  }
  return decodersDrained(pb.queues, threadRunning(app().videoThread), threadRunning(app().audioThread));
}

TickInputs gatherTickInputs(Playback* pb, Window* window) {
  PlayerApp& a = app();
  ProcessState& p = proc();
  TickInputs in;
  in.playbackOpen = p.playbackOpen.load();
  in.foreground = !window || window->isForeground();
  in.queuedVideo = a.packetQueues ? a.packetQueues->videoQueue.count() : 0;
  // A stream without pictures is buffered by its sound: the same count of
  // packets, about two seconds of AAC frames.
  if (a.packetQueues && playbackPicturesMissing(a.packetQueues)) in.queuedVideo = a.packetQueues->audioQueue.count();
  in.playing = p.playing.load();
  in.buffering = a.buffering.load();
  in.playState = a.playState.load();
  in.times = a.TIMES;
  if (!pb) return in;
  in.seek = pb->seek.load();
  in.linkReady = pb->linkReady();
  in.wholeFileIn = wholeFileIn(pb->fileComplete.load(), pb->vod);
  const StreamFigures f = pb->stream().figures();
  in.receiving = pb->downloading.load();
  in.badResponse = f.badResponse;
  in.idleRounds = f.idleRounds;
  in.refusedAnswers = f.refusedAnswers;
  in.played = pb->stats.played();
  in.refused = pb->refused.load();
  in.reconnecting = pb->stream().busy();
  in.fileQueued = pb->fileQueued.load();
  in.playedOut = in.wholeFileIn && in.fileQueued && playedOut(*pb, in.playing);
  return in;
}

void applyTick(Playback* pb, const TickInputs& in, const TickDecision& d, Window* window) {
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
  if (pb && d.seek != in.seek) {
    // Only the tick's own step: a seek that moved on meanwhile keeps its state.
    SeekState expected = in.seek;
    pb->seek.compare_exchange_strong(expected, d.seek);
  }
  if (d.leaveFullScreen) leaveFullScreen();
  // Repaint the status lines.
  if (window) {
    window->invalidate(&a.bottomBand, !a.fullScreen.load());
    window->invalidate(&a.topBand, false);
  }
  if (!pb) return;
  if (d.endOfStream) {
    // The window (or the check) stops the playback on the end-of-stream command.
    p.playbackOpen = false;
    if (p.runEvent) p.runEvent->set();
    p.requestOk = false;
    a.playState = 2;
    a.playClock.clear();
    if (a.mainWindow) a.mainWindow->postCommand(kCmdEndOfStream);
    return;
  }
  if (d.giveUp) {
    // The stream keeps refusing: the download stays stopped (as after a record
    // too large to hold) and the request failure is reported off this thread.
    pb->stream().clearBadResponse();
    pb->stream().close();
    pb->refused = true;
    pb->stream().report(kTextRequestFailed);
    return;
  }
  if (d.reconnect) pb->stream().reconnectAfterStall();
}

}  // namespace

void playbackTick(Playback* pb, Window* window) {
  const TickInputs in = gatherTickInputs(pb, window);
  applyTick(pb, in, decideTick(in), window);
}

void playbackTick(Window* window) { playbackTick(currentPlayback().get(), window); }

int startPlaybackFor(uint32_t generation, ReopenKind kind) {
  if (!generationCurrent(generation)) return 0;
  if (kind == ReopenKind::Start) proc().playbackOpen = true;
  std::shared_ptr<Playback> pb = beginPlayback(generation);
  if (!pb) return 0;
  pb->stream().open(kind);
  return 1;
}

int startPlayback() { return startPlaybackFor(proc().playbackGeneration.load()); }

bool waitPlaybackIdle(int timeoutMs) {
  std::shared_ptr<Playback> pb = currentPlayback();
  return !pb || pb->stream().waitIdle(timeoutMs);
}

void chooseSeekTarget() {
  if (std::shared_ptr<Playback> pb = currentPlayback()) {
    SeekState expected = SeekState::None;
    if (!pb->seek.compare_exchange_strong(expected, SeekState::Choosing)) {
      expected = SeekState::Refilling;
      pb->seek.compare_exchange_strong(expected, SeekState::Choosing);
    }
  }
}

void seekTo(Playback& pb) {
  PlayerApp& a = app();
  ProcessState& p = proc();
  if (!pb.linkReady() || !pb.downloading.load()) {
    // Still connecting at the start: nothing to reposition, and no seek may
    // stay on show once it plays. A seek in progress clears the state itself
    // when it lands.
    if (pb.linkReady()) pb.seek = SeekState::None;
    return;
  }
  const int64_t offset = seekStartOffset(pb.properties.fileSize.load(), pb.properties.durationSeconds.load(),
                                         a.seekMinute.load());
  if (offset < 0) {
    // No duration: no position to compute, and nothing left to wait for.
    pb.seek = SeekState::None;
    return;
  }
  pb.seek = SeekState::Moving;
  pb.downloading = false;
  pb.stream().close();
  if (p.runEvent) p.runEvent->reset();
  // Whatever still runs for the old position must leave the new one alone.
  pb.generation = advancePlaybackGeneration();

  a.buffering = true;
  if (pb.queues) pb.queues->flush();
  a.playState = 0;
  setPauseItemText(u"暂停");
  const auto start = static_cast<int32_t>(offset > INT32_MAX ? INT32_MAX : offset);
  pb.stream().seekTo(start, pb.properties.fileSize.load());
}

void seekTo() {
  if (std::shared_ptr<Playback> pb = currentPlayback()) seekTo(*pb);
}

PresentTarget currentPresentTarget() {
  const PlayerApp& a = app();
  const ProcessState& p = proc();
  PresentTarget t;
  t.fullScreen = a.fullScreen.load();
  t.ratio = a.RATIO;
  t.videoArea = a.videoArea;
  t.screenWidth = p.screenWidth;
  t.screenHeight = p.screenHeight;
  t.window = a.mainWindow;
  return t;
}

DecodingContext playbackDecodingContext() {
  PlayerApp& a = app();
  ProcessState& p = proc();
  DecodingContext c;
  c.queues = a.packetQueues;
  c.runEvent = p.runEvent;
  c.playbackOpen = &p.playbackOpen;
  c.stream = &a.stream;
  c.playClock = &a.playClock;
  c.volume = &a.VOL;
  c.live = isLiveMode(a.stream.mode);
  c.presentTarget = currentPresentTarget;
  return c;
}

void startPlaybackDecoders() { startDecodingThreads(playbackDecodingContext(), app().videoThread, app().audioThread); }

void setLeaveFullScreenHandler(void (*handler)()) { gLeaveFullScreen = handler; }
void setDecoderStarter(void (*starter)()) { gStartDecoders = starter; }

}  // namespace lanterna
