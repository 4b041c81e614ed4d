// The Qt window in-process on the offscreen platform as a desktop player: an
// address handed over by a second start plays and goes into the history, the
// keys players share (Space, p, f, the wheel, q), the soft-key menu opening on
// its first item, and the screensaver held off while the stream plays, on a
// private session bus with a stand-in screensaver service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QMenu>
#include <QProcess>
#include <QTest>
#include <QWheelEvent>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/main_window.h"
#include "app/startup.h"
#include "core/player_app.h"
#include "playback/playback.h"
#include "gui/gui_harness.h"
#include "media/play_ctr.h"
#include "platform/qt/qt_platform.h"
#include "support/media_fixtures.h"
#include "support/serve_fixtures.h"
#include "support/temp_dir.h"

using namespace lanterna;
using namespace lanterna::testing;

namespace {

// What the desktop's screensaver service sees of the player.
class FakeScreenSaver : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

 public:
  int active = 0;  // inhibitions held
  int calls = 0;

 public slots:
  uint Inhibit(const QString&, const QString&) {
    ++calls;
    ++active;
    return 7;
  }
  void UnInhibit(uint cookie) {
    ++calls;
    if (cookie == 7 && active > 0) --active;
  }
};

// A private session bus for this process, started before anything asks Qt for
// the session bus; empty when dbus-daemon is not installed.
QProcess* gBus = nullptr;
std::string startPrivateBus() {
  gBus = new QProcess();
  gBus->start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
  if (!gBus->waitForStarted(5000) || !gBus->waitForReadyRead(5000)) return {};
  const std::string address = gBus->readLine().trimmed().toStdString();
  if (!address.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return address;
}

void turnWheel(QWidget* w, int steps) {
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, 120 * steps), Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &e);
}

TEST(GuiDesktop, HandedOverAddressSharedKeysMenuHighlightScreenSaverAndQuit) {
  const std::string busAddress = startPrivateBus();
  qtApp();
  FakeScreenSaver saver;
  bool haveSaver = false;
  if (!busAddress.empty()) {
    // Its own connection, so the player's calls really cross the bus.
    QDBusConnection service = QDBusConnection::connectToBus(QString::fromStdString(busAddress), "saver");
    haveSaver = service.isConnected() && service.registerService("org.freedesktop.ScreenSaver") &&
                service.registerObject("/org/freedesktop/ScreenSaver", &saver, QDBusConnection::ExportAllSlots);
  }

  lanterna::testing::TempDir home;
  lanterna::testing::TempDir media;
  test::ServeProcess server;
  std::string why;
  const ClipPortal portal = serveClipPortal(home, media, server, 30, 160, 120, 15, &why);
  ASSERT_NE(portal, ClipPortal::noClip);
  if (portal == ClipPortal::noServer) GTEST_SKIP() << "no companion server: " << why;

  qt::QtWindowSystem* ws = startPlayerWindow();
  ASSERT_NE(ws, nullptr);
  PlayerApp& a = app();
  ProcessState& p = proc();
  QWidget* main = ws->mainWindow();
  qt::QtMenuBar* playerBar = ws->menuBar(kPlayerMenu);

  // A second start hands over an address, as "lanterna URL" does.
  const std::string address = server.url("/vod/clip.flv");
  std::atomic<int> handed{-1};
  std::thread second([&] {
    handed = ws->handOverToFirstInstance(instanceChannelName(p.programFolder), kHandOverTag, address) ? 1 : 0;
  });
  const bool answered = waitFor([&] { return handed != -1; }, 10000);
  second.join();
  ASSERT_TRUE(answered);
  ASSERT_EQ(handed.load(), 1);
  ASSERT_TRUE(waitFor([&] { return currentPlaybackStatus().playing == 1 && playCounters().presented > 3; }, 30000));
  EXPECT_STREQ(a.stream.mode, "vod");
  EXPECT_TRUE(playerBar->isVisible());
  {
    std::ifstream history(home.folder() + "history.dat");
    std::string title, url, mode;
    std::getline(history, title);
    std::getline(history, url);
    std::getline(history, mode);
    EXPECT_EQ(title, "clip.flv");
    EXPECT_EQ(url, address);
    EXPECT_EQ(mode, "vod");
  }
  if (haveSaver) EXPECT_TRUE(waitFor([&] { return saver.active == 1; }, 5000)) << "held off while playing";

  // The soft-key menu opens on its first item, so the first Return chooses it.
  main->setFocus();
  QTest::keyClick(main, Qt::Key_F1);
  QMenu* popup = playerBar->popup();
  ASSERT_TRUE(waitFor([&] { return popup->isVisible(); }, 3000));
  ASSERT_FALSE(popup->actions().isEmpty());
  EXPECT_EQ(popup->activeAction(), popup->actions().first());
  popup->close();
  QTest::qWait(20);

  // Space and p pause and resume, as the menu's pause command.
  for (Qt::Key key : {Qt::Key_Space, Qt::Key_P}) {
    SCOPED_TRACE(key);
    main->setFocus();
    QTest::keyClick(main, key);
    EXPECT_EQ(currentPlaybackStatus().playState, 1);
    EXPECT_EQ(playerBar->itemText(kCmdPause), u"播放");
    if (haveSaver) EXPECT_TRUE(waitFor([&] { return saver.active == 0; }, 5000)) << "given back on pause";
    const uint32_t pausedAt = playCounters().presented;
    QTest::qWait(400);
    EXPECT_LE(playCounters().presented, pausedAt + 2);
    QTest::keyClick(main, key);
    EXPECT_EQ(currentPlaybackStatus().playState, 0);
    EXPECT_EQ(playerBar->itemText(kCmdPause), u"暂停");
    ASSERT_TRUE(waitFor([&] { return currentPlaybackStatus().buffering == 0 && playCounters().presented > pausedAt + 3; }, 10000));
    if (haveSaver) EXPECT_TRUE(waitFor([&] { return saver.active == 1; }, 5000));
  }

  // f is full screen as key 5, both ways.
  QTest::keyClick(main, Qt::Key_F);
  EXPECT_EQ(a.fullScreen.load(), 1);
  QTest::keyClick(main, Qt::Key_F);
  EXPECT_EQ(a.fullScreen.load(), 0);

  // The wheel is the volume, as the up and down keys.
  const int volume = a.VOL.load();
  ASSERT_GE(volume, 2);
  turnWheel(main, -1);
  EXPECT_EQ(a.VOL.load(), volume - 1);
  turnWheel(main, -2);
  EXPECT_EQ(a.VOL.load(), volume - 3);
  turnWheel(main, 1);
  EXPECT_EQ(a.VOL.load(), volume - 2);

  // q exits in the exit order: the settings are saved with the new volume.
  std::filesystem::remove(home.folder() + "setting.dat");
  main->setFocus();
  QTest::keyClick(main, Qt::Key_Q);
  EXPECT_TRUE(ws->quitRequested());
  EXPECT_EQ(currentPlaybackStatus().playbackOpen, 0);
  std::ifstream settings(home.folder() + "setting.dat");
  std::string text((std::istreambuf_iterator<char>(settings)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("VOL=" + std::to_string(volume - 2) + " "), std::string::npos) << text;
  if (haveSaver) {
    EXPECT_TRUE(waitFor([&] { return saver.active == 0; }, 5000)) << "given back on exit";
    EXPECT_GE(saver.calls, 6);
  } else {
    std::printf("no dbus-daemon here: the screensaver part was not run\n");
  }
  unsetenv("LANTERNA_HOME");
  if (gBus) {
    gBus->kill();
    gBus->waitForFinished(3000);
  }
}

}  // namespace

#include "gui_desktop_test.moc"
