/*
 * Turns a picture of 16-bit pixels by a quarter and resizes one with bilinear filtering, using
 * SSE2 where the compiler offers it and plain loops otherwise. The turn works on 8x8 blocks
 * grouped into tiles and finishes the leftover edges pixel by pixel. The resize first computes
 * which target columns and rows have two source neighbours on each axis, then takes the target in
 * vertical strips, filtering source rows horizontally into two reusable slots and blending those
 * slots into each target row. No state survives a call: the tables live on the stack, and source
 * and target must not overlap.
 */
#include "video/rotate_scale.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lanterna {

namespace {

// ---- rotation ----

// Tiles keep both the rows read and the rows written inside the first-level
// cache; a plain pixel-by-pixel turn walks the target a column at a time.
constexpr int kTile = 64;

// Reference mapping that the block version has to match. With width 320, height 240, stride 240
// and off 0, source pixel (0, 0) lands at the end of target row 0 when clockwise (column 239), and
// at the start of target row 319 otherwise. Source columns become target rows, so the target needs
// width rows of stride pixels.
inline void rotatePixel(uint16_t* target, int stride, int off, const uint16_t* source, int width, int height,
                        bool clockwise, int x, int y) {
  const uint16_t p = source[static_cast<size_t>(y) * width + x];
  if (clockwise)
    target[static_cast<size_t>(x) * stride + off + (height - 1 - y)] = p;
  else
    target[static_cast<size_t>(width - 1 - x) * stride + off + y] = p;
}

#if defined(__SSE2__)
// Transposes the 8x8 block whose rows start at r0..r7 and stores column k at
// out + k * step. Named values rather than arrays keep all of it in registers.
inline __attribute__((always_inline)) void transposeBlock8(const uint16_t* r0, const uint16_t* r1,
                                                           const uint16_t* r2, const uint16_t* r3,
                                                           const uint16_t* r4, const uint16_t* r5,
                                                           const uint16_t* r6, const uint16_t* r7, uint16_t* out,
                                                           ptrdiff_t step) {
  auto load = [](const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  const __m128i a0 = load(r0), a1 = load(r1), a2 = load(r2), a3 = load(r3);
  const __m128i a4 = load(r4), a5 = load(r5), a6 = load(r6), a7 = load(r7);
  // Three rounds of interleaving, in 16, 32 and 64-bit units. This one pairs neighbouring rows, so
  // b0 holds columns 0 to 3 of rows 0 and 1.
  const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
  const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
  const __m128i b4 = _mm_unpacklo_epi16(a4, a5), b5 = _mm_unpackhi_epi16(a4, a5);
  const __m128i b6 = _mm_unpacklo_epi16(a6, a7), b7 = _mm_unpackhi_epi16(a6, a7);
  // Now four rows are joined: c0 holds columns 0 and 1 of rows 0 to 3, and c4 the same columns of
  // rows 4 to 7. The last round joins such halves into whole columns.
  const __m128i c0 = _mm_unpacklo_epi32(b0, b2), c1 = _mm_unpackhi_epi32(b0, b2);
  const __m128i c2 = _mm_unpacklo_epi32(b1, b3), c3 = _mm_unpackhi_epi32(b1, b3);
  const __m128i c4 = _mm_unpacklo_epi32(b4, b6), c5 = _mm_unpackhi_epi32(b4, b6);
  const __m128i c6 = _mm_unpacklo_epi32(b5, b7), c7 = _mm_unpackhi_epi32(b5, b7);
  auto store = [&](int k, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k * step), v); };
  store(0, _mm_unpacklo_epi64(c0, c4));
  store(1, _mm_unpackhi_epi64(c0, c4));
  store(2, _mm_unpacklo_epi64(c1, c5));
  store(3, _mm_unpackhi_epi64(c1, c5));
  store(4, _mm_unpacklo_epi64(c2, c6));
  store(5, _mm_unpackhi_epi64(c2, c6));
  store(6, _mm_unpacklo_epi64(c3, c7));
  store(7, _mm_unpackhi_epi64(c3, c7));
}

// Turns the 8x8 source block whose top-left is (x0, y0).
inline __attribute__((always_inline)) void rotateBlock8(uint16_t* target, int stride, int off,
                                                        const uint16_t* source, int width, int height,
                                                        bool clockwise, int x0, int y0) {
  const uint16_t* r = source + static_cast<size_t>(y0) * width + x0;
  const ptrdiff_t w = width;
  if (clockwise) {
    // Rows taken bottom-up, so each column comes out in target order.
    transposeBlock8(r + 7 * w, r + 6 * w, r + 5 * w, r + 4 * w, r + 3 * w, r + 2 * w, r + w, r,
                    target + static_cast<size_t>(x0) * stride + off + (height - 8 - y0), stride);
  } else {
    // Source column x0 belongs on the lowest of the eight target rows, so the output starts there
    // and steps upwards with a negative stride. The rows go in top-down because y grows with the
    // target column here.
    transposeBlock8(r, r + w, r + 2 * w, r + 3 * w, r + 4 * w, r + 5 * w, r + 6 * w, r + 7 * w,
                    target + static_cast<size_t>(width - 1 - x0) * stride + off + y0, -static_cast<ptrdiff_t>(stride));
  }
}
#endif

// ---- scaling ----

constexpr int kChunk = 512;  // target columns handled per pass (stack tables)

struct ColumnTables {
  alignas(16) int32_t column[kChunk + 8];   // c = sx >> 16
  alignas(16) int32_t weights[kChunk + 8];  // (256 - fx) | fx << 16, as two 16-bit lanes
};

struct FilteredRows {
  // Per slot and channel (red, green, blue): (256 - fx) * left + fx * right,
  // at most 256 * 63, so 16 bits hold it.
  alignas(16) uint16_t value[2][3][kChunk + 8];
  // Source row held by each slot. No real row is -1, so that value marks a slot as empty.
  int row[2] = {-1, -1};
};

// Horizontal pass of one source row over `count` columns (padded up to 8).
void filterRow(const uint16_t* row, const ColumnTables& t, int count, uint16_t* red, uint16_t* green,
               uint16_t* blue) {
  int k = 0;
#if defined(__SSE2__)
  // Each 32-bit lane holds pixel c in its low half and c + 1 in its high half, matching the order
  // of the two weights, so one madd yields left * (256 - fx) + right * fx. The signed pack cannot
  // saturate, since the largest sum is 256 * 63 = 16128. This loop works in whole eights and uses
  // aligned loads and stores, so count must be a multiple of 8.
  const __m128i m31 = _mm_set1_epi16(31), m63 = _mm_set1_epi16(63);
  for (; k < count; k += 8) {
    uint32_t pairs[8];
    for (int q = 0; q < 8; ++q) std::memcpy(&pairs[q], row + t.column[k + q], 4);  // pixels c and c + 1
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 4));
    const __m128i w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(t.weights + k));
    const __m128i w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(t.weights + k + 4));
    const __m128i r = _mm_packs_epi32(_mm_madd_epi16(_mm_srli_epi16(v0, 11), w0),
                                      _mm_madd_epi16(_mm_srli_epi16(v1, 11), w1));
    const __m128i g = _mm_packs_epi32(_mm_madd_epi16(_mm_and_si128(_mm_srli_epi16(v0, 5), m63), w0),
                                      _mm_madd_epi16(_mm_and_si128(_mm_srli_epi16(v1, 5), m63), w1));
    const __m128i b = _mm_packs_epi32(_mm_madd_epi16(_mm_and_si128(v0, m31), w0),
                                      _mm_madd_epi16(_mm_and_si128(v1, m31), w1));
    _mm_store_si128(reinterpret_cast<__m128i*>(red + k), r);
    _mm_store_si128(reinterpret_cast<__m128i*>(green + k), g);
    _mm_store_si128(reinterpret_cast<__m128i*>(blue + k), b);
  }
#endif
  for (; k < count; ++k) {
    const uint32_t left = row[t.column[k]], right = row[t.column[k] + 1];
    const uint32_t wl = static_cast<uint32_t>(t.weights[k]) & 0xFFFF, wr = static_cast<uint32_t>(t.weights[k]) >> 16;
    red[k] = static_cast<uint16_t>((left >> 11) * wl + (right >> 11) * wr);
    green[k] = static_cast<uint16_t>(((left >> 5) & 63) * wl + ((right >> 5) & 63) * wr);
    blue[k] = static_cast<uint16_t>((left & 31) * wl + (right & 31) * wr);
  }
}

// Vertical pass: one target row from the two filtered rows. The weights are
// separable, (256 - fx)(256 - fy) and so on, so this equals the four-weight sum
// exactly.
void blendRows(uint16_t* out, const uint16_t* const top[3], const uint16_t* const bottom[3], int count, int fy) {
  int k = 0;
#if defined(__SSE2__)
  // The top weight sits in the low lane and the bottom weight in the high one, as the unpacks
  // below interleave the rows. Both passes have weights summing to 256, so shifting by 16 removes
  // the total factor of 65536. Full green gives 63 * 65536 >> 16 = 63, so no channel spills into
  // its neighbour when packed.
  const __m128i w = _mm_set1_epi32(static_cast<int32_t>((256 - fy) | (fy << 16)));
  auto channel = [&](int ch, int at) {
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(top[ch] + at));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(bottom[ch] + at));
    const __m128i lo = _mm_srli_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), w), 16);
    const __m128i hi = _mm_srli_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), w), 16);
    return _mm_packs_epi32(lo, hi);
  };
  // Only whole groups of eight that fit in count are stored here, because out is the caller's
  // picture and has no padding. The scalar loop finishes the rest.
  for (; k + 8 <= count; k += 8) {
    const __m128i r = channel(0, k), g = channel(1, k), b = channel(2, k);
    const __m128i pix = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(r, 11), _mm_slli_epi16(g, 5)), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), pix);
  }
#endif
  const uint32_t wt = static_cast<uint32_t>(256 - fy), wb = static_cast<uint32_t>(fy);
  for (; k < count; ++k) {
    const uint32_t r = (top[0][k] * wt + bottom[0][k] * wb) >> 16;
    const uint32_t g = (top[1][k] * wt + bottom[1][k] * wb) >> 16;
    const uint32_t b = (top[2][k] * wt + bottom[2][k] * wb) >> 16;
    out[k] = static_cast<uint16_t>(r << 11 | g << 5 | b);
  }
}

// The written range of one axis, in 64-bit so large sizes cannot wrap.
void writtenRange(int64_t sourceSize, int64_t targetSize, int32_t& step, int32_t& start, int& first, int& end) {
  // Source pixels per target pixel in 16.16 fixed point. The added 1 also keeps the step above
  // zero for the divisions below. For 320 to 240 it is 87382.
  step = static_cast<int32_t>(sourceSize * 65536 / targetSize + 1);
  // Lines up pixel centres: half a step minus half a source pixel, 10923 in the same example. It
  // is negative when enlarging.
  start = (step >> 1) - 32768;
  // The division truncates towards zero, so this is the first index from 1 on whose position is
  // above zero; index 0 is left out even when start is positive.
  const int64_t f = std::min<int64_t>(1 - start / step, targetSize);
  // The last position may not pass sourceSize - 2, because the filter also reads the next pixel.
  // For 320 to 240 this gives 239, so indices 1 to 238 are written. A source side of 1 or 2 yields
  // an empty range.
  const int64_t e = std::max<int64_t>(((sourceSize - 2) * 65536 - start) / step + 1, f);
  first = static_cast<int>(f);
  end = static_cast<int>(std::min<int64_t>(e, targetSize));  // never reached; kept as a guard
}

}  // namespace

// A stride below height is refused, as the turned rows would run into each other. A wider one
// centres the picture: height 176 in stride 240 gives off 32, and the margin pixels are not
// touched.
void rotatePicture(uint16_t* target, int stride, const uint16_t* source, int width, int height, int direction) {
  if (!target || !source || width <= 0 || height <= 0 || stride < height) return;
  const int off = (stride - height) / 2;
  const bool clockwise = direction == kTurnClockwise;
  int fullW = width, fullH = height;
#if defined(__SSE2__)
  fullW = width & ~7;
  fullH = height & ~7;
  for (int ty = 0; ty < fullH; ty += kTile) {
    const int yEnd = std::min(ty + kTile, fullH);
    for (int tx = 0; tx < fullW; tx += kTile) {
      const int xEnd = std::min(tx + kTile, fullW);
      // Down a column of blocks first: the stores then walk along the same eight target rows.
      if (clockwise) {
        for (int x = tx; x < xEnd; x += 8)
          for (int y = ty; y < yEnd; y += 8) rotateBlock8(target, stride, off, source, width, height, true, x, y);
      } else {
        for (int x = tx; x < xEnd; x += 8)
          for (int y = ty; y < yEnd; y += 8) rotateBlock8(target, stride, off, source, width, height, false, x, y);
      }
    }
  }
#else
  fullW = 0;
  fullH = 0;
  for (int ty = 0; ty < height; ty += kTile)
    for (int tx = 0; tx < width; tx += kTile)
      for (int y = ty; y < std::min(ty + kTile, height); ++y)
        for (int x = tx; x < std::min(tx + kTile, width); ++x)
          rotatePixel(target, stride, off, source, width, height, clockwise, x, y);
  // The loops above have already turned the whole picture; going on with fullH at 0 would turn it
  // a second time.
  return;
#endif
  // What the 8x8 blocks left: the right-hand columns and the bottom rows.
  for (int y = 0; y < fullH; ++y)
    for (int x = fullW; x < width; ++x) rotatePixel(target, stride, off, source, width, height, clockwise, x, y);
  for (int y = fullH; y < height; ++y)
    for (int x = 0; x < width; ++x) rotatePixel(target, stride, off, source, width, height, clockwise, x, y);
}

// Writes only the range found by writtenRange on each axis, so the outer target pixels keep what
// the buffer held before. A caller that wants them black must clear them first.
void scalePicture(uint16_t* target, int targetWidth, int targetHeight, const uint16_t* source, int sourceWidth,
                  int sourceHeight) {
  if (!target || !source) return;
  if (targetWidth <= 0 || targetHeight <= 0 || sourceWidth <= 0 || sourceHeight <= 0) return;
  if (targetWidth > kScaleMaxSide || targetHeight > kScaleMaxSide || sourceWidth > kScaleMaxSide ||
      sourceHeight > kScaleMaxSide)
    return;
  // Positions are 16.16 in 32 bits and hold source coordinates only below 32768, which any change
  // to kScaleMaxSide has to respect.
  int32_t stepX, stepY, x0, y0;
  int firstColumn, endColumn, firstRow, endRow;
  writtenRange(sourceWidth, targetWidth, stepX, x0, firstColumn, endColumn);
  writtenRange(sourceHeight, targetHeight, stepY, y0, firstRow, endRow);
  if (firstColumn >= endColumn || firstRow >= endRow) return;

  ColumnTables tables;
  FilteredRows rows;
  for (int chunkStart = firstColumn; chunkStart < endColumn; chunkStart += kChunk) {
    const int count = std::min(kChunk, endColumn - chunkStart);
    int32_t sx = x0 + chunkStart * stepX;
    for (int k = 0; k < count; ++k, sx += stepX) {
      // The top eight fraction bits become the right pixel's weight. For 320 to 240, target column
      // 1 has sx = 98305: source column 1 with fx 128, an even mix of columns 1 and 2.
      const int32_t fx = (sx >> 8) & 255;
      tables.column[k] = sx >> 16;
      tables.weights[k] = (256 - fx) | (fx << 16);
    }
    // Padding repeats the last column so whole vectors stay inside the source.
    const int padded = (count + 7) & ~7;
    for (int k = count; k < padded; ++k) {
      tables.column[k] = tables.column[count - 1];
      tables.weights[k] = 256;
    }
    // The slots still hold values for the previous strip's columns, so a matching row number would
    // wrongly reuse them.
    rows.row[0] = rows.row[1] = -1;

    int32_t sy = y0 + firstRow * stepY;
    for (int j = firstRow; j < endRow; ++j, sy += stepY) {
      const int r = sy >> 16;
      const int fy = (sy >> 8) & 255;
      int top = rows.row[0] == r ? 0 : rows.row[1] == r ? 1 : -1;
      int bottom = rows.row[0] == r + 1 ? 0 : rows.row[1] == r + 1 ? 1 : -1;
      // Filtered rows are reused as sy moves down: when enlarging, several target rows share a
      // pair, and when r advances by one the old bottom becomes the new top. A missing row must go
      // into the slot its partner does not occupy, or it would overwrite data needed for this same
      // target row.
      if (top < 0) {
        top = bottom == 0 ? 1 : 0;
        filterRow(source + static_cast<size_t>(r) * sourceWidth, tables, padded, rows.value[top][0],
                  rows.value[top][1], rows.value[top][2]);
        rows.row[top] = r;
      }
      if (bottom < 0) {
        bottom = 1 - top;
        filterRow(source + static_cast<size_t>(r + 1) * sourceWidth, tables, padded, rows.value[bottom][0],
                  rows.value[bottom][1], rows.value[bottom][2]);
        rows.row[bottom] = r + 1;
      }
      const uint16_t* const t3[3] = {rows.value[top][0], rows.value[top][1], rows.value[top][2]};
      const uint16_t* const b3[3] = {rows.value[bottom][0], rows.value[bottom][1], rows.value[bottom][2]};
      blendRows(target + static_cast<size_t>(j) * targetWidth + chunkStart, t3, b3, count, fy);
    }
  }
}

}  // namespace lanterna
