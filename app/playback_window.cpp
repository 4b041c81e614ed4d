/*
 * Carries what a playback wants to show to the main window and the player bar, and gathers what a
 * playback needs from the process. The window and the bar are looked up in the shared state on
 * each call, so messages, pause text and repaints are dropped while the one they need is null.
 */
#include "app/playback_window.h"

#include "app/main_window.h"
#include "core/commands.h"
#include "core/messages.h"
#include "core/player_app.h"
#include "platform/window.h"

namespace lanterna {

namespace {

class WindowPlaybackUi final : public PlaybackUi {
 public:
  void showFailure(const char16_t* text) override {
    if (Window* w = app().mainWindow) w->messageBox(text, kCaption, MessageIcon::Exclamation);
  }
  void dismissFailures() override {
    if (Window* w = app().mainWindow) w->dismissMessageBoxes();
  }
  void setPauseItemText(const char16_t* text) override {
    if (MenuBar* bar = proc().playerMenuBar) bar->setItemText(kCmdPause, text);
  }
  void leaveFullScreen() override {
    // The flag is tested first because setFullScreen(false) also shows the player bar, moves the
    // window and sleeps 40 ms.
    if (app().fullScreen.load()) setFullScreen(false);
  }
  void endOfStream() override {
    if (Window* w = app().mainWindow) w->postCommand(kCmdEndOfStream);
  }
  void repaintStatus() override {
    PlayerApp& a = app();
    if (Window* w = a.mainWindow) {
      w->invalidate(&a.bottomBand, !a.fullScreen.load());
      w->invalidate(&a.topBand, false);
    }
  }
  bool foreground() override {
    Window* w = app().mainWindow;
    // Without a window the answer is true.
    return !w || w->isForeground();
  }
  PresentTarget presentTarget() override {
    const PlayerApp& a = app();
    const ProcessState& p = proc();
    PresentTarget t;
    t.fullScreen = a.fullScreen.load();
    t.ratio = a.RATIO;
    t.videoArea = a.videoArea;
    t.screenWidth = p.screenWidth;
    t.screenHeight = p.screenHeight;
    t.window = a.mainWindow;
    return t;
  }
};

}  // namespace

PlaybackUi& windowPlaybackUi() {
  // One instance for the whole process, so the address onCreate passes on stays valid.
  static WindowPlaybackUi ui;
  return ui;
}

PlaybackSupply processPlaybackSupply() {
  PlaybackSupply s;
  s.mode = app().stream.mode;
  s.queues = app().packetQueues;
  s.runEvent = proc().runEvent;
  return s;
}

}  // namespace lanterna
