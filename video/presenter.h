#pragma once
// Puts one decoded RGB565 picture on the screen: upright into the main window
// in window mode, turned and scaled into display memory in full screen.
#include <cstdint>

#include "platform/display.h"
#include "platform/types.h"

namespace lanterna {

class Window;

// Where a picture goes. The caller reads it afresh for every picture, so a
// full-screen switch or a new screen size applies to the next one.
struct PresentTarget {
  bool fullScreen = false;
  int ratio = 0;             // RATIO: 0 turns portrait full screen clockwise, else counter-clockwise
  Rect videoArea;            // window mode: the room between the two status bands
  int screenWidth = 240;
  int screenHeight = 320;
  Window* window = nullptr;  // the main window: repaints, the stride message, the foreground test
};

// Rows of `width` pixels, top row first. Called by the video thread for each
// shown picture and by the paused repaint; the two never present at once.
void presentPicture(const PresentTarget& target, const uint16_t* pixels, int width, int height);

struct PresentReport;

// The one presenter of the process; the free functions here forward to it.
class VideoPresenter {
 public:
  void presentPicture(const PresentTarget& target, const uint16_t* pixels, int width, int height);
  int queryRawFrameBuffer();
  void drawPictureGdi(Window* window, int x, int y, int width, int height, const uint16_t* pixels);
};
VideoPresenter& videoPresenter();

// 1 when the display offers a raw RGB565 frame buffer (and RawFrameBuffer is
// refreshed), else 0: then full screen goes through the Game API, which the
// full-screen switch opens and closes.
int queryRawFrameBuffer();

// The last answer of the raw query. Only the frame pointer is used for drawing.
struct RawFrameBuffer {
  uint16_t* frame = nullptr;
  uint16_t width = 0;
  uint16_t height = 0;
};
RawFrameBuffer rawFrameBuffer();

// The full-screen switch keeps the Game API properties here after opening the
// display without raw access; the Game API paths size their target from them.
void setGameDisplayProperties(const GXDisplayProperties& properties);

// Draws an upright picture into the main window with its top-left at (x, y);
// `window` (may be null) is asked to repaint what changed.
void drawPictureGdi(Window* window, int x, int y, int width, int height, const uint16_t* pixels);

// What the last presentPicture call did, for tests and diagnostics.
enum class PresentPath { None, Window, P1, P2, P3, P4, P5, P6 };
enum class PresentOutcome {
  Drawn,           // the picture reached the window or display memory
  Empty,           // width or height 0, or no pixels
  TooLarge,        // did not fit a scratch picture or the destination: skipped
  StrideTooNarrow, // P3/P4 message box shown, nothing drawn
  NotForeground,   // P5/P6 with another window in front: turned but not drawn
  NoGameFrame,     // GXBeginDraw gave no address
  NoBitmap,        // the window-mode bitmap could not be made
};
struct PresentReport {
  PresentPath path = PresentPath::None;
  PresentOutcome outcome = PresentOutcome::Empty;
  int stride = 0;        // S of the turned picture
  int targetWidth = 0;   // tW x tH; in window mode the size drawn
  int targetHeight = 0;
  int destRow = 0;       // first destination row (full screen), or x (window mode)
  int destY = 0;         // window mode: y
  int cropRows = 0;      // source rows cut from top and bottom to fit the stride
  int cropTargetRows = 0;// target rows cut from top and bottom to fit the display
  bool scaled = false;
  int direction = 0;
};
PresentReport lastPresentReport();

// The scratch pictures: static, zero at start, never freed.
inline constexpr int kRotationScratchPixels = 240 * 320;
inline constexpr int kScalingScratchPixels = 480 * 640;
inline constexpr int kTallScalingScratchPixels = 480 * 800;
inline constexpr int kWindowScratchPixels = 240 * 320;
const uint16_t* rotationScratch();
const uint16_t* windowScratch();
// Back to black, for tests that need a known start.
void clearScratchPictures();

}  // namespace lanterna
