/*
 * Runs one playback with no visible window and reports on it as text. prepareHeadlessPlayback
 * installs the UI object and keeps the supply in gSupply, which runHeadlessPlayback and
 * checkStatusLine read, so it has to be called first. A run then pumps the window in short waits,
 * ticks the playback once a second and emits a status line after each tick. The stream's end
 * arrives as a command posted to the window, a failure as a change in failureCount(), and both
 * lead out of the loop to the same stop.
 */
#include "playback/check_session.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/commands.h"
#include "core/player_app.h"
#include "core/stream_mode.h"
#include "media/flv_reader.h"
#include "media/packet_queue.h"
#include "media/play_ctr.h"
#include "media/wave_out.h"
#include "net/http_stream.h"
#include "platform/clock.h"
#include "platform/headless.h"
#include "platform/text.h"
#include "playback/download_common.h"
#include "playback/flv_download.h"
#include "playback/live_download.h"
#include "playback/playback_control.h"
#include "playback/playback.h"
#include "playback/playback_stop.h"
#include "playback/playback_ui.h"

namespace lanterna {

namespace {

// The check's window: boxes are recorded and answered at once, the pause item
// is the headless bar's, there is no full screen and nothing to repaint.
class HeadlessPlaybackUi final : public PlaybackUi {
 public:
  // Keeps plain pointers and owns neither object: window and menu must stay alive for as long as a
  // playback may still call this UI.
  void use(HeadlessWindow& window, HeadlessMenuBar& menu, int screenWidth, int screenHeight) {
    window_ = &window;
    menu_ = &menu;
    screenWidth_ = screenWidth;
    screenHeight_ = screenHeight;
  }
  void showFailure(const char16_t* text) override { window_->messageBox(text, kCaption, MessageIcon::Exclamation); }
  void dismissFailures() override { window_->dismissMessageBoxes(); }
  void setPauseItemText(const char16_t* text) override { menu_->setItemText(kCmdPause, text); }
  void leaveFullScreen() override {}
  // Only posts the command; the handler that runHeadlessPlayback sets on the window turns it into
  // the flag its loop checks.
  void endOfStream() override { window_->postCommand(kCmdEndOfStream); }
  void repaintStatus() override {}
  bool foreground() override { return window_->isForeground(); }
  PresentTarget presentTarget() override {
    PresentTarget t;
    t.ratio = app().RATIO;
    t.screenWidth = screenWidth_;
    t.screenHeight = screenHeight_;
    t.window = window_;
    return t;
  }

 private:
  HeadlessWindow* window_ = nullptr;
  HeadlessMenuBar* menu_ = nullptr;
  int screenWidth_ = 240;
  int screenHeight_ = 320;
};

// What prepareHeadlessPlayback was lent (user-interface thread).
PlaybackSupply gSupply;

}  // namespace

void prepareHeadlessPlayback(HeadlessWindow& window, HeadlessMenuBar& menu, const HeadlessSupply& supply) {
  // Static because setPlaybackUi is given its address, which must stay valid after this function
  // returns. A second call points the same object at the new window.
  static HeadlessPlaybackUi ui;
  ui.use(window, menu, supply.screenWidth, supply.screenHeight);
  setPlaybackUi(&ui);
  gSupply = supply.playback;
  if (!httpStream()) createHttpStream();
  menu.setItemText(kCmdPause, u"暂停");
  openOutput(8000, 16, 1);
  setVolume(app().VOL.load());
}

namespace {

// The process clock when the headless playback began, for first=.
std::atomic<uint32_t> gCheckStartTick{0};

// " first=S.sss": seconds from the start to the first picture presented ("-" before one).
std::string firstField() {
  const PlayCounters& c = playCounters();
  if (c.presented.load() == 0) return " first=-";
  char text[32];
  // The unsigned difference stays right when the tick counter wraps: a start at 4294967000 and a
  // picture at 704 give 1000, printed as 1.000.
  std::snprintf(text, sizeof text, " first=%.3f",
                static_cast<int32_t>(c.firstPresentedTick.load() - gCheckStartTick.load()) / 1000.0);
  return text;
}

// " lag=S.s" behind the live edge for the live modes ("lag=-" until known);
// nothing for an on-demand file.
std::string lagField(const Playback* pb) {
  char mode[sizeof Playback::mode] = {};
  // The array starts zeroed and its last byte is never written, so a longer mode name is cut but
  // still terminated.
  if (gSupply.mode) std::strncpy(mode, gSupply.mode, sizeof mode - 1);
  // With no playback the supply's mode decides, so a live link shows "lag=-" even then.
  const bool followsEdge = pb ? pb->live || pb->flive : isLiveMode(mode) || isFliveMode(mode);
  if (!followsEdge) return "";
  const int32_t lag = pb ? pb->targets.lagMs.load() : -1;
  if (lag < 0) return " lag=-";
  char text[32];
  std::snprintf(text, sizeof text, " lag=%.1f", lag / 1000.0);
  return text;
}

}  // namespace

std::string checkStatusLine(int seconds) {
  const char* mode = gSupply.mode ? gSupply.mode : "";
  const MediaQueues* queues = gSupply.queues;
  const PlayCounters& c = playCounters();
  // The shared pointer keeps the playback alive while its fields are read below; with none, the
  // line falls back to zeros.
  const std::shared_ptr<Playback> pb = currentPlayback();
  static const DownloadStats kNone;
  const DownloadStats& d = pb ? pb->stats : kNone;
  const SeekState seek = pb ? pb->seek.load() : SeekState::None;
  char text[512];
  static const ClockParts kNoClock;
  const ClockParts& clock = pb ? pb->playClock : kNoClock;
  // Hours are folded into the minutes, as the line has only MM:SS: 1 h 5 min 9 s prints as 65:09.
  const int minutes = clock.hours.load() * 60 + clock.minutes.load();
  std::snprintf(text, sizeof text,
                "t=%d mode=%s buffer=%d clock=%02d:%02d video=%d audio=%d decoded=%u presented=%u dropped=%u "
                "bytes=%lld requests=%d reconnects=%d seeking=%d%s%s",
                seconds, mode[0] ? mode : "-", pb ? pb->bufferPercent.load() : 0, minutes, clock.seconds.load(),
                queues ? queues->videoQueue.count() : 0, queues ? queues->audioQueue.count() : 0, c.decoded.load(),
                c.presented.load(),
                c.dropped.load(), static_cast<long long>(d.bodyBytes.load()), d.requests.load(), d.reconnects.load(),
                seek != SeekState::None ? 1 : 0, lagField(pb.get()).c_str(), firstField().c_str());
  return text;
}

CheckOutcome runHeadlessPlayback(HeadlessWindow& window, const CheckOptions& options) {
  CheckOutcome outcome;
  auto emit = [&](const std::string& line) {
    outcome.lines.push_back(line);
    if (options.out) {
      std::fprintf(options.out, "%s\n", line.c_str());
      std::fflush(options.out);
    }
  };
  resetPlayCounters();
  // The failure counter is never reset between runs, so a failure of this run shows as a
  // difference from this value.
  const int failuresBefore = failureCount();
  // Shared with the handler by value, so the flag lives as long as either of them holds it.
  auto eos = std::make_shared<std::atomic<bool>>(false);
  window.setProc([eos](const Message& m) -> long {
    if (m.kind == MessageKind::Command && m.wParam == kCmdEndOfStream) *eos = true;
    return 0;
  });

  // Taken before startPlayback so that first= includes the time the start itself takes.
  gCheckStartTick = tickCount();
  startPlayback(gSupply);
  const auto start = std::chrono::steady_clock::now();
  int second = 0;
  bool endedEarly = false;
  for (;;) {
    // Counted from the start, not from the last tick, so delays do not add up: after second 2 the
    // next line is due at 3 s even if the last one came 200 ms late.
    const auto due = start + std::chrono::seconds(second + 1);
    // Wait for the next second, but end at once on the end of the stream or a failure.
    while (std::chrono::steady_clock::now() < due) {
      window.waitForCommand(50);
      window.drain();
      // As the window's tenth-of-a-second check: start once the target is in.
      playbackStartCheck();
      // Leaves only the inner wait; the same conditions are tested again below, where the reason
      // is set.
      if (*eos || failureCount() != failuresBefore) break;
      if (options.shouldEnd && options.shouldEnd(outcome)) {
        endedEarly = true;
        break;
      }
    }
    // The reason and exit code stay as shouldEnd wrote them.
    if (endedEarly) break;
    // When a tick or onSecond overran the next due time, the inner wait is skipped entirely, and
    // this is the only drain of that round.
    window.drain();
    // Tested before the failure: if both came in the same wait, the run counts as "eos" with exit
    // code 0.
    if (*eos) {
      outcome.reason = "eos";
      break;
    }
    if (failureCount() != failuresBefore) {
      // reportFailure stores the text before it raises the counter, so the text is already there
      // once the change is seen.
      outcome.reason = toUtf8(lastFailureText());
      outcome.exitCode = 1;
      break;
    }
    playbackTick();
    ++second;
    emit(checkStatusLine(second));
    if (options.onSecond) options.onSecond(second);
    if (options.seconds > 0 && second >= options.seconds) {
      outcome.reason = "seconds";
      break;
    }
  }
  emit("end reason=" + outcome.reason);
  // The figures are copied before stopPlayback, which resets the playback.
  if (const std::shared_ptr<Playback> pb = currentPlayback()) {
    outcome.bodyBytes = pb->stats.bodyBytes.load();
    outcome.requests = pb->stats.requests.load();
    outcome.reconnects = pb->stats.reconnects.load();
  }
  // The window's own stop, seek and rate measurement forgotten as on the way back.
  StopSteps steps = defaultStopSteps();
  // The stop works on the same queues and event that startPlayback was lent.
  steps.queues = gSupply.queues;
  steps.runEvent = gSupply.runEvent;
  stopPlayback(steps, StopOptions{StopReason::Back, 1});
  window.setProc(nullptr);
  return outcome;
}

}  // namespace lanterna
