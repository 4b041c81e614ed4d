#include "app/stopping.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/main_window.h"
#include "core/player_app.h"
#include "app/shell_hooks.h"
#include "media/packet_queue.h"
#include "net/stream_link.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "playback/download_common.h"
#include "playback/reopen.h"
#include "store/link_list.h"

namespace lanterna {

namespace {

void flushQueues() {
  if (MediaQueues* q = app().packetQueues) {
    q->videoQueue.flush();
    q->audioQueue.flush();
  }
}

// Gives up a thread that outlived its grace: it is left to end by itself.
void giveUp(std::unique_ptr<Thread>& t) {
  if (t && t->running()) {
    t->detach();
    callHook(shellHooks().retireDecodingThreads);
  }
  t.reset();
}

constexpr int kControlWorkerGraceMs = 2000;

// The start thread is not waited for: it ends by itself once it finds its
// playback generation gone.
void forgetStartThread() {
  std::unique_ptr<Thread>& t = app().startThread;
  if (t && t->running()) t->detach();
  t.reset();
}

// What the stop paths do before they wait: workers blocked on a message box
// or a wait wake up and find their playback gone.
void wakeWorkers() {
  ProcessState& p = proc();
  p.playbackGeneration.fetch_add(1);
  if (app().mainWindow) app().mainWindow->dismissMessageBoxes();
}

}  // namespace

void stopWorkerThreads() {
  PlayerApp& a = app();
  if (a.receiveThread && a.videoThread && a.audioThread) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kGraceAllThreeMs);
    auto left = [&] {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      return ms > 0 ? static_cast<int>(ms) : 0;
    };
    const bool allEnded = a.receiveThread->wait(left()) & a.videoThread->wait(left()) & a.audioThread->wait(left());
    if (allEnded) {
      a.receiveThread.reset();
      a.videoThread.reset();
      a.audioThread.reset();
      return;
    }
    struct Step {
      std::unique_ptr<Thread>& thread;
      int graceMs;
    } steps[] = {{a.audioThread, kGraceAudioMs}, {a.videoThread, kGraceVideoMs}, {a.receiveThread, kGraceReceiveMs}};
    for (Step& s : steps) {
      if (s.thread->running()) s.thread->wait(s.graceMs);
      giveUp(s.thread);
    }
    return;
  }
  for (std::unique_ptr<Thread>* t : {&a.receiveThread, &a.videoThread, &a.audioThread}) {
    if (!*t) continue;
    (*t)->wait(kGraceSingleMs);
    giveUp(*t);
  }
}

void resetPlayback() {
  PlayerApp& a = app();
  ProcessState& p = proc();
  ShellHooks& h = shellHooks();
  // The playback flags go down first, so no worker starts anything new.
  p.playbackOpen = 0;
  p.playing = 0;
  p.requestOk = 0;
  // Queued packets and received bytes of the old stream.
  flushQueues();
  receiveBuffer().clear();
  // Back in window mode, stopped.
  if (a.fullScreen == 1) setFullScreen(false);
  a.playState = 2;
  // The audio thread opens the output again for the next stream.
  callHook(h.closeOutput);
  // The downloads' own state (live frame time, media type and
  // payload length, packetSeq; fileComplete, streamStart, adtsPending, baseArmed).
  callHook(h.resetDownloads);
  // Status line: neither buffering nor a fill level.
  a.buffering = 0;
  a.bufferPercent = 0;
  callHook(h.resetStreamPosition);
  if (p.playerMenuBar) p.playerMenuBar->setItemText(kCmdPause, kTextPause);
  // The next live batch and the play clock start again.
  a.liveSequence = -1;
  a.playClock.clear();
}

void backToPortal() {
  PlayerApp& a = app();
  ProcessState& p = proc();
  ShellHooks& h = shellHooks();
  const bool fetching = a.startThread && a.startThread->running();
  wakeWorkers();
  if (p.playbackOpen == 1) {
    a.seekMinute = 0;
    a.seeking = 0;
    p.seekPending = 0;
    a.rateSampleCount = 0;
    a.measureRate = 1;
    a.linkReady = 0;
    p.receiverStarted = 0;
    p.playbackOpen = 0;
    callHook(h.closeStream);
    if (p.runEvent) p.runEvent->set();
    sleepMs(1);
    p.requestOk = 0;
    callHook(h.stopControlWorker, kControlWorkerGraceMs);
    stopWorkerThreads();
  } else if (fetching) {
    // A link still connecting: waking its connect ends it.
    callHook(h.closeStream);
  }
  forgetStartThread();
  resetPlayback();
  callHook(h.resetHttpStream);
  if (p.runEvent) p.runEvent->reset();
  p.playing = 0;
  p.playbackOpen = 0;
  showPortalView();
}

void endOfStream() {
  PlayerApp& a = app();
  ProcessState& p = proc();
  ShellHooks& h = shellHooks();
  wakeWorkers();
  callHook(h.closeStream);
  a.linkReady = 0;
  p.receiverStarted = 0;
  p.playbackOpen = 0;
  sleepMs(5);
  p.playing = 0;
  p.requestOk = 0;
  // The decoding threads wait on runEvent; they must wake to see the flags.
  if (p.runEvent) p.runEvent->set();
  callHook(h.stopControlWorker, kControlWorkerGraceMs);
  stopWorkerThreads();
  forgetStartThread();
  resetPlayback();
  if (p.runEvent) p.runEvent->reset();
  callHook(h.resetHttpStream);
  showPortalView();
}

void acceptHandedOverLink(uint32_t tag, const std::string& data) {
  if (tag != kHandOverTag) return;
  // The path ends at its first zero byte, if the record carries one.
  const std::string path(data.c_str());
  app().commandLine = toUtf16(path);
  if (!app().commandLine.empty() && app().mainWindow) app().mainWindow->postCommand(kCmdHandOver);
}

namespace {

void recordHandedOverLink() {
  LinkRecord record;
  std::snprintf(record.title, sizeof record.title, "%s", streamLink().title);
  // The address holds at most 259 characters, whatever its buffer's size.
  std::memcpy(record.url, streamLink().url, strnlen(streamLink().url, sizeof record.url - 1));
  std::snprintf(record.mode, sizeof record.mode, "%s", app().mode);
  historyList().add(record);
  historyList().save();
}

// The connect and request of a handed-over link, on the start thread so that
// the window keeps answering; back or exit moves the generation on and ends it.
int connectAndRequest(uint32_t generation) {
  ReopenPlan plan = handOverPlan(generation);
  if (!reopened(reopenStream(plan))) return 0;
  if (!generationCurrent(generation)) return 0;
  proc().playbackOpen = 1;
  return 1;
}

}  // namespace

ReopenPlan handOverPlan(uint32_t generation) {
  ReopenPlan plan = reopenPlanFor(generation);
  plan.alive = [generation] { return generationCurrent(generation); };
  plan.connectFailedText = kTextConnectFailed1;
  plan.requestFailedText = kTextRequestFailed;
  // Through the shell's hooks, which tests record.
  plan.connect = [] { return shellHooks().openStream && shellHooks().openStream() != 0; };
  plan.afterConnect = [] {
    if (proc().receiverStarted == 0) {
      callHook(shellHooks().startReceiveThread);
      proc().receiverStarted = 1;
    }
    return true;
  };
  plan.request.isLive = app().isLive.load();
  plan.request.length = app().LIMIT;
  plan.request.count = 50;
  plan.send = [](const ReopenRequest&) {
    ShellHooks& h = shellHooks();
    proc().requestOk = h.sendFirstRequest ? static_cast<uint8_t>(h.sendFirstRequest() ? 1 : 0) : 0;
    return proc().requestOk.load() != 0;
  };
  plan.afterSent = recordHandedOverLink;
  return plan;
}

void playHandedOverLink() {
  PlayerApp& a = app();
  ProcessState& p = proc();
  ShellHooks& h = shellHooks();
  // The new link replaces the playback in progress: its threads are stopped
  // as on the way back to the portal, so none of them outlives it unseen.
  wakeWorkers();
  const bool running = p.playbackOpen == 1 || a.receiveThread || a.videoThread || a.audioThread;
  p.receiverStarted = 0;
  p.playbackOpen = 0;
  // The old stream is closed before its threads are stopped, which wakes them.
  callHook(h.closeStream);
  if (running) {
    a.linkReady = 0;
    if (p.runEvent) p.runEvent->set();
    sleepMs(1);
    callHook(h.stopControlWorker, kControlWorkerGraceMs);
    stopWorkerThreads();
  }
  forgetStartThread();
  resetPlayback();
  if (p.runEvent) p.runEvent->reset();
  callHook(h.expectNewHeader);
  callHook(h.clearFileComplete);
  // A link is loaded again (a stop before cleared it), so decoding may start.
  a.linkReady = 1;
  // The handed-over link file replaces the link.
  if (parseLinkFile(a.commandLine, streamLink().url, a.mode))
    a.isLive = std::strncmp(a.mode, "live", sizeof a.mode) == 0 ? 1 : 0;
  if (a.mainWindow) a.mainWindow->sendCommand(kCmdShowPlayer);
  callHook(h.resetHttpStream);
  // Connecting and the first request run on the start thread.
  const uint32_t generation = p.playbackGeneration.load();
  a.startThread = Thread::start("handover", [generation] { return connectAndRequest(generation); });
}

}  // namespace lanterna
