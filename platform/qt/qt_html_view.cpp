// The portal view on QTextBrowser. The view fetches its pages itself (off the
// user-interface thread) with the access in effect, resolves relative links
// against the page it shows, and reports every click to the main window with
// the target exactly as the page wrote it.
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QUrl>
#include <thread>

#include "core/player_app.h"
#include "platform/qt/qt_page_fetch.h"
#include "platform/qt/qt_platform.h"

namespace lanterna::qt {

QtHtmlView::QtHtmlView(QtWindowSystem& system, ScreenWidget* screen)
    : QTextBrowser(screen), system_(system), serial_(std::make_shared<std::atomic<uint64_t>>(0)) {
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setFont(interfaceFont(14 * screen->zoom()));
  setFrameShape(QFrame::NoFrame);
  QObject::connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
    // The mouse path remembered the href as written; the keyboard path has
    // the anchor under the cursor.
    QString href = pressedHref_;
    pressedHref_.clear();
    if (href.isEmpty()) href = textCursor().charFormat().anchorHref();
    if (href.isEmpty()) href = url.toString();
    clickLink(href);
  });
}

QtHtmlView::~QtHtmlView() { serial_->fetch_add(1); }

void QtHtmlView::show(bool visible) {
  QWidget::setVisible(visible);
  if (visible) raise();
}

void QtHtmlView::setGeometry(const Rect& r) {
  const int z = zoomFactor();
  QWidget::setGeometry(r.left * z, r.top * z, r.width() * z, r.height() * z);
}

void QtHtmlView::focus() {
  if (system_.dialogOpen()) return;
  setFocus(Qt::OtherFocusReason);
}

void QtHtmlView::navigate(const std::u16string& address) {
  const QString target = QString::fromUtf16(address.data(), static_cast<qsizetype>(address.size()));
  const uint64_t serial = serial_->fetch_add(1) + 1;
  const int accessMode = app().accessMode.load();
  auto serialRef = serial_;
  QPointer<QtHtmlView> self(this);
  // A slow or unreachable server must not stop the window from painting.
  std::thread([self, serialRef, serial, target, accessMode] {
    QByteArray body;
    const bool ok = fetchPage(target.toStdString(), accessMode, body);
    if (serialRef->load() != serial) return;  // a later navigation won
    QMetaObject::invokeMethod(
        qApp,
        [self, serial, target, body, ok] {
          if (self) self->showPage(serial, target, body, ok);
        },
        Qt::QueuedConnection);
  }).detach();
}

void QtHtmlView::showPage(uint64_t serial, const QString& address, const QByteArray& body, bool ok) {
  if (serial_->load() != serial) return;
  current_ = address;
  document()->setBaseUrl(QUrl(address));
  if (ok) {
    setHtml(QString::fromUtf8(body));
  } else {
    setHtml(QStringLiteral("<p>无法打开页面</p><p>%1</p>").arg(address.toHtmlEscaped()));
  }
  ++pagesLoaded_;
}

void QtHtmlView::clickLink(const QString& href) {
  held_ = false;
  if (system_.mainWindow()) {
    Message m;
    m.kind = MessageKind::Notify;
    m.linkTarget = href.toStdString();
    system_.mainWindow()->deliver(m);
  }
  // The window answered; the view goes on with its own handling of the click.
  if (held_) {
    held_ = false;
    return;
  }
  QUrl resolved = QUrl(current_).resolved(QUrl(href));
  if (!resolved.isValid() || resolved.scheme().isEmpty()) return;
  navigate(resolved.toString().toStdU16String());
}

QVariant QtHtmlView::loadResource(int, const QUrl&) {
  // Images and style sheets are not fetched: the page is text and links.
  return QVariant();
}

void QtHtmlView::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) pressedHref_ = anchorAt(e->position().toPoint());
  QTextBrowser::mouseReleaseEvent(e);
}

void QtHtmlView::keyPressEvent(QKeyEvent* e) {
  // The first two function keys are the soft keys of the portal bar.
  if ((e->key() == Qt::Key_F1 || e->key() == Qt::Key_F2) && !e->isAutoRepeat()) {
    if (QtMenuBar* bar = system_.visibleMenuBar()) {
      e->key() == Qt::Key_F1 ? bar->pressLeft() : bar->pressRight();
      return;
    }
  }
  pressedHref_.clear();
  QTextBrowser::keyPressEvent(e);
}

}  // namespace lanterna::qt
