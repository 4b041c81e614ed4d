#pragma once
// What is known of the stream in play: its picture size, frame rate, duration
// and file size. Each playback owns its own (Playback::properties); each field
// names its writers below; the rest of the program only reads it. The mode
// belongs to the link chosen (LinkMode), which a playback copies as it begins.
#include <atomic>
#include <cstdint>

namespace lanterna {

// 1000 / rate in single precision, truncated; 0 for a rate of 0.
inline int32_t frameIntervalFor(uint32_t frameRate) {
  if (frameRate == 0) return 0;
  return static_cast<int32_t>(1000.0f / static_cast<float>(frameRate));
}

// "vod", "live" or "flive". Written by the link parsers (net/stream_link.cpp)
// when a link is chosen, only while no playback runs.
struct LinkMode {
  char mode[7] = {};
};

// Hours, minutes, seconds for display; written by one thread, read by the painter.
struct ClockParts {
  std::atomic<int32_t> hours{0};
  std::atomic<int32_t> minutes{0};
  std::atomic<int32_t> seconds{0};
  void set(int32_t h, int32_t m, int32_t s) { hours = h; minutes = m; seconds = s; }
  void clear() { set(0, 0, 0); }
};

struct StreamProperties {
  // Picture size, through setPictureSize. vod: the FLV metadata
  // (playback/flv_download.cpp); flive: every SPS (media/avc_config.cpp);
  // live: the stream header (playback/live_download.cpp).
  std::atomic<uint16_t> videoWidth{0};
  std::atomic<uint16_t> videoHeight{0};

  // Pictures per second and the ms between them, through setFrameRate. vod: the
  // FLV metadata, else a measurement over the first pictures (both in
  // playback/flv_download.cpp); flive: a measurement over the first pictures
  // (media/flv_reader.cpp); live: the stream header (playback/live_download.cpp).
  std::atomic<uint16_t> frameRate{0};
  std::atomic<int32_t> frameInterval{0};

  // Whole seconds and bytes of an on-demand file, from its FLV metadata when
  // the stream begins (playback/flv_download.cpp); without a size in the
  // metadata, the server's total.
  std::atomic<int32_t> durationSeconds{0};
  std::atomic<int32_t> fileSize{0};

  void setPictureSize(uint16_t width, uint16_t height) {
    videoWidth = width;
    videoHeight = height;
  }
  // A rate of 0 keeps the interval known, so pacing goes on at the old pace.
  void setFrameRate(uint16_t rate) {
    frameRate = rate;
    if (rate != 0) frameInterval = frameIntervalFor(rate);
  }
};

}  // namespace lanterna
