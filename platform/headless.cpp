/*
 * Runs the player's command handling without a display: commands from any thread enter a queue,
 * and the owning thread takes them out with drain() and passes them to the window procedure.
 * Drawing, moving, message boxes and destruction only change recorded state that can be read back.
 * One mutex guards that state and is released before the procedure runs, while one condition
 * variable announces new commands, handled commands and destruction.
 */
#include "platform/headless.h"

#include <chrono>

#include "platform/text.h"

namespace lanterna {

void HeadlessWindow::setProc(WindowProc proc) {
  std::lock_guard<std::mutex> lock(lock_);
  proc_ = std::move(proc);
}

void HeadlessWindow::handle(uint32_t id) {
  // The procedure is copied and called without the lock because it may call this window's other
  // methods, which take the same non-recursive lock.
  WindowProc proc;
  {
    std::lock_guard<std::mutex> lock(lock_);
    proc = proc_;
  }
  if (proc) {
    Message m;
    m.kind = MessageKind::Command;
    m.wParam = id;
    proc(m);
  }
  // Counted after the procedure returns, so a thread waiting in sendCommand() sees the count rise
  // only once the effects are in place. Without a procedure the command still counts as handled.
  std::lock_guard<std::mutex> lock(lock_);
  handled_.push_back(id);
  ++handledCount_;
  posted_.notify_all();
}

// Commands that the procedure posts while running are handled in the same call, so this returns
// only when the queue is found empty.
int HeadlessWindow::drain() {
  int n = 0;
  for (;;) {
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (queue_.empty()) return n;
      id = queue_.front();
      queue_.pop_front();
    }
    handle(id);
    ++n;
  }
}

bool HeadlessWindow::waitForCommand(int timeoutMs) {
  std::unique_lock<std::mutex> lock(lock_);
  // Returns at once if a command is already waiting, and leaves it in the queue for drain(). Being
  // woken by destroy() does not end the wait, as only the queue is tested.
  return posted_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !queue_.empty(); });
}

std::vector<uint32_t> HeadlessWindow::handledCommands() const {
  std::lock_guard<std::mutex> lock(lock_);
  return handled_;
}

std::vector<std::u16string> HeadlessWindow::messages() const {
  std::lock_guard<std::mutex> lock(lock_);
  return messages_;
}

void HeadlessWindow::postCommand(uint32_t id) {
  std::lock_guard<std::mutex> lock(lock_);
  queue_.push_back(id);
  posted_.notify_all();
}

void HeadlessWindow::sendCommand(uint32_t id) {
  // The owner is the thread that constructed the window. It must run the command itself, since
  // waiting would block the very thread that drains the queue; the command thereby overtakes those
  // already queued.
  if (std::this_thread::get_id() == owner_) {
    handle(id);
    return;
  }
  // From a worker: the owner's loop handles it; wait for that, but never
  // longer than the loop could plausibly take (it drains every second).
  std::unique_lock<std::mutex> lock(lock_);
  queue_.push_back(id);
  const uint64_t target = handledCount_ + queue_.size();
  posted_.notify_all();
  posted_.wait_for(lock, std::chrono::seconds(10), [&] { return handledCount_ >= target; });
}

void HeadlessWindow::invalidate(const Rect*, bool) {
  std::lock_guard<std::mutex> lock(lock_);
  ++invalidations_;
}

Rect HeadlessWindow::clientRect() const {
  std::lock_guard<std::mutex> lock(lock_);
  // There is no frame, so the client area has the window's full size, moved to the origin: 240 by
  // 320 until moveTo() changes it.
  return Rect{0, 0, rect_.width(), rect_.height()};
}

Rect HeadlessWindow::windowRect() const {
  std::lock_guard<std::mutex> lock(lock_);
  return rect_;
}

void HeadlessWindow::moveTo(const Rect& r, bool) {
  std::lock_guard<std::mutex> lock(lock_);
  rect_ = r;
}

int HeadlessWindow::messageBox(const std::u16string& text, const std::u16string& caption, MessageIcon) {
  std::FILE* out;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Only the text is kept for messages(); the caption appears in the printed line alone.
    messages_.push_back(text);
    out = messageStream_;
  }
  // Printed after the lock is released, so a slow stream does not hold up threads posting
  // commands.
  if (out) {
    std::fprintf(out, "%s: %s\n", toUtf8(caption).c_str(), toUtf8(text).c_str());
    std::fflush(out);
  }
  return 1;
}

// Takes no lock here because windowRect() takes it, and locking twice would deadlock.
Rect HeadlessWindow::workArea() const { return windowRect(); }

// Records the request and wakes waiters; the queue is left alone, so drain() still runs what is in
// it.
void HeadlessWindow::destroy(int code) {
  std::lock_guard<std::mutex> lock(lock_);
  destroyed_ = true;
  destroyCode_ = code;
  posted_.notify_all();
}

int HeadlessWindow::invalidations() const {
  std::lock_guard<std::mutex> lock(lock_);
  return invalidations_;
}

bool HeadlessWindow::destroyed(int* code) const {
  std::lock_guard<std::mutex> lock(lock_);
  // Filled in even when the window is not destroyed, in which case it is the initial 0.
  if (code) *code = destroyCode_;
  return destroyed_;
}

void HeadlessMenuBar::show(bool visible) {
  std::lock_guard<std::mutex> lock(lock_);
  visible_ = visible;
}

std::u16string HeadlessMenuBar::itemText(uint32_t command) const {
  std::lock_guard<std::mutex> lock(lock_);
  // Looked up with find() so that asking about an unknown command gives an empty text without
  // adding an entry.
  auto it = texts_.find(command);
  return it == texts_.end() ? std::u16string() : it->second;
}

void HeadlessMenuBar::setItemText(uint32_t command, const std::u16string& text) {
  std::lock_guard<std::mutex> lock(lock_);
  texts_[command] = text;
}

bool HeadlessMenuBar::visible() const {
  std::lock_guard<std::mutex> lock(lock_);
  return visible_;
}

}  // namespace lanterna
