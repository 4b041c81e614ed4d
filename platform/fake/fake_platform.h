#pragma once
// A recording fake of the window services. Tests drive the real window
// procedure through it without a display: every call is recorded as a line of
// text, posted commands wait in a queue until pump(), and message boxes answer
// at once and keep their text, so no test ever blocks on one.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialogs.h"
#include "platform/window.h"

namespace lanterna {

class FakePlatform;

class FakeWindow : public Window {
 public:
  explicit FakeWindow(FakePlatform& platform, WindowProc proc) : platform_(platform), proc_(std::move(proc)) {}
  void postCommand(uint32_t id) override;
  void sendCommand(uint32_t id) override;
  void invalidate(const Rect* r, bool erase) override;
  void update() override;
  Rect clientRect() const override;
  Rect windowRect() const override;
  void moveTo(const Rect& r, bool repaint) override;
  void focusSelf() override;
  bool isForeground() const override;
  void bringToFront() override;
  int messageBox(const std::u16string& text, const std::u16string& caption, MessageIcon icon) override;
  void dismissMessageBoxes() override;
  void setShellBarsVisible(bool visible) override;
  Rect workArea() const override;
  void destroy(int code) override;

  // Delivers a message to the window procedure now.
  long deliver(const Message& m);
  const WindowProc& proc() const { return proc_; }

  Rect rect;
  bool foreground = true;
  bool destroyed = false;
  int destroyCode = -1;

 private:
  FakePlatform& platform_;
  WindowProc proc_;
};

class FakeMenuBar : public MenuBar {
 public:
  FakeMenuBar(FakePlatform& platform, int id) : platform_(platform), id_(id) {}
  void show(bool visible) override;
  Rect rect() const override;
  std::u16string itemText(uint32_t command) const override;
  void setItemText(uint32_t command, const std::u16string& text) override;
  void enableCommand(uint32_t command, bool enabled) override;

  bool visible = true;
  Rect barRect;
  std::map<uint32_t, std::u16string> texts;
  std::map<uint32_t, bool> enabled;

 private:
  FakePlatform& platform_;
  int id_;
};

class FakeHtmlView : public HtmlView {
 public:
  explicit FakeHtmlView(FakePlatform& platform) : platform_(platform) {}
  void show(bool visible) override;
  void setGeometry(const Rect& r) override;
  void navigate(const std::u16string& address) override;
  void focus() override;

  bool visible = true;
  Rect geometry;
  std::vector<std::u16string> navigations;

 private:
  FakePlatform& platform_;
};

class FakeTimers : public Timers {
 public:
  explicit FakeTimers(FakePlatform& platform) : platform_(platform) {}
  void start(uint32_t id, int periodMs) override;
  void stop(uint32_t id) override;
  std::map<uint32_t, int> running;  // id -> period

 private:
  FakePlatform& platform_;
};

// Records drawing; pictures keep their size and position.
class FakePaintContext : public PaintContext {
 public:
  struct Text {
    std::u16string text;
    Rect rect;
    TextAlign align;
    uint32_t rgb;
  };
  void fillRect(const Rect& r, uint32_t rgb) override { fills.push_back({r, rgb}); }
  void drawText(const std::u16string& text, const Rect& r, TextAlign align, uint32_t rgb) override {
    texts.push_back({text, r, align, rgb});
  }
  void drawPicture(const uint16_t* pixels, int width, int height, int x, int y) override {
    pictures.push_back({width, height, x, y});
  }
  std::vector<std::pair<Rect, uint32_t>> fills;
  std::vector<Text> texts;
  struct Picture { int width, height, x, y; };
  std::vector<Picture> pictures;
};

// Dialog host that keeps list boxes and texts in memory. Tests script the
// dialog by a callback that runs after Init (press commands, pick items).
class FakeDialogHost : public DialogHost {
 public:
  int addListItem(int control, const std::u16string& text) override;
  void clearList(int control) override { lists[control].clear(); selections[control] = -1; }
  void selectListItem(int control, int index) override { selections[control] = index; }
  int listSelection(int control) const override;
  std::u16string listItemText(int control, int index) const override;
  int listCount(int control) const override;
  void setText(int control, const std::u16string& text) override { textsByControl[control] = text; }
  void endDialog(int result) override { ended = true; endResult = result; }

  std::map<int, std::vector<std::u16string>> lists;
  std::map<int, int> selections;
  std::map<int, std::u16string> textsByControl;
  bool ended = false;
  int endResult = 0;
};

class FakeDialogs : public Dialogs {
 public:
  explicit FakeDialogs(FakePlatform& platform) : platform_(platform) {}
  // Runs Init, then the script (if any) against the host; records the template.
  int run(int templateId, DialogProc proc) override;
  // Called with the host and the procedure after Init; may send commands.
  std::function<void(FakeDialogHost&, const DialogProc&)> script;
  std::unique_ptr<FakeDialogHost> lastHost;
  std::vector<int> opened;

 private:
  FakePlatform& platform_;
};

class FakePlatform : public WindowSystem {
 public:
  FakePlatform(int width = 240, int height = 320);
  ~FakePlatform() override;

  // Makes this fake the window system and dialog service in force.
  void install();

  int screenWidth() const override { return width_; }
  int screenHeight() const override { return height_; }
  Window* createMainWindow(const std::u16string& title, const std::u16string& className, WindowProc proc) override;
  MenuBar* createMenuBar(int resourceId) override;
  HtmlView* createHtmlView(const Rect& r, std::function<int()> accessMode) override;
  Timers* timers() override { return &timers_; }
  bool claimSingleInstance(const std::string& channel) override;
  bool handOverToFirstInstance(const std::string& channel, uint32_t tag, const std::string& data) override;
  int runMessageLoop() override;

  // Delivers the posted commands (and those they post) until none is left or
  // `limit` were delivered; returns how many.
  int pump(int limit = 1000);
  // Posted commands not delivered yet.
  std::vector<uint32_t> pendingCommands();

  void record(const std::string& line);
  std::vector<std::string> calls();        // everything recorded so far
  bool called(const std::string& prefix);  // some call starts with `prefix`
  void clearCalls();

  std::vector<std::u16string> messageBoxTexts();

  FakeWindow* window() { return window_.get(); }
  FakeMenuBar* menuBar(int id) { return menuBars_.count(id) ? menuBars_[id].get() : nullptr; }
  FakeHtmlView* htmlView() { return htmlView_.get(); }
  FakeTimers& fakeTimers() { return timers_; }
  FakeDialogs& fakeDialogs() { return dialogs_; }

  // Knobs for failure paths.
  bool failMainWindow = false;
  bool failHtmlView = false;
  std::vector<int> failMenuBars;
  // Channels claimed by "other processes": claimSingleInstance fails for them
  // and hand-overs to them are recorded in handOvers.
  std::vector<std::string> takenChannels;
  struct HandOver { std::string channel; uint32_t tag; std::string data; };
  std::vector<HandOver> handOvers;

 private:
  friend class FakeWindow;
  friend class FakeDialogs;
  int width_;
  int height_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::deque<uint32_t> posted_;
  std::vector<std::u16string> messageBoxes_;
  std::unique_ptr<FakeWindow> window_;
  std::map<int, std::unique_ptr<FakeMenuBar>> menuBars_;
  std::unique_ptr<FakeHtmlView> htmlView_;
  FakeTimers timers_;
  FakeDialogs dialogs_;
};

}  // namespace lanterna
