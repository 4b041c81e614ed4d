#pragma once
// The two decoding threads of a playback. The audio thread decodes AAC (or
// live AMR-NB) into the waveform output and is the clock: it publishes the
// time stamp it is decoding and the output latency. The video thread decodes
// H.264, converts each picture to RGB565, sleeps by a coarse table when it
// runs ahead of the audio being heard, and presents the picture.
//
// Start:  startDecodingThreads(context, video, audio), each thread only when
//         its handle is empty. Both run while the context's playbackOpen is
//         true and wait on its runEvent between packets.
// Stop:   clear playbackOpen, signal runEvent, wait for the threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/aac_decoder.h"
#include "video/presenter.h"

namespace lanterna {

struct MediaQueues;
struct StreamProperties;
struct ClockParts;
class Event;
class Thread;

// Couples the two decoding threads; all zero at start.
struct AvClock {
  std::atomic<uint32_t> audioTimestamp{0};  // ms, the audio packet most recently taken
  std::atomic<int32_t> audioLatency{0};     // ms the sound heard trails audioTimestamp; 0: no audio yet
  std::atomic<int32_t> decodeTime{0};       // ms the last picture took, 500 without an audio clock
  // The last converted picture, null when the video thread has ended. Read
  // the pixels through copyCurrentPicture: the thread reuses and frees them.
  std::atomic<const uint16_t*> currentPicture{nullptr};
  // 1 when the audio thread cannot decode the stream's sound (no decoder, a
  // configuration it refuses): the video thread then keeps time by the wall
  // clock and drives the play clock itself. Cleared when decoding starts.
  std::atomic<uint8_t> audioFailed{0};
  // 1 while a decoding thread holds a packet (or, for video, a gathered
  // picture) it has not finished with; 0 once it found its queue empty.
  // Set before the pop, so a reader that sees the queue empty and the flag 0
  // knows that thread has nothing left.
  std::atomic<uint8_t> videoBusy{0};
  std::atomic<uint8_t> audioBusy{0};
  // 1 once the whole stream has been queued (an on-demand file read to its
  // end): the video thread then takes the pictures the decoder holds back
  // for reordering, and when the sound has run out the last pictures keep
  // their own times. Cleared by a new playback and by a seek.
  std::atomic<uint8_t> endOfData{0};
};
AvClock& avClock();

// Pictures of the video thread since the process started (or resetPlayCounters).
struct PlayCounters {
  std::atomic<uint32_t> decoded{0};
  std::atomic<uint32_t> presented{0};
  std::atomic<uint32_t> dropped{0};  // decoded but not shown: too slow, or no audio clock
  // The process clock when the first of them was presented (valid once presented > 0).
  std::atomic<uint32_t> firstPresentedTick{0};
};
PlayCounters& playCounters();
void resetPlayCounters();

// Decoded pictures wider or taller than this are refused (never allocated).
inline constexpr int kMaxPictureSide = 4096;

// Copies the last converted picture with its real size (which may differ from
// videoWidth x videoHeight after a size change); false when there is none.
bool copyCurrentPicture(std::vector<uint16_t>& pixels, int& width, int& height);

// What the decoding threads use of the playback they serve, given once by
// whoever starts them: the threads never reach for the process state.
struct DecodingContext {
  MediaQueues* queues = nullptr;                    // where the packets come from
  Event* runEvent = nullptr;                        // signalled: decode; null: never held
  const std::atomic<bool>* playbackOpen = nullptr;  // the threads run while it is true
  const StreamProperties* stream = nullptr;         // the frame interval
  ClockParts* playClock = nullptr;                  // the play time shown (may be null)
  const std::atomic<int32_t>* volume = nullptr;     // applied when the output opens
  bool live = false;                                // "live": sound comes as ADTS or AMR-NB frames
  bool keepInStep = false;                          // a live stream ("flive", "live"): the sound follows the stream's clock
  PresentTarget (*presentTarget)() = nullptr;       // where each picture goes, as the window stands now
  // What the pointers above live in, held while the thread runs: a thread
  // given up at a stop still finds them there.
  std::shared_ptr<const void> keepAlive;
};

// Thread bodies. Video: 0. Audio: 0, or -1 when no decoder can be created.
int videoThreadMain(const DecodingContext& context);
int audioThreadMain(const DecodingContext& context);

// Start operations: create the thread into its handle unless one is already
// there (user-interface thread).
void startVideoThread(const DecodingContext& context, std::unique_ptr<Thread>& video, bool audioRunning);
void startAudioThread(const DecodingContext& context, std::unique_ptr<Thread>& audio);
// Both of them, video first.
void startDecodingThreads(const DecodingContext& context, std::unique_ptr<Thread>& video,
                          std::unique_ptr<Thread>& audio);

// Marks every decoding thread started so far as no longer the playback's own:
// one that outlived a stop then leaves without touching anything shared.
// Stop paths may call it after giving up a thread; the next thread started
// does the same for its predecessor.
void retireDecodingThreads();

// How far the end of a picture's display slot lies ahead of the audio heard:
// ts + frameInterval + audioLatency - audioTimestamp, in signed 32-bit ms.
int32_t paceLead(uint32_t ts, int32_t frameInterval, int32_t audioLatency, uint32_t audioTimestamp);
// The pacing table: how long the video thread sleeps for a lead in ms.
int paceSleepMs(int32_t lead);

// How the video thread times its pictures.
enum class PaceBy { Sound, WallClock, NoClockYet };
// Sound is followed while it plays; the wall clock serves a stream whose
// sound failed or is missing, and the end of a stream whose sound has run
// out (the whole stream queued, no sound left to take). Before the sound has
// started, there is no clock yet.
PaceBy choosePacing(bool audioFailed, int32_t audioLatency, bool soundMissing, bool soundRunOut);

// Pacing by the wall clock when there is no sound to follow: each picture is
// due its time stamp's distance after the first one. A picture more than a
// second early or late (a seek, a pause) starts the count again from itself.
struct WallClockPace {
  bool anchored = false;
  uint32_t firstTs = 0;
  uint32_t firstTick = 0;
};
inline constexpr int32_t kWallClockSlack = 1000;
// How many ms the picture stamped `ts` is early (positive) at tick `now`.
int32_t wallClockLead(WallClockPace& pace, uint32_t ts, uint32_t now);
// 32 frames of 1024 samples at the core rate, in whole ms (0 for rate 0).
int32_t aacOutputLatency(int32_t coreSampleRate);
// 32 AMR-NB frames of 20 ms.
inline constexpr int32_t kAmrOutputLatency = 32 * 20;
// Hours, minutes, seconds of a time stamp in ms, as the status line shows it.
void splitPlayClock(uint32_t timestampMs, int32_t& hours, int32_t& minutes, int32_t& seconds);

// True when neither decoding thread has anything left to show or play: both
// queues are empty, neither thread holds a packet (a thread that is not
// running holds nothing), and the sound output has played every block.
bool decodersDrained(MediaQueues* queues, bool videoRunning, bool audioRunning);

// The consistency check of the raw-block set-up writes here (default: stderr).
using DebugOutput = void (*)(const std::string& text);
void setDebugOutput(DebugOutput output);
inline constexpr const char* kRawBlockAssertText =
    "\r\n*** ASSERTION FAILED in .\\PlayCtr(701):\r\nAACSetRawBlockParams(hAACDecoder, 0, &aacFrameInfo) == 0\r\n";

// Seen by tests and the headless check: called on the video thread right
// after each presentPicture, with the picture's time stamp. Set it only while
// no video thread runs.
using PresentObserver = std::function<void(const uint16_t* pixels, int width, int height, uint32_t timestamp)>;
void setPresentObserver(PresentObserver observer);

}  // namespace lanterna
