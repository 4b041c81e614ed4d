#pragma once
// What a playback shows or asks of the window it plays in: failure boxes, the
// pause item, leaving full screen, the end of the stream, the status lines
// and where pictures go. The program installs the window's (app/), the check
// mode a headless one; until one is installed nothing is shown.
#include <cstdint>

#include "video/presenter.h"

namespace lanterna {

class PlaybackUi {
 public:
  virtual ~PlaybackUi() = default;
  // A failure box on any thread; blocks that thread until it is closed.
  virtual void showFailure(const char16_t* text) = 0;
  // Closes every box a worker has open, so the worker goes on.
  virtual void dismissFailures() = 0;
  // The pause item ("暂停" / "播放").
  virtual void setPauseItemText(const char16_t* text) = 0;
  // Back to window mode; nothing when not in full screen.
  virtual void leaveFullScreen() = 0;
  // The on-demand file has been shown and heard to its end (any thread):
  // the window stops the playback on its own command.
  virtual void endOfStream() = 0;
  // The status lines have new values to show.
  virtual void repaintStatus() = 0;
  // The window is in front (a window that cannot tell counts as in front).
  virtual bool foreground() = 0;
  // Where each picture goes, as the window stands now (any thread).
  virtual PresentTarget presentTarget() = 0;
};

// Installs `ui` (null: none) for every playback from now on; the object must
// outlive the playbacks that use it.
void setPlaybackUi(PlaybackUi* ui);
// The one installed, or one that shows nothing.
PlaybackUi& playbackUi();
// playbackUi().presentTarget(), as a plain function for the decoding threads.
PresentTarget playbackPresentTarget();

}  // namespace lanterna
