#pragma once
// The window services the program uses: the main window with command posting
// and sending, message boxes, the two soft-key menu bars, the HTML view,
// timers and the paint context. The window procedure (app/) receives
// everything as a Message, so it is written once for Qt and for the fake.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/types.h"

namespace lanterna {

enum class MessageKind {
  Create,
  Destroy,
  Activate,
  SettingChange,
  Paint,
  CopyData,       // a second instance handed over its command line
  Notify,         // a link was clicked in the HTML view
  KeyDown,
  KeyUp,
  Command,
  Timer,
  LeftButtonDown  // a tap in the player view
};

class PaintContext;
class Window;

struct Message {
  MessageKind kind = MessageKind::Command;
  uint32_t wParam = 0;       // command id, virtual-key code, timer id
  int x = 0;                 // tap position (client coordinates)
  int y = 0;
  uint32_t copyTag = 0;      // CopyData: the record's tag
  std::string copyData;      // CopyData: the record's bytes
  std::string linkTarget;    // Notify: the link target exactly as the page wrote it (8-bit)
  PaintContext* paint = nullptr;  // Paint: where to draw
  Window* window = nullptr;  // Create: the window being created (not yet returned to its creator)
};

// Returns 0 for handled messages, as the window procedure does.
using WindowProc = std::function<long(const Message&)>;

enum class TextAlign { Left, Center, Right };

// How a text that is wider than its rectangle is made to fit: cut with an
// ellipsis, or drawn in a smaller size.
enum class TextFit { Elide, Shrink };

// Drawing in one paint message.
class PaintContext {
 public:
  virtual ~PaintContext() = default;
  virtual void fillRect(const Rect& r, uint32_t rgb) = 0;
  virtual void drawText(const std::u16string& text, const Rect& r, TextAlign align, uint32_t rgb) = 0;
  // Width in pixels of `text` as drawText draws it; 0 where it is not known.
  virtual int textWidth(const std::u16string& text) { return 0; }
  // drawText that never runs past the rectangle.
  virtual void drawFittedText(const std::u16string& text, const Rect& r, TextAlign align, uint32_t rgb, TextFit) {
    drawText(text, r, align, rgb);
  }
  // Draws an RGB565 picture (rows top-down, no gaps) with its top-left at (x, y).
  virtual void drawPicture(const uint16_t* pixels, int width, int height, int x, int y) = 0;
};

enum class MessageIcon { Exclamation, Information };

// The main window. Methods marked "any thread" may be called from workers;
// the rest run on the user-interface thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual void postCommand(uint32_t id) = 0;       // any thread; returns at once
  virtual void sendCommand(uint32_t id) = 0;       // any thread; returns once the command is handled
  virtual void invalidate(const Rect* r, bool erase) = 0;  // any thread; nullptr: whole client area
  virtual void update() = 0;                       // paint now what is invalid
  virtual Rect clientRect() const = 0;
  virtual Rect windowRect() const = 0;
  virtual void moveTo(const Rect& r, bool repaint) = 0;
  virtual void focusSelf() = 0;                    // keyboard focus to the main window
  virtual bool isForeground() const = 0;           // any thread
  virtual void bringToFront() = 0;
  // Shows a modal message box owned by the main window; blocks the calling
  // thread until it is closed (any thread). Returns the button pressed (1 = OK).
  virtual int messageBox(const std::u16string& text, const std::u16string& caption, MessageIcon icon) = 0;
  // Closes every message box a worker is waiting on (stop paths).
  virtual void dismissMessageBoxes() = 0;
  // The shell's full-screen services: hide or show the task bar and Start icon.
  virtual void setShellBarsVisible(bool visible) = 0;
  virtual Rect workArea() const = 0;               // the screen without the shell's bars
  // Destruction: the window goes away and the message loop ends with `code`.
  virtual void destroy(int code) = 0;
  // Full screen: the window shows the emulated display memory instead of its
  // own surface while this is on.
  virtual void showDisplayMemory(bool on) {}
  // Keeps the screen lit for the life of the window (made once, at creation).
  virtual void keepBacklightOn() {}
  // Keep-alive: resets the idle timer so the screen does not blank.
  virtual void resetIdleTimer() {}
  // Holds the desktop's screensaver off while `on` (a stream plays unpaused);
  // nothing where the desktop offers no such service.
  virtual void inhibitScreenSaver(bool on) {}
  // The title the desktop shows for the window.
  virtual void setTitle(const std::u16string& title) {}
};

// One soft-key menu bar: the left key opens the popup, the right one is a command.
class MenuBar {
 public:
  virtual ~MenuBar() = default;
  virtual void show(bool visible) = 0;
  virtual Rect rect() const = 0;
  virtual std::u16string itemText(uint32_t command) const = 0;
  virtual void setItemText(uint32_t command, const std::u16string& text) = 0;
  virtual void enableCommand(uint32_t command, bool enabled) = 0;
};

// The embedded HTML view of the portal page.
class HtmlView {
 public:
  virtual ~HtmlView() = default;
  virtual void show(bool visible) = 0;
  virtual void setGeometry(const Rect& r) = 0;
  virtual void navigate(const std::u16string& address) = 0;
  virtual void focus() = 0;
  // Called while a link click is being reported: the view stays on the page
  // it shows instead of following that link (stream links).
  virtual void holdNavigation() {}
};

// Periodic timers delivered to the window procedure as Timer messages.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual void start(uint32_t id, int periodMs) = 0;
  virtual void stop(uint32_t id) = 0;
  // A timer that runs `callback` instead of reaching the window procedure.
  // Platforms without callback timers deliver it as a Timer message.
  virtual void startCallback(uint32_t id, int periodMs, std::function<void()> callback) { start(id, periodMs); }
};

// Creates the window objects; the platform keeps ownership of what it returns.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual int screenWidth() const = 0;
  virtual int screenHeight() const = 0;
  // Creates the visible main window. The Create message is delivered to
  // `proc` inside this call, as on the handset. nullptr on failure.
  virtual Window* createMainWindow(const std::u16string& title, const std::u16string& className,
                                   WindowProc proc) = 0;
  // Menu bar 160 (portal) or 102 (player); nullptr when it cannot be made.
  virtual MenuBar* createMenuBar(int resourceId) = 0;
  // nullptr when the HTML view cannot start. The view fetches every page with
  // the access `accessMode` answers at that moment (1 gateway, 2 direct), so a
  // change in the settings applies to the next click.
  virtual HtmlView* createHtmlView(const Rect& r, std::function<int()> accessMode) = 0;
  virtual Timers* timers() = 0;
  // Single instance: true when this process is the first for `channel` (and
  // from now on receives hand-overs as CopyData messages).
  virtual bool claimSingleInstance(const std::string& channel) = 0;
  // Second instance: brings the first one's window to the front and hands it
  // the record; true when the first instance took it.
  virtual bool handOverToFirstInstance(const std::string& channel, uint32_t tag, const std::string& data) = 0;
  // Runs the message loop until the main window is destroyed; returns its code.
  virtual int runMessageLoop() = 0;
};

WindowSystem* windowSystem();
void setWindowSystem(WindowSystem* ws);

}  // namespace lanterna
