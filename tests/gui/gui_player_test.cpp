// The real start-up and Qt window in-process on the offscreen platform, with
// the companion server on loopback: portal page, a stream link followed,
// pictures and status lines, pause, full screen, back to the portal, and a
// link handed over by a second process. Saves three screenshots as PNG.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QProcess>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/main_window.h"
#include "core/player_app.h"
#include "playback/playback.h"
#include "app/startup.h"
#include "gui/gui_harness.h"
#include "media/play_ctr.h"
#include "platform/qt/qt_platform.h"
#include "support/media_fixtures.h"
#include "support/serve_fixtures.h"
#include "support/temp_dir.h"

using namespace lanterna;
using namespace lanterna::testing;

namespace {

void saveScreenshot(QWidget* w, const char* name) {
  QImage image = w->grab().toImage();
  ASSERT_TRUE(image.save(QString::fromStdString(lanterna::testing::screenshotPath(name))));
}

// Pixels in `r` (widget coordinates) that are not black.
int litPixels(const QImage& image, const QRect& r) {
  int n = 0;
  for (int y = r.top(); y <= r.bottom() && y < image.height(); ++y)
    for (int x = r.left(); x <= r.right() && x < image.width(); ++x)
      if ((image.pixel(x, y) & 0xFFFFFF) != 0) ++n;
  return n;
}

// Picks `text` from the popup that the left soft key opens.
void choosePopupItem(QWidget* keyTarget, QMenu* popup, const QString& text) {
  QTest::keyClick(keyTarget, Qt::Key_F1);
  ASSERT_TRUE(waitFor([&] { return popup->isVisible(); }, 3000));
  QAction* item = nullptr;
  for (QAction* a : popup->actions())
    if (a->text() == text) item = a;
  ASSERT_NE(item, nullptr) << text.toStdString();
  // The offscreen platform gives the popup no keyboard; the item is chosen directly.
  item->trigger();
  popup->close();
  QTest::qWait(20);
}

TEST(GuiPlayer, PortalStreamPauseFullScreenBackAndHandOver) {
  qtApp();
  lanterna::testing::TempDir home;
  lanterna::testing::TempDir media;
  test::ServeProcess server;
  std::string why;
  const ClipPortal portal = serveClipPortal(home, media, server, 20, 320, 240, 15, &why);
  ASSERT_NE(portal, ClipPortal::noClip);
  if (portal == ClipPortal::noServer) GTEST_SKIP() << "no companion server: " << why;

  qt::QtWindowSystem* ws = startPlayerWindow();
  ASSERT_NE(ws, nullptr);
  PlayerApp& a = app();
  ProcessState& p = proc();
  EXPECT_EQ(a.accessMode.load(), 2);
  QWidget* screen = ws->screen();
  QWidget* main = ws->mainWindow();
  qt::QtHtmlView* view = ws->htmlView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(screen->windowTitle(), "Lanterna");
  EXPECT_EQ(screen->size(), QSize(240, 320));
  // Offscreen has no notion of an active window: the main window counts as
  // in front, so the tick's focus rule never pauses the playback here.
  EXPECT_TRUE(ws->mainWindow()->isForeground());

  // The portal page arrives through the internet GET.
  ASSERT_TRUE(waitFor([&] { return view->pagesLoaded() > 0 && view->toPlainText().contains("On demand"); }, 15000))
      << view->toPlainText().toStdString();
  EXPECT_TRUE(view->isVisible());
  EXPECT_TRUE(ws->menuBar(kPortalMenu)->isVisible());
  EXPECT_FALSE(ws->menuBar(kPlayerMenu)->isVisible());
  saveScreenshot(screen, "portal.png");
  const QString portalPage = view->currentAddress();

  // Follow the on-demand stream link.
  ASSERT_TRUE(clickLinkContaining(view, "suffix_hst/vod/"));
  ASSERT_TRUE(waitFor([&] { return currentPlaybackStatus().playing == 1 && playCounters().presented > 5; }, 30000))
      << "playing " << int(currentPlaybackStatus().playing) << " presented " << playCounters().presented;
  EXPECT_FALSE(view->isVisible());
  EXPECT_TRUE(ws->menuBar(kPlayerMenu)->isVisible());
  EXPECT_EQ(view->currentAddress(), portalPage);  // the view stayed on its page
  EXPECT_STREQ(a.stream.mode, "vod");
  QTest::qWait(600);
  QImage player = screen->grab().toImage();
  EXPECT_GT(litPixels(player, QRect(0, 22, 240, 250)), 1000);  // the picture
  EXPECT_GT(litPixels(player, QRect(0, 0, 240, 20)), 20);      // title and time
  EXPECT_GT(litPixels(player, QRect(0, 320 - 26 - 20, 240, 20)), 20);  // buffer and volume
  saveScreenshot(screen, "player.png");

  // Pause and resume from the player menu.
  main->setFocus();
  choosePopupItem(main, ws->menuBar(kPlayerMenu)->popup(), QString::fromUtf16(u"暂停"));
  EXPECT_EQ(currentPlaybackStatus().playState, 1);
  EXPECT_EQ(ws->menuBar(kPlayerMenu)->itemText(kCmdPause), u"播放");
  const uint32_t pausedAt = playCounters().presented;
  QTest::qWait(500);
  EXPECT_LE(playCounters().presented, pausedAt + 2);
  choosePopupItem(main, ws->menuBar(kPlayerMenu)->popup(), QString::fromUtf16(u"播放"));
  EXPECT_EQ(currentPlaybackStatus().playState, 0);
  ASSERT_TRUE(waitFor([&] { return currentPlaybackStatus().buffering == 0 && playCounters().presented > pausedAt + 3; }, 10000));

  // Key 5 enters full screen; the back key leaves it.
  QTest::keyClick(main, Qt::Key_5);
  EXPECT_EQ(a.fullScreen.load(), 1);
  EXPECT_FALSE(ws->menuBar(kPlayerMenu)->isVisible());
  const uint32_t before = playCounters().presented;
  ASSERT_TRUE(waitFor([&] { return playCounters().presented > before + 5; }, 10000));
  QTest::qWait(300);
  QImage full = screen->grab().toImage();
  EXPECT_GT(litPixels(full, QRect(0, 0, 240, 320)), 20000);
  saveScreenshot(screen, "fullscreen.png");
  QTest::keyClick(main, Qt::Key_Escape);
  EXPECT_EQ(a.fullScreen.load(), 0);
  EXPECT_TRUE(ws->menuBar(kPlayerMenu)->isVisible());

  // The right soft key goes back to the portal.
  QTest::keyClick(main, Qt::Key_F2);
  EXPECT_EQ(currentPlaybackStatus().playbackOpen, 0);
  EXPECT_EQ(currentPlaybackStatus().playing, 0);
  EXPECT_TRUE(view->isVisible());
  EXPECT_TRUE(ws->menuBar(kPortalMenu)->isVisible());

  // A second process hands over a link file.
  const std::string link = home.folder() + "handed.lnk";
  {
    std::ofstream f(link);
    f << "description=Handed over\nserver=127.0.0.1\nport=" << server.port()
      << "\nrelatvieurl=/vod/clip.flv\nmode=vod\n";
  }
  const std::string binary = std::string(LANTERNA_BINARY_DIR) + "/lanterna";
  if (std::filesystem::exists(binary)) {
    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("SDL_AUDIODRIVER", "dummy");
    second.setProcessEnvironment(env);
    second.start(QString::fromStdString(binary), {QString::fromStdString(link)});
    ASSERT_TRUE(waitFor([&] { return second.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(second.exitCode(), 0);
  } else {
    // Without the player binary, the same record over the same channel.
    // it waits for the answer, so it runs beside this event loop.
    std::atomic<int> handed{-1};
    std::thread second([&] { handed = ws->handOverToFirstInstance(instanceChannelName(p.programFolder), kHandOverTag, link) ? 1 : 0; });
    const bool answered = waitFor([&] { return handed != -1; }, 10000);
    second.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(handed.load(), 1);
  }
  ASSERT_TRUE(waitFor([&] { return currentPlaybackStatus().playbackOpen == 1 && currentPlaybackStatus().playing == 1; }, 30000));
  EXPECT_EQ(a.commandLine, QString::fromStdString(link).toStdU16String());
  EXPECT_FALSE(std::filesystem::exists(link));  // read and deleted
  EXPECT_TRUE(ws->menuBar(kPlayerMenu)->isVisible());

  QTest::keyClick(main, Qt::Key_F2);
  EXPECT_EQ(currentPlaybackStatus().playbackOpen, 0);
  main->QWidget::setFocus();
  ws->mainWindow()->deliverCommand(kCmdPortalExit);
  EXPECT_TRUE(ws->quitRequested());
  unsetenv("LANTERNA_HOME");
}

// The right key twice on a two-minute clip seeks to minute 2, past its last
// key frame: the playback ends as at its end and the portal page is back,
// instead of a status line that shows the seek for good.
TEST(GuiPlayer, SeekIntoTheLastMinuteEndsAtThePortal) {
  qtApp();
  lanterna::testing::TempDir home;
  lanterna::testing::TempDir media;
  test::ServeProcess server;
  std::string why;
  const ClipPortal portal = serveClipPortal(home, media, server, 120, 64, 48, 10, &why);
  ASSERT_NE(portal, ClipPortal::noClip);
  if (portal == ClipPortal::noServer) GTEST_SKIP() << "no companion server: " << why;

  qt::QtWindowSystem* ws = startPlayerWindow();
  ASSERT_NE(ws, nullptr);
  PlayerApp& a = app();
  QWidget* main = ws->mainWindow();
  qt::QtHtmlView* view = ws->htmlView();
  ASSERT_TRUE(waitFor([&] { return view->pagesLoaded() > 0 && view->toPlainText().contains("On demand"); }, 15000));
  ASSERT_TRUE(clickLinkContaining(view, "suffix_hst/vod/"));
  ASSERT_TRUE(waitFor([&] { return currentPlaybackStatus().playing == 1 && playCounters().presented > 3; }, 30000))
      << "playing " << int(currentPlaybackStatus().playing) << " presented " << playCounters().presented;
  ASSERT_EQ(currentDurationSeconds() / 60, 2);
  EXPECT_FALSE(view->isVisible());

  // A seek key while a seek is still connecting is ignored, as a user who
  // waits for the first seek to land would never notice.
  main->setFocus();
  QTest::keyClick(main, Qt::Key_Right);
  auto seekLanded = [] {
    const std::shared_ptr<Playback> pb = currentPlayback();
    const SeekState s = pb ? pb->seek.load() : SeekState::None;
    return s == SeekState::None || s == SeekState::Refilling;
  };
  ASSERT_TRUE(waitFor(seekLanded, 10000));
  QTest::keyClick(main, Qt::Key_Right);
  EXPECT_EQ(a.seekMinute.load(), 2);
  // Well before the minute and a half the clip had left to play.
  ASSERT_TRUE(waitFor([&] { return currentPlaybackStatus().playbackOpen == 0 && view->isVisible(); }, 20000))
      << "seek landed " << seekLanded() << " playing " << int(currentPlaybackStatus().playing);
  EXPECT_EQ(currentPlaybackStatus().playing, 0);
  EXPECT_TRUE(ws->menuBar(kPortalMenu)->isVisible());
  EXPECT_FALSE(ws->menuBar(kPlayerMenu)->isVisible());

  ws->mainWindow()->deliverCommand(kCmdPortalExit);
  unsetenv("LANTERNA_HOME");
}

}  // namespace
