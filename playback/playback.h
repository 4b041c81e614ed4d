#pragma once
// One playing stream. The start makes a Playback, every stage function and
// data handler gets it by reference, the stop ends it, and the next start
// makes a new one: nothing of one stream's download, seek or live position
// leaks into the next. What outlives a playback (settings, history, window
// and status values) stays in the process state.
//
// Threads: the user-interface thread makes and ends it; the reader's thread
// and the receive thread hold a shared reference, so one that outlived its
// stop still touches only its own object. Values several threads touch are
// atomics; the rest belongs to the thread named beside it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/stream_properties.h"
#include "media/flv_reader.h"
#include "media/time_line.h"
#include "playback/buffer_target.h"
#include "playback/download_common.h"

namespace lanterna {

struct MediaQueues;
class StreamReader;
class StreamTransport;
class Thread;
class Event;

// Where a seek stands; one value in place of a flag per step.
enum class SeekState : uint8_t {
  None,       // plays on from where the stream goes
  Choosing,   // a target minute is being picked: the top line shows it
  Moving,     // the stream is being repositioned: no start, no second seek
  Refilling,  // repositioned: the playback resumes once the buffer has refilled
};

// The live position, kept once: the sequence number of the packet header read
// last (the next batch starts there, so nothing is skipped) and the highest
// one whose frames were queued (a packet sent again is not queued twice).
struct LivePosition {
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  std::atomic<uint32_t> lastRead{kNone};  // kNone: ask from the server's start (startseq -1)
  bool haveQueued = false;                // receive thread only
  uint32_t lastQueued = 0;                // receive thread only
  int32_t startSeq() const { return static_cast<int32_t>(lastRead.load()); }
};

// The live handler's own state (receive thread, unless noted).
struct LiveCut {
  bool firstPacketPending = true;   // the next packet read fixes timeBase
  int32_t timeBase = 0;
  int32_t frameTime = 0;
  // Each medium's own line, so a source that restarts its stamps goes on.
  MediaTimeLine video;
  MediaTimeLine audio;
  std::atomic<bool> adtsPending{true};
  std::atomic<bool> resyncPending{false};  // drop the partial packet before the next block
  std::atomic<bool> rejoinPending{false};  // forget every packet before the next block
  // Process clock of the last new packet, across reconnections; counted only
  // once the first packet of the stream has been read.
  std::atomic<uint32_t> lastNewTick{0};
  std::atomic<bool> rejoinArmed{false};
};

struct Playback : std::enable_shared_from_this<Playback> {
  Playback(uint32_t generation, const char* mode, MediaQueues* queues, Event* runEvent);
  ~Playback();
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  // Advanced by the stop and by every seek: a thread compares the value it
  // started with and leaves the playback alone once it differs.
  std::atomic<uint32_t> generation;
  bool current(uint32_t seen) const;
  bool current() const { return current(generation.load()); }

  // The mode in force, read once from the link when the playback began.
  char mode[7] = {};
  const bool vod;
  const bool flive;
  const bool live;
  // The process's queues and the event its decoding threads wait on, lent
  // to every playback by the one who starts it (PlaybackSupply).
  MediaQueues* const queues;
  Event* const runEvent;
  // What the playback learns of its stream: the decoders read them here, the
  // status lines through currentPlayback().
  StreamProperties properties;
  ClockParts durationClock;
  ClockParts playClock;  // the time heard (or shown), written by the decoding threads
  std::atomic<int32_t> audioFrameTime{0};
  // A live-FLV stream's frame rate, measured over its first video tags.
  std::atomic<uint8_t> measureRate{1};
  std::atomic<int32_t> rateSampleCount{0};

  // How the playback stands: the tick and the stop write it, the window shows
  // it through currentPlaybackStatus(), the decoding threads run while
  // playbackOpen is true.
  std::atomic<bool> playbackOpen{false};  // started and not ended
  std::atomic<bool> playing{false};       // the decoding threads have been started
  std::atomic<bool> requestOk{false};     // the first request went out
  std::atomic<bool> buffering{true};      // held for its buffer (starting, stalled, after a seek)
  std::atomic<int32_t> bufferPercent{0};  // the fill the download paces itself on
  // Progress toward the start or resume target in force (100: reached); the
  // status line shows it.
  std::atomic<int32_t> targetPercent{0};
  std::atomic<int32_t> playState{0};      // 0 playing, 1 paused, 2 stopped
  // The decoding threads (user-interface thread); the stop waits for them.
  std::unique_ptr<Thread> videoThread;
  std::unique_ptr<Thread> audioThread;

  std::atomic<SeekState> seek{SeekState::None};
  // A link is loaded and no seek is repositioning it: decoding may start.
  bool linkReady() const { return seek.load() != SeekState::Moving; }

  // The download may run; the handlers return and their waits end once it is false.
  std::atomic<bool> downloading{false};
  // The stream begins anew: the next block that starts with "FLV" empties the
  // buffer and the next batch reads the file header (every "flive" answer does).
  std::atomic<bool> streamStart{true};
  std::atomic<bool> fileComplete{false};  // the whole on-demand file has arrived
  std::atomic<bool> fileQueued{false};    // ... and its last batch was read and queued
  std::atomic<bool> refused{false};       // a record too large, or a server that keeps refusing
  std::atomic<bool> needKeyFrame{false};  // after a seek, until a key frame was found

  // An on-demand file whose metadata names no frame rate measures it over its
  // first 22 video tags (receive thread).
  int32_t vodRateCount = 0;
  bool vodRateDone = false;

  LivePosition livePosition;
  LiveCut liveCut;
  ReceiveBuffer buffer;  // receive thread, or the reader's thread once that one has stopped
  FlvReader reader;
  DownloadStats stats;
  // The start and resume targets' meters and the live edge (the tick's; the
  // reader reads its atomics).
  BufferWatch targets;

  // The one owner of the stream connection.
  StreamReader& stream() { return *stream_; }
  void setTransport(std::unique_ptr<StreamTransport> transport);

 private:
  std::unique_ptr<StreamReader> stream_;
};

// Makes the transport below each new playback's reader. The default is the
// socket one on the process's HttpStream; another source of the same bytes
// (a file, a test's script) installs its own. Empty: the default.
using TransportFactory = std::function<std::unique_ptr<StreamTransport>(const Playback&)>;
void setTransportFactory(TransportFactory factory);

// What the one who starts a playback lends it: the mode of the link chosen
// (copied at the start), the process's packet queues and the event the
// decoding threads wait on. The window and the check mode pass their own.
struct PlaybackSupply {
  const char* mode = "";
  MediaQueues* queues = nullptr;
  Event* runEvent = nullptr;
};

// The playback in force, or none. Set by beginPlayback, cleared by the stop
// (user-interface thread, or a start thread before its playback runs).
std::shared_ptr<Playback> currentPlayback();
// Makes the playback of `generation` for the link in force and puts it in
// force, unless that generation has passed meanwhile (then null).
std::shared_ptr<Playback> beginPlayback(uint32_t generation, const PlaybackSupply& supply);
// No playback in force; the one that was is handed back for its stop.
std::shared_ptr<Playback> takeCurrentPlayback();

// What the window shows of the playback in force, read once; without one,
// what a stopped playback leaves.
struct PlaybackStatus {
  bool playbackOpen = false;
  bool playing = false;
  bool buffering = false;
  int32_t bufferPercent = 0;
  int32_t targetPercent = 0;
  int32_t playState = 2;
  SeekState seek = SeekState::None;
};
PlaybackStatus currentPlaybackStatus();

// Body bytes the playback in force has received (0 without one).
int64_t currentBodyBytes();
// The whole seconds of the playback in force, from its metadata (0 without one).
int32_t currentDurationSeconds();

// The playback generation: advanced by every stop and every seek, so that a
// worker that outlived its grace period finds its own copy stale and touches
// nothing. Each Playback keeps the value it is at; the counter is the one
// every detached thread can still compare against.
uint32_t playbackGeneration();
// True while the playback that started at `generation` is still the current one.
bool generationCurrent(uint32_t generation);
// The counter itself, for a receive loop that compares it between blocks.
const std::atomic<uint32_t>& playbackGenerationCounter();
// The one place the playback generation advances (every stop and every seek):
// each waiter then finds its playback gone. Returns the new generation.
uint32_t advancePlaybackGeneration();

}  // namespace lanterna
