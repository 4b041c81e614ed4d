#pragma once
// One playback without the window: the same start, tick and stop as in the
// player, driven by a one-second loop that prints a status line each second.
// The check mode (`lanterna --check`) and the end-to-end tests run on it.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "playback/playback.h"

namespace lanterna {

class HeadlessWindow;
class HeadlessMenuBar;

struct CheckOutcome;

struct CheckOptions {
  int seconds = 0;               // stop after this many seconds (0: at the end or a failure)
  std::FILE* out = stdout;       // where the status lines go (nullptr: nowhere)
  // Called after each second's tick with the seconds elapsed (tests: seek, pause).
  std::function<void(int)> onSecond;
  // Asked every few tens of milliseconds: true ends the check at once, with
  // the reason and exit code it wrote into the outcome (a signal, an error
  // answer from the server).
  std::function<bool(CheckOutcome&)> shouldEnd;
};

struct CheckOutcome {
  int exitCode = 0;              // 0 at the end of the stream or after `seconds`; 1 on a failure
  std::string reason;            // "eos", "seconds", or the failure text (UTF-8)
  std::vector<std::string> lines;  // every status line, the end line last
  // The playback's download figures as they stood at the end.
  int64_t bodyBytes = 0;
  int32_t requests = 0;
  int32_t reconnects = 0;
};

// What the program lends the headless playback: what every start is lent
// (the link's mode, the queues, runEvent) and the screen pictures are sized for.
struct HeadlessSupply {
  PlaybackSupply playback;
  int screenWidth = 240;
  int screenHeight = 320;
};

// Puts the headless window and menu bar in place as the playback's UI, the
// stream client (unless there is one) and the audio output, and keeps
// `supply` for the headless playbacks from now on.
void prepareHeadlessPlayback(HeadlessWindow& window, HeadlessMenuBar& menu, const HeadlessSupply& supply);

// Plays the link chosen (streamLink() and the supply's mode) until the
// stream ends, a failure is reported or `seconds` pass; then stops and
// resets the playback through stopPlayback, as the window's way back to the
// portal does.
CheckOutcome runHeadlessPlayback(HeadlessWindow& window, const CheckOptions& options);

// "t=... mode=... buffer=... clock=MM:SS video=... audio=... decoded=...
// presented=... dropped=... bytes=... requests=... reconnects=... seeking=0|1
// [lag=S.s] first=S.sss" (seeking: the status line shows a seek target, not the
// play time; lag: seconds behind the live edge, live modes only, "-" until
// known; first: seconds from the start to the first picture presented, "-"
// until one is)
std::string checkStatusLine(int seconds);

}  // namespace lanterna
