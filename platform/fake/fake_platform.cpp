/*
 * Stands in for the window system and dialogs by writing calls as text lines into one log that
 * tests read back. The window, bars, view and timers keep a reference to the FakePlatform and
 * record through it, so the log shows their calls in order. Posted commands wait in a queue until
 * pump delivers them, while sent commands reach the window procedure at once. One mutex guards the
 * log, the queue and the message box texts, and it is released before a window procedure runs.
 */
#include "platform/fake/fake_platform.h"

#include "platform/text.h"

namespace lanterna {

namespace {
std::string rectText(const Rect& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}
}  // namespace

// --- window ---------------------------------------------------------------

void FakeWindow::postCommand(uint32_t id) {
  // Locks once for both the log line and the queue entry. record() would lock the same mutex
  // again, so the line is pushed directly.
  std::lock_guard<std::mutex> lock(platform_.mutex_);
  platform_.calls_.push_back("post " + std::to_string(id));
  platform_.posted_.push_back(id);
}

void FakeWindow::sendCommand(uint32_t id) {
  // Recorded before delivery, so this line stands ahead of those the handler causes. The handler
  // runs on the calling thread and has finished when sendCommand returns.
  platform_.record("send " + std::to_string(id));
  Message m;
  m.kind = MessageKind::Command;
  m.wParam = id;
  deliver(m);
}

void FakeWindow::invalidate(const Rect* r, bool erase) {
  platform_.record(std::string("invalidate ") + (r ? rectText(*r) : "all") + (erase ? " erase" : ""));
}

void FakeWindow::update() { platform_.record("update"); }

Rect FakeWindow::clientRect() const { return {0, 0, rect.width(), rect.height()}; }
Rect FakeWindow::windowRect() const { return rect; }

void FakeWindow::moveTo(const Rect& r, bool repaint) {
  // Only the stored rectangle changes; no message tells the window procedure about the move.
  rect = r;
  platform_.record("move " + rectText(r) + (repaint ? " repaint" : ""));
}

void FakeWindow::focusSelf() { platform_.record("focus main"); }
bool FakeWindow::isForeground() const { return foreground; }
void FakeWindow::bringToFront() { platform_.record("front"); }

// Answers 1 at once instead of waiting for a user. The text is also kept apart from the log, so
// tests can compare it without the caption.
int FakeWindow::messageBox(const std::u16string& text, const std::u16string& caption, MessageIcon) {
  std::lock_guard<std::mutex> lock(platform_.mutex_);
  platform_.calls_.push_back("messagebox " + toUtf8(text) + " | " + toUtf8(caption));
  platform_.messageBoxes_.push_back(text);
  return 1;
}

void FakeWindow::dismissMessageBoxes() { platform_.record("dismiss messageboxes"); }

void FakeWindow::setShellBarsVisible(bool visible) {
  platform_.record(std::string("shell bars ") + (visible ? "shown" : "hidden"));
}

// The top of 26 matches the main window's top edge in createMainWindow.
Rect FakeWindow::workArea() const { return {0, 26, platform_.width_, platform_.height_}; }

// Only marks the window; the object stays alive, so pointers to it remain valid and runMessageLoop
// can return the code.
void FakeWindow::destroy(int code) {
  platform_.record("destroy " + std::to_string(code));
  destroyed = true;
  destroyCode = code;
}

// A window without a procedure answers 0.
long FakeWindow::deliver(const Message& m) { return proc_ ? proc_(m) : 0; }

// --- menu bars, html view, timers ------------------------------------------

void FakeMenuBar::show(bool v) {
  visible = v;
  platform_.record("menubar " + std::to_string(id_) + (v ? " shown" : " hidden"));
}
Rect FakeMenuBar::rect() const { return barRect; }
// Knows only texts set through setItemText; other commands give an empty string.
std::u16string FakeMenuBar::itemText(uint32_t command) const {
  auto it = texts.find(command);
  return it == texts.end() ? std::u16string() : it->second;
}
void FakeMenuBar::setItemText(uint32_t command, const std::u16string& text) {
  texts[command] = text;
  platform_.record("menubar " + std::to_string(id_) + " text " + std::to_string(command) + " " + toUtf8(text));
}
void FakeMenuBar::enableCommand(uint32_t command, bool e) {
  enabled[command] = e;
  platform_.record("menubar " + std::to_string(id_) + (e ? " enable " : " disable ") + std::to_string(command));
}

void FakeHtmlView::show(bool v) {
  visible = v;
  platform_.record(std::string("html ") + (v ? "shown" : "hidden"));
}
void FakeHtmlView::setGeometry(const Rect& r) {
  geometry = r;
  platform_.record("html geometry " + rectText(r));
}
void FakeHtmlView::navigate(const std::u16string& address) {
  navigations.push_back(address);
  platform_.record("navigate " + toUtf8(address));
}
void FakeHtmlView::focus() { platform_.record("focus html"); }

void FakeTimers::start(uint32_t id, int periodMs) {
  // Nothing ticks by itself: the period is only noted, and starting a running id again replaces
  // its period.
  running[id] = periodMs;
  platform_.record("timer start " + std::to_string(id) + " " + std::to_string(periodMs));
}
void FakeTimers::stop(uint32_t id) {
  running.erase(id);
  platform_.record("timer stop " + std::to_string(id));
}

// --- dialogs ---------------------------------------------------------------

int FakeDialogHost::addListItem(int control, const std::u16string& text) {
  auto& l = lists[control];
  l.push_back(text);
  // The first item gives the list an entry of "no selection"; a selection already made is left
  // alone.
  if (!selections.count(control)) selections[control] = -1;
  return static_cast<int>(l.size()) - 1;
}
int FakeDialogHost::listSelection(int control) const {
  auto it = selections.find(control);
  return it == selections.end() ? -1 : it->second;
}
std::u16string FakeDialogHost::listItemText(int control, int index) const {
  auto it = lists.find(control);
  // The range check lets a caller pass on the -1 of listSelection and get an empty text.
  if (it == lists.end() || index < 0 || index >= static_cast<int>(it->second.size())) return {};
  return it->second[index];
}
int FakeDialogHost::listCount(int control) const {
  auto it = lists.find(control);
  return it == lists.end() ? 0 : static_cast<int>(it->second.size());
}

int FakeDialogs::run(int templateId, DialogProc proc) {
  platform_.record("dialog " + std::to_string(templateId));
  opened.push_back(templateId);
  // The host outlives run so tests can inspect it, but the next run replaces it and ends the life
  // of the old one.
  lastHost = std::make_unique<FakeDialogHost>();
  proc(*lastHost, DialogEvent::Init, 0);
  // Init may already have ended the dialog; the script, which plays the user, is then skipped.
  if (script && !lastHost->ended) script(*lastHost, proc);
  return lastHost->endResult;
}

// --- platform --------------------------------------------------------------

FakePlatform::FakePlatform(int width, int height) : width_(width), height_(height), timers_(*this), dialogs_(*this) {}

FakePlatform::~FakePlatform() {
  // Withdraws only its own registration, so another platform installed in the meantime stays in
  // force.
  if (windowSystem() == this) setWindowSystem(nullptr);
  if (lanterna::dialogs() == &dialogs_) setDialogs(nullptr);
}

void FakePlatform::install() {
  setWindowSystem(this);
  setDialogs(&dialogs_);
}

Window* FakePlatform::createMainWindow(const std::u16string& title, const std::u16string& className, WindowProc proc) {
  record("create window " + toUtf8(title) + " " + toUtf8(className));
  // The attempt is already in the log when a scripted failure returns.
  if (failMainWindow) return nullptr;
  window_ = std::make_unique<FakeWindow>(*this, std::move(proc));
  // The rectangle is set before Create is delivered, so the handler can already ask for the
  // window's size. It must use the message's window pointer, as the caller has none until this
  // function returns.
  window_->rect = {0, 26, width_, height_};
  Message create;
  create.kind = MessageKind::Create;
  create.window = window_.get();
  window_->deliver(create);
  return window_.get();
}

MenuBar* FakePlatform::createMenuBar(int resourceId) {
  record("create menubar " + std::to_string(resourceId));
  for (int id : failMenuBars)
    if (id == resourceId) return nullptr;
  auto bar = std::make_unique<FakeMenuBar>(*this, resourceId);
  // A strip of 26 pixels along the bottom: on a screen 320 high it runs from 294 to 320.
  bar->barRect = {0, height_ - 26, width_, height_};
  // Taken before the move, which leaves `bar` empty. A second bar with the same resource id
  // destroys the first.
  auto* raw = bar.get();
  menuBars_[resourceId] = std::move(bar);
  return raw;
}

HtmlView* FakePlatform::createHtmlView(const Rect& r, std::function<int()>) {
  record("create html " + rectText(r));
  if (failHtmlView) return nullptr;
  htmlView_ = std::make_unique<FakeHtmlView>(*this);
  htmlView_->geometry = r;
  return htmlView_.get();
}

// Only takenChannels decides. A successful claim is not remembered, so claiming the same channel
// twice succeeds twice.
bool FakePlatform::claimSingleInstance(const std::string& channel) {
  record("claim " + channel);
  for (const auto& c : takenChannels)
    if (c == channel) return false;
  return true;
}

bool FakePlatform::handOverToFirstInstance(const std::string& channel, uint32_t tag, const std::string& data) {
  record("hand over " + std::to_string(tag) + " " + data);
  handOvers.push_back({channel, tag, data});
  return true;
}

// Unlike a real loop this does not wait for new messages: it pumps what is queued and returns,
// with 0 unless the window was destroyed.
int FakePlatform::runMessageLoop() {
  record("message loop");
  pump();
  return window_ && window_->destroyed ? window_->destroyCode : 0;
}

// Commands that a handler posts are delivered in the same call. The limit stops a handler that
// keeps posting: with three queued and a limit of 2, one stays behind.
int FakePlatform::pump(int limit) {
  int delivered = 0;
  while (delivered < limit) {
    uint32_t id;
    {
      // The lock covers only the queue access, because the handler may post or record and would
      // otherwise block on this mutex.
      std::lock_guard<std::mutex> lock(mutex_);
      // Without a window the commands stay queued for a later pump.
      if (posted_.empty() || !window_) break;
      id = posted_.front();
      posted_.pop_front();
    }
    Message m;
    m.kind = MessageKind::Command;
    m.wParam = id;
    window_->deliver(m);
    ++delivered;
  }
  return delivered;
}

std::vector<uint32_t> FakePlatform::pendingCommands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {posted_.begin(), posted_.end()};
}

void FakePlatform::record(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(line);
}

// Returns a copy, so the caller can walk it while other threads go on recording.
std::vector<std::string> FakePlatform::calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool FakePlatform::called(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : calls_)
    if (c.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// Clears the log alone; queued commands and message box texts remain.
void FakePlatform::clearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

std::vector<std::u16string> FakePlatform::messageBoxTexts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messageBoxes_;
}

}  // namespace lanterna
