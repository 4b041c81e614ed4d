#pragma once
// The one way a playback stops: its waiters are woken, its control job and
// worker threads end (or are given up after their grace), and every layer's
// playback state returns to its start values. The window's stop commands,
// the hand-over, the check mode and the end-to-end tests all come here; the
// window adds only what it shows.
#include <functional>
#include <memory>

namespace lanterna {

class Thread;

// What a stop asks of the layers it does not own. defaultStopSteps() gives
// the real operations; the window passes its shell hooks, which its tests record.
struct StopSteps {
  std::function<void()> closeStream;
  std::function<void()> resetHttpStream;      // forgets the socket, per-request state to start values
  std::function<void()> resetStreamPosition;  // position 0, end offset 0, not active
  std::function<void()> closeOutput;          // the audio thread opens it again for the next stream
  std::function<void()> resetDownloads;       // FLV and live download, reader's time base
  std::function<void(int timeoutMs)> stopControlWorker;
  std::function<void()> retireDecodingThreads;
  std::function<void()> leaveFullScreen;      // only called while in full screen
};
StopSteps defaultStopSteps();

struct StopOptions {
  // Pause after the stream is closed and the decoding threads are woken,
  // before they are waited for.
  int settleMs = 1;
  // Back to the portal also forgets the seek and the rate measurement; the
  // end of a stream leaves them.
  bool forgetSeek = true;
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

// Waits for the receive, video and audio threads within their grace periods;
// a decoding thread given up is retired through `steps`.
void stopWorkerThreads(const StopSteps& steps);

// Every layer's playback state back to its start values (the threads that
// use it are stopped): flags, queues, receive buffer, full screen, output,
// downloads, status, stream position, pause item, live sequence, play clock.
void resetPlayback(const StopSteps& steps);

// The whole stop: wakes the workers, stops the threads of a playback in
// progress (or ends a link still connecting), gives up the start thread,
// resets the playback and the stream. Afterwards nothing of it runs.
void stopPlayback(const StopSteps& steps, const StopOptions& options = {});

}  // namespace lanterna
