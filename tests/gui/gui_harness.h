#pragma once
// What the window tests share: one QApplication per test process, waiting on
// the event loop, the real start-up against a portal address, and the few
// ways the tests act on and look at the window.
#include <QString>
#include <functional>
#include <string>

class QApplication;
class QTextBrowser;

namespace lanterna::qt {
class QtWindowSystem;
}

namespace lanterna::test {
class ServeProcess;
}

namespace lanterna::testing {

class TempDir;

// The process's QApplication, made on first use with SDL's silent driver
// (unless the caller chose another one) and the program's application name.
QApplication& qtApp();

// Lets the event loop run until `done` or `timeoutMs` passed.
bool waitFor(const std::function<bool()>& done, int timeoutMs);

// Makes `home` the program folder with url.ini naming `portalUrl`, in an
// environment that never reaches the real gateway: direct access, the
// default screen and zoom.
void preparePlayerHome(const TempDir& home, const std::string& portalUrl);

// A clip of `seconds` at width x height and fps, served as "clip.flv" from
// `media` by `server`, with `home` prepared for the server's portal page.
enum class ClipPortal { ready, noClip, noServer };
ClipPortal serveClipPortal(const TempDir& home, const TempDir& media, test::ServeProcess& server,
                           int seconds, int width, int height, int fps, std::string* why);

// The real start-up in this process on the Qt platform: the application
// object, the main window and its bands. Null if a step fails.
qt::QtWindowSystem* startPlayerWindow();

// Clicks the first link whose target contains `part`, where the page shows it.
bool clickLinkContaining(QTextBrowser* view, const QString& part);

// Where a screenshot called `name` goes, below the build folder.
std::string screenshotPath(const std::string& name);

}  // namespace lanterna::testing
