#pragma once
// The Qt 6 Widgets implementation of the window services: a top-level widget
// the size of the handset screen (magnified by LANTERNA_ZOOM) holding the main
// window, the two soft-key bars, the HTML view and, while one runs, a dialog.
// Everything here runs on the Qt (user-interface) thread unless a method of
// the interface says "any thread".
#include <QImage>
#include <QPointer>
#include <QRegion>
#include <QTextBrowser>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "platform/dialogs.h"
#include "platform/qt/qt_page_resources.h"
#include "platform/qt/qt_screensaver.h"
#include "platform/window.h"

class QLocalServer;
class QMenu;
class QPushButton;
class QTimer;
class QMessageBox;

namespace lanterna::qt {

class QtWindowSystem;

// Handset pixels to widget pixels.
int zoomFactor();

// The handset screen: the only top-level window of the program.
class ScreenWidget : public QWidget {
 public:
  ScreenWidget(int width, int height, int zoom);
  int logicalWidth() const { return width_; }
  int logicalHeight() const { return height_; }
  int zoom() const { return zoom_; }
  void placeChild(QWidget* child, const Rect& r);  // r in handset pixels

 protected:
  bool event(QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  // A file or an address dropped on the window plays as a hand-over would.
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  int width_;
  int height_;
  int zoom_;
};

class QtMainWindow : public QWidget, public Window {
 public:
  QtMainWindow(QtWindowSystem& system, ScreenWidget* screen, WindowProc proc);
  ~QtMainWindow() override;

  // Window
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
  void showDisplayMemory(bool on) override;
  void inhibitScreenSaver(bool on) override;
  void setTitle(const std::u16string& title) override;

  // Delivers a message to the window procedure now (user-interface thread).
  long deliver(const Message& m);
  void deliverCommand(uint32_t id);
  // The picture surface the window paints from (handset pixels, RGB565).
  QImage surfaceCopy() const;
  bool displayMemoryShown() const { return displayMemory_; }
  // Refreshes the foreground answer that workers read.
  void refreshForeground();
  // Number of message boxes shown or waiting, for tests.
  int openMessageBoxes() const;
  // True while the desktop's screensaver is held off, for tests.
  bool screenSaverHeld() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;

 private:
  struct BoxRequest {
    std::u16string text;
    std::u16string caption;
    bool done = false;
    int result = 1;
    QPointer<QMessageBox> box;
  };
  void showBox(const std::shared_ptr<BoxRequest>& request);
  void finishBox(const std::shared_ptr<BoxRequest>& request, int result);

  QtWindowSystem& system_;
  ScreenWidget* screen_;
  WindowProc proc_;
  mutable std::mutex surfaceMutex_;
  QImage surface_;
  QRegion eraseRegion_;  // parts invalidated with erasing, not yet painted
  bool displayMemory_ = false;
  QTimer* displayTimer_ = nullptr;
  uint64_t lastDisplayChange_ = 0;
  std::atomic<bool> foreground_{true};
  mutable std::mutex boxMutex_;
  std::condition_variable boxCv_;
  std::list<std::shared_ptr<BoxRequest>> boxes_;
  int wheelRemainder_ = 0;  // wheel turn not yet a whole step (high-resolution wheels)
  std::unique_ptr<ScreenSaverInhibitor> screenSaver_;
};

// A soft-key bar: the left button opens the popup "选项" (or is a command),
// the right button is a command.
class QtMenuBar : public QWidget, public MenuBar {
 public:
  QtMenuBar(QtWindowSystem& system, ScreenWidget* screen, int resourceId);
  void show(bool visible) override;
  Rect rect() const override;
  std::u16string itemText(uint32_t command) const override;
  void setItemText(uint32_t command, const std::u16string& text) override;
  void enableCommand(uint32_t command, bool enabled) override;

  void pressLeft();   // the left soft key (F1 or a click)
  void pressRight();  // the right soft key (F2 or a click)
  QMenu* popup() const { return popup_; }
  int resourceId() const { return id_; }

 private:
  QtWindowSystem& system_;
  int id_;
  QPushButton* left_ = nullptr;
  QPushButton* right_ = nullptr;
  QMenu* popup_ = nullptr;
  uint32_t leftCommand_ = 0;
  uint32_t rightCommand_ = 0;
  std::map<uint32_t, QAction*> actions_;
};

// The portal view: pages, their pictures and style sheets are fetched through
// the internet GET with the access in effect; every link click goes to the
// window first and the view follows it afterwards, unless the window held it.
// What the portal view shows while a page is on its way.
inline constexpr const char16_t* kLoadingText = u"正在打开页面…";

class QtHtmlView : public QTextBrowser, public HtmlView {
 public:
  QtHtmlView(QtWindowSystem& system, ScreenWidget* screen, std::function<int()> accessMode);
  ~QtHtmlView() override;
  void show(bool visible) override;
  void setGeometry(const Rect& r) override;
  void navigate(const std::u16string& address) override;
  void focus() override;
  void holdNavigation() override { held_ = true; }

  QString currentAddress() const { return current_; }
  // Pages loaded so far (each navigation that finished), for tests.
  int pagesLoaded() const { return pagesLoaded_; }
  // Reports a click on `href` (exactly as the page wrote it) and follows it.
  void clickLink(const QString& href);
  // The pictures and style sheets of the page shown, for tests.
  const PageResources& pageResources() const { return resources_; }

 protected:
  QVariant loadResource(int type, const QUrl& name) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void showPage(uint64_t serial, const QString& address, const QString& text, bool ok, int accessMode);
  void resourceArrived(PageResourceKind kind, const QUrl& url, bool ok);
  void relayout();
  void requestStyleSheets(const QString& text);
  // Width the page is laid out in, beside the vertical scroll bar.
  qreal pageWidth() const;
  // Fits the parsed page to the view: pictures and tables no wider than their
  // room, and the page's own text sizes and picture sizes magnified by the zoom.
  void fitDocument();

  QtWindowSystem& system_;
  QString current_;
  QString pageText_;  // the page shown, as text, for a new parse when its style sheets arrive
  bool relayoutQueued_ = false;
  bool sheetsChanged_ = false;
  QString pressedHref_;
  bool held_ = false;
  int pagesLoaded_ = 0;
  std::shared_ptr<std::atomic<uint64_t>> serial_;
  std::function<int()> accessMode_;
  PageResources resources_;  // last: its fetches end before the rest of the view goes
};

class QtTimers : public Timers {
 public:
  explicit QtTimers(QtWindowSystem& system) : system_(system) {}
  void start(uint32_t id, int periodMs) override;
  void stop(uint32_t id) override;
  void startCallback(uint32_t id, int periodMs, std::function<void()> callback) override;

 private:
  QtWindowSystem& system_;
  std::map<uint32_t, QTimer*> timers_;
};

class QtWindowSystem : public WindowSystem {
 public:
  QtWindowSystem();
  ~QtWindowSystem() override;
  int screenWidth() const override { return width_; }
  int screenHeight() const override { return height_; }
  Window* createMainWindow(const std::u16string& title, const std::u16string& className,
                           WindowProc proc) override;
  MenuBar* createMenuBar(int resourceId) override;
  HtmlView* createHtmlView(const Rect& r, std::function<int()> accessMode) override;
  Timers* timers() override { return &timers_; }
  bool claimSingleInstance(const std::string& channel) override;
  bool handOverToFirstInstance(const std::string& channel, uint32_t tag, const std::string& data) override;
  int runMessageLoop() override;

  ScreenWidget* screen() const { return screen_; }
  QtMainWindow* mainWindow() const { return main_; }
  QtHtmlView* htmlView() const { return html_; }
  QtMenuBar* menuBar(int id) const;
  // The visible soft-key bar (portal or player), or nullptr.
  QtMenuBar* visibleMenuBar() const;
  bool dialogOpen() const { return dialogDepth_ > 0; }
  void dialogEntered() { ++dialogDepth_; }
  void dialogLeft() { --dialogDepth_; }
  // Ends the message loop (or the pending one) with `code`.
  void quit(int code);
  bool quitRequested() const { return quitRequested_; }
  int exitCode() const { return exitCode_; }

 private:
  int width_;
  int height_;
  int zoom_;
  ScreenWidget* screen_ = nullptr;
  QtMainWindow* main_ = nullptr;
  QtHtmlView* html_ = nullptr;
  std::map<int, QtMenuBar*> menuBars_;
  QtTimers timers_;
  QLocalServer* server_ = nullptr;
  int dialogDepth_ = 0;
  bool quitRequested_ = false;
  int exitCode_ = 0;
};

// Modal dialogs covering the handset screen, built from the dialog templates.
class QtDialogs : public Dialogs {
 public:
  explicit QtDialogs(QtWindowSystem& system) : system_(system) {}
  int run(int templateId, DialogProc proc) override;
  // The dialog now running (the innermost one), or nullptr; for tests.
  static QWidget* activeDialog();

 private:
  QtWindowSystem& system_;
};

// Creates the Qt window system and dialogs and puts them in force. A
// QApplication must exist. Safe to call once per process.
QtWindowSystem* installQtPlatform();
QtWindowSystem* qtWindowSystem();

// SIGINT, SIGTERM and SIGHUP (platform/exit_signals.h) become the exit
// command of the main window, read from the signal pipe by the event loop.
void watchExitSignals();

// A desktop key that players share, as the handset-style key code the window
// procedure knows (Space, P, F, Q; Ctrl+Q as Q), or 0.
uint32_t sharedPlayerKey(int key, Qt::KeyboardModifiers modifiers);

// The handset fonts: a face that has the Chinese glyphs of the interface.
QFont interfaceFont(int pixelSize);

// The least width of a window whose title bar shows `caption` whole.
int captionRoom(const QString& caption);

}  // namespace lanterna::qt
