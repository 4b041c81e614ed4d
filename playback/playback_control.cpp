#include "playback/playback_control.h"

#include <algorithm>

#include "core/commands.h"
#include "core/player_app.h"
#include "core/stream_mode.h"
#include "media/packet_queue.h"
#include "media/play_ctr.h"
#include "media/stream_content.h"
#include "media/wave_out.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "playback/download_common.h"
#include "playback/playback_stop.h"
#include "playback/playback_ui.h"

namespace lanterna {

namespace {

void (*gStartDecoders)() = startPlaybackDecoders;

}  // namespace

int32_t bufferPercentFor(int32_t videoPackets) {
  return static_cast<int32_t>(static_cast<float>(videoPackets) * 0.0005f * 100.0f);
}

int64_t seekStartOffset(int32_t fileSize, int32_t durationSeconds, int32_t minute) {
  if (durationSeconds <= 0) return -1;
  return static_cast<int64_t>(fileSize / durationSeconds) * minute * 60;
}

bool wholeFileIn(bool fileComplete, bool vod) { return fileComplete && vod; }

int32_t silenceMs(bool answerDue, bool live, uint32_t requestTick, uint32_t dataTick, uint32_t now) {
  if (!answerDue) return 0;
  // From the request (or the end of the server's hold on a live batch), or
  // from the last byte when one came since.
  const uint32_t due = live ? requestTick + static_cast<uint32_t>(kLiveHoldMs) : requestTick;
  const uint32_t since = static_cast<int32_t>(dataTick - due) > 0 ? dataTick : due;
  const auto ms = static_cast<int32_t>(now - since);
  return ms > 0 ? ms : 0;
}

TickDecision decideTick(const TickInputs& in) {
  TickDecision d;
  d.playState = in.playState;
  d.playing = in.playing;
  d.buffering = in.buffering;
  d.seek = in.seek;

  if (in.tap) {
    d.bufferPercent = in.shownPercent;
    const bool enough = in.shownPercent >= kTapStartProgress && in.linkReady;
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
  // The target in force: after a stall the refill for that stall, otherwise
  // (starting, after a seek) the start target.
  d.startTargetMs = in.outageStall
                        ? outageRefillMs(in.downloadRate, in.rateBeforeOutage, in.streamRate, in.liveStream)
                        : startTargetMs(in.downloadRate, in.streamRate, in.liveStream);
  // Live batches: enough in hand to outlast the wait from one to the next.
  d.startTargetMs = std::max(d.startTargetMs, liveBatchCycleMs(in.liveRttMs, in.liveLinkRate, in.streamRate));
  d.targetMs = in.heldByStall && !in.outageStall ? resumeTargetMs(in.stalls, d.startTargetMs) : d.startTargetMs;
  const BufferLevel level{in.queuedVideo, in.mediaMs, in.keyFrame};
  // A refill after a stall goes on where the stream stopped; a start or a
  // seek needs a key frame first.
  auto progress = [&](bool refill) {
    return refill ? refillProgress(level, d.targetMs, in.startRule) : targetProgress(level, d.targetMs, in.startRule);
  };
  d.targetPercent = progress(in.heldByStall);
  const bool ready = d.targetPercent >= 100;
  // Held when the buffer has run dry: below one percent under the packet
  // rule, with nothing queued at all under the media-time rule (a second of
  // media may be fewer than 20 packets). Tags read as they come keep a
  // starved queue from ever emptying: the pictures would crawl after a sound
  // that stops and starts, so a sound with nothing left to play while
  // little video is queued is dry too (a stream whose sound has stopped
  // while its pictures go on keeps more than that queued).
  const bool soundStarved = in.soundDry && in.mediaMs < kFirstResumeMs;
  const bool dry = in.startRule == StartRule::Packets ? percent <= 0 : (in.queuedVideo == 0 || soundStarved);

  // Start decoding. A whole file too short for its target starts with what it
  // has. Not before the pictures' pace is known (a frame rate measured over the
  // first pictures), unless all of them are queued: the video thread needs it.
  const bool allIn = in.wholeFileIn && in.queuedVideo > 0;
  const bool paced = in.frameRateKnown || (in.wholeFileIn && in.fileQueued);
  if ((ready || allIn) && paced && !d.playing && in.linkReady) {
    d.runEvent = TickDecision::Event::Set;
    d.startDecoders = true;
    d.playState = 0;
    d.buffering = false;
    d.playing = true;
  }
  // Hold. Not once the whole file is in: nothing more can come, and
  // holding would keep the last second from ever reaching its end.
  if (d.playing && dry && !in.wholeFileIn) {
    d.runEvent = TickDecision::Event::Reset;
    d.stalled = !in.buffering && in.playing && in.seek == SeekState::None;
    d.buffering = true;
    d.leaveFullScreen = true;
    if (d.stalled && !in.outageStall) {
      // The refill this stall asks for is what the status line counts toward.
      d.targetMs = resumeTargetMs(in.stalls + 1, d.startTargetMs);
      d.targetPercent = progress(true);
    }
  }
  // A whole file needs no refill before it goes on: what is left of it (the
  // end after a hold, or a seek close to the end) plays out at any fill.
  if (d.playing && in.wholeFileIn && in.linkReady && d.playState == 0 && !ready) {
    d.runEvent = TickDecision::Event::Set;
    d.buffering = false;
  }
  // Resume.
  if (d.playing && ready && !d.stalled && in.linkReady && d.playState == 0) {
    d.runEvent = TickDecision::Event::Set;
    d.buffering = false;
  }
  // After a seek, once refilled.
  if (d.playing && ready && d.seek == SeekState::Refilling && d.playState == 0) {
    d.runEvent = TickDecision::Event::Set;
    d.buffering = false;
    d.seek = SeekState::None;
  }

  // Stall reconnection. A complete on-demand file is idle on purpose, and a
  // refused stream stays stopped; neither is reconnected. One at a time.
  // An outage: nothing for 4 s while bytes are due.
  d.outage = in.silentMs >= kOutageSilenceMs && !in.badResponse && in.idleRounds <= kStallIdleRounds;
  d.reconnect = in.receiving && (in.badResponse || in.idleRounds > kStallIdleRounds || d.outage) &&
                !in.wholeFileIn && !in.refused && !in.reconnecting;
  d.outage = d.outage && d.reconnect;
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
  return decodersDrained(pb.queues, threadRunning(pb.videoThread), threadRunning(pb.audioThread));
}

// Samples the meters and fills in what the start and resume rules read.
void measureTargets(Playback& pb, TickInputs& in) {
  BufferWatch& w = pb.targets;
  const uint32_t now = tickCount();
  const int64_t bytes = pb.stats.bodyBytes.load();
  w.download.sample(bytes, now);
  in.startRule = startRule();
  in.stalls = w.stalls;
  in.heldByStall = w.heldByStall.load();
  in.outageStall = w.outageStallAt(now);
  in.liveStream = !pb.vod;
  if (pb.live) {
    in.liveRttMs = w.batches.rttMs();
    in.liveLinkRate = w.batches.linkRate();
  }
  in.frameRateKnown = pb.properties.frameInterval.load() > 0 || playbackPicturesMissing(pb.queues);
  MediaQueues* q = pb.queues;
  if (!q) return;
  // A stream without pictures is measured by its sound.
  const bool sound = playbackPicturesMissing(pb.queues);
  PacketQueue& lead = sound ? q->audioQueue : q->videoQueue;
  if (sound) {
    uint32_t oldest = 0;
    uint32_t newest = 0;
    if (lead.timeSpan(oldest, newest)) in.mediaMs = static_cast<int32_t>(newest - oldest);
    in.keyFrame = true;
  } else {
    const BufferLevel level = measureBuffer(*q);
    in.mediaMs = level.mediaMs;
    in.keyFrame = level.keyFrame;
  }
  // A live stream joined anew starts a new time line once its queues were
  // flushed for it: the old edge says nothing of the new one.
  const uint32_t generation = lead.generation();
  if (generation != w.queueGeneration) {
    w.queueGeneration = generation;
    if (w.rejoining.exchange(false)) {
      w.edge.reset();
      w.newestMediaMs = -1;
    }
  }
  uint32_t oldest = 0;
  uint32_t newest = 0;
  if (!w.rejoining.load() && lead.timeSpan(oldest, newest)) {
    w.stream.sample(bytes, newest);
    w.observeEdge(newest, now);
    w.newestMediaMs = newest;
  }
  in.downloadRate = w.download.bytesPerSecond();
  if (!in.outageStall && in.downloadRate > 0 && pb.stats.msSinceLastByte() < kFlowingRateMs)
    w.flowingRate = in.downloadRate;
  in.rateBeforeOutage = w.flowingRate;
  // Only an on-demand file's metadata tells its size and length.
  in.streamRate = streamRateFor(pb.vod ? pb.properties.fileSize.load() : 0,
                                pb.vod ? pb.properties.durationSeconds.load() : 0, w.stream.bytesPerSecond());
}

// Where the picture stands on the stream's time line: the sound being heard,
// else the oldest picture still queued, else the newest that came.
int64_t playedPositionMs(const Playback& pb) {
  const AvClock& c = avClock();
  if (pb.playing.load() && c.audioLatency.load() > 0) {
    const int64_t heard = static_cast<int64_t>(c.audioTimestamp.load()) - c.audioLatency.load();
    return heard > 0 ? heard : 0;
  }
  uint32_t oldest = 0;
  uint32_t newest = 0;
  if (pb.queues && pb.queues->videoQueue.timeSpan(oldest, newest)) return oldest;
  return pb.targets.newestMediaMs;
}

// After the tick's decision: the stalls counted, the lag behind a live edge,
// and a live FLV stream that has fallen far behind brought back to its edge.
void keepTargets(Playback& pb, const TickInputs& in, const TickDecision& d, bool fullTick) {
  BufferWatch& w = pb.targets;
  w.startTarget = d.startTargetMs;
  const uint32_t now = tickCount();
  if (d.outage) {
    w.outageSeen = true;
    w.lastOutageTick = now;
    if (pb.flive) w.edgeJoinedAgain();
    // Held already: the stall was the outage's after all.
    if (w.heldByStall.load() && !w.outageStall) {
      w.outageStall = true;
      if (w.stalls > 0) --w.stalls;
    }
  }
  if (d.stalled) {
    if (in.outageStall) w.outageStall = true;
    else ++w.stalls;
    w.heldByStall = true;
  } else if (!d.buffering) {
    w.pictureMoving();
  }
  w.readAsTheyCome = readTagsAsTheyCome(d.playing && !d.buffering, in.mediaMs);
  pb.targetPercent = d.targetPercent;
  if (!w.rejoining.load()) w.lagMs = pb.vod ? -1 : w.edge.lagMs(playedPositionMs(pb), now);
  if (!fullTick) return;
  if (!pb.flive || !pb.queues || !d.playing || d.buffering || d.playState != 0) {
    w.flive.reset();
    return;
  }
  if (w.flive.step(in.mediaMs, d.startTargetMs, now)) dropToLatestKeyFrame(*pb.queues, d.startTargetMs);
}

TickInputs gatherTickInputs(Playback* pb) {
  TickInputs in;
  in.foreground = playbackUi().foreground();
  in.times = app().TIMES;
  if (!pb) return in;  // nothing to decide: the window only repaints
  in.playbackOpen = pb->playbackOpen.load();
  MediaQueues* q = pb->queues;
  in.queuedVideo = q ? q->videoQueue.count() : 0;
  // A stream without pictures is buffered by its sound: the same count of
  // packets, about two seconds of AAC frames.
  if (q && playbackPicturesMissing(q)) in.queuedVideo = q->audioQueue.count();
  in.playing = pb->playing.load();
  in.buffering = pb->buffering.load();
  in.playState = pb->playState.load();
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
  // Only the FLV modes read tags as they come; the live packet download
  // queues whole batches, so a starved queue still empties by itself.
  in.soundDry = !pb->live && in.playing && q && threadRunning(pb->audioThread) && avClock().audioFailed.load() == 0 &&
                !playbackSoundMissing(q) && decodersDrained(q, false, true);
  in.silentMs = silenceMs(f.answerDue, pb->live, f.requestTick, f.dataTick, tickCount());
  measureTargets(*pb, in);
  return in;
}

void applyTick(Playback* pb, const TickInputs& in, const TickDecision& d) {
  PlaybackUi& ui = playbackUi();
  if (!pb) {
    ui.repaintStatus();
    return;
  }
  Event* runEvent = pb->runEvent;
  if (d.pauseForFocus) {
    ui.setPauseItemText(u"播放");
    pauseOutput();
  }
  pb->bufferPercent = d.bufferPercent;
  if (runEvent) {
    if (d.runEvent == TickDecision::Event::Set) runEvent->set();
    if (d.runEvent == TickDecision::Event::Reset) runEvent->reset();
  }
  if (d.startDecoders && gStartDecoders) gStartDecoders();
  if (d.playState != in.playState) pb->playState = d.playState;
  if (d.buffering != in.buffering) pb->buffering = d.buffering;
  if (d.playing != in.playing) pb->playing = d.playing;
  if (d.seek != in.seek) {
    // Only the tick's own step: a seek that moved on meanwhile keeps its state.
    SeekState expected = in.seek;
    pb->seek.compare_exchange_strong(expected, d.seek);
  }
  if (d.leaveFullScreen) ui.leaveFullScreen();
  ui.repaintStatus();
  if (d.endOfStream) {
    // The window (or the check) stops the playback on the end-of-stream command.
    pb->playbackOpen = false;
    if (runEvent) runEvent->set();
    pb->requestOk = false;
    pb->playState = 2;
    pb->playClock.clear();
    ui.endOfStream();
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
  if (d.reconnect) pb->stream().reconnectAfterStall(d.outage);
}

}  // namespace

void playbackTick(Playback* pb) {
  const TickInputs in = gatherTickInputs(pb);
  const TickDecision d = decideTick(in);
  if (pb) keepTargets(*pb, in, d, true);
  applyTick(pb, in, d);
}

void playbackTick() { playbackTick(currentPlayback().get()); }

void playbackStartCheck() {
  std::shared_ptr<Playback> pb = currentPlayback();
  if (!pb || !pb->playbackOpen.load() || (pb->playing.load() && !pb->buffering.load())) return;
  const TickInputs in = gatherTickInputs(pb.get());
  if (!in.foreground) return;  // the tick's focus rule comes first
  TickDecision d = decideTick(in);
  if (!d.startDecoders && !(in.buffering && !d.buffering)) return;
  // Only the start or the resume: the rest waits for the tick.
  d.reconnect = false;
  d.outage = false;
  d.giveUp = false;
  d.endOfStream = false;
  keepTargets(*pb, in, d, false);
  applyTick(pb.get(), in, d);
}

int startPlaybackFor(uint32_t generation, const PlaybackSupply& supply, ReopenKind kind) {
  if (!generationCurrent(generation)) return 0;
  std::shared_ptr<Playback> pb = beginPlayback(generation, supply);
  if (!pb) return 0;
  // A hand-over opens once its first request is out (the reader says so).
  if (kind == ReopenKind::Start) pb->playbackOpen = true;
  pb->stream().open(kind);
  return 1;
}

int startPlayback(const PlaybackSupply& supply) { return startPlaybackFor(playbackGeneration(), supply); }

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

void seekTo(Playback& pb, int32_t minute) {
  Event* runEvent = pb.runEvent;
  if (!pb.linkReady() || !pb.downloading.load()) {
    // Still connecting at the start: nothing to reposition, and no seek may
    // stay on show once it plays. A seek in progress clears the state itself
    // when it lands.
    if (pb.linkReady()) pb.seek = SeekState::None;
    return;
  }
  const int64_t offset =
      seekStartOffset(pb.properties.fileSize.load(), pb.properties.durationSeconds.load(), minute);
  if (offset < 0) {
    // No duration: no position to compute, and nothing left to wait for.
    pb.seek = SeekState::None;
    return;
  }
  pb.seek = SeekState::Moving;
  pb.downloading = false;
  pb.stream().close();
  if (runEvent) runEvent->reset();
  // Whatever still runs for the old position must leave the new one alone.
  pb.generation = advancePlaybackGeneration();

  pb.buffering = true;
  // The refill after a seek is a start's, not a stall's.
  pb.targets.heldByStall = false;
  pb.targets.readAsTheyCome = true;
  if (pb.queues) pb.queues->flush();
  pb.playState = 0;
  playbackUi().setPauseItemText(u"暂停");
  const auto start = static_cast<int32_t>(offset > INT32_MAX ? INT32_MAX : offset);
  pb.stream().seekTo(start, pb.properties.fileSize.load());
}

void seekTo(int32_t minute) {
  if (std::shared_ptr<Playback> pb = currentPlayback()) seekTo(*pb, minute);
}

DecodingContext playbackDecodingContext(Playback& pb) {
  DecodingContext c;
  c.queues = pb.queues;
  c.runEvent = pb.runEvent;
  c.playbackOpen = &pb.playbackOpen;
  c.stream = &pb.properties;
  c.playClock = &pb.playClock;
  c.volume = &app().VOL;
  c.live = pb.live;
  c.keepInStep = pb.live || pb.flive;
  c.presentTarget = playbackPresentTarget;
  c.keepAlive = pb.shared_from_this();
  return c;
}

void startPlaybackDecoders() {
  if (std::shared_ptr<Playback> pb = currentPlayback())
    startDecodingThreads(playbackDecodingContext(*pb), pb->videoThread, pb->audioThread);
}

void setDecoderStarter(void (*starter)()) { gStartDecoders = starter; }

}  // namespace lanterna
