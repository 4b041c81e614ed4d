// The Qt main window, soft-key bars, timers and the window system.
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSocketNotifier>
#include <QSpacerItem>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>

#include "platform/env.h"
#include "platform/display.h"
#include "platform/exit_signals.h"
#include "platform/key_codes.h"
#include "platform/qt/qt_platform.h"
#include "platform/resources.h"
#include "platform/text.h"

namespace lanterna::qt {

namespace {

// Set by installQtPlatform and cleared by the QtWindowSystem destructor. Widget events and the
// exit notifier can run outside that span, so they test it for null first.
QtWindowSystem* gSystem = nullptr;

bool onUiThread() { return QThread::currentThread() == qApp->thread(); }

QString toQ(const std::u16string& s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }
std::u16string fromQ(const QString& s) { return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), s.size()); }

QRect toQRect(const Rect& r) { return QRect(r.left, r.top, r.width(), r.height()); }

// Platforms that have no notion of an active window (offscreen, minimal)
// count the main window as always in front, so playback is not paused there.
bool platformKnowsActivation() {
  const QString name = QGuiApplication::platformName();
  return !(name == "offscreen" || name == "minimal" || name == "vnc");
}

// Desktop keys to the handset's virtual-key codes; 0 for keys without one.
uint32_t handsetKey(int key) {
  switch (key) {
    case Qt::Key_Left: return kKeyLeft;
    case Qt::Key_Up: return kKeyUp;
    case Qt::Key_Right: return kKeyRight;
    case Qt::Key_Down: return kKeyDown;
    case Qt::Key_Escape: return kKeyBack;
    case Qt::Key_Home: return kKeyHome;
    case Qt::Key_F1: return kKeySoftLeft;
    case Qt::Key_F2: return kKeySoftRight;
    case Qt::Key_F3: return kKeyTalk;
    case Qt::Key_F4: return kKeyEnd;
    case Qt::Key_VolumeUp: return kKeySideVolumeUp;
    case Qt::Key_VolumeDown: return kKeySideVolumeDown;
    default: return 0;
  }
}

// Width a window needs for `caption` in its title bar: the text in the
// desktop's title font, and room for the bar's buttons.
constexpr int kTitleBarButtonsRoom = 96;

}  // namespace

int captionRoom(const QString& caption) {
  // The advance of the text plus 96 pixels: a caption measuring 150 pixels asks for 246. showBox
  // uses this as a minimum width.
  return QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(caption) + kTitleBarButtonsRoom;
}

namespace {

// Hand-over records on the local socket: tag (4 bytes, little-endian), data
// length (4 bytes), data. A record longer than this is refused.
constexpr int kMaxHandOver = 64 * 1024;

}  // namespace

// Falls back to 1 while there is no system or screen, so callers can divide by the result.
int zoomFactor() { return gSystem && gSystem->screen() ? gSystem->screen()->zoom() : 1; }

uint32_t sharedPlayerKey(int key, Qt::KeyboardModifiers modifiers) {
  // Keypad and Shift are masked out, so Shift+P still counts as P. Ctrl+Q is accepted before the
  // modifier test; other combinations such as Ctrl+P give 0 and keyPressEvent goes on to the
  // handset keys.
  const Qt::KeyboardModifiers m = modifiers & ~(Qt::KeypadModifier | Qt::ShiftModifier);
  if (key == Qt::Key_Q && m == Qt::ControlModifier) return kKeyQ;
  if (m != Qt::NoModifier) return 0;
  switch (key) {
    case Qt::Key_Space: return kKeySpace;
    case Qt::Key_P: return kKeyP;
    case Qt::Key_F: return kKeyF;
    case Qt::Key_Q: return kKeyQ;
    default: return 0;
  }
}

void watchExitSignals() {
  const int fd = exitSignalFd();
  if (fd < 0) return;
  static QSocketNotifier* notifier = nullptr;
  if (notifier) return;
  // The notifier turns a readable descriptor into an ordinary event on the application's thread,
  // so the exit command runs as normal code and may touch widgets. The static pointer keeps a
  // second call from adding another notifier that would compete for the same signal.
  notifier = new QSocketNotifier(fd, QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
    if (!takeExitSignal()) return;
    // The window's own exit: playback stopped, settings saved, then quit.
    if (gSystem && gSystem->mainWindow() && !gSystem->quitRequested()) {
      gSystem->mainWindow()->deliverCommand(kExitSignalCommand);
    } else {
      QApplication::exit(0);
    }
  });
}

QFont interfaceFont(int pixelSize) {
  // Looked up once, on the first call, which must come after the application object exists because
  // the font database needs it. The first installed name in the list wins; with none installed the
  // application's default font is used.
  static const QString family = [] {
    for (const char* name : {"WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "Noto Sans CJK SC", "Droid Sans Fallback"}) {
      if (QFontDatabase::hasFamily(name)) return QString::fromLatin1(name);
    }
    return QString();
  }();
  QFont f = family.isEmpty() ? QFont() : QFont(family);
  // Sized in pixels, not points, so text keeps its proportion to the zoomed screen whatever the
  // desktop's DPI is.
  f.setPixelSize(pixelSize);
  return f;
}

// --- screen ----------------------------------------------------------------

ScreenWidget::ScreenWidget(int width, int height, int zoom) : width_(width), height_(height), zoom_(zoom) {
  // The widget is the handset screen times the zoom: 240 by 320 at zoom 2 gives 480 by 640. Code
  // outside the widgets works in the unzoomed pixels.
  setFixedSize(width * zoom, height * zoom);
  setAcceptDrops(true);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::black);
  setPalette(p);
}

void ScreenWidget::placeChild(QWidget* child, const Rect& r) {
  // Takes a rectangle in handset pixels, relative to the screen, and scales it to widget pixels.
  // Layout code should pass unzoomed values here, or the zoom is applied twice.
  child->setGeometry(r.left * zoom_, r.top * zoom_, r.width() * zoom_, r.height() * zoom_);
}

bool ScreenWidget::event(QEvent* e) {
  if ((e->type() == QEvent::WindowActivate || e->type() == QEvent::WindowDeactivate) && gSystem &&
      gSystem->mainWindow()) {
    gSystem->mainWindow()->refreshForeground();
  }
  return QWidget::event(e);
}

namespace {

// The first file or address a drop carries, as a hand-over record's text: a
// file as a file:// address (opened, never consumed), an address as written.
QString droppedLink(const QMimeData* data) {
  if (!data) return {};
  QList<QUrl> urls = data->urls();
  // Plain text is a fallback for drops without a URL list, and just its first line is tried as an
  // address.
  if (urls.isEmpty() && data->hasText()) urls.append(QUrl(data->text().section('\n', 0, 0).trimmed()));
  for (const QUrl& url : urls) {
    // Entries with another scheme are passed over, so a later usable one in the same drop is still
    // found.
    if (url.isLocalFile()) return QUrl::fromLocalFile(url.toLocalFile()).toString(QUrl::FullyEncoded);
    if (url.scheme() == "http" || url.scheme() == "https") return url.toString(QUrl::FullyEncoded);
  }
  return {};
}

}  // namespace

void ScreenWidget::dragEnterEvent(QDragEnterEvent* e) {
  // Qt sends no drop to a widget that did not accept the enter event, so this test also decides
  // whether dropEvent runs.
  if (!droppedLink(e->mimeData()).isEmpty()) e->acceptProposedAction();
}

void ScreenWidget::dropEvent(QDropEvent* e) {
  const QString link = droppedLink(e->mimeData());
  if (link.isEmpty() || !gSystem || !gSystem->mainWindow()) return;
  e->acceptProposedAction();
  // A drop is delivered in the same form as a record from the local socket in claimSingleInstance,
  // so the window procedure sees one kind of message for both.
  Message m;
  m.kind = MessageKind::CopyData;
  m.copyTag = kHandOverRecordTag;
  m.copyData = link.toStdString();
  gSystem->mainWindow()->deliver(m);
}

void ScreenWidget::closeEvent(QCloseEvent* e) {
  // Closing the desktop window is the exit command.
  if (gSystem && gSystem->mainWindow() && !gSystem->quitRequested()) {
    // Ignoring the event keeps the window open while the command is handled. Once quit has set
    // quitRequested, a further close takes the normal path below.
    e->ignore();
    gSystem->mainWindow()->deliverCommand(kCloseButtonCommand);
    return;
  }
  QWidget::closeEvent(e);
}

// --- main window -----------------------------------------------------------

QtMainWindow::QtMainWindow(QtWindowSystem& system, ScreenWidget* screen, WindowProc proc)
    : QWidget(screen), system_(system), screen_(screen), proc_(std::move(proc)) {
  // The surface is kept in handset pixels at 16 bits each; zoom is applied when paintEvent copies
  // it out. It persists between paints, so areas not drawn again keep their content.
  surface_ = QImage(screen->logicalWidth(), screen->logicalHeight(), QImage::Format_RGB16);
  surface_.fill(Qt::black);
  // Tells Qt not to clear the background first, which would flicker; paintEvent therefore has to
  // cover the whole exposed area itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  // The presenter writes pictures from the video thread; the window looks for
  // a new one at the display's pace and repaints only when one came.
  displayTimer_ = new QTimer(this);
  // 20 ms gives about 50 checks a second. Several pictures arriving between two ticks lead to a
  // single repaint.
  displayTimer_->setInterval(20);
  QObject::connect(displayTimer_, &QTimer::timeout, this, [this] {
    const uint64_t seen = displayChangeCount();
    if (seen != lastDisplayChange_) {
      lastDisplayChange_ = seen;
      QWidget::update();
    }
  });
  displayTimer_->start();
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this, [this] { refreshForeground(); });
  screenSaver_ = std::make_unique<ScreenSaverInhibitor>();
}

QtMainWindow::~QtMainWindow() { dismissMessageBoxes(); }

long QtMainWindow::deliver(const Message& m) { return proc_ ? proc_(m) : 0; }

void QtMainWindow::deliverCommand(uint32_t id) {
  Message m;
  m.kind = MessageKind::Command;
  m.wParam = id;
  deliver(m);
}

void QtMainWindow::postCommand(uint32_t id) {
  // Queued even when called on the interface thread, so the caller returns before the command
  // runs. With this window as the context object, Qt drops the call if the window is destroyed
  // first.
  QMetaObject::invokeMethod(this, [this, id] { deliverCommand(id); }, Qt::QueuedConnection);
}

void QtMainWindow::sendCommand(uint32_t id) {
  // The caller gets control back after the command has been handled. On the interface thread that
  // has to be a direct call, since a blocking queued call to one's own thread deadlocks. Another
  // thread must not hold a lock here that the command handler needs.
  if (onUiThread()) {
    deliverCommand(id);
    return;
  }
  QMetaObject::invokeMethod(this, [this, id] { deliverCommand(id); }, Qt::BlockingQueuedConnection);
}

void QtMainWindow::invalidate(const Rect* r, bool erase) {
  // A null rectangle means the whole screen. The area is copied by value into the lambda, because
  // the caller's Rect may be gone when a queued call runs.
  QRect area = r ? toQRect(*r) : QRect(0, 0, screen_->logicalWidth(), screen_->logicalHeight());
  auto apply = [this, area, erase] {
    if (erase) eraseRegion_ += area;
    const int z = screen_->zoom();
    // The erase region stays in handset pixels, but Qt wants widget pixels: a 30 by 40 area at
    // 10,20 becomes 60 by 80 at 20,40 with zoom 2.
    QWidget::update(QRect(area.x() * z, area.y() * z, area.width() * z, area.height() * z));
  };
  if (onUiThread()) {
    apply();
  } else {
    // Widgets may be touched on the interface thread alone, so a call from elsewhere is queued and
    // the repaint follows later.
    QMetaObject::invokeMethod(this, apply, Qt::QueuedConnection);
  }
}

// Paints before returning, unlike QWidget::update, which schedules a paint. This method hides Qt's
// of the same name, so code in this class that wants the deferred one has to write
// QWidget::update().
void QtMainWindow::update() { QWidget::repaint(); }

Rect QtMainWindow::clientRect() const {
  const int z = screen_->zoom();
  return {0, 0, width() / z, height() / z};
}

Rect QtMainWindow::windowRect() const {
  const int z = screen_->zoom();
  QRect g = geometry();
  // geometry() is relative to the parent screen widget, so the result is in handset screen
  // coordinates, with right and bottom as edges and not as sizes.
  return {g.x() / z, g.y() / z, (g.x() + g.width()) / z, (g.y() + g.height()) / z};
}

void QtMainWindow::moveTo(const Rect& r, bool repaint) {
  screen_->placeChild(this, r);
  if (repaint) {
    std::lock_guard<std::mutex> lock(surfaceMutex_);
    // The region is in the window's own coordinates, so it starts at 0,0 wherever the window has
    // been moved to.
    eraseRegion_ += QRect(0, 0, r.width(), r.height());
    QWidget::update();
  }
}

void QtMainWindow::focusSelf() {
  // A dialog owns the keyboard while it runs.
  if (system_.dialogOpen()) return;
  setFocus(Qt::OtherFocusReason);
}

void QtMainWindow::refreshForeground() {
  if (!platformKnowsActivation()) {
    foreground_ = true;
    return;
  }
  QWidget* active = QApplication::activeWindow();
  bool front = false;
  // Walks up from the active window through its parents, so a message box parented to the screen
  // still counts as the program being in front, and opening one does not look like a switch to
  // another program.
  for (QWidget* w = active; w; w = w->parentWidget()) {
    if (w == screen_) {
      front = true;
      break;
    }
  }
  foreground_ = front;
}

bool QtMainWindow::isForeground() const {
  if (!platformKnowsActivation()) return true;
  // Returns what refreshForeground last stored and does not ask Qt for the active window. The flag
  // is therefore as fresh as the last activation or application state event.
  return foreground_.load();
}

void QtMainWindow::bringToFront() {
  screen_->show();
  screen_->raise();
  screen_->activateWindow();
}

void QtMainWindow::showBox(const std::shared_ptr<BoxRequest>& request) {
  {
    std::lock_guard<std::mutex> lock(boxMutex_);
    if (request->done) return;  // dismissed before it could be shown
  }
  auto* box = new QMessageBox(QMessageBox::Warning, toQ(request->caption), toQ(request->text), QMessageBox::Ok,
                              screen_);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setFont(interfaceFont(14 * screen_->zoom()));
  // A short text makes a narrow box, and the desktop cuts its caption to fit:
  // keep room for the caption and the title bar's buttons.
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
    const int width = captionRoom(box->windowTitle());
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
  }
  {
    std::lock_guard<std::mutex> lock(boxMutex_);
    // Recorded under the mutex so that dismissMessageBoxes, possibly on another thread, can find
    // the box and close it.
    request->box = box;
  }
  // The result is 1 however the box was closed, as it has a single button. open() returns at once;
  // the waiting is done in messageBox.
  QObject::connect(box, &QMessageBox::finished, box, [this, request](int) { finishBox(request, 1); });
  box->open();
}

void QtMainWindow::finishBox(const std::shared_ptr<BoxRequest>& request, int result) {
  std::lock_guard<std::mutex> lock(boxMutex_);
  // A request already ended by dismissMessageBoxes keeps the result it was given there, and
  // removing it from the cleared list does nothing.
  if (!request->done) {
    request->done = true;
    request->result = result;
  }
  boxes_.remove(request);
  // Several threads may wait on the one condition variable for different requests, so all are
  // woken and each checks its own done flag.
  boxCv_.notify_all();
}

int QtMainWindow::messageBox(const std::u16string& text, const std::u16string& caption, MessageIcon) {
  // The request is shared between the list, the box's handler, the queued call and this caller.
  // Any of them may be the last to let go, so none may assume it owns the request alone.
  auto request = std::make_shared<BoxRequest>();
  request->text = text;
  request->caption = caption;
  {
    std::lock_guard<std::mutex> lock(boxMutex_);
    boxes_.push_back(request);
  }
  if (onUiThread()) {
    showBox(request);
    // Modal for the caller: wait in a local loop, the window keeps painting.
    QEventLoop loop;
    while (true) {
      {
        // The lock covers just the test and is dropped before events run: closing the box calls
        // finishBox from inside processEvents, and that takes the same mutex.
        std::lock_guard<std::mutex> lock(boxMutex_);
        if (request->done) break;
      }
      loop.processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
  } else {
    // The box is built on the interface thread, so that thread must be processing events for this
    // wait to end.
    QMetaObject::invokeMethod(this, [this, request] { showBox(request); }, Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(boxMutex_);
    // The predicate is tested before sleeping, so a box that finished before this point is not
    // missed.
    boxCv_.wait(lock, [&] { return request->done; });
  }
  return request->result;
}

void QtMainWindow::dismissMessageBoxes() {
  // Works in two steps: under the mutex the requests are marked done and their boxes collected,
  // then the boxes are closed with the mutex free. Closing one emits finished, which leads to
  // finishBox and would deadlock on a mutex still held here. Waiting callers are released without
  // waiting for the boxes to disappear.
  std::vector<QPointer<QMessageBox>> open;
  {
    std::lock_guard<std::mutex> lock(boxMutex_);
    for (auto& r : boxes_) {
      r->done = true;
      r->result = 1;
      if (r->box) open.push_back(r->box);
    }
    boxes_.clear();
    boxCv_.notify_all();
  }
  // The list holds QPointers, which turn null when a box deletes itself, so a box closed by the
  // user before a queued call runs is skipped.
  auto close = [open] {
    for (auto& b : open)
      if (b) b->close();
  };
  if (onUiThread()) {
    close();
  } else {
    QMetaObject::invokeMethod(this, close, Qt::QueuedConnection);
  }
}

int QtMainWindow::openMessageBoxes() const {
  std::lock_guard<std::mutex> lock(boxMutex_);
  // Counts requests not yet answered, including those whose box is still queued to be shown.
  return static_cast<int>(boxes_.size());
}

void QtMainWindow::setShellBarsVisible(bool) {
  // The desktop has no handset task bar to hide; the window covers the screen.
}

Rect QtMainWindow::workArea() const {
  // Leaves out the strip at the bottom where the QtMenuBar constructor places its bar.
  return {0, 0, screen_->logicalWidth(), screen_->logicalHeight() - kMenuBarHeight};
}

void QtMainWindow::destroy(int code) {
  // The order matters. Releasing the boxes first lets callers blocked in messageBox go on, and the
  // screensaver is given back by a blocking call before quit ends the event loop.
  dismissMessageBoxes();
  screenSaver_->releaseNow();
  system_.quit(code);
}

void QtMainWindow::inhibitScreenSaver(bool on) { screenSaver_->setInhibited(on); }

void QtMainWindow::setTitle(const std::u16string& title) { screen_->setWindowTitle(toQ(title)); }

bool QtMainWindow::screenSaverHeld() const { return screenSaver_->held(); }

void QtMainWindow::showDisplayMemory(bool on) {
  displayMemory_ = on;
  // The window shares its parent with the menu bars, so it is raised to cover them in full screen.
  // QtMenuBar::show(true) raises a bar above it again.
  if (on) raise();
  QWidget::update();
}

QImage QtMainWindow::surfaceCopy() const {
  std::lock_guard<std::mutex> lock(surfaceMutex_);
  // A deep copy made under the lock, so the caller can read it while the surface is drawn on.
  return surface_.copy();
}

namespace {

// Paints into the window's surface in handset pixels.
class SurfacePaintContext : public PaintContext {
 public:
  // Holds references to the window's surface and mutex, so it must not outlive the paint it is
  // made for. Each drawing call takes the mutex for itself, which means the code delivering the
  // Paint message must not hold it.
  SurfacePaintContext(QImage& surface, std::mutex& mutex) : surface_(surface), mutex_(mutex) {}
  void fillRect(const Rect& r, uint32_t rgb) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Declared after the lock and so destroyed before it: the painter has finished with the image
    // by the time another thread can get in.
    QPainter p(&surface_);
    p.fillRect(toQRect(r), QColor::fromRgb(rgb));
  }
  void drawText(const std::u16string& text, const Rect& r, TextAlign align, uint32_t rgb) override {
    draw(toQ(text), r, align, rgb, kBandFontSize);
  }
  int textWidth(const std::u16string& text) override {
    return QFontMetrics(interfaceFont(kBandFontSize)).horizontalAdvance(toQ(text));
  }
  void drawFittedText(const std::u16string& text, const Rect& r, TextAlign align, uint32_t rgb, TextFit fit) override {
    const QString q = toQ(text);
    // With Elide the text keeps size 13 and loses its end to an ellipsis. Otherwise the size drops
    // one pixel at a time until the text fits, stopping at 8; what is still too wide then is cut
    // by the clip in draw().
    int size = kBandFontSize;
    if (fit == TextFit::Elide) {
      draw(QFontMetrics(interfaceFont(size)).elidedText(q, Qt::ElideRight, r.width()), r, align, rgb, size);
      return;
    }
    while (size > kSmallestFontSize && QFontMetrics(interfaceFont(size)).horizontalAdvance(q) > r.width()) --size;
    draw(q, r, align, rgb, size);
  }
  void drawPicture(const uint16_t* pixels, int width, int height, int x, int y) override {
    if (!pixels || width <= 0 || height <= 0) return;
    drawImage(pixels, width, height, x, y);
  }

 private:
  static constexpr int kBandFontSize = 13;
  static constexpr int kSmallestFontSize = 8;

  void draw(const QString& text, const Rect& r, TextAlign align, uint32_t rgb, int size) {
    std::lock_guard<std::mutex> lock(mutex_);
    QPainter p(&surface_);
    p.setFont(interfaceFont(size));
    p.setPen(QColor::fromRgb(rgb));
    int flags = Qt::AlignVCenter | Qt::TextSingleLine;
    flags |= align == TextAlign::Left ? Qt::AlignLeft : align == TextAlign::Right ? Qt::AlignRight : Qt::AlignHCenter;
    // Qt does not confine text to the rectangle it is given, so the clip keeps a long line from
    // running into its neighbours.
    p.setClipRect(toQRect(r));
    p.drawText(toQRect(r), flags, text);
  }
  void drawImage(const uint16_t* pixels, int width, int height, int x, int y) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wraps the caller's pixels without copying, so they need to stay valid just for this call.
    // The row length is passed because QImage otherwise assumes rows padded to 4 bytes: at width
    // 175 a row is 350 bytes, not 352, and the picture would come out slanted.
    QImage src(reinterpret_cast<const uchar*>(pixels), width, height, width * 2, QImage::Format_RGB16);
    QPainter p(&surface_);
    p.drawImage(x, y, src);
  }

  QImage& surface_;
  std::mutex& mutex_;
};

}  // namespace

void QtMainWindow::paintEvent(QPaintEvent* e) {
  const int z = screen_->zoom();
  QPainter out(this);
  if (displayMemory_) {
    // Full screen shows the display memory as the user would see the panel.
    std::vector<uint16_t> pixels;
    int w = 0, h = 0;
    copyScreenImage(pixels, w, h);
    // Black goes down first, because the frame may be smaller than the window and Qt has not
    // cleared the background.
    out.fillRect(QWidget::rect(), Qt::black);
    // The size check keeps QImage from reading past the end of the vector if the dimensions and
    // the data disagree.
    if (w > 0 && h > 0 && pixels.size() >= static_cast<size_t>(w) * h) {
      QImage frame(reinterpret_cast<const uchar*>(pixels.data()), w, h, w * 2, QImage::Format_RGB16);
      out.drawImage(QRect(0, 0, w * z, h * z), frame);
    }
    return;
  }
  {
    // Requested erasures are applied before the window procedure draws, then forgotten, so they do
    // not wipe later content. The scope ends before the Paint message because the context locks
    // the same mutex for each call.
    std::lock_guard<std::mutex> lock(surfaceMutex_);
    if (!eraseRegion_.isEmpty()) {
      QPainter p(&surface_);
      for (const QRect& r : eraseRegion_) p.fillRect(r, Qt::black);
      eraseRegion_ = QRegion();
    }
  }
  SurfacePaintContext context(surface_, surfaceMutex_);
  Message m;
  m.kind = MessageKind::Paint;
  m.paint = &context;
  deliver(m);
  // The picture is laid over a copy and never enters the surface itself. When it moves or goes
  // away, the bands beneath are intact and need no redrawing.
  QImage copy = surfaceCopy();
  {
    // The window-mode picture stands over the surface between the bands.
    WindowPicture picture;
    copyWindowPicture(picture);
    if (picture.width > 0 && picture.height > 0 &&
        picture.pixels.size() >= static_cast<size_t>(picture.width) * picture.height) {
      QImage src(reinterpret_cast<const uchar*>(picture.pixels.data()), picture.width, picture.height,
                 picture.width * 2, QImage::Format_RGB16);
      QPainter p(&copy);
      p.drawImage(picture.x, picture.y, src);
    }
  }
  const QRect dirty = e->rect();
  // Finds the handset pixels that cover the exposed area, rounding outwards. At zoom 2, an area of
  // x 3 and width 4 spans widget pixels 3 to 6; the source becomes x 1, width 3, which covers 2 to
  // 7. Without the final +1 it would stop at 5 and leave a stale column.
  const QRect source(dirty.x() / z, dirty.y() / z, (dirty.width() + z - 1) / z + 1, (dirty.height() + z - 1) / z + 1);
  out.drawImage(QRect(source.x() * z, source.y() * z, source.width() * z, source.height() * z), copy, source);
}

void QtMainWindow::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_5 && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    // The accelerator table: key 5 is the full-screen toggle.
    deliverCommand(kAcceleratorCommand);
    return;
  }
  // These keys send a KeyDown with no matching KeyUp, since keyReleaseEvent handles just the
  // handset keys.
  if (const uint32_t alias = sharedPlayerKey(e->key(), e->modifiers())) {
    // One action per press: a held Space must not pause and resume in turn.
    if (e->isAutoRepeat()) return;
    Message m;
    m.kind = MessageKind::KeyDown;
    m.wParam = alias;
    deliver(m);
    return;
  }
  const uint32_t vk = handsetKey(e->key());
  if (!vk) {
    QWidget::keyPressEvent(e);
    return;
  }
  // A held Left or Right steps the seek target once per press: the desktop's
  // key repeat would run it to the end of the stream.
  if (e->isAutoRepeat() && (vk == kKeyLeft || vk == kKeyRight)) return;
  Message m;
  m.kind = MessageKind::KeyDown;
  m.wParam = vk;
  deliver(m);
  // The first two function keys are also the soft keys of the bar shown.
  if (!e->isAutoRepeat() && (vk == kKeySoftLeft || vk == kKeySoftRight)) {
    // The window procedure has already had the KeyDown, so F1 and F2 act twice over: as a key and
    // as a press on the bar. Repeats are left out so a held key does not press the bar again and
    // again.
    if (QtMenuBar* bar = system_.visibleMenuBar()) vk == kKeySoftLeft ? bar->pressLeft() : bar->pressRight();
  }
}

void QtMainWindow::keyReleaseEvent(QKeyEvent* e) {
  const uint32_t vk = handsetKey(e->key());
  // Auto-repeat also produces release events. Dropping them means a held key ends in a single
  // KeyUp, when it is really let go.
  if (!vk || e->isAutoRepeat()) {
    if (!vk) QWidget::keyReleaseEvent(e);
    return;
  }
  Message m;
  m.kind = MessageKind::KeyUp;
  m.wParam = vk;
  deliver(m);
}

void QtMainWindow::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const int z = screen_->zoom();
  Message m;
  m.kind = MessageKind::LeftButtonDown;
  // Integer division maps each block of zoomed pixels to one handset pixel: at zoom 2, positions 6
  // and 7 both give 3.
  m.x = static_cast<int>(e->position().x()) / z;
  m.y = static_cast<int>(e->position().y()) / z;
  deliver(m);
}

void QtMainWindow::wheelEvent(QWheelEvent* e) {
  // Over the player view the wheel is the volume, as the up and down keys.
  if (system_.htmlView() && system_.htmlView()->isVisible()) {
    QWidget::wheelEvent(e);
    return;
  }
  e->accept();
  // One notch of a common wheel is 120 units, but touchpads and fine wheels send less. The rest is
  // carried over: three events of 50 make 150, which gives one step and leaves 30.
  wheelRemainder_ += e->angleDelta().y();
  while (wheelRemainder_ >= 120 || wheelRemainder_ <= -120) {
    // The key is chosen from the sign before the next line changes the remainder. Each full notch
    // becomes one press and release.
    const uint32_t vk = handsetKey(wheelRemainder_ > 0 ? Qt::Key_Up : Qt::Key_Down);
    wheelRemainder_ += wheelRemainder_ > 0 ? -120 : 120;
    Message m;
    m.kind = MessageKind::KeyDown;
    m.wParam = vk;
    deliver(m);
    m.kind = MessageKind::KeyUp;
    deliver(m);
  }
}

// --- menu bars -------------------------------------------------------------

QtMenuBar::QtMenuBar(QtWindowSystem& system, ScreenWidget* screen, int resourceId)
    : QWidget(screen), system_(system), id_(resourceId) {
  const MenuResource* res = findMenuResource(resourceId);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0x20, 0x30, 0x50));
  pal.setColor(QPalette::Button, QColor(0x20, 0x30, 0x50));
  pal.setColor(QPalette::ButtonText, Qt::white);
  setPalette(pal);
  const int z = screen->zoom();
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  left_ = new QPushButton(this);
  right_ = new QPushButton(this);
  for (QPushButton* b : {left_, right_}) {
    b->setFlat(true);
    // Clicking a soft key must not take the keyboard focus away from the main window, which
    // handles the keys.
    b->setFocusPolicy(Qt::NoFocus);
    b->setFont(interfaceFont(14 * z));
    b->setPalette(pal);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(b);
  }
  if (res) {
    left_->setText(toQ(res->leftText));
    leftCommand_ = res->leftCommand;
    // A resource with a popup makes the left button open the menu; without one the button sends
    // leftCommand_ directly.
    if (!res->popup.empty()) {
      popup_ = new QMenu(this);
      popup_->setFont(interfaceFont(14 * z));
      QObject::connect(popup_, &QMenu::triggered, this, [this](QAction* chosen) {
        if (chosen && chosen->isEnabled() && system_.mainWindow())
          system_.mainWindow()->deliverCommand(chosen->data().toUInt());
      });
      for (const MenuItem& item : res->popup) {
        QAction* a = popup_->addAction(toQ(item.text));
        a->setData(item.command);
        // Keeps the action by command number so that itemText and setItemText can reach it later.
        actions_[item.command] = a;
      }
    }
    right_->setText(toQ(res->rightText));
    right_->setVisible(!res->rightText.empty());
    rightCommand_ = res->rightCommand;
  }
  QObject::connect(left_, &QPushButton::clicked, this, [this] { pressLeft(); });
  QObject::connect(right_, &QPushButton::clicked, this, [this] { pressRight(); });
  screen->placeChild(this, {0, screen->logicalHeight() - kMenuBarHeight, screen->logicalWidth(),
                            screen->logicalHeight()});
}

void QtMenuBar::pressLeft() {
  if (!isVisible()) return;
  if (popup_) {
    // Not modal: the chosen item arrives through triggered, the window keeps
    // running its timers meanwhile.
    QPoint at = left_->mapToGlobal(QPoint(0, 0));
    // Opens upwards, since the bar is at the bottom of the screen: with the button's top at 600
    // and a menu 120 high, the menu starts at 480 and ends at the button.
    popup_->popup(QPoint(at.x(), at.y() - popup_->sizeHint().height()));
    // The first usable item is highlighted, so the first Return chooses it.
    for (QAction* a : popup_->actions()) {
      if (a->isEnabled() && a->isVisible() && !a->isSeparator()) {
        popup_->setActiveAction(a);
        break;
      }
    }
  } else if (leftCommand_ && system_.mainWindow()) {
    system_.mainWindow()->deliverCommand(leftCommand_);
  }
}

void QtMenuBar::pressRight() {
  // A command of 0 means that the button has nothing to send.
  if (!isVisible() || !rightCommand_ || !system_.mainWindow()) return;
  system_.mainWindow()->deliverCommand(rightCommand_);
}

void QtMenuBar::show(bool visible) {
  QWidget::setVisible(visible);
  if (visible) raise();
}

Rect QtMenuBar::rect() const {
  const int z = zoomFactor();
  QRect g = geometry();
  return {g.x() / z, g.y() / z, (g.x() + g.width()) / z, (g.y() + g.height()) / z};
}

std::u16string QtMenuBar::itemText(uint32_t command) const {
  // Popup items are looked up first, then the right button. The left button's command is not
  // searched, so asking for it gives an empty string unless a popup item has the same number.
  auto it = actions_.find(command);
  if (it != actions_.end()) return fromQ(it->second->text());
  if (command == rightCommand_) return fromQ(right_->text());
  return {};
}

void QtMenuBar::setItemText(uint32_t command, const std::u16string& text) {
  auto it = actions_.find(command);
  if (it != actions_.end()) it->second->setText(toQ(text));
  else if (command == rightCommand_) right_->setText(toQ(text));
}

void QtMenuBar::enableCommand(uint32_t command, bool enabled) {
  // The request addresses the bar's buttons; items of the popup are not
  // buttons and stay as they are (Pause stays usable, as on the handset).
  if (command == rightCommand_) right_->setEnabled(enabled);
  else if (command == leftCommand_ && !popup_) left_->setEnabled(enabled);
}

// --- timers ----------------------------------------------------------------

void QtTimers::start(uint32_t id, int periodMs) {
  startCallback(id, periodMs, [this, id] {
    // The main window is looked up at each tick, so a timer may be started before the window
    // exists; ticks until then are dropped.
    if (!system_.mainWindow()) return;
    Message m;
    m.kind = MessageKind::Timer;
    m.wParam = id;
    system_.mainWindow()->deliver(m);
  });
}

void QtTimers::startCallback(uint32_t id, int periodMs, std::function<void()> callback) {
  // Starting an id that is already running replaces its timer, so an id has at most one timer and
  // its period begins anew.
  stop(id);
  auto* t = new QTimer(qApp);
  t->setInterval(periodMs);
  QObject::connect(t, &QTimer::timeout, t, [callback = std::move(callback)] { callback(); });
  t->start();
  timers_[id] = t;
}

void QtTimers::stop(uint32_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second->stop();
  // A callback may stop its own timer. Deleting the timer at once would destroy the callback while
  // it is still running, so deletion waits for the event loop; stop() above prevents further ticks
  // until then.
  it->second->deleteLater();
  timers_.erase(it);
}

// --- window system ---------------------------------------------------------

QtWindowSystem::QtWindowSystem() : timers_(*this) {
  StandInConfig c = readStandInConfig();
  width_ = c.screenWidth;
  height_ = c.screenHeight;
  zoom_ = c.zoom;
}

QtWindowSystem::~QtWindowSystem() {
  // Cleared before the screen is deleted, so events raised while its child widgets are torn down
  // find no system. Those children, the main window and the menu bars among them, are deleted by
  // Qt along with it.
  if (gSystem == this) gSystem = nullptr;
  delete screen_;
}

Window* QtWindowSystem::createMainWindow(const std::u16string& title, const std::u16string& className,
                                         WindowProc proc) {
  if (!screen_) {
    screen_ = new ScreenWidget(width_, height_, zoom_);
    screen_->setWindowTitle(toQ(title));
    screen_->setObjectName(toQ(className));
  }
  main_ = new QtMainWindow(*this, screen_, std::move(proc));
  main_->setObjectName("mainWindow");
  screen_->placeChild(main_, {0, 0, width_, height_});
  main_->QWidget::show();
  screen_->show();
  // The Create message is delivered before this function returns, with main_ already set, so its
  // handler can make menu bars and views through the system. The window travels in the message
  // because the caller does not have the pointer yet.
  Message create;
  create.kind = MessageKind::Create;
  create.window = main_;
  main_->deliver(create);
  if (quitRequested_) return nullptr;  // the creation message gave up (no HTML view)
  main_->refreshForeground();
  return main_;
}

MenuBar* QtWindowSystem::createMenuBar(int resourceId) {
  if (!screen_ || !findMenuResource(resourceId)) return nullptr;
  auto* bar = new QtMenuBar(*this, screen_, resourceId);
  bar->setObjectName(QString("menuBar%1").arg(resourceId));
  bar->QWidget::show();
  menuBars_[resourceId] = bar;
  return bar;
}

HtmlView* QtWindowSystem::createHtmlView(const Rect& r, std::function<int()> accessMode) {
  if (!screen_) return nullptr;
  html_ = new QtHtmlView(*this, screen_, std::move(accessMode));
  html_->setObjectName("htmlView");
  html_->setGeometry(r);
  html_->QWidget::show();
  return html_;
}

QtMenuBar* QtWindowSystem::menuBar(int id) const {
  auto it = menuBars_.find(id);
  return it == menuBars_.end() ? nullptr : it->second;
}

QtMenuBar* QtWindowSystem::visibleMenuBar() const {
  for (auto& [id, bar] : menuBars_)
    if (bar->isVisible()) return bar;
  return nullptr;
}

bool QtWindowSystem::claimSingleInstance(const std::string& channel) {
  const QString name = QString::fromStdString(channel);
  // A channel whose owner is gone (a crash) is taken over; a live owner answers.
  QLocalSocket probe;
  probe.connectToServer(name);
  if (probe.waitForConnected(500)) {
    probe.disconnectFromServer();
    return false;
  }
  // A socket left behind by a crash would make listen fail. The removal must come after the failed
  // probe, or it would cut off an instance that is still running.
  QLocalServer::removeServer(name);
  server_ = new QLocalServer(qApp);
  // Has to be set before listen. It limits connections to the same user's processes.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name)) {
    delete server_;
    server_ = nullptr;
    return true;  // no channel: run on alone rather than refuse to start
  }
  QObject::connect(server_, &QLocalServer::newConnection, server_, [this] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      // One buffer per connection. A record can arrive in several pieces, so each readyRead
      // appends and the handler returns until the 8-byte header and the announced data are
      // complete.
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(s, &QLocalSocket::readyRead, s, [this, s, buffer] {
        buffer->append(s->readAll());
        // Header and data together may reach 8 + 65536 = 65544 bytes; a sender that goes beyond is
        // cut off before the buffer grows further.
        if (buffer->size() > 8 + kMaxHandOver) {
          s->abort();
          return;
        }
        if (buffer->size() < 8) return;
        auto le32 = [&](int at) {
          const auto* b = reinterpret_cast<const uint8_t*>(buffer->constData()) + at;
          return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                 static_cast<uint32_t>(b[3]) << 24;
        };
        const uint32_t tag = le32(0);
        const uint32_t length = le32(4);
        // Checked as soon as the header is in, so an excessive length is refused without waiting
        // for its data.
        if (length > static_cast<uint32_t>(kMaxHandOver)) {
          s->abort();
          return;
        }
        if (buffer->size() < 8 + static_cast<qsizetype>(length)) return;
        Message m;
        m.kind = MessageKind::CopyData;
        m.copyTag = tag;
        m.copyData.assign(buffer->constData() + 8, length);
        // Emptied before delivery, so that a later readyRead does not deliver the same record
        // again.
        buffer->clear();
        // The answer goes out before the message is handled, because the sender waits 3 seconds at
        // most and the handler may take longer.
        s->write("1", 1);
        s->flush();
        if (main_) {
          main_->bringToFront();
          main_->deliver(m);
        }
      });
    }
  });
  return true;
}

bool QtWindowSystem::handOverToFirstInstance(const std::string& channel, uint32_t tag, const std::string& data) {
  // The same limit the receiver applies, checked before connecting.
  if (data.size() > static_cast<size_t>(kMaxHandOver)) return false;
  QLocalSocket s;
  s.connectToServer(QString::fromStdString(channel));
  if (!s.waitForConnected(2000)) return false;
  QByteArray record(8, '\0');
  const uint32_t length = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) {
    // Written byte by byte so the order does not depend on the machine: a length of 300 is sent as
    // 2C 01 00 00, which le32 on the other side puts together again.
    record[i] = static_cast<char>((tag >> (8 * i)) & 0xFF);
    record[4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  record.append(data.data(), static_cast<qsizetype>(data.size()));
  s.write(record);
  if (!s.waitForBytesWritten(2000)) return false;
  // Success means the other instance replied, not merely that the bytes were sent. The three waits
  // block the caller, for up to 7 seconds in total.
  const bool answered = s.waitForReadyRead(3000) && s.read(1) == "1";
  s.disconnectFromServer();
  return answered;
}

int QtWindowSystem::runMessageLoop() {
  // QApplication::exit has no effect before exec has started, so a quit during window creation is
  // honoured here; otherwise the loop would run with nothing left to end it.
  if (quitRequested_) return exitCode_;
  return QApplication::exec();
}

void QtWindowSystem::quit(int code) {
  // Set before the window is hidden and the loop is told to stop, so closeEvent and the exit
  // notifier no longer send an exit command.
  quitRequested_ = true;
  exitCode_ = code;
  if (screen_) screen_->hide();
  QApplication::exit(code);
}

QtWindowSystem* installQtPlatform() {
  // Repeated calls return the system already installed. On the first, the window system is
  // registered before the dialogs, which are built on top of it.
  if (gSystem) return gSystem;
  gSystem = new QtWindowSystem();
  setWindowSystem(gSystem);
  static QtDialogs* dialogsImpl = nullptr;
  dialogsImpl = new QtDialogs(*gSystem);
  setDialogs(dialogsImpl);
  return gSystem;
}

QtWindowSystem* qtWindowSystem() { return gSystem; }

}  // namespace lanterna::qt
