// The presenter's paths on the emulated display: which path runs, the
// geometry it uses, and the exact pixels that reach display memory or the
// window picture, checked against the plain turn and scaler.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/display.h"
#include "platform/fake/fake_platform.h"
#include "support/video_reference.h"
#include "video/presenter.h"

namespace lanterna {
namespace {

// Each test gets its own emulated platform and window. A test calls screen() to choose the
// display, sets what it needs in target_, presents pictures, and then reads back the report, the
// display memory or the calls the platform recorded.
class PresenterTest : public testing::Test {
 protected:
  void SetUp() override {
    platform_ = std::make_unique<FakePlatform>();
    platform_->install();
    window_ = static_cast<FakeWindow*>(platform_->createMainWindow(u"Lanterna", u"LANTERNA", nullptr));
    target_.window = window_;
    // The scratch pictures are reached through free functions, not through platform_, so a new
    // platform alone would not remove pixels left by an earlier test.
    clearScratchPictures();
  }
  // The display configuration and the open Game API display are not members of the fixture, so
  // they are put back by hand before the platform goes; otherwise the next test would start with
  // this one's screen.
  void TearDown() override {
    gxCloseDisplay();
    configureDisplay(DisplayConfig{});
    platform_.reset();
  }
  // A fresh black display; the Game API is opened the way the full-screen switch does it.
  void screen(int w, int h, DisplayAccess access, uint16_t rawFormat = 1) {
    target_.screenWidth = w;
    target_.screenHeight = h;
    configureDisplay(DisplayConfig{w, h, access, rawFormat});
    // The raw query decides: Raw access with format 1 answers 1 and needs nothing more, while Game
    // API access or another raw format answers 0 and gets the Game API opened here. A failing
    // ASSERT leaves only this helper, so the calling test goes on.
    if (queryRawFrameBuffer() == 0) {
      ASSERT_EQ(gxOpenDisplay(window_, kGxFullScreen), 1);
      setGameDisplayProperties(gxGetDisplayProperties());
      gxIsDisplayDRAMBuffer();
    }
  }
  // Counts recorded calls that begin with "invalidate", for the whole window or for a rectangle;
  // rfind with position 0 can match only at the start.
  int invalidations() {
    int n = 0;
    for (const auto& c : platform_->calls()) n += c.rfind("invalidate", 0) == 0;
    return n;
  }
  std::unique_ptr<FakePlatform> platform_;
  // The fixture never deletes this pointer; target_ holds the same one, so a changed foreground
  // flag is seen by the next present.
  FakeWindow* window_ = nullptr;
  PresentTarget target_;
};

// One full-screen case: display W x H, picture w x h, then what the report must say. S is the row
// width of the turned picture, so the picture's height has to fit into it: 176 * 240 / 320 = 132
// for a 176-wide picture on 240 x 320. Rows of display memory run along the shorter side, so tW is
// 240 on a 320 x 240 display too.
struct FullCase {
  int W, H;
  DisplayAccess access;
  int w, h, ratio;
  PresentPath path;
  int S, tW, tH, destRow;
  bool scaled;
  // cropRows are picture rows dropped at the top and again at the bottom before the turn, (144 -
  // 132) / 2 = 6. cropTargetRows are rows dropped at each end of the scaled target, (480 - 400) /
  // 2 = 40.
  int cropRows = 0, cropTargetRows = 0;
  // 0 is the clockwise turn, 1 the other. Ratio 1 selects 1 on portrait displays; landscape ones
  // report 0 whatever the ratio.
  int direction = 0;
};

constexpr DisplayAccess R = DisplayAccess::Raw;
constexpr DisplayAccess G = DisplayAccess::GameApi;

// Each case checks the report, then rebuilds the whole display frame from the reference routines
// and compares it, so a stray write outside the picture fails as well.
TEST_F(PresenterTest, FullScreenPathsGeometryAndPixels) {
  const FullCase cases[] = {
      // P1: 3:4 portrait with raw access.
      {240, 320, R, 320, 240, 0, PresentPath::P1, 240, 240, 320, 0, false},
      {480, 640, R, 320, 240, 0, PresentPath::P1, 240, 480, 640, 0, true},
      {240, 320, R, 320, 240, 1, PresentPath::P1, 240, 240, 320, 0, false, 0, 0, 1},
      // A 176 x 144 picture is wider than its stride of 132 when turned: 6 rows cut each side.
      {240, 320, R, 176, 144, 0, PresentPath::P1, 132, 240, 320, 0, true, 6},
      // P2: other portrait proportions.
      {240, 400, R, 320, 240, 0, PresentPath::P2, 240, 240, 320, 40, false},
      {480, 800, R, 320, 240, 1, PresentPath::P2, 240, 480, 640, 80, true, 0, 0, 1},
      {240, 400, R, 320, 160, 0, PresentPath::P2, 240, 240, 480, 0, true, 0, 40},  // taller than the display
      // P3: 4:3 landscape, always clockwise.
      {320, 240, R, 320, 240, 1, PresentPath::P3, 240, 240, 320, 0, false},
      {640, 480, R, 320, 240, 0, PresentPath::P3, 240, 480, 640, 0, true},
      // P4: other landscape proportions.
      {400, 240, R, 320, 240, 0, PresentPath::P4, 240, 240, 320, 40, false},
      {800, 480, R, 320, 240, 1, PresentPath::P4, 240, 480, 640, 80, true},
      // P5 / P6: the Game API.
      {240, 320, G, 320, 240, 0, PresentPath::P5, 240, 240, 320, 0, false},
      {480, 640, G, 176, 144, 1, PresentPath::P5, 132, 480, 640, 0, true, 6, 0, 1},
      {240, 400, G, 320, 240, 1, PresentPath::P5, 192, 240, 400, 0, true, 24, 0, 1},
      {320, 240, G, 320, 240, 1, PresentPath::P6, 240, 240, 320, 0, false},
      {640, 480, G, 176, 144, 0, PresentPath::P6, 132, 480, 640, 0, true, 6},
      // The raw query answers with another format: the Game API path.
      {240, 320, R, 320, 240, 0, PresentPath::P5, 240, 240, 320, 0, false},
  };
  int index = 0;
  for (const FullCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << index << ": " << c.W << "x" << c.H << " picture " << c.w << "x"
                                    << c.h);
    // Only the last row of the table runs with raw format 2, so new cases belong before it. index
    // is still the table position here; after the increment it serves as the picture's seed.
    const bool otherFormat = index == static_cast<int>(std::size(cases)) - 1;
    ++index;
    screen(c.W, c.H, c.access, otherFormat ? 2 : 1);
    // Pixels the scaler leaves unwritten keep what the scratch held before. Clearing makes them 0,
    // as in the zero-filled buffers built below.
    clearScratchPictures();
    target_.fullScreen = true;
    target_.ratio = c.ratio;
    const auto pic = testref::randomPicture(c.w, c.h, index);
    presentPicture(target_, pic.data(), c.w, c.h);

    const PresentReport rep = lastPresentReport();
    EXPECT_EQ(rep.path, c.path);
    EXPECT_EQ(rep.outcome, PresentOutcome::Drawn);
    EXPECT_EQ(rep.stride, c.S);
    EXPECT_EQ(rep.targetWidth, c.tW);
    EXPECT_EQ(rep.targetHeight, c.tH);
    EXPECT_EQ(rep.destRow, c.destRow);
    EXPECT_EQ(rep.scaled, c.scaled);
    EXPECT_EQ(rep.cropRows, c.cropRows);
    EXPECT_EQ(rep.cropTargetRows, c.cropTargetRows);
    EXPECT_EQ(rep.direction, c.direction);

    // The same picture built from the plain formulas.
    std::vector<uint16_t> turned(kRotationScratchPixels, 0);
    // Each picture row becomes a column, so at most S rows are taken, starting below the cropped
    // ones: 240 rows with S = 192 skip 24 and keep 192.
    testref::rotate(turned, c.S, pic.data() + c.cropRows * c.w, c.w, std::min(c.h, c.S), c.direction == 0);
    std::vector<uint16_t> target = turned;
    if (c.scaled) {
      target.assign(static_cast<size_t>(c.tW) * c.tH, 0);
      // The turned picture is S wide and c.w high, so the picture's width goes in as the source
      // height.
      testref::scale(target, c.tW, c.tH, turned.data(), c.S, c.w);
    }
    // Rows the picture does not reach must stay black: with destRow 40 and 320 target rows on 240
    // x 400, these are rows 0-39 and 360-399.
    std::vector<uint16_t> frame(static_cast<size_t>(c.W) * c.H, 0);
    const int rows = c.tH - 2 * c.cropTargetRows;
    std::copy_n(target.begin() + static_cast<size_t>(c.cropTargetRows) * c.tW, static_cast<size_t>(rows) * c.tW,
                frame.begin() + static_cast<size_t>(c.destRow) * c.tW);
    EXPECT_TRUE(copyDisplayFrame() == frame);
  }
}

// Display memory holds the turned picture, 240 pixels wide; copyScreenImage() must give it back as
// 320 x 240. Nothing is scaled or cropped at this size, so the image must equal the picture
// exactly.
TEST_F(PresenterTest, LandscapeFrameShowsThePictureUpright) {
  for (DisplayAccess access : {R, G}) {
    screen(320, 240, access);
    target_.fullScreen = true;
    target_.ratio = 1;  // no effect on a landscape screen
    const auto pic = testref::randomPicture(320, 240, 99);
    presentPicture(target_, pic.data(), 320, 240);
    std::vector<uint16_t> image;
    int w = 0, h = 0;
    copyScreenImage(image, w, h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_TRUE(image == pic);
  }
}

// The stride is 176 * 240 / 320 = 132, but 144 picture rows need a column each. The raw landscape
// path refuses such a picture, where the Game API path crops 6 rows on each side, and the message
// appears on both presents.
TEST_F(PresenterTest, LandscapeStrideTooNarrowAsksEveryPictureAndDrawsNothing) {
  screen(320, 240, R);
  target_.fullScreen = true;
  const auto pic = testref::randomPicture(176, 144, 5);
  presentPicture(target_, pic.data(), 176, 144);
  presentPicture(target_, pic.data(), 176, 144);
  EXPECT_EQ(lastPresentReport().path, PresentPath::P3);
  EXPECT_EQ(lastPresentReport().stride, 132);
  EXPECT_EQ(lastPresentReport().outcome, PresentOutcome::StrideTooNarrow);
  EXPECT_EQ(platform_->messageBoxTexts(),
            (std::vector<std::u16string>{u"this movie do not need larger", u"this movie do not need larger"}));
  EXPECT_TRUE(platform_->called("messagebox this movie do not need larger | Lanterna"));
  const auto frame = copyDisplayFrame();
  EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](uint16_t p) { return p == 0; }));
  // Display memory did not change, so no repaint is asked for.
  EXPECT_EQ(invalidations(), 0);
}

// The foreground check must come after the turn: the rotation scratch holds the turned picture
// although the display stays black.
TEST_F(PresenterTest, GameApiBehindAnotherWindowTurnsButDrawsNothing) {
  screen(240, 320, G);
  target_.fullScreen = true;
  window_->foreground = false;
  const auto pic = testref::randomPicture(320, 240, 6);
  presentPicture(target_, pic.data(), 320, 240);
  EXPECT_EQ(lastPresentReport().outcome, PresentOutcome::NotForeground);
  std::vector<uint16_t> turned(240 * 320, 0);
  testref::rotate(turned, 240, pic.data(), 320, 240, true);
  EXPECT_TRUE(std::equal(turned.begin(), turned.end(), rotationScratch()));
  const auto frame = copyDisplayFrame();
  EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](uint16_t p) { return p == 0; }));

  // Without an open Game API display there is no frame to draw into.
  window_->foreground = true;
  // The window is in front again, so the closed display alone accounts for the next outcome.
  gxCloseDisplay();
  presentPicture(target_, pic.data(), 320, 240);
  EXPECT_EQ(lastPresentReport().outcome, PresentOutcome::NoGameFrame);
  EXPECT_EQ(invalidations(), 0);
}

// Each row breaks a size limit and must leave the display black. For 8 x 4000 the target height
// 240 * 8 / 4000 truncates to 0, and for a width of 1 the stride 1 * 240 / 320 does.
TEST_F(PresenterTest, PicturesThatDoNotFitAreSkipped) {
  struct Case { int W, H; DisplayAccess access; int w, h; };
  const Case cases[] = {
      {240, 320, R, 640, 480},   // turned picture larger than the rotation scratch
      {600, 800, R, 320, 240},   // target larger than the scaling scratch
      {240, 320, G, 640, 480},
      {240, 320, R, 1, 400},     // stride 0
      {240, 400, R, 8, 4000},    // no target rows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " picture " << c.w << "x" << c.h);
    screen(c.W, c.H, c.access);
    target_.fullScreen = true;
    const auto pic = testref::randomPicture(c.w, c.h, 8);
    presentPicture(target_, pic.data(), c.w, c.h);
    EXPECT_EQ(lastPresentReport().outcome, PresentOutcome::TooLarge);
    const auto frame = copyDisplayFrame();
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](uint16_t p) { return p == 0; }));
  }
  // Width or height 0 is not drawn at all.
  presentPicture(target_, nullptr, 320, 240);
  EXPECT_EQ(lastPresentReport().outcome, PresentOutcome::Empty);
  const uint16_t one = 0xFFFF;
  // The pointer is valid here, so only the zero width can make the outcome Empty.
  presentPicture(target_, &one, 0, 1);
  EXPECT_EQ(lastPresentReport().outcome, PresentOutcome::Empty);
}

// An identical picture must leave display memory alone: the change count taken after the first
// present does not move, and there is still one repaint request.
TEST_F(PresenterTest, RepeatedPictureAsksForOneRepaint) {
  screen(240, 320, R);
  target_.fullScreen = true;
  const auto pic = testref::randomPicture(320, 240, 12);
  presentPicture(target_, pic.data(), 320, 240);
  const uint64_t count = displayChangeCount();
  presentPicture(target_, pic.data(), 320, 240);  // the paused repaint presents the same picture again
  EXPECT_EQ(invalidations(), 1);
  EXPECT_TRUE(platform_->called("invalidate all"));
  EXPECT_EQ(displayChangeCount(), count);
}

// One window case: display size, top and bottom of the video area, picture size, then the expected
// placement. The picture is centred with halves truncated: 175 x 99 in an area of 240 x 268 gives
// x = 65 / 2 = 32 and y = 26 + 169 / 2 = 110.
struct WindowCase {
  int W, H, top, bottom, w, h;
  int x, y, dw, dh;
  bool scaled;
};

// In portrait a picture wider than 240 is scaled to 240 with its proportions kept, 240 * 240 / 320
// = 180 rows. In landscape a 240-wide picture is scaled too, to 34560 * 180 / 42240 = 147 rows.
TEST_F(PresenterTest, WindowModePlacementAndPixels) {
  const WindowCase cases[] = {
      {240, 320, 26, 294, 176, 144, 32, 26 + 62, 176, 144, false},
      {240, 320, 26, 294, 320, 240, 0, 26 + 44, 240, 180, true},
      {240, 320, 26, 294, 175, 99, 32, 26 + 84, 175, 99, false},   // odd width: padded bitmap rows
      {240, 320, 26, 294, 240, 240, 0, 26 + 14, 240, 240, false},  // portrait: 240 is not scaled
      {320, 240, 20, 214, 320, 240, 40, 20 + 23, 240, 147, true},
      {320, 240, 20, 214, 240, 180, 40, 20 + 23, 240, 147, true},  // tH = 34560 h / 42240
      {320, 240, 20, 214, 200, 150, 60, 20 + 22, 200, 150, false},
      {240, 320, 26, 294, 176, 400, 32, 26 - 66, 176, 400, false},  // taller than the room: placed as the rule says
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " picture " << c.w << "x" << c.h);
    screen(c.W, c.H, R);
    clearScratchPictures();
    target_.videoArea = Rect{0, c.top, c.W, c.bottom};
    // Drops the calls of earlier cases, so the rectangle found below comes from this present.
    platform_->clearCalls();
    const auto pic = testref::randomPicture(c.w, c.h, c.w + c.h);
    presentPicture(target_, pic.data(), c.w, c.h);
    const PresentReport rep = lastPresentReport();
    EXPECT_EQ(rep.path, PresentPath::Window);
    EXPECT_EQ(rep.outcome, PresentOutcome::Drawn);
    EXPECT_EQ(rep.scaled, c.scaled);
    WindowPicture wp;
    copyWindowPicture(wp);
    EXPECT_EQ(wp.x, c.x);
    EXPECT_EQ(wp.y, c.y);
    EXPECT_EQ(wp.width, c.dw);
    EXPECT_EQ(wp.height, c.dh);
    std::vector<uint16_t> want = pic;
    if (c.scaled) {
      // Zero-filled like the cleared scratch, so the border the scaler skips compares equal.
      want.assign(static_cast<size_t>(c.dw) * c.dh, 0);
      testref::scale(want, c.dw, c.dh, pic.data(), c.w, c.h);
    }
    EXPECT_TRUE(wp.pixels == want);
    // The rectangle is logged as left, top, right, bottom; the second case gives 0,70,240,250.
    const std::string rect = std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.x + c.dw) +
                             "," + std::to_string(c.y + c.dh);
    EXPECT_TRUE(platform_->called("invalidate " + rect)) << rect;
    // Presenting the same picture again changes nothing and asks for no repaint.
    platform_->clearCalls();
    presentPicture(target_, pic.data(), c.w, c.h);
    EXPECT_EQ(invalidations(), 0);
  }
}

// The scratch is not cleared between the two presents. The second picture is 147 rows high, so
// rows 147-159 show the clearing, while rows 160-239 must still hold the first picture.
TEST_F(PresenterTest, LandscapeWindowClearsTheFirst160RowsFor240WidePictures) {
  screen(240, 320, R);
  target_.videoArea = Rect{0, 26, 240, 294};
  const auto tall = testref::randomPicture(320, 320, 3);
  presentPicture(target_, tall.data(), 320, 320);  // scaled to 240 x 240, leaves pixels in rows 0..239
  // A copy, because the second present writes into the same scratch.
  const std::vector<uint16_t> before(windowScratch(), windowScratch() + kWindowScratchPixels);

  screen(320, 240, R);
  target_.videoArea = Rect{0, 20, 320, 214};
  const auto pic = testref::randomPicture(240, 180, 4);
  presentPicture(target_, pic.data(), 240, 180);
  const uint16_t* s = windowScratch();
  for (int row = 147; row < 160; ++row)
    for (int col = 0; col < 240; ++col) ASSERT_EQ(s[row * 240 + col], 0) << row << "," << col;
  // Rows past the cleared 160 keep what the earlier picture left.
  EXPECT_TRUE(std::equal(s + 160 * 240, s + 240 * 240, before.begin() + 160 * 240));
}

TEST_F(PresenterTest, WindowModeTooTallAfterScalingIsSkipped) {
  screen(240, 320, R);
  const auto pic = testref::randomPicture(300, 500, 2);  // tH = 400 rows, more than the scratch holds
  presentPicture(target_, pic.data(), 300, 500);
  EXPECT_EQ(lastPresentReport().outcome, PresentOutcome::TooLarge);
  WindowPicture wp;
  copyWindowPicture(wp);
  // Nothing was presented before in this test, so width 0 shows that the refused picture set up no
  // window picture.
  EXPECT_EQ(wp.width, 0);
}

// A query returns 1 and fills the record, or returns 0 and leaves it as it was. The two later
// queries fail for different reasons: the pixel format, then a display with Game API access only.
TEST_F(PresenterTest, RawQueryKeepsOldRecordOnFailure) {
  screen(240, 320, R);
  ASSERT_EQ(queryRawFrameBuffer(), 1);
  const RawFrameBuffer first = rawFrameBuffer();
  EXPECT_NE(first.frame, nullptr);
  EXPECT_EQ(first.width, 240);
  EXPECT_EQ(first.height, 320);
  DisplayConfig c{240, 320, R, 3};  // another pixel format
  configureDisplay(c);
  EXPECT_EQ(queryRawFrameBuffer(), 0);
  // Still the first query's record; a failed query must not blank it.
  EXPECT_EQ(rawFrameBuffer().width, 240);
  configureDisplay(DisplayConfig{240, 320, G});
  EXPECT_EQ(queryRawFrameBuffer(), 0);
}

}  // namespace
}  // namespace lanterna
