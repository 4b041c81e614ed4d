/*
 * Keeps one process-wide pointer to the installed interface and hands out a silent object while it
 * is null, so callers need no null check.
 */
#include "playback/playback_ui.h"

#include <atomic>

namespace lanterna {

namespace {

class NoUi final : public PlaybackUi {
 public:
  void showFailure(const char16_t*) override {}
  void dismissFailures() override {}
  void setPauseItemText(const char16_t*) override {}
  void leaveFullScreen() override {}
  void endOfStream() override {}
  void repaintStatus() override {}
  bool foreground() override { return true; }
  PresentTarget presentTarget() override { return {}; }
};

NoUi gNoUi;
// Not owned here; atomic, so a worker thread can read it while another installs one.
std::atomic<PlaybackUi*> gUi{nullptr};

}  // namespace

void setPlaybackUi(PlaybackUi* ui) { gUi = ui; }

PlaybackUi& playbackUi() {
  PlaybackUi* ui = gUi.load();
  return ui ? *ui : gNoUi;
}

PresentTarget playbackPresentTarget() { return playbackUi().presentTarget(); }

}  // namespace lanterna
