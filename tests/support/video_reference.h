#pragma once
// Straightforward versions of the turn and the 16.16 scaler, written from the
// formulas pixel by pixel, to check the fast ones against.
#include <cstdint>
#include <vector>

namespace lanterna::testref {

// target holds stride x width pixels; margins are left alone.
void rotate(std::vector<uint16_t>& target, int stride, const uint16_t* source, int width, int height,
            bool clockwise);

struct ScaleRange {
  int64_t stepX = 0, stepY = 0, x0 = 0, y0 = 0;
  int64_t firstColumn = 0, endColumn = 0, firstRow = 0, endRow = 0;
};
ScaleRange scaleRange(int targetWidth, int targetHeight, int sourceWidth, int sourceHeight);

// Writes only the pixels the scaler writes; `written` (optional) marks them.
void scale(std::vector<uint16_t>& target, int targetWidth, int targetHeight, const uint16_t* source,
           int sourceWidth, int sourceHeight, std::vector<char>* written = nullptr);

// A reproducible picture of random RGB565 pixels.
std::vector<uint16_t> randomPicture(int width, int height, uint32_t seed);

}  // namespace lanterna::testref
