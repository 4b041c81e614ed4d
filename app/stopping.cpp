#include "app/stopping.h"

#include <cstdio>
#include <cstring>

#include "app/command_line.h"
#include "app/main_window.h"
#include "app/playback_window.h"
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
#include "playback/playback.h"
#include "playback/playback_control.h"
#include "playback/playback_stop.h"
#include "playback/stream_reader.h"
#include "store/link_list.h"

namespace lanterna {

StopSteps shellStopSteps() {
  ShellHooks& h = shellHooks();
  StopSteps s;
  s.closeOutput = h.closeOutput;
  s.retireDecodingThreads = h.retireDecodingThreads;
  const PlaybackSupply lent = processPlaybackSupply();
  s.queues = lent.queues;
  s.runEvent = lent.runEvent;
  return s;
}

bool stopWindowPlayback(const StopOptions& options) {
  const bool running = stopPlayback(shellStopSteps(), options);
  retireThread(app().startThread, 0);
  return running;
}

void backToPortal() {
  // Back to the portal also forgets the seek target the window keeps; the
  // other ends leave it.
  if (stopWindowPlayback(StopOptions{StopReason::Back, 1})) app().seekMinute = 0;
  showPortalView();
}

void endOfStream() {
  // The seek minute and the rate measurement stay as they were.
  stopWindowPlayback(StopOptions{StopReason::EndOfStream, 5});
  showPortalView();
}

void acceptHandedOverLink(uint32_t tag, const std::string& data) {
  if (tag != kHandOverTag) return;
  // The path ends at its first zero byte, if the record carries one.
  const std::string path(data.c_str());
  app().commandLine = toUtf16(path);
  if (!app().commandLine.empty() && app().mainWindow) app().mainWindow->postCommand(kCmdHandOver);
}

void playHandedOverLink() {
  PlayerApp& a = app();
  // The new link replaces the playback in progress: its threads are stopped
  // as on the way back to the portal, so none of them outlives it unseen.
  stopWindowPlayback(StopOptions{StopReason::HandOver, 1});
  // The handed-over link file or address replaces the link; one that cannot
  // be used is said at once, and the portal comes back.
  if (!loadCommandLineLink(toUtf8(a.commandLine), streamLink().url, a.stream.mode)) {
    if (a.mainWindow) a.mainWindow->messageBox(kTextConnectFailed1, kCaption, MessageIcon::Exclamation);
    showPortalView();
    return;
  }
  if (a.mainWindow) a.mainWindow->sendCommand(kCmdShowPlayer);
  // The new playback connects and asks on its reader's thread, so the window
  // keeps answering; back or exit moves the generation on and ends it.
  startPlaybackFor(playbackGeneration(), processPlaybackSupply(), ReopenKind::HandOver);
}

}  // namespace lanterna
