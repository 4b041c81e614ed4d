/*
 * Turns key presses, taps and timer messages into commands, volume and seek changes, and playback
 * state. Some keys go through onCommand, like a menu choice, while the arrow keys act here. A seek
 * has two parts: each press moves seekMinute, and the release carries it out. The timer message
 * sets the focus, runs the playback tick and then the silence watch, and the screen saver follows
 * the playing and pause state.
 */
#include "app/keys.h"

#include <cstring>

#include "app/diagnostics.h"
#include "app/main_window.h"
#include "core/player_app.h"
#include "core/stream_mode.h"
#include "app/shell_hooks.h"
#include "platform/thread.h"
#include "playback/playback_control.h"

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
  chooseSeekTarget();
  int m = a.seekMinute + delta;
  const int last = currentDurationSeconds() / 60;
  if (m < 0) m = 0;
  // With 150 seconds of stream, last is 2, so a step right from minute 2 stays there.
  if (m > last) m = last;
  a.seekMinute = m;
  if (a.mainWindow) a.mainWindow->invalidate(&a.topBand, true);
}

// Keys whose release leaves full screen.
bool leavesFullScreen(uint32_t vk) {
  return vk == kKeyBack || vk == kKeyHome || (vk >= kKeySoftLeft && vk <= kKeyEnd) || vk == kKeySideVolumeUp ||
         vk == kKeySideVolumeDown || (vk >= kKeyAppFirst && vk <= kKeyAppLast);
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
    case kKeyLeft:
      if (vodMode()) stepSeekTarget(-1);
      break;
    case kKeyRight:
      if (vodMode()) stepSeekTarget(+1);
      break;
    case kKeyUp:
      applyVolume(+1);
      break;
    case kKeyDown:
      applyVolume(-1);
      break;
    default:
      break;
  }
}

void onKeyUp(uint32_t vk) {
  if (vk == kKeyLeft || vk == kKeyRight) {
    // However often onKeyDown moved the target, the seek is made once, here. The return below
    // keeps both arrows from reaching the full-screen test, in the other modes too.
    if (vodMode()) seekTo(app().seekMinute.load());
    return;
  }
  if (leavesFullScreen(vk) && app().fullScreen == 1) setFullScreen(false);
}

void onTap() {
  PlayerApp& a = app();
  ProcessState& p = proc();
  // The shared_ptr keeps this playback alive to the end of the function, even if another one
  // becomes current meanwhile.
  const std::shared_ptr<Playback> pb = currentPlayback();
  const PlaybackStatus s = currentPlaybackStatus();
  TickInputs in;
  in.tap = true;
  in.shownPercent = s.targetPercent;
  in.fullScreen = a.fullScreen;
  in.playing = s.playing;
  in.linkReady = pb && pb->linkReady();
  in.playState = s.playState;
  in.buffering = s.buffering;
  const TickDecision d = decideTick(in);
  if (d.runEvent == TickDecision::Event::Set && p.runEvent) p.runEvent->set();
  if (d.startDecoders) startPlaybackDecoders();
  if (pb) {
    pb->playing = d.playing;
    pb->buffering = d.buffering;
  }
  if (d.startDecoders && !isLiveMode(a.stream.mode)) setPauseCommandEnabled(true);
  if (d.enterFullScreen) setFullScreen(true);
  if (d.leaveFullScreen) setFullScreen(false);
}

void onTimerMessage() {
  ProcessState& p = proc();
  if (currentPlaybackStatus().playing) {
    if (app().mainWindow) app().mainWindow->focusSelf();
  } else if (p.htmlView) {
    p.htmlView->focus();
  }
  playbackTick();
  watchForSilence();
}

void keepAwake() {
  if (app().mainWindow) app().mainWindow->resetIdleTimer();
  updateScreenSaver();
}

void updateScreenSaver() {
  if (Window* w = app().mainWindow) {
    const PlaybackStatus s = currentPlaybackStatus();
    // A pause sets playState to 1 and so lets the screen saver back; togglePause calls this
    // function after each change.
    w->inhibitScreenSaver(s.playing && s.playState == 0);
  }
}

}  // namespace lanterna
