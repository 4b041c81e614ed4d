// Modal dialogs that fill the handset screen, built from the dialog
// templates, each with its own soft-key bar and a title strip with "ok".
#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QTextEdit>
#include <algorithm>
#include <vector>

#include "platform/qt/qt_platform.h"
#include "platform/resources.h"

namespace lanterna::qt {

namespace {

// The length is passed explicitly, so the text needs no terminator and an embedded null survives.
// Both helpers count UTF-16 code units, so surrogate pairs cross unchanged.
QString toQ(const std::u16string& s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }
std::u16string fromQ(const QString& s) { return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), s.size()); }

// In logical pixels, multiplied by the zoom wherever it is used.
constexpr int kTitleHeight = 22;

// A label keeps to one line in its cell, as the template places it beside its
// list: a text wider than the cell is drawn smaller rather than wrapped or cut.
void fitLabel(QLabel* label) {
  const int z = zoomFactor();
  // QLabel's indent is -1 unless set, and the clamp keeps that from adding a pixel of room.
  const int room = label->contentsRect().width() - label->margin() * 2 - std::max(0, label->indent());
  // The search restarts from the full size on each call, so a label whose text gets shorter grows
  // back. At zoom 2 it tries 26 down to 16.
  int size = 13 * z;
  while (size > 8 * z && QFontMetrics(interfaceFont(size)).horizontalAdvance(label->text()) > room) --size;
  label->setWordWrap(false);
  label->setFont(interfaceFont(size));
}

// A one-line list with an attached up-down control: left and right step
// through the items and wrap around; it can still be opened as a full list.
class SpinList : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    // An empty list falls through to QComboBox, which also keeps the modulo below from dividing by
    // zero.
    const int n = count();
    if (n > 0 && (e->key() == Qt::Key_Left || e->key() == Qt::Key_Right)) {
      int i = currentIndex();
      // With five items, right from 4 gives 5 % 5 = 0 and left from 0 gives 4 % 5 = 4. With
      // nothing selected (-1), right takes the first item and left the last.
      if (e->key() == Qt::Key_Right) i = i < 0 ? 0 : (i + 1) % n;
      else i = i < 0 ? n - 1 : (i + n - 1) % n;
      setCurrentIndex(i);
      return;
    }
    // An ignored key goes on to the parent, so DialogWidget::keyPressEvent receives it and moves
    // the focus. Passing it to QComboBox would change the selection instead.
    if (e->key() == Qt::Key_Up || e->key() == Qt::Key_Down) {
      // Up and down move between the rows, as on the handset.
      e->ignore();
      return;
    }
    QComboBox::keyPressEvent(e);
  }
};

class DialogWidget;
// Innermost dialog last. The pointers do not own: DialogWidget::run adds its dialog and removes it
// before QtDialogs::run schedules the deletion.
std::vector<DialogWidget*> gOpenDialogs;

// The constructor builds the controls, and run() then blocks in a nested event loop while clicks,
// keys and paints become DialogEvents for proc_. The proc answers through the DialogHost methods,
// and endDialog() is what lets run() return.
class DialogWidget : public QWidget, public DialogHost {
 public:
  DialogWidget(ScreenWidget* screen, const DialogTemplate& t, DialogProc proc)
      : QWidget(screen), screen_(screen), template_(t), proc_(std::move(proc)) {
    setObjectName(QString("dialog%1").arg(t.id));
    // A child widget does not fill its background by default, so the screen beneath would show
    // through.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::WindowText, Qt::black);
    setPalette(pal);
    const int z = screen->zoom();
    const int w = screen->logicalWidth();
    const int h = screen->logicalHeight();
    screen->placeChild(this, {0, 0, w, h});
    // Dialog units: the template's width spans the screen; rows are a little taller.
    const double fx = static_cast<double>(w) / 151.0;
    const double fy = fx * 1.25;
    const QFont font = interfaceFont(13 * z);

    auto* title = new QWidget(this);
    title->setAutoFillBackground(true);
    QPalette tp = title->palette();
    tp.setColor(QPalette::Window, QColor(0x20, 0x30, 0x50));
    tp.setColor(QPalette::WindowText, Qt::white);
    tp.setColor(QPalette::ButtonText, Qt::white);
    tp.setColor(QPalette::Button, QColor(0x20, 0x30, 0x50));
    title->setPalette(tp);
    title->setGeometry(0, 0, w * z, kTitleHeight * z);
    auto* tl = new QHBoxLayout(title);
    tl->setContentsMargins(4 * z, 0, 0, 0);
    auto* caption = new QLabel(QStringLiteral("Lanterna"), title);
    caption->setFont(font);
    tl->addWidget(caption, 1);
    okButton_ = new QPushButton(QStringLiteral("ok"), title);
    okButton_->setObjectName("ok");
    okButton_->setFlat(true);
    // Without focus, a click leaves the selected list focused, and the up and down keys pass over
    // the button.
    okButton_->setFocusPolicy(Qt::NoFocus);
    okButton_->setFont(font);
    tl->addWidget(okButton_);
    QObject::connect(okButton_, &QPushButton::clicked, this, [this] { command(1); });

    // The strip for the soft-key bar is left out even when no bar is built.
    client_ = QRect(0, kTitleHeight * z, w * z, (h - kTitleHeight - kMenuBarHeight) * z);
    for (const DialogControl& c : t.controls) {
      // Positions are cut to whole logical pixels before zooming, so a zoomed layout is an exact
      // multiple of the plain one. With a logical width of 302, fx is 2 and fy is 2.5: y = 7 gives
      // 17, which at zoom 2 lies 34 pixels below the client top.
      QRect r(static_cast<int>(c.x * fx) * z, client_.top() + static_cast<int>(c.y * fy) * z,
              static_cast<int>(c.width * fx) * z, static_cast<int>(c.height * fy) * z);
      QWidget* widget = nullptr;
      switch (c.kind) {
        case ControlKind::Label: {
          widget = new QLabel(toQ(c.text), this);
          break;
        }
        case ControlKind::List: {
          auto* l = new SpinList(this);
          l->setMaxVisibleItems(11);
          lists_[c.id] = l;
          widget = l;
          break;
        }
        case ControlKind::Edit: {
          auto* e = new QTextEdit(this);
          e->setReadOnly(true);
          // A bar that is always present keeps the wrapping width the same however long the text
          // grows.
          e->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
          e->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
          edits_[c.id] = e;
          widget = e;
          break;
        }
      }
      widget->setObjectName(QString("control%1").arg(c.id));
      widget->setFont(font);
      widget->setGeometry(r);
      // This must follow setGeometry, because the fit measures the label's final width, and it
      // replaces the font set just above.
      if (auto* l = dynamic_cast<QLabel*>(widget)) fitLabel(l);
      widgets_[c.id] = widget;
    }
  }

  int run() {
    gOpenDialogs.push_back(this);
    // Init comes before the dialog is shown, so lists can be filled unseen. If the proc ends the
    // dialog here, it never appears.
    proc_(*this, DialogEvent::Init, 0);
    if (!ended_) {
      QWidget::show();
      raise();
      // The map is ordered by id, so the list with the lowest control id gets the focus.
      if (!lists_.empty()) lists_.begin()->second->setFocus();
      else setFocus();
      // Checked again because a quit() made before exec() is lost: entering the loop after
      // endDialog() would leave it waiting.
      if (!ended_) loop_.exec();
    }
    gOpenDialogs.erase(std::remove(gOpenDialogs.begin(), gOpenDialogs.end(), this), gOpenDialogs.end());
    hide();
    return result_;
  }

  void command(int id) {
    // Commands that arrive after endDialog() but before the loop has returned are dropped.
    if (!ended_) proc_(*this, DialogEvent::Command, id);
  }

  // DialogHost
  int addListItem(int control, const std::u16string& text) override {
    QComboBox* l = list(control);
    if (!l) return -1;
    // QComboBox makes the first item added to an empty list current. Restoring the old -1 leaves
    // the list unselected until selectListItem() or the user chooses.
    const int keep = l->currentIndex();
    l->addItem(toQ(text));
    l->setCurrentIndex(keep);  // inserting selects nothing by itself
    return l->count() - 1;
  }
  void clearList(int control) override {
    if (QComboBox* l = list(control)) l->clear();
  }
  void selectListItem(int control, int index) override {
    // An index outside the list clears the selection, and listSelection() then reports -1.
    if (QComboBox* l = list(control)) l->setCurrentIndex(index >= 0 && index < l->count() ? index : -1);
  }
  int listSelection(int control) const override {
    auto it = lists_.find(control);
    return it == lists_.end() ? -1 : it->second->currentIndex();
  }
  std::u16string listItemText(int control, int index) const override {
    auto it = lists_.find(control);
    if (it == lists_.end() || index < 0 || index >= it->second->count()) return {};
    return fromQ(it->second->itemText(index));
  }
  int listCount(int control) const override {
    auto it = lists_.find(control);
    return it == lists_.end() ? 0 : it->second->count();
  }
  void setText(int control, const std::u16string& text) override {
    const QString q = toQ(text);
    if (auto it = edits_.find(control); it != edits_.end()) {
      // Painting sets the text again; keep the reader's scroll position then.
      if (it->second->toPlainText() != q) it->second->setPlainText(q);
    } else if (auto w = widgets_.find(control); w != widgets_.end()) {
      // Only labels and edit controls take text; the id of a list, or an unknown one, is ignored.
      if (auto* l = dynamic_cast<QLabel*>(w->second)) {
        l->setText(q);
        fitLabel(l);
      }
    }
  }
  void endDialog(int result) override {
    // The first result wins. quit() only asks the loop to stop, so the calling handler still runs
    // to its end before run() returns.
    if (ended_) return;
    ended_ = true;
    result_ = result;
    loop_.quit();
  }
  bool initFullScreen(int menuId) override {
    const MenuResource* res = findMenuResource(menuId);
    if (!res) return false;
    buildBar(*res);
    return true;
  }
  void fillClientArea(int control) override {
    auto it = widgets_.find(control);
    if (it == widgets_.end()) return;
    it->second->setGeometry(client_);
    it->second->show();
  }

  void pressLeft() {
    // A popup takes precedence over the direct command. left_ is set whenever popup_ is, since
    // buildBar() creates both.
    if (popup_) {
      // The menu opens upward from the button: with the button's top at 300 and a menu 80 high, it
      // starts at 220. Dismissing it yields no action and sends nothing.
      QPoint at = left_->mapToGlobal(QPoint(0, 0));
      QAction* chosen = popup_->exec(QPoint(at.x(), at.y() - popup_->sizeHint().height()));
      if (chosen) command(chosen->data().toInt());
    } else if (leftCommand_) {
      command(leftCommand_);
    }
  }
  void pressRight() {
    // Zero stands for no command, as it does for the left key.
    if (rightCommand_) command(rightCommand_);
  }
  QMenu* popup() const { return popup_; }

 protected:
  void paintEvent(QPaintEvent* e) override {
    QWidget::paintEvent(e);
    // A control that redraws itself (a list stepping to its next item) does
    // not paint the dialog: the seek dialog selects the current minute on
    // every paint and would take the user's choice back.
    if (!ended_ && !inPaint_ && exposesOwnArea(e->region())) {
      // The proc may change controls while it handles Paint; the flag keeps a nested paint from
      // calling it again.
      inPaint_ = true;
      proc_(*this, DialogEvent::Paint, 0);
      inPaint_ = false;
    }
  }
  void keyPressEvent(QKeyEvent* e) override {
    switch (e->key()) {
      case Qt::Key_F1: pressLeft(); return;
      case Qt::Key_F2: pressRight(); return;
      // A false answer from the proc means it did not handle the request, and the dialog ends with
      // 16. A true answer leaves it open unless the proc called endDialog() itself.
      case Qt::Key_Escape:
        // The window's close request: the dialog ends without its own handling.
        if (!proc_(*this, DialogEvent::Close, 0)) endDialog(16);
        return;
      case Qt::Key_Return:
      case Qt::Key_Enter: command(1); return;
      // Lists pass their up and down keys here, so this is where the focus moves between rows.
      case Qt::Key_Up: focusPreviousChild(); return;
      case Qt::Key_Down: focusNextChild(); return;
      default: QWidget::keyPressEvent(e);
    }
  }
  void closeEvent(QCloseEvent* e) override {
    // Refusing the event stops Qt from hiding the widget on its own, so closing goes through
    // endDialog() and run() can return.
    e->ignore();
    if (!proc_(*this, DialogEvent::Close, 0)) endDialog(16);
  }

 private:
  // True when `region` reaches the dialog's own surface, not only its controls.
  bool exposesOwnArea(QRegion region) const {
    // Child geometry is in the dialog's coordinates, like the region, so it can be subtracted
    // directly. Windows such as the popup menu are skipped because their geometry is in screen
    // coordinates. A region lying wholly within one visible control leaves nothing and gives
    // false.
    for (QObject* o : children()) {
      auto* w = qobject_cast<QWidget*>(o);
      if (w && !w->isWindow() && w->isVisible()) region -= w->geometry();
    }
    return !region.isEmpty();
  }

  QComboBox* list(int control) const {
    auto it = lists_.find(control);
    return it == lists_.end() ? nullptr : it->second;
  }

  void buildBar(const MenuResource& res) {
    const int z = screen_->zoom();
    const int w = screen_->logicalWidth();
    const int h = screen_->logicalHeight();
    auto* bar = new QWidget(this);
    bar->setObjectName(QString("menuBar%1").arg(res.id));
    bar->setAutoFillBackground(true);
    QPalette pal = bar->palette();
    pal.setColor(QPalette::Window, QColor(0x20, 0x30, 0x50));
    pal.setColor(QPalette::Button, QColor(0x20, 0x30, 0x50));
    pal.setColor(QPalette::ButtonText, Qt::white);
    bar->setPalette(pal);
    bar->setGeometry(0, (h - kMenuBarHeight) * z, w * z, kMenuBarHeight * z);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(0, 0, 0, 0);
    left_ = new QPushButton(toQ(res.leftText), bar);
    auto* right = new QPushButton(toQ(res.rightText), bar);
    left_->setObjectName("left");
    right->setObjectName("right");
    for (QPushButton* b : {left_, right}) {
      b->setFlat(true);
      b->setFocusPolicy(Qt::NoFocus);
      b->setFont(interfaceFont(14 * z));
      b->setPalette(pal);
      b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
      layout->addWidget(b);
    }
    // A hidden button takes no space in the layout, so the left one fills the bar. F2 still sends
    // the right command if it is not zero.
    right->setVisible(!res.rightText.empty());
    leftCommand_ = static_cast<int>(res.leftCommand);
    rightCommand_ = static_cast<int>(res.rightCommand);
    if (!res.popup.empty()) {
      popup_ = new QMenu(this);
      popup_->setFont(interfaceFont(14 * z));
      // The command id travels in the action's data, where pressLeft() reads it back.
      for (const MenuItem& item : res.popup) popup_->addAction(toQ(item.text))->setData(static_cast<int>(item.command));
    }
    QObject::connect(left_, &QPushButton::clicked, this, [this] { pressLeft(); });
    QObject::connect(right, &QPushButton::clicked, this, [this] { pressRight(); });
    // A child added to a parent that is already visible stays hidden until shown.
    bar->show();
  }

  ScreenWidget* screen_;
  DialogTemplate template_;
  DialogProc proc_;
  QEventLoop loop_;
  bool ended_ = false;
  bool inPaint_ = false;
  int result_ = 0;
  QRect client_;
  QPushButton* okButton_ = nullptr;
  QPushButton* left_ = nullptr;
  QMenu* popup_ = nullptr;
  int leftCommand_ = 0;
  int rightCommand_ = 0;
  // The maps do not own their widgets, which Qt deletes with the dialog. Lists and edits are also
  // entered in widgets_, so fillClientArea() can find a control of any kind.
  std::map<int, SpinList*> lists_;
  std::map<int, QTextEdit*> edits_;
  std::map<int, QWidget*> widgets_;
};

}  // namespace

// Blocks until the dialog ends and returns the value given to endDialog(), or -1 when the template
// or the screen is absent.
int QtDialogs::run(int templateId, DialogProc proc) {
  const DialogTemplate* t = findDialogTemplate(templateId);
  ScreenWidget* screen = system_.screen();
  if (!t || !screen) return -1;
  auto* dialog = new DialogWidget(screen, *t, std::move(proc));
  system_.dialogEntered();
  const int result = dialog->run();
  system_.dialogLeft();
  // Deletion waits for the event loop, since handlers of this dialog may still be on the stack.
  dialog->deleteLater();
  if (system_.mainWindow()) system_.mainWindow()->QWidget::update();
  return result;
}

// The innermost open dialog, or null when there is none.
QWidget* QtDialogs::activeDialog() { return gOpenDialogs.empty() ? nullptr : gOpenDialogs.back(); }

}  // namespace lanterna::qt
