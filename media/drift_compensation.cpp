#include "media/drift_compensation.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>

namespace lanterna {

void DriftCompensator::reset() { *this = DriftCompensator{}; }

double DriftCompensator::step(int32_t queuedMs, int32_t frameMs) {
  if (frameMs <= 0) return 0;
  const double queued = std::max<int32_t>(queuedMs, 0);
  playedMs_ += frameMs;
  if (!settled_) {
    settleSum_ += queued * frameMs;
    settleWeight_ += frameMs;
    smoothed_ = settleSum_ / double(settleWeight_);
    if (playedMs_ < kSettleMs) return 0;
    settled_ = true;
    target_ = smoothed_;
  }
  if (std::fabs(queued - smoothed_) > std::max(double(kJumpMs), target_)) {
    // Not drift: a rebuffer, a drop to a key frame, a new stream. The level
    // that follows is settled on afresh.
    reset();
    return step(queuedMs, frameMs);
  }
  const double a = std::min(1.0, double(frameMs) / kSmoothingMs);
  smoothed_ += a * (queued - smoothed_);
  if (target_ <= 0) return 0;
  // A small buffer moves by a large share of itself with every burst; it is
  // judged against at least kJumpMs so that the stretch does not swing.
  const double offBy = (smoothed_ - target_) / std::max(target_, double(kJumpMs));
  // Below the target: stretch (positive); above it: squeeze.
  return std::clamp(-offBy / kFullCorrectionAt * kMaxDriftCorrection, -kMaxDriftCorrection, kMaxDriftCorrection);
}

SoundStretcher::~SoundStretcher() { swr_free(&swr_); }

bool SoundStretcher::apply(const int16_t* pcm, int frames, int channels, int rate, double stretch,
                           std::vector<int16_t>& out) {
  if (!pcm || frames <= 0 || channels <= 0 || rate <= 0) return false;
  if (!swr_ || channels != channels_ || rate != rate_) {
    swr_free(&swr_);
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    if (swr_alloc_set_opts2(&swr_, &layout, AV_SAMPLE_FMT_S16, rate, &layout, AV_SAMPLE_FMT_S16, rate, 0,
                            nullptr) < 0 ||
        !swr_ || swr_init(swr_) < 0) {
      av_channel_layout_uninit(&layout);
      swr_free(&swr_);
      return false;
    }
    av_channel_layout_uninit(&layout);
    channels_ = channels;
    rate_ = rate;
    carry_ = 0;
  }
  stretch = std::clamp(stretch, -kMaxDriftCorrection, kMaxDriftCorrection);
  carry_ += stretch * frames;
  const int delta = static_cast<int>(std::lround(carry_));
  carry_ -= delta;
  if (swr_set_compensation(swr_, delta, frames) < 0) return false;
  const int capacity = frames + frames / 50 + 256;
  out.resize(size_t(capacity) * size_t(channels));
  uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(out.data())};
  const uint8_t* src[1] = {reinterpret_cast<const uint8_t*>(pcm)};
  const int made = swr_convert(swr_, dst, capacity, src, frames);
  if (made < 0) return false;
  out.resize(size_t(made) * size_t(channels));
  return true;
}

}  // namespace lanterna
