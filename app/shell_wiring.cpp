#include "app/main_window.h"
#include "core/player_app.h"
#include "core/stream_mode.h"
#include "app/shell_hooks.h"
#include "media/flv_reader.h"
#include "media/play_ctr.h"
#include "media/wave_out.h"
#include "net/bearer.h"
#include "net/http_stream.h"
#include "net/stream_link.h"
#include "platform/display.h"
#include "playback/flv_download.h"
#include "playback/live_download.h"
#include "playback/playback_control.h"
#include "playback/playback_stop.h"
#include "playback/reopen.h"
#include "store/dialogs.h"
#include "video/presenter.h"

namespace lanterna {

namespace {

// Runs `f` on the one HTTP stream when it exists.
template <typename F>
void onStream(F f) {
  if (HttpStream* s = httpStream()) f(*s);
}

void leaveFullScreen() { setFullScreen(false); }

}  // namespace

ShellHooks& shellHooks() {
  static ShellHooks h = defaultShellHooks();
  return h;
}

ShellHooks defaultShellHooks() {
  ShellHooks h;
  h.startPlaybackFor = [](uint32_t generation) { return startPlaybackFor(generation); };
  h.playbackTick = [] { playbackTick(app().mainWindow); };
  h.seekTo = [] { seekTo(); };
  h.startDecoding = [] { startDecodingThreads(); };
  h.redrawPausedPicture = [] {
    std::vector<uint16_t> pixels;
    int w = 0, hgt = 0;
    if (copyCurrentPicture(pixels, w, hgt)) presentPicture(currentPresentTarget(), pixels.data(), w, hgt);
  };
  h.setVolume = [](int v) { setVolume(v); };
  h.pauseOutput = [] { pauseOutput(); };
  h.resumeOutput = [] { resumeOutput(); };
  // What a stop does is the playback layer's: the same steps as the check mode's.
  static_cast<StopSteps&>(h) = defaultStopSteps();
  h.expectNewHeader = [] { onStream([](HttpStream& s) { expectNewHeader(s); }); };
  h.destroyHttpStream = [] { destroyHttpStream(); };
  h.openStream = [] {
    HttpStream* s = httpStream();
    if (!s) return 0;
    return openStream(*s, streamLink().url, isLiveMode(app().stream.mode) ? onLiveData : onFlvData, app().accessMode);
  };
  h.sendFirstRequest = [] {
    HttpStream* s = httpStream();
    if (!s) return 0;
    return sendRequest(*s, isLiveMode(app().stream.mode) ? 1 : 0, s->position, app().LIMIT, -1, 50, -1, isFliveMode(app().stream.mode));
  };
  h.startReceiveThread = [] { onStream([](HttpStream& s) { startPlaybackReceiver(s); }); };
  h.clearFileComplete = [] {
    fileComplete = 0;
    fileQueued = 0;
  };
  h.releaseBearer = [] { releaseBearer(); };
  h.fetchLinkDocument = [](const char16_t* address, char* buffer) {
    return fetchLinkDocument(address, buffer, app().accessMode.load());
  };
  h.queryRawFrameBuffer = [] { return queryRawFrameBuffer(); };
  h.openGameDisplay = [] {
    if (gxOpenDisplay(app().mainWindow, kGxFullScreen)) {
      setGameDisplayProperties(gxGetDisplayProperties());
      gxIsDisplayDRAMBuffer();
    }
  };
  h.closeGameDisplay = [] { gxCloseDisplay(); };
  h.clearWindowPicture = [] { clearWindowPicture(); };
  h.installHandlers = [] {
    setLeaveFullScreenHandler(&leaveFullScreen);
    setDecoderStarter(&startDecodingThreads);
    DialogActions& d = dialogActions();
    d.selectBearerAutomatically = [] { selectBearerAutomatically(app().accessMode); };
    d.setVolume = [](int v) { setVolume(v); };
    d.seekTo = [] { seekTo(); };
  };
  return h;
}

}  // namespace lanterna
