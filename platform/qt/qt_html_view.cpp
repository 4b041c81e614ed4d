// The portal view on QTextBrowser. The view fetches its pages, their pictures
// and style sheets itself (off the user-interface thread) with the access in
// effect, reads each page in the charset it declares, resolves relative links
// against the page it shows, and reports every click to the main window with
// the target exactly as the page wrote it.
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <thread>
#include <vector>

#include "platform/qt/qt_page_charset.h"
#include "platform/qt/qt_page_fetch.h"
#include "platform/qt/qt_platform.h"

namespace lanterna::qt {

namespace {

// The document reader puts a picture that follows a closed paragraph (or
// heading, list, table...) at the end of that paragraph, where text wraps
// round it; a browser starts a new line box below. An empty division there
// gives the picture its own block, as the page means it.
QString picturesOnTheirOwnLine(const QString& page) {
  static const QRegularExpression afterBlock(
      QStringLiteral("(</(?:p|h[1-6]|div|ul|ol|li|dl|dd|dt|table|pre|blockquote|center|form|address)\\s*>|<hr\\b[^>]*>)"
                     "(?=\\s*(?:<a\\b[^>]*>\\s*)?<img\\b)"),
      QRegularExpression::CaseInsensitiveOption);
  QString out = page;
  out.replace(afterBlock, QStringLiteral("\\1<div></div>"));
  return out;
}

}  // namespace

QtHtmlView::QtHtmlView(QtWindowSystem& system, ScreenWidget* screen, std::function<int()> accessMode)
    : QTextBrowser(screen),
      system_(system),
      serial_(std::make_shared<std::atomic<uint64_t>>(0)),
      accessMode_(std::move(accessMode)),
      resources_(this, [this](PageResourceKind kind, const QUrl& url, bool ok) { resourceArrived(kind, url, ok); }) {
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
  const int accessMode = accessMode_ ? accessMode_() : 0;
  // The pictures still coming for the page left behind give way to the new one.
  resources_.startPage(accessMode);
  // Until the page is here (or known not to come) the view says so.
  relayoutQueued_ = false;
  document()->clear();
  document()->setDefaultStyleSheet(QString());
  setHtml(QStringLiteral("<p>%1</p><p>%2</p>").arg(QString::fromUtf16(kLoadingText), target.toHtmlEscaped()));
  auto serialRef = serial_;
  QPointer<QtHtmlView> self(this);
  // A slow or unreachable server must not stop the window from painting.
  std::thread([self, serialRef, serial, target, accessMode] {
    PageAnswer answer = fetchPage(target.toStdString(), accessMode);
    if (serialRef->load() != serial) return;  // a later navigation won
    // Decoding a megabyte of GB18030 is work better done here than on the window's thread.
    const QString text = answer.ok ? decodePage(answer.body, answer.contentType) : QString();
    const bool ok = answer.ok;
    QMetaObject::invokeMethod(
        qApp,
        [self, serial, target, text, ok, accessMode] {
          if (self) self->showPage(serial, target, text, ok, accessMode);
        },
        Qt::QueuedConnection);
  }).detach();
}

void QtHtmlView::showPage(uint64_t serial, const QString& address, const QString& text, bool ok, int accessMode) {
  if (serial_->load() != serial) return;
  current_ = address;
  resources_.startPage(accessMode);
  relayoutQueued_ = false;
  sheetsChanged_ = false;
  // A new page starts without the pictures and style sheets of the last one.
  document()->clear();
  document()->setDefaultStyleSheet(QString());
  document()->setBaseUrl(QUrl(address));
  if (ok) {
    pageText_ = picturesOnTheirOwnLine(text);
    requestStyleSheets(text);
  } else {
    pageText_ = QStringLiteral("<p>无法打开页面</p><p>%1</p>").arg(address.toHtmlEscaped());
  }
  setHtml(pageText_);
  fitDocument();
  ++pagesLoaded_;
}

void QtHtmlView::requestStyleSheets(const QString& text) {
  // The document asks only for sheets that say type="text/css"; pages often
  // leave that out, so the links are looked up here.
  static const QRegularExpression linkTag(QStringLiteral("<link\\b[^>]*>"),
                                          QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression attribute(
      QStringLiteral("([a-zA-Z-]+)\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+))"));
  for (auto tags = linkTag.globalMatch(text); tags.hasNext();) {
    const QString tag = tags.next().captured(0);
    QString rel, href;
    for (auto attrs = attribute.globalMatch(tag); attrs.hasNext();) {
      const QRegularExpressionMatch a = attrs.next();
      const QString name = a.captured(1).toLower();
      const QString value = a.captured(2) + a.captured(3) + a.captured(4);
      if (name == QLatin1String("rel")) rel = value.toLower();
      else if (name == QLatin1String("href")) href = value.trimmed();
    }
    if (href.isEmpty() || !rel.split(QLatin1Char(' '), Qt::SkipEmptyParts).contains(QLatin1String("stylesheet")))
      continue;
    resources_.request(PageResourceKind::StyleSheet, QUrl(current_).resolved(QUrl(href)), 0, 1);
  }
}

void QtHtmlView::resourceArrived(PageResourceKind kind, const QUrl& url, bool ok) {
  if (!ok) return;  // its place stays empty
  if (kind == PageResourceKind::Image) {
    document()->addResource(QTextDocument::ImageResource, url, resources_.image(url));
  } else {
    sheetsChanged_ = true;
  }
  // Several arrivals close together cost one layout.
  if (relayoutQueued_) return;
  relayoutQueued_ = true;
  QTimer::singleShot(0, this, [this] { relayout(); });
}

void QtHtmlView::relayout() {
  if (!relayoutQueued_) return;  // a new page came in between
  relayoutQueued_ = false;
  sheetsChanged_ = false;
  // The page is read and laid out again as a whole: style sheets apply while
  // it is read, and a picture that arrives must move what follows it, not
  // only be painted into the old layout. The reader keeps its place.
  const int scroll = verticalScrollBar()->value();
  const int position = textCursor().position();
  const int anchor = textCursor().anchor();
  document()->setDefaultStyleSheet(resources_.styleSheets());
  setHtml(pageText_);
  fitDocument();
  QTextCursor c(document());
  const int end = std::max(0, document()->characterCount() - 1);
  c.setPosition(std::min(anchor, end));
  c.setPosition(std::min(position, end), QTextCursor::KeepAnchor);
  setTextCursor(c);
  verticalScrollBar()->setValue(scroll);
  viewport()->update();
}

qreal QtHtmlView::pageWidth() const {
  // The vertical scroll bar is counted whether it shows yet or not: a page
  // that grows past the view's height must not then need a horizontal one.
  const int bar = verticalScrollBar()->isVisible() ? 0 : style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  return std::max<qreal>(16, viewport()->width() - bar - 2 * document()->documentMargin());
}

namespace {

// The width a table's cells share, within `room`: its own width when it sets
// one, less its borders and spacing.
qreal tableInnerWidth(const QTextTable* table, qreal room) {
  const QTextTableFormat f = table->format();
  const QTextLength w = f.width();
  if (w.type() == QTextLength::FixedLength) room = std::min(room, w.rawValue());
  else if (w.type() == QTextLength::PercentageLength) room = room * std::clamp<qreal>(w.rawValue(), 1, 100) / 100;
  const int columns = std::max(1, table->columns());
  return std::max<qreal>(columns, room - 2 * f.border() - (columns + 1) * f.cellSpacing() -
                                      2 * columns * f.cellPadding());
}

// Room inside one cell of `table`, nested tables inside their own cells.
qreal cellRoom(const QTextTable* table, qreal pageWidth) {
  qreal room = pageWidth;
  for (QTextFrame* up = table->parentFrame(); up; up = up->parentFrame()) {
    if (auto* outer = qobject_cast<QTextTable*>(up)) {
      room = cellRoom(outer, pageWidth);
      break;
    }
  }
  return tableInnerWidth(table, room) / std::max(1, table->columns());
}

void collectTables(QTextFrame* frame, std::vector<QTextTable*>& out) {
  for (QTextFrame* child : frame->childFrames()) {
    if (auto* t = qobject_cast<QTextTable*>(child)) out.push_back(t);
    collectTables(child, out);
  }
}

}  // namespace

void QtHtmlView::fitDocument() {
  QTextDocument* doc = document();
  const int zoom = zoomFactor();
  const qreal width = pageWidth();
  doc->setUndoRedoEnabled(false);
  QTextCursor edit(doc);
  edit.beginEditBlock();
  // Tables never ask for more than the page has: a fixed width past it
  // becomes the whole width, fixed columns share it in their proportions.
  std::vector<QTextTable*> tables;
  collectTables(doc->rootFrame(), tables);
  for (QTextTable* table : tables) {
    QTextTableFormat f = table->format();
    bool changed = false;
    if (f.width().type() == QTextLength::FixedLength && f.width().rawValue() * zoom > width) {
      f.setWidth(QTextLength(QTextLength::PercentageLength, 100));
      changed = true;
    } else if (f.width().type() == QTextLength::FixedLength && zoom > 1) {
      f.setWidth(QTextLength(QTextLength::FixedLength, f.width().rawValue() * zoom));
      changed = true;
    }
    QVector<QTextLength> columns = f.columnWidthConstraints();
    qreal fixed = 0;
    for (const QTextLength& c : columns)
      if (c.type() == QTextLength::FixedLength) fixed += c.rawValue() * zoom;
    if (fixed > 0) {
      for (QTextLength& c : columns) {
        if (c.type() != QTextLength::FixedLength) continue;
        c = fixed > width ? QTextLength(QTextLength::PercentageLength, 100 * c.rawValue() * zoom / fixed)
                          : QTextLength(QTextLength::FixedLength, c.rawValue() * zoom);
      }
      f.setColumnWidthConstraints(columns);
      changed = true;
    }
    if (changed) table->setFormat(f);
  }
  // Text sizes the page sets itself, and pictures: magnified alike, and no
  // picture wider than the room it stands in.
  struct Change {
    int position, length;
    QTextCharFormat format;
  };
  std::vector<Change> changes;
  for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      QTextCharFormat format = fragment.charFormat();
      bool changed = false;
      if (zoom > 1 && format.hasProperty(QTextFormat::FontPixelSize)) {
        format.setProperty(QTextFormat::FontPixelSize, format.intProperty(QTextFormat::FontPixelSize) * zoom);
        changed = true;
      }
      if (zoom > 1 && format.hasProperty(QTextFormat::FontPointSize)) {
        format.setFontPointSize(format.fontPointSize() * zoom);
        changed = true;
      }
      if (format.isImageFormat()) {
        QTextImageFormat image = format.toImageFormat();
        QTextCursor at(doc);
        at.setPosition(fragment.position());
        const qreal room = at.currentTable() ? cellRoom(at.currentTable(), width) : width;
        const QImage arrived = resources_.image(QUrl(current_).resolved(QUrl(image.name())));
        // The stored picture is already magnified; sizes the page gives are not.
        qreal w = image.width() > 0 ? image.width() * zoom : arrived.width();
        qreal h = image.height() > 0 ? image.height() * zoom : 0;
        if (h <= 0 && w > 0 && !arrived.isNull() && arrived.width() > 0) h = w * arrived.height() / arrived.width();
        if (h <= 0 && image.width() <= 0) h = arrived.height();
        if (w > room && w > 0) {
          h = h * room / w;
          w = room;
        }
        if (w > 0 && (w != image.width() || (h > 0 && h != image.height()))) {
          image.setWidth(w);
          if (h > 0) image.setHeight(h);
          format = image;
          changed = true;
        }
      }
      if (changed) changes.push_back({fragment.position(), fragment.length(), format});
    }
  }
  for (const Change& c : changes) {
    edit.setPosition(c.position);
    edit.setPosition(c.position + c.length, QTextCursor::KeepAnchor);
    edit.setCharFormat(c.format);
  }
  edit.endEditBlock();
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

QVariant QtHtmlView::loadResource(int type, const QUrl& name) {
  const QUrl url = name.isRelative() ? QUrl(current_).resolved(name) : name;
  // data: addresses carry their bytes; the document reads them itself.
  if (url.scheme().compare(QLatin1String("data"), Qt::CaseInsensitive) == 0) return QVariant();
  if (type == QTextDocument::ImageResource) {
    const QImage image = resources_.image(url);
    if (!image.isNull()) return image;
    resources_.request(PageResourceKind::Image, url, static_cast<int>(pageWidth()), zoomFactor());
    // Until it arrives, and for good when it fails, the picture's place is empty.
    static const QImage empty = [] {
      QImage i(1, 1, QImage::Format_ARGB32);
      i.fill(Qt::transparent);
      return i;
    }();
    return empty;
  }
  if (type == QTextDocument::StyleSheetResource) {
    // Applied through the default style sheet once it is here.
    resources_.request(PageResourceKind::StyleSheet, url, 0, 1);
    return QString();
  }
  // Nothing else a page names is read: not a local file, not another page.
  return QByteArray();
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
  // q and Ctrl+Q exit from the portal as well; the other shared keys belong
  // to the player view.
  if (sharedPlayerKey(e->key(), e->modifiers()) == 0x51 && !e->isAutoRepeat() && system_.mainWindow()) {
    Message m;
    m.kind = MessageKind::KeyDown;
    m.wParam = 0x51;
    system_.mainWindow()->deliver(m);
    return;
  }
  pressedHref_.clear();
  QTextBrowser::keyPressEvent(e);
}

}  // namespace lanterna::qt
