#pragma once
// The two pixel operations of full-screen and window drawing, integer only:
// a quarter turn into a scratch picture and a 16.16 bilinear scaler. Both take
// caller-owned RGB565 pictures (rows top-down, no gaps) and allocate nothing.
#include <cstdint>

namespace lanterna {

inline constexpr int kTurnClockwise = 0;         // RATIO 0: the top edge ends at the right
inline constexpr int kTurnCounterClockwise = 1;  // RATIO 1 (any non-zero): the top edge ends at the left

// Writes the width x height source turned a quarter into `target`, a picture
// of `width` rows of `stride` pixels, centred between margins of
// (stride - height) / 2 columns that are left untouched. The target must hold
// stride x width pixels. A call with a null picture, an empty source or a
// stride narrower than the height does nothing.
void rotatePicture(uint16_t* target, int stride, const uint16_t* source, int width, int height, int direction);

// Fills target (targetWidth x targetHeight) with the bilinearly resampled
// source; the outermost one to three rows and columns are left as they were.
// Sizes are limited to kScaleMaxSide; calls outside that, with a zero size or
// a null picture, do nothing.
void scalePicture(uint16_t* target, int targetWidth, int targetHeight, const uint16_t* source, int sourceWidth,
                  int sourceHeight);
inline constexpr int kScaleMaxSide = 16384;  // keeps the 16.16 positions inside 32 bits

}  // namespace lanterna
