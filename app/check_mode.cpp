#include "app/check_mode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/player_app.h"
#include "net/bearer.h"
#include "net/stream_link.h"
#include "platform/env.h"
#include "platform/headless.h"
#include "platform/text.h"
#include "playback/check_session.h"
#include "playback/live_download.h"
#include "store/link_list.h"
#include "store/settings.h"

namespace lanterna {

namespace {

const char kUsage[] =
    "usage: lanterna --check LINKFILE [--seconds N] [--null-audio]\n"
    "  plays the link without the window (the link file is read, not deleted),\n"
    "  prints one status line per second and ends with \"end reason=...\":\n"
    "  exit 0 at the end of an on-demand stream or after N seconds,\n"
    "  1 with the message text on a failure, 2 on bad arguments.\n";

bool parseSeconds(const char* text, int& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!text[0] || *end != '\0' || v < 1 || v > 86400) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int runCheck(int argc, char** argv) {
  std::string linkFile;
  CheckOptions options;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      if (!parseSeconds(argv[++i], options.seconds)) {
        std::fputs(kUsage, stderr);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--null-audio") == 0) {
      setenv("SDL_AUDIODRIVER", "dummy", 1);  // SDL's own null device
    } else if (linkFile.empty() && argv[i][0] != '-') {
      linkFile = argv[i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (linkFile.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  PlayerApp& a = app();
  ProcessState& p = proc();
  p.programFolder = programFolder();
  loadSettings();
  historyList().setFileName((p.programFolder + "history.dat").c_str());
  historyList().clear();
  historyList().load();
  if (a.ACESS == 1) {
    a.accessMode = 1;
    connectBearer(kDestinationWap);
  } else if (a.ACESS == 2) {
    a.accessMode = 2;
    connectBearer(kDestinationInternet);
  } else {
    selectBearerAutomatically(a.accessMode);
  }
  resetLiveDownload();

  // As at start-up: a link that does not parse still goes to the start,
  // which then reports the connection failure in its own words.
  if (parseLinkFile(toUtf16(linkFile), streamLink().url, a.stream.mode, false)) {
    a.isLive = std::strcmp(a.stream.mode, "live") == 0 ? 1 : 0;
  }

  HeadlessWindow window;
  HeadlessMenuBar menu;
  window.setMessageStream(stderr);
  prepareHeadlessPlayback(window, menu);
  CheckOutcome outcome = runHeadlessPlayback(window, options);
  a.mainWindow = nullptr;
  p.playerMenuBar = nullptr;
  return outcome.exitCode;
}

}  // namespace lanterna
