#pragma once
// The one way a playback ends: back to the portal, the end of the stream,
// the exit, a refusal given up on, and the hand-over of a new link all come
// here. Its waiters are woken, its reader and worker threads end (or are
// given up after their grace), and every layer's playback state returns to
// its start values. The window adds only what it shows.
#include <functional>
#include <memory>

namespace lanterna {

class Event;
class Thread;
struct MediaQueues;
struct Playback;

// What a stop asks of the platform and the media layer (the window's part
// goes through the playback's UI, playback_ui.h).
struct StopSteps {
  std::function<void()> closeOutput;            // the audio thread opens it again for the next stream
  std::function<void()> retireDecodingThreads;  // decoding threads given up are retired
  // The queues and event the caller lends its playbacks: a stop without a
  // playback in force flushes and resets these; one with a playback, its own.
  MediaQueues* queues = nullptr;
  Event* runEvent = nullptr;
};
StopSteps defaultStopSteps();

enum class StopReason { Back, EndOfStream, Exit, HandOver };

struct StopOptions {
  StopReason reason = StopReason::Back;
  // Pause after the stream is closed and the decoding threads are woken,
  // before they are waited for.
  int settleMs = 1;
};
// Grace periods in milliseconds: all three worker threads together, then each.
inline constexpr int kGraceAllThreeMs = 3000;
inline constexpr int kGraceAudioMs = 1000;
inline constexpr int kGraceVideoMs = 1000;
inline constexpr int kGraceReceiveMs = 2000;
inline constexpr int kGraceSingleMs = 1000;
inline constexpr int kControlWorkerGraceMs = 2000;

// Waits up to `graceMs` for `t` to end (0: not at all); one that is still
// running is detached and counted, never killed mid-write: it finds its
// playback generation gone. `t` is empty afterwards. True when it had ended.
// The one place where a thread is given up.
bool retireThread(std::unique_ptr<Thread>& t, int graceMs);

// Moves the playback generation on and dismisses a worker's open message
// box, so that every waiter wakes up and finds its playback gone.
void wakePlaybackWorkers();

// Waits for the receive thread of `playback` (if any) and the video and
// audio threads within their grace periods; a decoding thread given up is
// retired through `steps`.
void stopWorkerThreads(Playback* playback, const StopSteps& steps);

// The stopped playback's flags and status (when there is one), and every
// layer's state that outlives a playback, back to their start values (the
// threads that use them are stopped): queues, full screen, output, stream
// position, pause item.
void resetPlayback(Playback* playback, const StopSteps& steps);

// The whole stop: ends the playback in force (its reader, its receive
// thread, the decoding threads), resets the playback state and the stream.
// Afterwards nothing of it runs. True when there was a playback to end. (The
// window gives up its own start thread beside it: app/stopping.h.)
bool stopPlayback(const StopSteps& steps, const StopOptions& options = {});

}  // namespace lanterna
