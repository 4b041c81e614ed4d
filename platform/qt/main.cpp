// The process entry: the Qt application around the player, the headless
// check mode, and the two informational options.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/check_mode.h"
#include "app/command_line.h"
#include "app/startup.h"
#include "platform/exit_signals.h"
#include "platform/qt/qt_platform.h"
#include "platform/text.h"

namespace {

void printUsage() {
  std::printf(
      "usage: lanterna [--keep] [LINKFILE | FILE.flv | file:///PATH]\n"
      "       lanterna [--mode vod|flive|live] URL\n"
      "       lanterna --check [--seconds N] [--keep] LINKFILE | [--mode vod|flive|live] URL\n"
      "       lanterna --help | --version\n"
      "\n"
      "Plays the stream a link file describes, an FLV file from the disk, or an\n"
      "http:// address (mode vod unless --mode says otherwise), or shows the\n"
      "portal page without any.\n"
      "A link file given here is consumed: once it has been read and parsed as a\n"
      "link it is deleted, as a one-shot hand-over; any other file stays as it is.\n"
      "--keep, a file:// address or a drop on the window leave the file alone.\n"
      "A second start hands its link file or address to the window already\n"
      "running and ends with 0.\n"
      "--check plays without a window and prints one status line per second.\n"
      "\n"
      "Keys: Up/Down or the mouse wheel volume, Left/Right seek minutes,\n"
      "Space or p pause, 5 or f full screen, F1 menu, F2 back/exit, q or Ctrl+Q exit.\n"
      "\n"
      "Exit codes: 0 after the exit command (or a second start that handed over),\n"
      "128 + the signal number after SIGINT (130), SIGTERM (143) or SIGHUP (129),\n"
      "1 when no display can be opened, 2 for bad arguments.\n"
      "Failures print one line \"lanterna: ...\" on stderr.\n"
      "\n"
      "%s",
      lanterna::kCheckUsage);
}

constexpr const char* kNoDisplayAdvice = "; --check plays without a window";

[[noreturn]] void cannotOpenDisplay(const std::string& why) {
  std::fprintf(stderr, "lanterna: cannot open a display (%s)%s\n", why.c_str(), kNoDisplayAdvice);
  std::fflush(nullptr);
  std::_Exit(lanterna::kExitFailed);
}

bool hasEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0];
}

// Qt gives up on a missing display by aborting; say it first where the
// environment already shows there is none. Platforms that need no display
// (offscreen, minimal, vnc...) are left to Qt.
void checkForADisplay() {
  const std::string platform = hasEnv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
  const bool wantsX = platform.empty() || platform.find("xcb") != std::string::npos;
  const bool wantsWayland = platform.empty() || platform.find("wayland") != std::string::npos;
  if (!wantsX && !wantsWayland) return;
  if ((wantsX && hasEnv("DISPLAY")) || (wantsWayland && hasEnv("WAYLAND_DISPLAY"))) return;
  cannotOpenDisplay(wantsX && wantsWayland ? "neither DISPLAY nor WAYLAND_DISPLAY is set"
                    : wantsX               ? "DISPLAY is not set"
                                           : "WAYLAND_DISPLAY is not set");
}

// While the application starts, a display that is named but does not answer
// ends in Qt's fatal message: the first platform warning says why, in one line.
std::string gDisplayProblem;
void startupMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  const std::string line = text.section('\n', 0, 0).toStdString();
  const bool platformNote = context.category && std::strncmp(context.category, "qt.qpa", 6) == 0;
  if (type == QtFatalMsg) cannotOpenDisplay(gDisplayProblem.empty() ? line : gDisplayProblem);
  if (platformNote && type >= QtWarningMsg) {
    if (gDisplayProblem.empty()) gDisplayProblem = line;
    return;
  }
  std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything can start SDL or a thread: the handlers write to a pipe
  // that the window or the check loop reads.
  lanterna::installExitSignals();
  lanterna::CommandLine line;
  if (!lanterna::parseCommandLine(argc, argv, line)) {
    std::fprintf(stderr, "lanterna: %s\n", line.error.c_str());
    std::fputs(line.check ? lanterna::kCheckUsage : "usage: lanterna [--keep] [LINKFILE] | [--mode vod|flive|live] URL | --help\n",
               stderr);
    return lanterna::kExitUsage;
  }
  if (line.otherTargets > 0)
    std::fprintf(stderr, "lanterna: playing the first of %d links given; the others are left alone\n", line.otherTargets + 1);
  if (line.help) {
    printUsage();
    return 0;
  }
  if (line.version) {
    std::printf("lanterna %s\n", LANTERNA_VERSION);
    return 0;
  }
  if (line.check) {
    const int code = lanterna::runCheck(line);
    std::fflush(nullptr);
    std::_Exit(code);
  }
  QApplication::setApplicationName("LANTERNA");
  QApplication::setApplicationDisplayName("Lanterna");
  QApplication::setDesktopFileName("lanterna");
  checkForADisplay();
  qInstallMessageHandler(startupMessages);
  QApplication qtApp(argc, argv);
  qInstallMessageHandler(nullptr);
  // A platform note that did not end the start (a font or input method
  // warning) is still worth seeing.
  if (!gDisplayProblem.empty()) std::fprintf(stderr, "%s\n", gDisplayProblem.c_str());
  lanterna::qt::installQtPlatform();
  lanterna::qt::watchExitSignals();
  int code = lanterna::playerMain(lanterna::toUtf16(lanterna::commandLineText(line)));
  if (const int signal = lanterna::exitSignalReceived()) code = lanterna::exitCodeForSignal(signal);
  // Worker threads are not waited for on exit: end the process here rather
  // than run static destructors under a thread that is still decoding.
  std::fflush(nullptr);
  std::_Exit(code);
}
