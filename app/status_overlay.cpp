#include "app/status_overlay.h"

#include <cstdio>
#include <cstring>

#include "core/player_app.h"
#include "playback/playback.h"
#include "core/stream_mode.h"
#include "app/shell_hooks.h"
#include "net/stream_link.h"
#include "platform/text.h"

namespace lanterna {

namespace {

SeekState seekOf(const Playback* pb) { return pb ? pb->seek.load() : SeekState::None; }

}  // namespace

namespace {

// The handset formats into 32-unit buffers: at most 31 units of text.
constexpr size_t kTextUnits = 31;
constexpr size_t kTitleUnits = 259;
// Pixels kept free between two texts that share a band.
constexpr int kStatusGap = 6;

std::u16string cut(std::u16string s, size_t units) {
  if (s.size() > units) s.resize(units);
  return s;
}

std::u16string formatted(const char* format, auto... args) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return toUtf16(buffer);
}


}  // namespace

std::u16string statusTimeText() {
  PlayerApp& a = app();
  // The clocks are the playback's; between playbacks they stand at zero.
  const std::shared_ptr<Playback> pb = currentPlayback();
  static const ClockParts kNoClock;
  const ClockParts& duration = pb ? pb->durationClock : kNoClock;
  const ClockParts& played = pb ? pb->playClock : kNoClock;
  const int durationMinutes = duration.hours * 60 + duration.minutes;
  const int durationSeconds = duration.seconds;
  const int playMinutes = played.hours * 60 + played.minutes;
  const int playSeconds = played.seconds;
  std::u16string t;
  if (seekOf(pb.get()) != SeekState::None) {
    t = formatted("%02d:00/%02d:%02d", a.seekMinute.load(), durationMinutes, durationSeconds);
  } else if (isVodMode(a.stream.mode) && (durationMinutes != 0 || durationSeconds != 0)) {
    // A clip whose metadata names no duration shows its elapsed time alone.
    t = formatted("%02d:%02d/%02d:%02d", playMinutes, playSeconds, durationMinutes, durationSeconds);
  } else {
    t = formatted("%02d:%02d", playMinutes, playSeconds);
  }
  return cut(t, kTextUnits);
}

std::u16string statusTitleText() {
  const StreamLink& link = streamLink();
  const size_t n = strnlen(link.title, sizeof link.title);
  return cut(toUtf16(std::string_view(link.title, n)), kTitleUnits);
}

std::u16string statusBufferText() {
  PlayerApp& a = app();
  const int32_t target = currentPlaybackStatus().targetPercent;
  const int percent = target > 100 ? 100 : target;
  std::u16string t = u"缓存(";
  t += a.accessMode == 1 ? u"wap" : u"直接连接";
  t += u"):";
  t += toUtf16(std::to_string(percent));
  t += u"% ";
  return cut(t, kTextUnits);
}

std::u16string statusStateText() {
  PlayerApp& a = app();
  const PlaybackStatus p = currentPlaybackStatus();
  const std::u16string volume = toUtf16(std::to_string(a.VOL * 10)) + u"%";
  const SeekState seek = p.seek;
  // Repositioning or refilling after it; a target being picked counts as seeking too.
  const bool afterSeek = seek == SeekState::Moving || seek == SeekState::Refilling;
  const bool seeking = seek == SeekState::Choosing || seek == SeekState::Moving;
  std::u16string t;
  if (p.playState == 1 && p.playing && !afterSeek) {
    t = u"已暂停    音量：" + volume;
  } else if ((isVodMode(a.stream.mode) && afterSeek && p.targetPercent < 100) || seeking) {
    t = u"正在定位   音量：" + volume;
  } else {
    t = u"音量：" + volume;
  }
  return cut(t, kTextUnits);
}

void paintStatus(PaintContext& paint) {
  PlayerApp& a = app();
  const PlaybackStatus p = currentPlaybackStatus();
  const std::u16string title = statusTitleText();
  const std::u16string time = statusTimeText();
  const std::u16string buffer = statusBufferText();
  const std::u16string state = statusStateText();
  if (a.fullScreen == 0) {
    if (p.playbackOpen) {
      // The bands are repainted without erasing every second; clear them so
      // the new text never lands on the old one.
      paint.fillRect(a.topBand, 0x000000);
      paint.fillRect(a.bottomBand, 0x000000);
      // The title gives way to the time: it is cut with an ellipsis before it.
      Rect titleRect = a.topBand;
      if (p.playing) {
        paint.drawText(time, a.topBand, TextAlign::Right, kStatusTextColour);
        if (const int w = paint.textWidth(time); w > 0) titleRect.right -= w + kStatusGap;
      }
      paint.drawFittedText(title, titleRect, TextAlign::Left, kStatusTextColour, TextFit::Elide);
      // Below, both texts matter whole: when they do not fit side by side,
      // each gets its share of the band and is drawn smaller to fit it.
      Rect bufferRect = a.bottomBand;
      Rect stateRect = a.bottomBand;
      const int bufferWidth = paint.textWidth(buffer);
      const int stateWidth = paint.textWidth(state);
      if (bufferWidth + stateWidth + kStatusGap > a.bottomBand.width() && bufferWidth + stateWidth > 0) {
        const int room = a.bottomBand.width() - kStatusGap;
        bufferRect.right = a.bottomBand.left + room * bufferWidth / (bufferWidth + stateWidth);
        stateRect.left = bufferRect.right + kStatusGap;
      }
      paint.drawFittedText(buffer, bufferRect, TextAlign::Left, kStatusTextColour, TextFit::Shrink);
      paint.drawFittedText(state, stateRect, TextAlign::Right, kStatusTextColour, TextFit::Shrink);
    }
  }
  // Paused: the last picture again, in or out of full screen.
  if (p.playState == 1) callHook(shellHooks().redrawPausedPicture);
}

}  // namespace lanterna
