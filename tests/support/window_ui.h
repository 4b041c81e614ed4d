#pragma once
// A playback's window in tests: boxes, the pause item, the end of the stream
// and the foreground test go to the given fake window and bar; full-screen
// exits and status repaints are counted. Installed while it lives.
#include "core/commands.h"
#include "core/messages.h"
#include "platform/window.h"
#include "playback/playback_ui.h"

namespace lanterna::test {

class WindowUi final : public PlaybackUi {
 public:
  WindowUi(Window* window, MenuBar* menu) : window_(window), menu_(menu) { setPlaybackUi(this); }
  ~WindowUi() override { setPlaybackUi(nullptr); }
  WindowUi(const WindowUi&) = delete;
  WindowUi& operator=(const WindowUi&) = delete;

  void showFailure(const char16_t* text) override {
    if (window_) window_->messageBox(text, kCaption, MessageIcon::Exclamation);
  }
  void dismissFailures() override {
    if (window_) window_->dismissMessageBoxes();
  }
  void setPauseItemText(const char16_t* text) override {
    if (menu_) menu_->setItemText(kCmdPause, text);
  }
  void leaveFullScreen() override { ++fullScreenExits; }
  void endOfStream() override {
    if (window_) window_->postCommand(kCmdEndOfStream);
  }
  void repaintStatus() override { ++repaints; }
  bool foreground() override { return !window_ || window_->isForeground(); }
  PresentTarget presentTarget() override {
    PresentTarget t;
    t.window = window_;
    return t;
  }

  int fullScreenExits = 0;
  int repaints = 0;

 private:
  Window* window_;
  MenuBar* menu_;
};

}  // namespace lanterna::test
