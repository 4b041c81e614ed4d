/*
 * Brings up the real player inside a test process and drives it through Qt's event loop. A test
 * first gets the application object, then serves a clip, which also writes the program folder and
 * environment, and only then starts the window, because start-up reads both. Later steps poll with
 * waitFor, which keeps the window's events running.
 */
#include "gui/gui_harness.h"

#include <QApplication>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/main_window.h"
#include "app/startup.h"
#include "platform/qt/qt_platform.h"
#include "support/media_fixtures.h"
#include "support/serve_fixtures.h"
#include "support/temp_dir.h"

namespace lanterna::testing {

QApplication& qtApp() {
  // QApplication keeps references to argc and argv, so they are static like the object itself.
  static int argc = 1;
  static char name[] = "lanterna_gui_test";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    // No sound device on a test machine.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    QApplication::setApplicationName("LANTERNA");
    return new QApplication(argc, argv);
  }();
  return *a;
}

// The condition is tested before the deadline, so it gets one check even with a timeout of 0, and
// a last one after the final 20 ms wait.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QTest::qWait(20);
  }
  return true;
}

void preparePlayerHome(const TempDir& home, const std::string& portalUrl) {
  setenv("LANTERNA_HOME", home.path().c_str(), 1);
  setenv("LANTERNA_WAP_GATEWAY", "127.0.0.1:9", 1);  // never the real gateway
  unsetenv("LANTERNA_CONNECTIONS");                  // one network card: direct access
  unsetenv("LANTERNA_ZOOM");
  unsetenv("LANTERNA_SCREEN");
  std::ofstream ini(home.folder() + "url.ini");
  ini << "url=" << portalUrl;
}

// The home is prepared last because the portal address needs the running server; on noClip or
// noServer the environment stays untouched.
ClipPortal serveClipPortal(const TempDir& home, const TempDir& media, test::ServeProcess& server,
                           int seconds, int width, int height, int fps, std::string* why) {
  const std::string clip = test::makeFlvClip(seconds, width, height, fps);
  if (clip.empty()) return ClipPortal::noClip;
  std::filesystem::copy_file(clip, media.file("clip.flv"));
  if (!server.start(media.path().string(), why)) return ClipPortal::noServer;
  preparePlayerHome(home, server.url("/index.html"));
  return ClipPortal::ready;
}

qt::QtWindowSystem* startPlayerWindow() {
  qt::QtWindowSystem* ws = qt::installQtPlatform();
  // Each step must return 1, and the first that does not stops the ones after it.
  if (initPlayerApp(u"") != 1 || createMainWindow(u"") != 1 || layoutBands() != 1) return nullptr;
  return ws;
}

bool clickLinkContaining(QTextBrowser* view, const QString& part) {
  QTextDocument* doc = view->document();
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      QTextFragment f = it.fragment();
      if (!f.charFormat().isAnchor() || !f.charFormat().anchorHref().contains(part)) continue;
      QTextCursor c(doc);
      // Aims at the middle of the link text: a fragment at 40 of length 10 is clicked at 45.
      // cursorRect gives viewport coordinates, hence the click on the viewport.
      c.setPosition(f.position() + f.length() / 2);
      QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->cursorRect(c).center());
      return true;
    }
  }
  return false;
}

std::string screenshotPath(const std::string& name) {
  const std::string dir = std::string(LANTERNA_BINARY_DIR) + "/screenshots";
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}

}  // namespace lanterna::testing
