// The Qt window as a desktop program, without a stream server: a link that
// cannot be used is said at once, the window title names the stream, a held
// seek key steps once, a dropped file is handed over, and the portal view
// reaches down to the soft keys.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/main_window.h"
#include "app/playback_window.h"
#include "app/startup.h"
#include "core/commands.h"
#include "core/player_app.h"
#include "gui/gui_harness.h"
#include "net/stream_link.h"
#include "media/play_ctr.h"
#include "platform/qt/qt_platform.h"
#include "playback/playback.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

using namespace lanterna;
using namespace lanterna::testing;

namespace {

// Watches for the window's first message box: when it is up, notes how long
// it took and how wide it is, and closes it.
struct BoxWatch {
  QElapsedTimer clock;
  qint64 shownAfterMs = -1;
  int width = 0;
  QString text;
  QTimer timer;

  explicit BoxWatch(qt::QtWindowSystem* ws) {
    clock.start();
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [this, ws] {
      qt::QtMainWindow* main = ws->mainWindow();
      if (!main || main->openMessageBoxes() == 0 || shownAfterMs >= 0) return;
      QMessageBox* box = ws->screen()->findChild<QMessageBox*>();
      if (!box || !box->isVisible()) return;
      shownAfterMs = clock.elapsed();
      width = box->width();
      text = box->text();
      main->dismissMessageBoxes();
    });
    timer.start();
  }
};

void dropOn(QWidget* target, const QUrl& url) {
  QMimeData data;
  data.setUrls({url});
  const QPointF at(target->width() / 2.0, target->height() / 2.0);
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
}

// Every test leaves by the exit command, which stops what it started.
class GuiWindow : public ::testing::Test {
 protected:
  void TearDown() override {
    qt::QtWindowSystem* ws = qt::qtWindowSystem();
    if (ws && ws->mainWindow()) ws->mainWindow()->deliverCommand(kCmdPortalExit);
  }
};

void keyPress(QWidget* w, Qt::Key key, bool autoRepeat) {
  QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier, QString(), autoRepeat);
  QApplication::sendEvent(w, &e);
}

TEST_F(GuiWindow, AMissingLinkFileOnTheCommandLineIsSaidAtOnceOverThePortal) {
  qtApp();
  TempDir home;
  preparePlayerHome(home, "http://127.0.0.1:9/");
  qt::QtWindowSystem* ws = qt::installQtPlatform();
  BoxWatch watch(ws);
  // The message loop that follows the box ends once it has been seen.
  QTimer quit;
  QObject::connect(&quit, &QTimer::timeout, [&] {
    if (watch.shownAfterMs >= 0 || watch.clock.elapsed() > 5000) ws->quit(0);
  });
  quit.start(20);
  playerMain(u"--keep " + std::u16string(u"/nonexistent/news.lnk"));
  ASSERT_GE(watch.shownAfterMs, 0) << "no message box";
  EXPECT_LT(watch.shownAfterMs, 1000);
  EXPECT_EQ(watch.text, QString::fromUtf16(kTextUnusableCommandLineLink));
  // The caption fits the box's title bar.
  EXPECT_GE(watch.width, qt::captionRoom("Lanterna"));
  // The portal stays (the window itself is hidden by the end of its loop).
  EXPECT_FALSE(ws->htmlView()->isHidden());
  EXPECT_TRUE(ws->menuBar(kPlayerMenu)->isHidden());
  EXPECT_EQ(currentPlaybackStatus().playbackOpen, 0);
}

TEST_F(GuiWindow, ADroppedFileIsHandedOverAndKeptAndTheTitleNamesTheStream) {
  qtApp();
  TempDir home;
  preparePlayerHome(home, "http://127.0.0.1:9/");
  qt::QtWindowSystem* ws = startPlayerWindow();
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ws->screen()->windowTitle(), "Lanterna");

  // Not a link: said at once, nothing plays, nothing is deleted.
  const std::string notes = home.file("notes txt");
  std::ofstream(notes) << "shopping: bread\n";
  {
    BoxWatch watch(ws);
    dropOn(ws->screen(), QUrl::fromLocalFile(QString::fromStdString(notes)));
    ASSERT_TRUE(waitFor([&] { return watch.shownAfterMs >= 0; }, 3000));
    EXPECT_LT(watch.shownAfterMs, 1000);
  }
  EXPECT_TRUE(std::filesystem::exists(notes));
  EXPECT_TRUE(ws->htmlView()->isVisible());

  // A link file: it plays (here against a port nobody listens on) and stays.
  const std::string link = home.file("新 news.lnk");
  std::ofstream(link) << "description=晚间新闻\nserver=127.0.0.1\nport=9\nrelatvieurl=/vod/news.flv\nmode=vod\n";
  dropOn(ws->screen(), QUrl::fromLocalFile(QString::fromStdString(link)));
  ASSERT_TRUE(waitFor([&] { return !ws->htmlView()->isVisible(); }, 3000));
  EXPECT_STREQ(streamLink().url, "http://127.0.0.1:9/vod/news.flv");
  EXPECT_TRUE(std::filesystem::exists(link)) << "a dropped file is opened, never consumed";
  EXPECT_EQ(ws->screen()->windowTitle(), QString::fromUtf8("晚间新闻 – Lanterna"));

  ws->mainWindow()->dismissMessageBoxes();
  ws->mainWindow()->deliverCommand(kCmdBackToPortal);
  EXPECT_EQ(ws->screen()->windowTitle(), "Lanterna");
}

TEST_F(GuiWindow, ADroppedVideoFilePlaysFromTheDisk) {
  qtApp();
  TempDir home;
  preparePlayerHome(home, "http://127.0.0.1:9/");
  const std::string clip = test::makeFlvClip(4, 96, 64, 15);
  ASSERT_FALSE(clip.empty()) << "ffmpeg could not make the clip";
  const std::string file = home.file("holiday.flv");
  std::filesystem::copy_file(clip, file);
  qt::QtWindowSystem* ws = startPlayerWindow();
  ASSERT_NE(ws, nullptr);
  dropOn(ws->screen(), QUrl::fromLocalFile(QString::fromStdString(file)));
  ASSERT_TRUE(waitFor([&] { return currentPlaybackStatus().playing == 1 && playCounters().presented.load() > 3; }, 15000));
  EXPECT_EQ(ws->screen()->windowTitle(), QString::fromUtf8("holiday.flv – Lanterna"));
  EXPECT_EQ(std::filesystem::file_size(file), std::filesystem::file_size(clip));
}

TEST_F(GuiWindow, AHeldSeekKeyStepsOnceAPress) {
  qtApp();
  TempDir home;
  preparePlayerHome(home, "http://127.0.0.1:9/");
  qt::QtWindowSystem* ws = startPlayerWindow();
  ASSERT_NE(ws, nullptr);
  PlayerApp& a = app();
  std::snprintf(a.stream.mode, sizeof a.stream.mode, "vod");
  // A ten-minute file in play (not downloading: no seek goes out).
  beginPlayback(playbackGeneration(), processPlaybackSupply())->properties.durationSeconds = 600;
  a.seekMinute = 0;
  QWidget* main = ws->mainWindow();
  main->setFocus();
  // One press and the desktop's repeats while it is held; then a second press.
  keyPress(main, Qt::Key_Right, false);
  for (int i = 0; i < 12; ++i) keyPress(main, Qt::Key_Right, true);
  EXPECT_EQ(a.seekMinute.load(), 1);
  keyPress(main, Qt::Key_Right, false);
  EXPECT_EQ(a.seekMinute.load(), 2);
  for (int i = 0; i < 12; ++i) keyPress(main, Qt::Key_Left, true);
  EXPECT_EQ(a.seekMinute.load(), 2);
  takeCurrentPlayback();
}

TEST_F(GuiWindow, PortalViewFillsTheWindowDownToTheSoftKeys) {
  qtApp();
  TempDir home;
  preparePlayerHome(home, "http://127.0.0.1:9/");
  qt::QtWindowSystem* ws = startPlayerWindow();
  ASSERT_NE(ws, nullptr);
  const QRect view = ws->htmlView()->geometry();
  const QRect window = ws->mainWindow()->geometry();
  const QRect keys = ws->menuBar(kPortalMenu)->geometry();
  EXPECT_EQ(view.top(), window.top());
  EXPECT_EQ(view.height(), window.height());
  EXPECT_EQ(view.bottom() + 1, keys.top());
  EXPECT_EQ(view.width(), window.width());
}

}  // namespace
