#pragma once
// The main window as a playback sees it: failure boxes on the window, the
// player bar's pause item, full screen, the status bands and the picture's
// target. The window installs it when it is created; the check mode has a
// headless one of its own (playback/check_session.h).
#include "playback/playback.h"
#include "playback/playback_ui.h"

namespace lanterna {

PlaybackUi& windowPlaybackUi();
// What the process lends each playback it starts: the mode of the link
// chosen, its packet queues and runEvent (the check mode lends the same).
PlaybackSupply processPlaybackSupply();

}  // namespace lanterna
