// The dialogs as the Qt window system runs them on the offscreen platform:
// what the user picks in a list is what the dialog procedure reads on OK.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "core/player_app.h"
#include "platform/qt/qt_platform.h"
#include "store/dialogs.h"
#include "support/temp_dir.h"

using namespace lanterna;

namespace {

QApplication& qtApp() {
  static int argc = 1;
  static char name[] = "gui_dialogs_test";
  static char* argv[] = {name, nullptr};
  static QApplication* a = new QApplication(argc, argv);
  return *a;
}

// The screen with a main window whose procedure handles nothing.
qt::QtWindowSystem* screenOnly() {
  qtApp();
  qt::QtWindowSystem* ws = qt::installQtPlatform();
  if (!ws->mainWindow()) ws->createMainWindow(u"Lanterna", u"LANTERNA", [](const Message&) { return 1L; });
  return ws;
}

// Runs dialog `templateId` and, once it is up, `steps` against it.
int runDialog(int templateId, DialogProc proc, const std::function<void(QWidget*)>& steps) {
  QTimer::singleShot(50, [steps] {
    QWidget* dialog = qt::QtDialogs::activeDialog();
    if (!dialog) return;
    steps(dialog);
  });
  return dialogs()->run(templateId, std::move(proc));
}

TEST(GuiDialogs, SeekDialogPlaysFromTheMinuteTheUserSteppedTo) {
  screenOnly();
  lanterna::testing::TempDir home;
  setenv("LANTERNA_HOME", home.path().c_str(), 1);
  int seeks = 0;
  dialogActions().seekTo = [&] { ++seeks; };
  dialogActions().durationSeconds = [] { return 300; };  // entries 5 .. 0 minutes
  app().seekMinute = 1;
  int shown = -1;
  int picked = -1;
  const int result = runDialog(133, seekDialogProc, [&](QWidget* dialog) {
    auto* list = dialog->findChild<QComboBox*>("control1005");
    ASSERT_NE(list, nullptr);
    shown = list->currentIndex();  // painting the dialog selected the current target
    list->setFocus();
    // Each step redraws the list; that must not take the choice back.
    QTest::keyClick(list, Qt::Key_Left);
    QTest::qWait(50);
    QTest::keyClick(list, Qt::Key_Left);
    QTest::qWait(100);
    picked = list->currentIndex();
    dialog->findChild<QPushButton*>("ok")->click();
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(shown, 4);   // "1分钟"
  EXPECT_EQ(picked, 2);  // "3分钟"
  EXPECT_EQ(app().seekMinute.load(), 3);
  EXPECT_EQ(seeks, 1);
  dialogActions().seekTo = nullptr;
  dialogActions().durationSeconds = nullptr;
  unsetenv("LANTERNA_HOME");
}

TEST(GuiDialogs, SettingsListsWrapAroundAndBackAppliesThem) {
  screenOnly();
  lanterna::testing::TempDir home;
  setenv("LANTERNA_HOME", home.path().c_str(), 1);
  proc().programFolder = home.folder();
  dialogActions().setVolume = [](int) {};
  PlayerApp& a = app();
  a.ACESS = 0;
  a.RATIO = 0;
  a.VOL = 10;
  a.TIMES = 10;
  a.LIMIT = 1024000;
  const int result = runDialog(130, settingsDialogProc, [](QWidget* dialog) {
    // Every label stands whole on one line in its cell beside its list.
    const auto labels = dialog->findChildren<QLabel*>("control0");
    EXPECT_EQ(labels.size(), 5);
    for (QLabel* label : labels) {
      SCOPED_TRACE(label->text().toStdString());
      EXPECT_FALSE(label->wordWrap());
      EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->text()), label->contentsRect().width());
    }
    auto* access = dialog->findChild<QComboBox*>("control1001");
    auto* volume = dialog->findChild<QComboBox*>("control1003");
    ASSERT_NE(access, nullptr);
    ASSERT_NE(volume, nullptr);
    access->setFocus();
    QTest::keyClick(access, Qt::Key_Right);  // "CMWAP代理服务器"
    volume->setFocus();
    QTest::keyClick(volume, Qt::Key_Right);  // past 10 wraps to 0
    QTest::qWait(50);
    QTest::keyClick(volume, Qt::Key_F2);     // "返回"
  });
  EXPECT_EQ(result, 2);
  EXPECT_EQ(a.ACESS, 1);
  EXPECT_EQ(a.accessMode.load(), 1);
  EXPECT_EQ(a.VOL.load(), 0);
  EXPECT_EQ(a.TIMES, 10);
  dialogActions().setVolume = nullptr;
  unsetenv("LANTERNA_HOME");
}

}  // namespace
