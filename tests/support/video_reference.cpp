/*
 * Turns and scales 16-bit pictures with bounds-checked writes. scaleRange finds the target pixels
 * whose four source neighbours all exist, and scale blends just those. No state is kept between
 * calls, and the caller must size each target first.
 */
#include "support/video_reference.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace lanterna::testref {

void rotate(std::vector<uint16_t>& target, int stride, const uint16_t* source, int width, int height,
            bool clockwise) {
  // Centres the turned picture, height pixels wide, in each row: stride 128 and height 120 give 4.
  // Clockwise, source (0, 0) then lands in row 0, column 123.
  const int off = (stride - height) / 2;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint16_t p = source[y * width + x];
      if (clockwise)
        target.at(static_cast<size_t>(x) * stride + off + (height - 1 - y)) = p;
      else
        target.at(static_cast<size_t>(width - 1 - x) * stride + off + y) = p;
    }
  }
}

ScaleRange scaleRange(int tw, int th, int sw, int sh) {
  ScaleRange r;
  r.stepX = (int64_t{sw} * 65536) / tw + 1;
  r.stepY = (int64_t{sh} * 65536) / th + 1;
  r.x0 = (r.stepX >> 1) - 32768;
  r.y0 = (r.stepY >> 1) - 32768;
  // Leaves out columns that would need a neighbour left of the source or past its last column.
  // Scaling 160 to 320 gives stepX 32769 and x0 -16384, so columns 1 to 316 are written; column
  // 316 reads source columns 157 and 158. A source too narrow for a pair gives an empty range.
  r.firstColumn = std::min<int64_t>(1 - (r.x0 / r.stepX), tw);
  r.endColumn = std::max<int64_t>((((int64_t{sw} - 2) * 65536 - r.x0) / r.stepX) + 1, r.firstColumn);
  r.firstRow = std::min<int64_t>(1 - (r.y0 / r.stepY), th);
  r.endRow = std::max<int64_t>((((int64_t{sh} - 2) * 65536 - r.y0) / r.stepY) + 1, r.firstRow);
  return r;
}

void scale(std::vector<uint16_t>& target, int tw, int th, const uint16_t* source, int sw, int sh,
           std::vector<char>* written) {
  const ScaleRange g = scaleRange(tw, th, sw, sh);
  if (written) written->assign(static_cast<size_t>(tw) * th, 0);
  auto px = [&](int64_t row, int64_t col) -> int64_t {
    if (row < 0 || col < 0 || row >= sh || col >= sw) throw std::out_of_range("neighbour outside the source");
    return source[row * sw + col];
  };
  for (int64_t j = g.firstRow; j < g.endRow; ++j) {
    for (int64_t i = g.firstColumn; i < g.endColumn; ++i) {
      const int64_t sy = g.y0 + j * g.stepY, sx = g.x0 + i * g.stepX;
      const int64_t r = sy >> 16, c = sx >> 16;
      const int64_t fy = (sy >> 8) & 255, fx = (sx >> 8) & 255;
      const int64_t TL = px(r, c), TR = px(r, c + 1), BL = px(r + 1, c), BR = px(r + 1, c + 1);
      // The four weights sum to 65536, so a flat area keeps its colour: fx 64 and fy 128 give BR
      // 8192, BL 24576, TR 8192, TL 24576.
      const int64_t wBR = fx * fy;
      const int64_t wBL = fy * 256 - wBR;
      const int64_t wTR = fx * 256 - wBR;
      const int64_t wTL = 65536 - wBL - wTR - wBR;
      auto mix = [&](int shift, int64_t mask) {
        return (((TL >> shift) & mask) * wTL + ((TR >> shift) & mask) * wTR + ((BL >> shift) & mask) * wBL +
                ((BR >> shift) & mask) * wBR) >> 16;
      };
      const int64_t red = mix(11, 31), green = mix(5, 63), blue = mix(0, 31);
      target.at(j * tw + i) = static_cast<uint16_t>(red << 11 | green << 5 | blue);
      if (written) (*written)[j * tw + i] = 1;
    }
  }
}

std::vector<uint16_t> randomPicture(int width, int height, uint32_t seed) {
  // The standard fixes this generator's output, so a seed gives the same picture on every
  // platform.
  std::mt19937 gen(seed);
  std::vector<uint16_t> p(static_cast<size_t>(width) * height);
  for (auto& v : p) v = static_cast<uint16_t>(gen());
  return p;
}

}  // namespace lanterna::testref
