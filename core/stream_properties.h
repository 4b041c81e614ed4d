#pragma once
// What is known of the stream in play: its mode, picture size, frame rate,
// duration and file size. PlayerApp::stream is their one owner. Each field
// names its writers below; the rest of the program only reads it.
#include <atomic>
#include <cstdint>

namespace lanterna {

// 1000 / rate in single precision, truncated; 0 for a rate of 0.
inline int32_t frameIntervalFor(uint32_t frameRate) {
  if (frameRate == 0) return 0;
  return static_cast<int32_t>(1000.0f / static_cast<float>(frameRate));
}

struct StreamProperties {
  // "vod", "live" or "flive". Written by the link parsers (net/stream_link.cpp)
  // when a link is chosen, only while no playback thread that reads it runs.
  char mode[7] = {};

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
