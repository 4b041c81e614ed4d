// The process entry: the Qt application around the player, the headless
// check mode, and the two informational options.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/check_mode.h"
#include "app/command_line.h"
#include "app/startup.h"
#include "platform/exit_signals.h"
#include "platform/qt/qt_platform.h"
#include "platform/text.h"

namespace {

void printUsage() {
  std::printf(
      "usage: lanterna [--keep] [LINKFILE]\n"
      "       lanterna [--mode vod|flive|live] URL\n"
      "       lanterna --check [--seconds N] [--keep] LINKFILE | [--mode vod|flive|live] URL\n"
      "       lanterna --help | --version\n"
      "\n"
      "Plays the stream a link file describes, or an http:// address (mode vod\n"
      "unless --mode says otherwise), or shows the portal page without either.\n"
      "A link file given here is consumed: it is read and then deleted, as a\n"
      "one-shot hand-over. --keep plays it and leaves the file alone.\n"
      "A second start hands its link file or address to the window already\n"
      "running and ends with 0.\n"
      "--check plays without a window and prints one status line per second.\n"
      "\n"
      "Keys: Up/Down or the mouse wheel volume, Left/Right seek minutes,\n"
      "Space or p pause, 5 or f full screen, F1 menu, F2 back/exit, q or Ctrl+Q exit.\n"
      "\n"
      "Exit codes: 0 after the exit command (or a second start that handed over),\n"
      "128 + the signal number after SIGINT (130), SIGTERM (143) or SIGHUP (129),\n"
      "2 for bad arguments. Failures print one line \"lanterna: ...\" on stderr.\n"
      "\n"
      "%s",
      lanterna::kCheckUsage);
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
  QApplication qtApp(argc, argv);
  lanterna::qt::installQtPlatform();
  lanterna::qt::watchExitSignals();
  int code = lanterna::playerMain(lanterna::toUtf16(lanterna::commandLineText(line)));
  if (const int signal = lanterna::exitSignalReceived()) code = lanterna::exitCodeForSignal(signal);
  // Worker threads are not waited for on exit: end the process here rather
  // than run static destructors under a thread that is still decoding.
  std::fflush(nullptr);
  std::_Exit(code);
}
