/*
 * Watches for a playback that gets no answer and words the line that says so. watchForSilence runs
 * from the window's timer message and keeps its own watch between calls, while waitingToPlay and
 * silenceText serve the check mode too.
 */
#include "app/diagnostics.h"

#include "core/diagnostics.h"
#include "core/player_app.h"
#include "playback/playback.h"
#include "net/http_stream.h"
#include "net/stream_link.h"
#include "playback/download_common.h"

namespace lanterna {

std::string silenceText() {
  char host[kAddressTextSize] = {};
  char path[kAddressTextSize] = {};
  int port = 80;
  std::string where = streamLink().url;
  // An address that cannot be split is named whole.
  if (splitAddress(streamLink().url, host, path, port)) where = std::string(host) + ":" + std::to_string(port);
  return "no answer from " + where + " after " + std::to_string(kSilenceLimitSeconds) + " s";
}

bool waitingToPlay() {
  const PlaybackStatus s = currentPlaybackStatus();
  return s.playbackOpen && s.playState == 0;
}

void watchForSilence() {
  static SilenceWatch watch;
  // Without an address there is no host to name (and nothing was asked of one).
  if (streamLink().url[0] == '\0') return;
  if (watch.tick(waitingToPlay(), currentBodyBytes(),
                 failureCount(), playbackGeneration()))
    printDiagnostic(silenceText());
}

}  // namespace lanterna
