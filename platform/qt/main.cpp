// The process entry: the Qt application around the player, the headless
// check mode, and the two informational options.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/check_mode.h"
#include "app/startup.h"
#include "platform/qt/qt_platform.h"

namespace {

void printUsage() {
  std::printf(
      "usage: lanterna [LINKFILE]\n"
      "       lanterna --check LINKFILE [--seconds N]\n"
      "       lanterna --help | --version\n"
      "\n"
      "Plays the stream a link file describes, or shows the portal page without one.\n"
      "A second start hands its link file to the window already running.\n"
      "--check plays without a window and prints one status line per second.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--check") == 0) return lanterna::runCheck(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    printUsage();
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("lanterna %s\n", LANTERNA_VERSION);
    return 0;
  }
  QApplication::setApplicationName("LANTERNA");
  QApplication::setApplicationDisplayName("Lanterna");
  QApplication::setDesktopFileName("lanterna");
  QApplication qtApp(argc, argv);
  lanterna::qt::installQtPlatform();
  // The link file's path is handed on whole, so a second instance started
  // elsewhere names the same file for the first.
  std::u16string commandLine;
  if (argc > 1) {
    const QString path = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    commandLine = path.toStdU16String();
  }
  const int code = lanterna::playerMain(commandLine);
  // Worker threads are not waited for on exit: end the process here rather
  // than run static destructors under a thread that is still decoding.
  std::fflush(nullptr);
  std::_Exit(code);
}
