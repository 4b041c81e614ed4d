// The turn and the scaler against the straightforward formulas, pixel by pixel.
#include <gtest/gtest.h>

#include <vector>

#include "support/video_reference.h"
#include "video/rotate_scale.h"

namespace lanterna {
namespace {

// A target with guard pixels on both sides, prefilled, so unwritten pixels
// and writes past either end show.
struct Guarded {
  // Guard pixels on each side. For a target of 4 pixels the vector holds 132, and the target sits
  // at indices 64 to 67.
  static constexpr int kGuard = 64;
  std::vector<uint16_t> all;
  size_t size;
  Guarded(size_t n, uint16_t fill) : all(n + 2 * kGuard, fill), size(n) {}
  uint16_t* data() { return all.data() + kGuard; }
  // Copies the target without its guards, so it compares directly with a plain vector.
  std::vector<uint16_t> inner() const { return {all.begin() + kGuard, all.begin() + kGuard + size}; }
  // fill must be the value given to the constructor; one pass checks the leading and the trailing
  // guard together.
  bool guardsIntact(uint16_t fill) const {
    for (int i = 0; i < kGuard; ++i)
      if (all[i] != fill || all[kGuard + size + i] != fill) return false;
    return true;
  }
};

// The stride equals the source height, so there is no margin and all four pixels are written.
// Source column 0 read upwards gives the first clockwise row, 3 1; source column 1 read downwards
// gives the first counter-clockwise row, 2 4.
TEST(RotatePicture, DirectionsOnATwoByTwo) {
  // a b / c d: clockwise puts the top edge at the right, counter-clockwise at the left.
  const uint16_t src[4] = {1, 2, 3, 4};
  uint16_t cw[4] = {}, ccw[4] = {};
  rotatePicture(cw, 2, src, 2, 2, kTurnClockwise);
  rotatePicture(ccw, 2, src, 2, 2, kTurnCounterClockwise);
  EXPECT_EQ(std::vector<uint16_t>(cw, cw + 4), (std::vector<uint16_t>{3, 1, 4, 2}));
  EXPECT_EQ(std::vector<uint16_t>(ccw, ccw + 4), (std::vector<uint16_t>{2, 4, 1, 3}));
}

// The turn and the reference start from the same prefill, so a write into a margin shows as a
// difference. The picture is centred in the stride: 132 - 120 leaves 12, 6 columns on each side.
TEST(RotatePicture, MatchesFormulaWithMarginsUntouched) {
  struct Case { int w, h, stride; };
  const Case cases[] = {
      {320, 240, 240},  // off 0: fills all 240 columns of 320 rows
      {176, 120, 132},  // off 6: columns 0-5 and 126-131 unwritten
      {176, 144, 240},  {240, 320, 320}, {64, 64, 64},  {9, 8, 8},   {17, 13, 14},
      {33, 17, 20},     {7, 5, 9},       {1, 1, 1},     {1, 9, 11},  {130, 3, 3},
      {8, 130, 131},    {71, 67, 70},
  };
  for (const Case& c : cases) {
    // The reference turns clockwise only for kTurnClockwise, so the value 5 must turn
    // counter-clockwise.
    for (int dir : {kTurnClockwise, kTurnCounterClockwise, 5}) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " stride " << c.stride << " dir " << dir);
      const auto src = testref::randomPicture(c.w, c.h, c.w * 131 + c.h);
      // Turned, the picture has w rows of stride pixels each.
      const size_t n = static_cast<size_t>(c.stride) * c.w;
      Guarded got(n, 0xA5A5);
      std::vector<uint16_t> want(n, 0xA5A5);
      rotatePicture(got.data(), c.stride, src.data(), c.w, c.h, dir);
      testref::rotate(want, c.stride, src.data(), c.w, c.h, dir == kTurnClockwise);
      EXPECT_EQ(got.inner(), want);
      EXPECT_TRUE(got.guardsIntact(0xA5A5));
    }
  }
}

TEST(RotatePicture, NamedMargins) {
  const auto src = testref::randomPicture(176, 120, 7);
  std::vector<uint16_t> t(132 * 176, 0x1234);
  rotatePicture(t.data(), 132, src.data(), 176, 120, kTurnClockwise);
  for (int row = 0; row < 176; ++row) {
    // The outermost and innermost columns of both margins; the picture itself covers columns 6 to
    // 125.
    for (int col : {0, 5, 126, 131}) EXPECT_EQ(t[row * 132 + col], 0x1234) << row << "," << col;
  }
  // Source (0, 0) lands at row 0, column off + h - 1 = 125.
  EXPECT_EQ(t[125], src[0]);
}

// Each call breaks one precondition. They share one target, so the single comparison at the end
// covers them all.
TEST(RotatePicture, BrokenPreconditionsWriteNothing) {
  const auto src = testref::randomPicture(16, 16, 3);
  std::vector<uint16_t> t(16 * 16, 0x7777);
  const std::vector<uint16_t> before = t;
  rotatePicture(t.data(), 15, src.data(), 16, 16, kTurnClockwise);  // stride narrower than the height
  rotatePicture(t.data(), 16, src.data(), 0, 16, kTurnClockwise);
  rotatePicture(t.data(), 16, src.data(), 16, 0, kTurnClockwise);
  rotatePicture(t.data(), 16, src.data(), -3, 16, kTurnClockwise);
  rotatePicture(t.data(), 16, nullptr, 16, 16, kTurnClockwise);
  rotatePicture(nullptr, 16, src.data(), 16, 16, kTurnClockwise);
  EXPECT_EQ(t, before);
}

// Positions are 16.16 fixed point. The step is 65536 * sw / tw truncated, plus 1, and the start is
// half a step less half a source pixel: for 132 to 240 that is 36045 and 18022 - 32768 = -14746.
// The last written column reads source column sw - 3: (-14746 + 236 * 36045) >> 16 = 129, while
// column 237 would read 130.
TEST(ScalePicture, StepsAndWrittenRangesOfTheNamedCases) {
  struct Case { int sw, sh, tw, th; int64_t stepX, x0; int firstCol, lastCol, firstRow, lastRow; };
  const Case cases[] = {
      {240, 320, 240, 320, 65537, 0, 1, 237, 1, 317},
      {132, 176, 240, 320, 36045, -14746, 1, 236, 1, 316},
      {320, 240, 240, 180, 87382, 10923, 1, 238, 1, 178},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th);
    const testref::ScaleRange g = testref::scaleRange(c.tw, c.th, c.sw, c.sh);
    EXPECT_EQ(g.stepX, c.stepX);
    EXPECT_EQ(g.x0, c.x0);
    const auto src = testref::randomPicture(c.sw, c.sh, 11);
    // Two prefills tell written pixels from kept ones without trusting a sentinel.
    std::vector<uint16_t> a(c.tw * c.th, 0x0000), b(c.tw * c.th, 0xFFFF);
    scalePicture(a.data(), c.tw, c.th, src.data(), c.sw, c.sh);
    scalePicture(b.data(), c.tw, c.th, src.data(), c.sw, c.sh);
    // The limits start inverted, so the first written pixel sets all four; if nothing were
    // written, the checks below would fail.
    int minCol = c.tw, maxCol = -1, minRow = c.th, maxRow = -1;
    // A kept pixel is 0x0000 in one buffer and 0xFFFF in the other, so the two agree only where
    // the scaler wrote.
    for (int j = 0; j < c.th; ++j)
      for (int i = 0; i < c.tw; ++i)
        if (a[j * c.tw + i] == b[j * c.tw + i]) {
          minCol = std::min(minCol, i), maxCol = std::max(maxCol, i);
          minRow = std::min(minRow, j), maxRow = std::max(maxRow, j);
        }
    EXPECT_EQ(minCol, c.firstCol);
    EXPECT_EQ(maxCol, c.lastCol);
    EXPECT_EQ(minRow, c.firstRow);
    EXPECT_EQ(maxRow, c.lastRow);
  }
  // The first written pixel of the enlargement reads source (0, 0) with fractions that start at sx >= 0.
  const testref::ScaleRange g = testref::scaleRange(240, 320, 132, 176);
  // Column 0 would lie at -14746, left of the source; column 1 lies at 21299, whose integer part
  // is 0. Rows give the same numbers, since 176 / 320 equals 132 / 240.
  EXPECT_EQ((g.x0 + g.firstColumn * g.stepX) >> 16, 0);
  EXPECT_EQ((g.y0 + g.firstRow * g.stepY) >> 16, 0);
}

// Both targets start from the same prefill, so scaler and reference must agree on which pixels to
// leave as well as on the values.
TEST(ScalePicture, MatchesFormulaPixelByPixel) {
  struct Case { int sw, sh, tw, th; };
  const Case cases[] = {
      {240, 320, 240, 320}, {132, 176, 240, 320}, {320, 240, 240, 180}, {240, 320, 480, 640},
      {240, 320, 480, 800}, {176, 144, 240, 196}, {132, 176, 480, 640}, {640, 480, 240, 180},
      {3, 3, 17, 9},        {7, 5, 13, 29},       {1000, 7, 9, 1000},   {97, 61, 1100, 33},
      {2, 2, 40, 40},       {1, 5, 4, 4},         {5, 1, 4, 4},         {2, 9, 16, 16},
      {9, 2, 16, 16},       {50, 50, 1, 1},       {50, 50, 2, 2},       {4, 4, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th);
    const auto src = testref::randomPicture(c.sw, c.sh, c.sw * 7 + c.th);
    const size_t n = static_cast<size_t>(c.tw) * c.th;
    Guarded got(n, 0x5A5A);
    std::vector<uint16_t> want(n, 0x5A5A);
    std::vector<char> written;
    scalePicture(got.data(), c.tw, c.th, src.data(), c.sw, c.sh);
    testref::scale(want, c.tw, c.th, src.data(), c.sw, c.sh, &written);
    EXPECT_EQ(got.inner(), want);
    EXPECT_TRUE(got.guardsIntact(0x5A5A));
    // The last source column used is sw - 3, which is negative here, and rows follow the same
    // rule. The count covers the reference's map; the comparison above extends the result to the
    // scaler.
    if (c.sw <= 2 || c.sh <= 2) {
      // One or two source pixels across: nothing at all is written.
      EXPECT_EQ(std::count(written.begin(), written.end(), 1), 0);
    }
  }
}

// Blending equal neighbours must return their value unchanged; losing a single unit to rounding
// would turn 0x0001 into 0.
TEST(ScalePicture, EqualNeighboursKeepTheirValue) {
  for (uint16_t colour : {uint16_t{0xFFFF}, uint16_t{0xF81F}, uint16_t{0x07E0}, uint16_t{0x0001}, uint16_t{0x8410}}) {
    std::vector<uint16_t> src(132 * 176, colour), a(240 * 320, 0), b(240 * 320, 0xFFFF);
    scalePicture(a.data(), 240, 320, src.data(), 132, 176);
    scalePicture(b.data(), 240, 320, src.data(), 132, 176);
    for (size_t i = 0; i < a.size(); ++i) {
      // Skips the unwritten border. This works for 0xFFFF too, since a still holds 0 there.
      if (a[i] == b[i]) {
        ASSERT_EQ(a[i], colour) << i;
      }
    }
  }
}

TEST(ScalePicture, CallsOutsideTheLimitsWriteNothing) {
  const auto src = testref::randomPicture(8, 8, 5);
  std::vector<uint16_t> t(64, 0x4242);
  scalePicture(t.data(), 0, 8, src.data(), 8, 8);
  scalePicture(t.data(), 8, 0, src.data(), 8, 8);
  scalePicture(t.data(), 8, 8, src.data(), 0, 8);
  scalePicture(t.data(), 8, -1, src.data(), 8, 8);
  scalePicture(t.data(), 8, 8, nullptr, 8, 8);
  scalePicture(nullptr, 8, 8, src.data(), 8, 8);
  // src has just 8 x 8 pixels, so the side limit has to be checked before source pixels are read.
  scalePicture(t.data(), 8, 8, src.data(), kScaleMaxSide + 1, 8);
  EXPECT_EQ(t, std::vector<uint16_t>(64, 0x4242));
}

}  // namespace
}  // namespace lanterna
