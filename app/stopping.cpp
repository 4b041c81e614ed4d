#include "app/stopping.h"

#include <cstdio>
#include <cstring>

#include "app/command_line.h"
#include "app/main_window.h"
#include "core/messages.h"
#include "core/player_app.h"
#include "core/stream_mode.h"
#include "app/shell_hooks.h"
#include "media/packet_queue.h"
#include "net/stream_link.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "playback/download_common.h"
#include "playback/playback_stop.h"
#include "playback/reopen.h"
#include "store/link_list.h"

namespace lanterna {

StopSteps shellStopSteps() {
  StopSteps s = shellHooks();
  s.leaveFullScreen = [] { setFullScreen(false); };
  return s;
}

void backToPortal() {
  stopPlayback(shellStopSteps(), StopOptions{1, true});
  showPortalView();
}

void endOfStream() {
  // The seek minute and the rate measurement stay as they were.
  stopPlayback(shellStopSteps(), StopOptions{5, false});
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
  std::snprintf(record.mode, sizeof record.mode, "%s", app().stream.mode);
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
  // Through the shell's hooks, which tests record.
  plan.connect = [] { return shellHooks().openStream && shellHooks().openStream() != 0; };
  plan.afterConnect = [] {
    if (proc().receiverStarted == 0) {
      callHook(shellHooks().startReceiveThread);
      proc().receiverStarted = 1;
    }
    return true;
  };
  // The hook builds the request itself, so the plan's request is not filled in.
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
  stopPlayback(shellStopSteps(), StopOptions{1, false});
  callHook(h.expectNewHeader);
  callHook(h.clearFileComplete);
  // A link is loaded again (a stop before cleared it), so decoding may start.
  a.linkReady = 1;
  // The handed-over link file or address replaces the link; one that cannot
  // be used is said at once, and the portal comes back.
  if (!loadCommandLineLink(toUtf8(a.commandLine), streamLink().url, a.stream.mode)) {
    if (a.mainWindow) a.mainWindow->messageBox(kTextConnectFailed1, kCaption, MessageIcon::Exclamation);
    showPortalView();
    return;
  }
  if (a.mainWindow) a.mainWindow->sendCommand(kCmdShowPlayer);
  callHook(h.resetHttpStream);
  // Connecting and the first request run on the start thread.
  const uint32_t generation = p.playbackGeneration.load();
  a.startThread = Thread::start("handover", [generation] { return connectAndRequest(generation); });
}

}  // namespace lanterna
