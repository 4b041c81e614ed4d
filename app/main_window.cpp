#include "app/main_window.h"

#include <cstring>

#include "app/keys.h"
#include "core/messages.h"
#include "core/player_app.h"
#include "core/stream_mode.h"
#include "app/playback_window.h"
#include "app/portal.h"
#include "app/shell_hooks.h"
#include "app/stopping.h"
#include "platform/clock.h"
#include "net/stream_link.h"
#include "platform/dialogs.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "playback/playback_control.h"
#include "playback/download_common.h"
#include "playback/playback.h"
#include "store/dialogs.h"
#include "store/settings.h"

namespace lanterna {

namespace {

Window* window() { return app().mainWindow; }

void runDialog(int templateId, DialogProc proc) {
  if (Dialogs* d = dialogs()) d->run(templateId, std::move(proc));
}

}  // namespace

void onCreate(Window* w) {
  PlayerApp& a = app();
  ProcessState& p = proc();
  WindowSystem* ws = windowSystem();
  if (w && !a.mainWindow) a.mainWindow = w;
  if (!ws || !w) return;
  // What a playback shows goes to this window from now on.
  setPlaybackUi(&windowPlaybackUi());
  callHook(shellHooks().installHandlers);
  // The screen stays lit while the program runs.
  w->keepBacklightOn();
  // The portal bar, shown.
  p.portalMenuBar = ws->createMenuBar(kPortalMenu);
  if (p.portalMenuBar) p.portalMenuBar->show(true);
  // The player bar, hidden; its popup holds the Pause item.
  p.playerMenuBar = ws->createMenuBar(kPlayerMenu);
  if (p.playerMenuBar) p.playerMenuBar->show(false);
  const int barHeight = p.portalMenuBar ? p.portalMenuBar->rect().height() : 0;
  // The HTML view over the window, above the bar.
  p.htmlView = ws->createHtmlView({0, 0, p.screenWidth, p.screenHeight - 2 * barHeight},
                                  [] { return static_cast<int>(app().accessMode.load()); });
  if (!p.htmlView) {
    w->messageBox(u"Unable to Launch Browser", u"Browser Control Problem:", MessageIcon::Exclamation);
    if (p.portalMenuBar) p.portalMenuBar->show(false);
    w->destroy(0);
    return;
  }
  p.htmlView->show(true);
  navigatePortal();
  // The decoding threads wait on this event until the buffer is full enough.
  if (!p.runEvent) p.runEvent = new Event();
  p.runEvent->reset();
  // Keep-alive, outside the window procedure.
  ws->timers()->startCallback(kTimerKeepAlive, 1000, [] { keepAwake(); });
  // The one-second tick.
  ws->timers()->start(kTimerTick, 1000);
  ws->timers()->startCallback(kTimerStartCheck, 100, [] { playbackStartCheck(); });
  // Nothing plays yet, so there is nothing to pause.
  setPauseCommandEnabled(false);
}

namespace {

// The desktop names the stream while the player view shows it.
void titleWindow(bool playing) {
  Window* w = window();
  if (!w) return;
  const StreamLink& link = streamLink();
  const std::string title(link.title, strnlen(link.title, sizeof link.title));
  w->setTitle(playing && !title.empty() ? toUtf16(title) + u" – " + kCaption : std::u16string(kCaption));
}

}  // namespace

void showPlayerView() {
  ProcessState& p = proc();
  titleWindow(true);
  if (p.portalMenuBar) p.portalMenuBar->show(false);
  if (p.playerMenuBar) p.playerMenuBar->show(true);
  if (p.htmlView) p.htmlView->show(false);
  if (window()) window()->focusSelf();
}

void showPortalView() {
  PlayerApp& a = app();
  ProcessState& p = proc();
  callHook(shellHooks().clearWindowPicture);
  if (Window* w = window()) {
    w->invalidate(&a.videoArea, true);
    w->invalidate(&a.bottomBand, true);
    w->invalidate(&a.topBand, true);
  }
  if (p.portalMenuBar) p.portalMenuBar->show(true);
  if (p.htmlView) p.htmlView->show(true);
  if (p.playerMenuBar) p.playerMenuBar->show(false);
  if (p.htmlView) p.htmlView->focus();
  titleWindow(false);
  // Every stop path ends here: the screensaver may come back at once.
  updateScreenSaver();
}

void setFullScreen(bool on) {
  PlayerApp& a = app();
  ProcessState& p = proc();
  Window* w = window();
  ShellHooks& h = shellHooks();
  if (on) {
    if (w) {
      w->setShellBarsVisible(false);
      w->moveTo({0, 0, p.screenWidth, p.screenHeight}, true);
    }
    if (p.portalMenuBar) p.portalMenuBar->show(false);
    if (p.playerMenuBar) p.playerMenuBar->show(false);
    a.fullScreen = 1;
    if (!(h.queryRawFrameBuffer && h.queryRawFrameBuffer())) callHook(h.openGameDisplay);
    if (w) w->showDisplayMemory(true);
  } else {
    a.fullScreen = 0;
    if (!(h.queryRawFrameBuffer && h.queryRawFrameBuffer())) callHook(h.closeGameDisplay);
    if (w) {
      w->showDisplayMemory(false);
      w->setShellBarsVisible(true);
      w->moveTo(w->workArea(), true);
    }
    if (p.playerMenuBar) p.playerMenuBar->show(true);
    sleepMs(40);
    if (w) w->update();
  }
}

void toggleFullScreen() {
  PlayerApp& a = app();
  // Full screen only while a playback runs unpaused and unheld; any other
  // toggle leaves it.
  const PlaybackStatus s = currentPlaybackStatus();
  if (a.fullScreen == 1 || !s.playing || s.playState != 0 || s.buffering) {
    setFullScreen(false);
  } else {
    setFullScreen(true);
  }
}

void togglePause() {
  ProcessState& p = proc();
  const std::u16string text = p.playerMenuBar ? p.playerMenuBar->itemText(kCmdPause) : std::u16string(kTextPause);
  const bool pause = text == kTextPause;
  if (const std::shared_ptr<Playback> pb = currentPlayback()) pb->playState = pause ? 1 : 0;
  if (p.playerMenuBar) p.playerMenuBar->setItemText(kCmdPause, pause ? kTextPlay : kTextPause);
  if (pause) {
    if (p.runEvent) p.runEvent->reset();
    callHook(shellHooks().pauseOutput);
    setFullScreen(false);
  } else {
    if (p.runEvent) p.runEvent->set();
    callHook(shellHooks().resumeOutput);
  }
  updateScreenSaver();
}

void setPauseCommandEnabled(bool enabled) {
  // The state addresses the bar's buttons; Pause is an item of the popup, so
  // it stays usable whatever this says, as it always was.
  if (MenuBar* bar = proc().playerMenuBar) bar->enableCommand(kCmdPause, enabled);
}

void exitProgram() {
  ShellHooks& h = shellHooks();
  ProcessState& p = proc();
  saveSettings();
  // The playback ends as every playback does; a link fetch still waiting
  // finds its generation gone.
  stopWindowPlayback(StopOptions{StopReason::Exit, 1});
  callHook(h.destroyHttpStream);
  if (WindowSystem* ws = windowSystem()) {
    ws->timers()->stop(kTimerKeepAlive);
    ws->timers()->stop(kTimerTick);
    ws->timers()->stop(kTimerStartCheck);
  }
  callHook(h.releaseBearer);
  if (p.portalMenuBar) p.portalMenuBar->show(false);
  if (Window* w = window()) {
    w->inhibitScreenSaver(false);
    w->dismissMessageBoxes();
    w->destroy(0);
  }
}

bool onCommand(uint32_t id) {
  PlayerApp& a = app();
  switch (id) {
    case kCmdOk:
    case kCmdPlayerExit:
    case kCmdPortalExit:
      exitProgram();
      return true;
    case kCmdBackToPortal:
      backToPortal();
      return true;
    case kCmdAbout:
      runDialog(105, aboutDialogProc);
      return true;
    case kCmdEndOfStream:
      endOfStream();
      return true;
    case kCmdSettings:
      runDialog(130, settingsDialogProc);
      return true;
    case kCmdSeek:
      if (!isLiveMode(a.stream.mode) && currentPlaybackStatus().playing) runDialog(133, seekDialogProc);
      return true;
    case kCmdPause:
      togglePause();
      return true;
    case kCmdFullScreenKey:
    case kCmdFullScreen:
      toggleFullScreen();
      return true;
    case kCmdShowPlayer:
      showPlayerView();
      return true;
    case kCmdReload:
      navigatePortal();
      if (proc().htmlView) proc().htmlView->focus();
      return true;
    case kCmdPortalHelp:
    case kCmdPlayerHelp:
      runDialog(175, helpDialogProc);
      return true;
    case kCmdHandOver:
      playHandedOverLink();
      return true;
    default:
      return false;
  }
}

}  // namespace lanterna
