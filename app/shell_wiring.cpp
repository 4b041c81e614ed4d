/*
 * Binds the window's hooks to the real sound, network, display and playback functions. The lambdas
 * capture nothing and read app() when they run, so a later change of access mode or main window
 * needs no rewiring. The dialogs' actions are filled in only once installHandlers is called.
 */
#include "app/main_window.h"
#include "core/player_app.h"
#include "app/shell_hooks.h"
#include "media/flv_reader.h"
#include "media/play_ctr.h"
#include "media/wave_out.h"
#include "net/bearer.h"
#include "net/http_stream.h"
#include "platform/display.h"
#include "playback/playback_control.h"
#include "playback/playback_stop.h"
#include "playback/playback_ui.h"
#include "store/dialogs.h"
#include "video/presenter.h"

namespace lanterna {

ShellHooks& shellHooks() {
  // Built on the first call and returned by reference, so an entry replaced later stays replaced
  // for every caller.
  static ShellHooks h = defaultShellHooks();
  return h;
}

ShellHooks defaultShellHooks() {
  ShellHooks h;
  h.redrawPausedPicture = [] {
    std::vector<uint16_t> pixels;
    int w = 0, hgt = 0;
    // Draws from a local copy of the picture; when none can be copied, nothing is presented.
    if (copyCurrentPicture(pixels, w, hgt)) presentPicture(playbackPresentTarget(), pixels.data(), w, hgt);
  };
  h.setVolume = [](int v) { setVolume(v); };
  h.pauseOutput = [] { pauseOutput(); };
  h.resumeOutput = [] { resumeOutput(); };
  // What a stop does is the playback layer's: the same steps as the check mode's.
  static_cast<StopSteps&>(h) = defaultStopSteps();
  h.destroyHttpStream = [] { destroyHttpStream(); };
  h.releaseBearer = [] { releaseBearer(); };
  h.fetchLinkDocument = [](const char16_t* address, char* buffer) {
    return fetchLinkDocument(address, buffer, app().accessMode.load());
  };
  h.queryRawFrameBuffer = [] { return queryRawFrameBuffer(); };
  h.openGameDisplay = [] {
    // The display properties are queried only after the open succeeded.
    if (gxOpenDisplay(app().mainWindow, kGxFullScreen)) {
      setGameDisplayProperties(gxGetDisplayProperties());
      gxIsDisplayDRAMBuffer();
    }
  };
  h.closeGameDisplay = [] { gxCloseDisplay(); };
  h.clearWindowPicture = [] { clearWindowPicture(); };
  h.installHandlers = [] {
    DialogActions& d = dialogActions();
    d.selectBearerAutomatically = [] { selectBearerAutomatically(app().accessMode); };
    d.setVolume = [](int v) { setVolume(v); };
    d.seekTo = [] {
      // Must come first: seekMinute is loaded only after this returns.
      chooseSeekTarget();
      seekTo(app().seekMinute.load());
    };
    d.durationSeconds = [] { return static_cast<int>(currentDurationSeconds()); };
  };
  return h;
}

}  // namespace lanterna
