#pragma once
// Starting, supervising and seeking a playback. Each of them decides on the
// user-interface thread and hands the network work to the playback's stream
// reader, so none of them waits on the network.
#include <cstdint>
#include <memory>

#include "media/play_ctr.h"
#include "playback/buffer_target.h"
#include "playback/playback.h"
#include "playback/stream_reader.h"

namespace lanterna {

// A stream of idle receive passes longer than this is reconnected by the tick.
inline constexpr int32_t kStallIdleRounds = 30;
// A connection that brought nothing this long while bytes are due is taken
// for an outage: closed and connected again at once, with a race of short
// connects a quarter of a second apart (kOutageConnectSpacingMs, stream_reader.h).
inline constexpr int32_t kOutageSilenceMs = 4000;
// How long a live server may hold a batch at the edge before it answers.
inline constexpr int32_t kLiveHoldMs = 2500;

// How long the stream has been silent while bytes are due, from the process
// clock of the last request and of the last byte; 0 while nothing is due. A
// live batch is due only once the server's hold is over.
int32_t silenceMs(bool answerDue, bool live, uint32_t requestTick, uint32_t dataTick, uint32_t now);

// Makes the playback of `generation` for the link in force with what
// `supply` lends it, opens it and asks the reader for the first request
// (`kind`: Start or HandOver); the connect and request loops run on the
// reader's thread. 0 when that generation has passed meanwhile (then nothing
// is started), else 1.
int startPlaybackFor(uint32_t generation, const PlaybackSupply& supply, ReopenKind kind = ReopenKind::Start);
// The same for the generation now in force.
int startPlayback(const PlaybackSupply& supply);
// Waits up to `timeoutMs` until the reader of the playback in force serves no
// request; true when none is (or no playback is).
bool waitPlaybackIdle(int timeoutMs);

// The one-second supervision (user-interface thread): focus rule, buffer
// fill, start / hold / resume of the decoding threads, repaint, and the stall
// reconnection (a request to the reader; never two at once).
void playbackTick();
void playbackTick(Playback* playback);
// Runs the tick's start and resume rules between the one-second ticks while
// a playback waits for its buffer, so it starts as soon as the target is in;
// nothing else of the tick happens here.
void playbackStartCheck();

// Repositions an on-demand stream to `minute` (the target the user chose):
// the download is stopped and the buffer emptied here; the reader's thread
// waits for the old receive thread and reconnects at the new place.
void seekTo(int32_t minute);
void seekTo(Playback& playback, int32_t minute);

// The seek target is being picked (keys, dialog): the top line shows it.
void chooseSeekTarget();

// What the tick reads, and what it decides from that alone. playbackTick
// gathers the one, decides, and applies the other in the rules' order.
struct TickInputs {
  // A tap instead of the timer: only the tap's rules apply, at the progress
  // last shown (`shownPercent`), so the user can start halfway to the target
  // before the tick would, resume a held playback, or switch full screen.
  bool tap = false;
  int32_t shownPercent = 0;
  bool fullScreen = false;
  bool playbackOpen = false;
  bool foreground = true;     // no window counts as in front
  int32_t queuedVideo = 0;
  bool wholeFileIn = false;   // see wholeFileIn()
  bool playing = false;
  bool linkReady = false;     // a playback whose seek is not repositioning it
  SeekState seek = SeekState::None;
  bool buffering = false;
  int32_t playState = 0;
  bool receiving = false;     // a stream with a receive thread
  bool badResponse = false;
  int32_t idleRounds = 0;
  bool refused = false;       // a record too large, or the stream given up
  bool reconnecting = false;  // the reader is serving a request (or showing its message)
  bool fileQueued = false;    // the whole file's last batch has been read and queued
  bool playedOut = false;     // nothing left in the queues, the decoding threads or the output
  int32_t refusedAnswers = 0;  // answers refused in a row (HttpStream)
  int32_t times = 0;           // the TIMES setting
  bool played = false;         // a body byte has come: refusals are ridden out by the reader
  // Toward the start or resume target (buffer_target.h).
  StartRule startRule = StartRule::MediaTime;
  int32_t mediaMs = 0;         // media time in the video queue (and audio, where it has some)
  bool keyFrame = false;       // a key frame is queued
  double downloadRate = 0;     // bytes per second measured
  double streamRate = 0;       // bytes per second of the stream; 0 unknown
  bool liveStream = false;     // "live" or "flive": the download follows the edge
  int32_t liveRttMs = 0;       // "live": LiveBatchTiming's round trip and link rate
  double liveLinkRate = 0;
  int32_t stalls = 0;          // stalls of this playback so far
  bool heldByStall = false;    // held since a stall (not since a start or a seek)
  bool outageStall = false;    // that stall (or one now) is an outage's: a start's refill
  double rateBeforeOutage = 0;  // bytes per second while bytes last came (BufferWatch::flowingRate)
  int32_t silentMs = 0;        // silenceMs() of the stream
  bool frameRateKnown = true;  // the pictures' pace is known (measured or from the stream)
  // The stream's sound has nothing left to play: none queued, none being
  // decoded, none in the output (it plays, and its decoder works).
  bool soundDry = false;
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
  SeekState seek = SeekState::None;
  bool reconnect = false;       // close, resync and reconnect through the reader
  bool endOfStream = false;     // the on-demand file has been shown and heard to its end
  bool giveUp = false;          // TIMES refused answers in a row: stop and report "申请播放失败！"
  int32_t startTargetMs = 0;    // for this rate
  int32_t targetMs = 0;         // in force: the start target, or the resume target after a stall
  int32_t targetPercent = 0;    // progress toward it, what the status line shows
  bool stalled = false;         // a playing stream ran dry and is held now
  bool outage = false;          // the reconnection is for a silent connection: short attempts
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

// What the decoding threads of `playback` are given: its queues, open flag,
// stream properties and play clock, the process's runEvent and volume; the
// context holds the playback while a thread runs.
DecodingContext playbackDecodingContext(Playback& playback);
// Starts the video and the audio decoding threads of the playback in force
// with that context (each only when its handle is none).
void startPlaybackDecoders();

// Called to start the decoding threads (video, then audio); each does nothing
// when its thread exists. The default starts the media layer's threads.
void setDecoderStarter(void (*starter)());

}  // namespace lanterna
