#include "core/player_app.h"
#include "app/startup.h"
#include "app/playback_window.h"
#include "media/wave_out.h"
#include "net/bearer.h"
#include "net/http_stream.h"
#include "playback/playback_control.h"

namespace lanterna {

// The start-up steps that belong to other layers.
StartupHooks defaultStartupHooks() {
  StartupHooks h;
  h.chooseAccess = [] {
    PlayerApp& a = app();
    if (a.ACESS == 1) {
      a.accessMode = 1;
      connectBearer(3);  // the WAP network
    } else if (a.ACESS == 2) {
      a.accessMode = 2;
      connectBearer(0);  // the Internet
    } else {
      selectBearerAutomatically(a.accessMode);
    }
  };
  h.createHttpStream = [] { createHttpStream(); };
  h.openAudio = [] {
    openOutput(8000, 16, 1);
    setVolume(app().VOL);
  };
  // The command-line link connects on its reader's thread: a silent server
  // must not keep the window from painting while the connect loop runs.
  h.startCommandLinePlayback = [] { startPlayback(processPlaybackSupply()); };
  return h;
}

}  // namespace lanterna
