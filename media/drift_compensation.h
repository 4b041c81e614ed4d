#pragma once
// Keeps a long live playback in step when the sound card's clock and the
// stream's differ (by some 0.01 to 0.5 % on any real card): the sound is
// stretched or squeezed by at most half a percent, so that the media
// buffered stays near where it was when playback had settled instead of
// draining into a rebuffer or piling up. A change that small is not heard.
#include <cstdint>
#include <vector>

struct SwrContext;

namespace lanterna {

// Most the sound is stretched or squeezed: 0.5 %.
inline constexpr double kMaxDriftCorrection = 0.005;

// Decides the stretch from the media the sound queue holds. Pure apart from
// its own state; fed once per decoded frame, so it runs on media time and
// does not care how fast the wall clock goes.
class DriftCompensator {
 public:
  // Media played before the buffer in force is taken as the target.
  static constexpr int32_t kSettleMs = 5000;
  // The buffer is smoothed over about this much media: batches arrive in bursts.
  static constexpr int32_t kSmoothingMs = 4000;
  // The full correction applies this far (as a share of the target) off it.
  static constexpr double kFullCorrectionAt = 0.2;
  // A change of the level larger than this (or than the target) at once is
  // no drift.
  static constexpr int32_t kJumpMs = 2000;

  void reset();
  // `queuedMs`: media held ahead of the sound being decoded; `frameMs`: the
  // frame just decoded. Returns the stretch: above 0 the sound plays longer
  // (the card runs fast, the buffer drains), below 0 shorter.
  double step(int32_t queuedMs, int32_t frameMs);
  bool settled() const { return settled_; }
  double targetMs() const { return target_; }
  double smoothedMs() const { return smoothed_; }

 private:
  int64_t playedMs_ = 0;
  double settleSum_ = 0;
  int64_t settleWeight_ = 0;
  bool settled_ = false;
  double target_ = 0;
  double smoothed_ = 0;
};

// Applies a stretch to interleaved 16-bit PCM with libswresample's
// compensation, carrying the fractions of a sample from frame to frame.
class SoundStretcher {
 public:
  SoundStretcher() = default;
  ~SoundStretcher();
  SoundStretcher(const SoundStretcher&) = delete;
  SoundStretcher& operator=(const SoundStretcher&) = delete;
  // `frames` per channel of `pcm` in, the stretched frames in `out`; false
  // when the resampler cannot run (the caller then writes the frame as it is).
  bool apply(const int16_t* pcm, int frames, int channels, int rate, double stretch, std::vector<int16_t>& out);

 private:
  SwrContext* swr_ = nullptr;
  int channels_ = 0;
  int rate_ = 0;
  double carry_ = 0;
};

}  // namespace lanterna
