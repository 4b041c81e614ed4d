#pragma once
// Starting, supervising and seeking a playback. The connect and request loops
// that would block the window (a command-line start, a seek, the stall
// reconnection) run on one control worker; every loop checks the playback
// generation, so a stop or a seek ends it at its next attempt or pause.
#include <cstdint>

#include "playback/reopen.h"

namespace lanterna {

class Window;

// A stream of idle receive passes longer than this is reconnected by the tick.
inline constexpr int32_t kStallIdleRounds = 30;

// Connects, starts the receive thread and sends the first request; 1 when it
// was sent (or TIMES allowed no attempt), 0 after a failure message or when
// the playback of `generation` ended meanwhile (then nothing is started).
// A start thread passes the generation read when the link was chosen.
int startPlaybackFor(uint32_t generation);
// The same for the generation now in force. Usable as a thread body.
int startPlayback();
// Runs startPlayback on the control worker and returns at once, so that a
// command-line link never freezes the window. False when a job is running.
bool startPlaybackAsync();

// The one-second supervision (user-interface thread): focus rule, buffer
// fill, start / hold / resume of the decoding threads, repaint, and the stall
// reconnection (handed to the control worker; never two at once).
void playbackTick(Window* window);

// Repositions an on-demand stream to app().seekMinute. The stopping of the
// receive thread and the clearing run here; the connect and request loops run
// on the control worker (waitControlIdle waits for them).
void seekTo();

// What the tick reads, and what it decides from that alone. playbackTick
// gathers the one, decides, and applies the other in the rules' order.
struct TickInputs {
  // A tap instead of the timer: only the tap's rules apply, at the fill last
  // shown (`shownPercent`), so the user can start from 2 % before the tick
  // would at 4 %, resume a held playback, or switch full screen.
  bool tap = false;
  int32_t shownPercent = 0;
  bool fullScreen = false;
  bool playbackOpen = false;
  bool foreground = true;     // no window counts as in front
  int32_t queuedVideo = 0;
  bool wholeFileIn = false;   // see wholeFileIn()
  bool playing = false;
  bool linkReady = false;
  bool seekPending = false;
  bool buffering = false;
  int32_t playState = 0;
  bool receiving = false;     // a stream with a receive thread
  bool badResponse = false;
  int32_t idleRounds = 0;
  bool refused = false;       // downloadRefused
  bool reconnecting = false;  // a control job (or its message) is in progress
  bool fileQueued = false;    // the whole file's last batch has been read and queued
  bool playedOut = false;     // nothing left in the queues, the decoding threads or the output
  int32_t refusedAnswers = 0;  // answers refused in a row (HttpStream)
  int32_t times = 0;           // the TIMES setting
};
struct TickDecision {
  enum class Event { Untouched, Set, Reset };
  int32_t bufferPercent = 0;
  bool pauseForFocus = false;   // pause item "播放", output paused
  bool leaveFullScreen = false;
  bool enterFullScreen = false;
  bool startDecoders = false;
  Event runEvent = Event::Untouched;
  // The flags as they are after the tick.
  int32_t playState = 0;
  bool playing = false;
  bool buffering = false;
  bool seekPending = false;
  bool reconnect = false;       // close, resync and reconnect on the control worker
  bool endOfStream = false;     // the on-demand file has been shown and heard to its end
  bool giveUp = false;          // TIMES refused answers in a row: stop and report "申请播放失败！"
};
TickDecision decideTick(const TickInputs& in);
// Only an on-demand file is ever whole: a "flive" answer that reached its
// length also sets fileComplete, yet its stream goes on after a reconnection.
bool wholeFileIn(bool fileComplete, bool vod);

// One percent per 20 queued video packets, in single precision, truncated.
int32_t bufferPercentFor(int32_t videoPackets);
// (fileSize / durationSeconds) * minute * 60, the division first; -1 when
// there is no duration to divide by.
int64_t seekStartOffset(int32_t fileSize, int32_t durationSeconds, int32_t minute);

// What the start, the stall reconnection and the seek ask of reopenStream
// (their texts, pauses, alive checks and requests), for the worker and tests.
ReopenPlan startPlan(uint32_t generation);
ReopenPlan stallPlan(uint32_t generation);
ReopenPlan seekPlan(uint32_t generation, int32_t start);

// --- For the stop paths, the check mode and tests. ---

// Waits up to `timeoutMs` for the control job to end; true when none runs.
bool waitControlIdle(int timeoutMs);
// For the stop paths, after the playback flags were cleared, the generation
// advanced and the stream closed: waits up to `timeoutMs` for the control job
// and gives it up (detached, it touches nothing of a later playback) after
// that. Call it before stopping the receive thread, since a job may start one.
void stopControlWorker(int timeoutMs);

// Called by the tick when playback must leave full screen (focus lost, buffer
// empty); the shell installs its setFullScreen(off).
void setLeaveFullScreenHandler(void (*handler)());

// Called to start the decoding threads (video, then audio); each does nothing
// when its thread exists. The default starts the media layer's threads.
void setDecoderStarter(void (*starter)());

}  // namespace lanterna
