/*
 * Plays one link without a window and turns the way it ended into the process exit code. Settings
 * and history are loaded and a bearer is chosen first, then the link is read into the shared
 * stream state. After that a headless window, menu bar, packet queues and run event are put where
 * the playback code looks for them. From there runHeadlessPlayback does the work through two
 * callbacks: one runs the seeks and the silence watch for each second, the other decides whether
 * to end early.
 */
#include "app/check_mode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/command_line.h"
#include "app/diagnostics.h"
#include "app/playback_window.h"
#include "core/diagnostics.h"
#include "core/player_app.h"
#include "playback/playback.h"
#include "core/stream_mode.h"
#include "media/packet_queue.h"
#include "net/bearer.h"
#include "net/stream_link.h"
#include "platform/env.h"
#include "platform/exit_signals.h"
#include "platform/headless.h"
#include "platform/thread.h"
#include "playback/check_session.h"
#include "playback/download_common.h"
#include "playback/live_download.h"
#include "playback/playback_control.h"
#include "store/link_list.h"
#include "store/settings.h"

namespace lanterna {

const char kCheckUsage[] =
    "usage: lanterna --check [--seconds N] [--seek M@T]... [--null-audio] [--keep] LINKFILE | FILE.flv\n"
    "       lanterna --check [--seconds N] [--seek M@T]... [--null-audio] [--mode vod|flive|live] URL\n"
    "  plays the link without the window (a link file is read, not deleted),\n"
    "  prints one status line per second and ends with \"end reason=...\";\n"
    "  a failure also prints one line \"lanterna: ...\" on stderr. Exit codes:\n"
    "  0 the stream played to its end, or N seconds passed\n"
    "  1 the stream failed (no connection, an error answer, no answer for 60 s)\n"
    "  2 bad arguments\n"
    "  3 the link file cannot be read or is not a link file, or the address is not usable\n"
    "  130, 143, 129 ended by SIGINT, SIGTERM, SIGHUP (\"end reason=signal\")\n";

namespace {

// The seek keys' steps: the target clamped to the stream's minutes, the seek
// state raised, then the one seek operation.
void seekLikeTheKeys(int minute) {
  PlayerApp& a = app();
  // With 150 seconds of stream, last is 2, so minute 5 becomes 2 and minute -1 becomes 0. A stream
  // shorter than 60 seconds leaves only minute 0.
  const int last = currentDurationSeconds() / 60;
  chooseSeekTarget();
  a.seekMinute = minute < 0 ? 0 : (minute > last ? last : minute);
  seekTo(a.seekMinute.load());
}

}  // namespace

int runCheck(const CommandLine& line) {
  if (line.nullAudio) setenv("SDL_AUDIODRIVER", "dummy", 1);  // SDL's own null device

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

  // A link that cannot be used ends the check at once: its line on stderr
  // says why, and there is nothing to connect to.
  if (!loadCommandLineLink(commandLineText(line), streamLink().url, a.stream.mode, false)) {
    std::printf("end reason=link\n");
    std::fflush(stdout);
    return kExitBadLink;
  }

  HeadlessWindow window;
  HeadlessMenuBar menu;
  window.setMessageStream(stderr);
  a.mainWindow = &window;
  p.playerMenuBar = &menu;
  // The process's queues and runEvent, as the window's start-up would make them.
  if (!a.packetQueues) {
    // Static, because packetQueues keeps pointing here after runCheck returns; unlike the window
    // and the menu bar it is not reset at the end.
    static MediaQueues queues;
    queues.videoQueue.initialise();
    queues.audioQueue.initialise();
    a.packetQueues = &queues;
  }
  if (!p.runEvent) {
    static Event runEvent;
    p.runEvent = &runEvent;
  }
  HeadlessSupply supply;
  // Takes the queue and event pointers as they are now, so it has to follow the two blocks above.
  supply.playback = processPlaybackSupply();
  supply.screenWidth = p.screenWidth;
  supply.screenHeight = p.screenHeight;
  prepareHeadlessPlayback(window, menu, supply);

  CheckOptions options;
  options.seconds = line.seconds;
  SilenceWatch silence;
  bool silent = false;
  options.onSecond = [&](int second) {
    for (const CheckSeek& seek : line.seeks)
      if (seek.atSecond == second) seekLikeTheKeys(seek.minute);
    // tick stands left of || so that it is called every second; the other way round it would be
    // skipped once silent is true. Once set, silent stays true for shouldEnd to read.
    silent = silence.tick(waitingToPlay(), currentBodyBytes(),
                          failureCount(), playbackGeneration()) || silent;
  };
  options.shouldEnd = [&](CheckOutcome& o) {
    if (const int signal = takeExitSignal()) {
      o.reason = "signal";
      o.exitCode = exitCodeForSignal(signal);
      return true;
    }
    if (silent) {
      printDiagnostic(silenceText());
      o.reason = "no-answer";
      o.exitCode = kExitFailed;
      return true;
    }
    return false;
  };
  CheckOutcome outcome = runHeadlessPlayback(window, options);
  // The window and the menu bar are locals of this function, so the shared pointers to them must
  // be cleared before it returns.
  a.mainWindow = nullptr;
  p.playerMenuBar = nullptr;
  return outcome.exitCode;
}

}  // namespace lanterna
