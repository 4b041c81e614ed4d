#pragma once
// Window services without a display, for `lanterna --check`: commands posted
// from any thread wait in a queue that the check loop drains, message boxes
// are recorded (and printed) and answered with OK at once, and the window is
// always in the foreground.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/window.h"

namespace lanterna {

class HeadlessWindow : public Window {
 public:
  // Commands are handed to `proc` by drain() (and by sendCommand).
  void setProc(WindowProc proc);
  // Where message texts are printed (nullptr: not printed).
  void setMessageStream(std::FILE* stream) { messageStream_ = stream; }

  // Runs the window procedure for every queued command; returns how many.
  // Call it from the thread that owns the window (the check loop).
  int drain();
  // Waits up to `timeoutMs` for a posted command; true when one is queued.
  bool waitForCommand(int timeoutMs);
  // Commands handled so far, in order.
  std::vector<uint32_t> handledCommands() const;
  std::vector<std::u16string> messages() const;

  void postCommand(uint32_t id) override;
  void sendCommand(uint32_t id) override;
  void invalidate(const Rect* r, bool erase) override;
  void update() override {}
  Rect clientRect() const override;
  Rect windowRect() const override;
  void moveTo(const Rect& r, bool repaint) override;
  void focusSelf() override {}
  bool isForeground() const override { return true; }
  void bringToFront() override {}
  int messageBox(const std::u16string& text, const std::u16string& caption, MessageIcon icon) override;
  void dismissMessageBoxes() override {}
  void setShellBarsVisible(bool visible) override {}
  Rect workArea() const override;
  void destroy(int code) override;

  int invalidations() const;
  bool destroyed(int* code = nullptr) const;

 private:
  void handle(uint32_t id);

  mutable std::mutex lock_;
  std::condition_variable posted_;
  std::deque<uint32_t> queue_;
  uint64_t handledCount_ = 0;
  std::vector<uint32_t> handled_;
  std::vector<std::u16string> messages_;
  WindowProc proc_;
  std::FILE* messageStream_ = nullptr;
  Rect rect_{0, 0, 240, 320};
  int invalidations_ = 0;
  bool destroyed_ = false;
  int destroyCode_ = 0;
  std::thread::id owner_ = std::this_thread::get_id();
};

class HeadlessMenuBar : public MenuBar {
 public:
  void show(bool visible) override;
  Rect rect() const override { return Rect{0, 0, 0, 0}; }
  std::u16string itemText(uint32_t command) const override;
  void setItemText(uint32_t command, const std::u16string& text) override;
  void enableCommand(uint32_t command, bool enabled) override {}
  bool visible() const;

 private:
  mutable std::mutex lock_;
  std::map<uint32_t, std::u16string> texts_;
  bool visible_ = false;
};

class HeadlessTimers : public Timers {
 public:
  void start(uint32_t id, int periodMs) override {}
  void stop(uint32_t id) override {}
};

}  // namespace lanterna
