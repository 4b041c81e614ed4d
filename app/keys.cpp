#include "app/keys.h"

#include <cstring>

#include "app/diagnostics.h"
#include "app/main_window.h"
#include "core/player_app.h"
#include "core/stream_mode.h"
#include "app/shell_hooks.h"
#include "platform/thread.h"

namespace lanterna {

namespace {

bool vodMode() { return isVodMode(app().stream.mode); }

void applyVolume(int delta) {
  PlayerApp& a = app();
  int v = a.VOL + delta;
  if (v > 10) v = 10;
  if (v < 0) v = 0;
  a.VOL = v;
  // Applied on every press, also when the value did not change.
  callHook(shellHooks().setVolume, v);
}

void stepSeekTarget(int delta) {
  PlayerApp& a = app();
  a.seeking = 1;
  int m = a.seekMinute + delta;
  const int last = a.stream.durationSeconds / 60;
  if (m < 0) m = 0;
  if (m > last) m = last;
  a.seekMinute = m;
  if (a.mainWindow) a.mainWindow->invalidate(&a.topBand, true);
}

// Keys whose release leaves full screen.
bool leavesFullScreen(uint32_t vk) {
  return vk == 0x1B || vk == 0x5B || (vk >= 0x70 && vk <= 0x73) || vk == 0x75 || vk == 0x76 ||
         (vk >= 0xC1 && vk <= 0xC6);
}

}  // namespace

void onKeyDown(uint32_t vk) {
  switch (vk) {
    case kKeySpace:
    case kKeyP:
      onCommand(kCmdPause);
      break;
    case kKeyF:
      onCommand(kCmdFullScreenKey);
      break;
    case kKeyQ:
      onCommand(kCmdPlayerExit);
      break;
    case 0x25:
      if (vodMode()) stepSeekTarget(-1);
      break;
    case 0x27:
      if (vodMode()) stepSeekTarget(+1);
      break;
    case 0x26:
      applyVolume(+1);
      break;
    case 0x28:
      applyVolume(-1);
      break;
    default:
      break;
  }
}

void onKeyUp(uint32_t vk) {
  if (vk == 0x25 || vk == 0x27) {
    if (vodMode()) {
      proc().seekPending = 1;
      callHook(shellHooks().seekTo);
    }
    return;
  }
  if (leavesFullScreen(vk) && app().fullScreen == 1) setFullScreen(false);
}

void onTap() {
  PlayerApp& a = app();
  ProcessState& p = proc();
  if (a.bufferPercent >= 2 && p.playing == 0 && a.linkReady == 1) {
    // Start decoding from 2 percent, before the tick would at 4.
    if (p.runEvent) p.runEvent->set();
    callHook(shellHooks().startDecoding);
    p.playing = 1;
    a.buffering = 0;
    if (a.isLive == 0) setPauseCommandEnabled(true);
  } else if (a.bufferPercent >= 2 && p.playing == 1 && a.playState == 0 && a.buffering == 1 && a.linkReady == 1) {
    if (p.runEvent) p.runEvent->set();
    a.buffering = 0;
  } else if (a.fullScreen == 0 && p.playing == 1 && a.playState == 0 && a.buffering == 0) {
    setFullScreen(true);
  } else if (a.fullScreen == 1) {
    setFullScreen(false);
  }
}

void onTimerMessage() {
  ProcessState& p = proc();
  if (p.playing == 1) {
    if (app().mainWindow) app().mainWindow->focusSelf();
  } else if (p.htmlView) {
    p.htmlView->focus();
  }
  callHook(shellHooks().playbackTick);
  watchForSilence();
}

void keepAwake() {
  if (app().mainWindow) app().mainWindow->resetIdleTimer();
  updateScreenSaver();
}

void updateScreenSaver() {
  if (Window* w = app().mainWindow) w->inhibitScreenSaver(proc().playing.load() == 1 && app().playState.load() == 0);
}

}  // namespace lanterna
