#pragma once
// Display memory for full screen and the window-mode picture target.
//
// The handset's panel is emulated as one RGB565 frame of the screen size laid
// out like the panel itself: rows run along the short side. On a portrait
// screen (W < H) that is H rows of W pixels, the screen as it looks; on a
// landscape screen (W >= H) it is W rows of H pixels, and the screen shows the
// frame turned a quarter counter-clockwise (screen pixel (X, Y) is frame row X,
// column H - 1 - Y). The raw frame-buffer query and the Game API both hand out
// this same frame.
//
// Writers (the presenter) touch the frame and the window picture only while
// they hold a DisplayLock; the painter's copy functions take it themselves.
// There is no other lock here, and none is held while calling out.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace lanterna {

class Window;

enum class DisplayAccess { Raw, GameApi };

struct DisplayConfig {
  int width = 240;                  // screen size, LANTERNA_SCREEN
  int height = 320;
  DisplayAccess access = DisplayAccess::Raw;  // LANTERNA_DISPLAY_ACCESS
  uint16_t rawFormat = 1;           // what the raw query reports (1 = RGB565); tests try others
};

// Sets the display up afresh (black frame, Game API closed, window picture
// empty). Without a call, the first use takes readStandInConfig().
void configureDisplay(const DisplayConfig& config);

// The one lock where pictures pass from the presenting thread to the painter.
class DisplayLock {
 public:
  DisplayLock();
  ~DisplayLock();
  DisplayLock(const DisplayLock&) = delete;
  DisplayLock& operator=(const DisplayLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// Bumped whenever the frame or the window picture changed; the painter may
// compare it to skip copies.
uint64_t displayChangeCount();

// ---- raw frame-buffer query (the display driver's escape 0x00020001) ----
struct RawFrameBufferRecord {
  uint16_t format = 0;        // 1: RGB565
  uint16_t bitsPerPixel = 0;
  uint16_t* framePointer = nullptr;
  int32_t xStride = 0;        // bytes between neighbouring pixels of a panel row
  int32_t yStride = 0;        // bytes between panel rows
  int32_t width = 0;          // screen size in pixels
  int32_t height = 0;
};
// Non-zero when the driver answers (LANTERNA_DISPLAY_ACCESS=raw); 0 for gapi.
int displayRawFrameBufferEscape(RawFrameBufferRecord& out);

// Called by a writer under its DisplayLock once it changed the raw frame.
void markDisplayFrameWritten(const DisplayLock&);
// The frame and its size in pixels, so a writer can check that what it is
// about to write lies inside it.
uint16_t* displayFrame(const DisplayLock&);
size_t displayFramePixels(const DisplayLock&);

// ---- Game API emulation ----
inline constexpr uint32_t kGxFullScreen = 0x00000001;   // GX_FULLSCREEN
inline constexpr uint32_t kGxFormatDirect565 = 0x00000080;  // kfDirect565

struct GXDisplayProperties {
  uint32_t cxWidth = 0;       // pixels per panel row (gxW)
  uint32_t cyHeight = 0;      // panel rows (gxH)
  int32_t cbxPitch = 0;       // bytes
  int32_t cbyPitch = 0;
  int32_t cBPP = 0;
  uint32_t ffFormat = 0;
};

int gxOpenDisplay(Window* window, uint32_t flags);  // 1 on success
int gxCloseDisplay();                                // 1 on success, 0 when not open
GXDisplayProperties gxGetDisplayProperties();        // the panel: gxH rows of gxW pixels
int gxIsDisplayDRAMBuffer();                         // always 1 here
// The frame's address while the display is open, else nullptr. Call under a
// DisplayLock and pair with gxEndDraw in the same hold.
void* gxBeginDraw(const DisplayLock&);
int gxEndDraw(const DisplayLock&);                   // 1 after a successful begin

// ---- window-mode picture target ----
// Stores one upright picture at (x, y) in main-window client coordinates.
// `rows` points at the first stored row, `rowPitch` is its length in pixels
// (at least `width`), and bottomUp says the rows run from the picture's
// bottom up, as a bitmap's do. Returns false, keeping the old picture, for a
// picture that is empty or too large; `changed` reports whether anything
// differs from the picture already held.
bool setWindowPicture(const DisplayLock&, int x, int y, int width, int height, const uint16_t* rows,
                      int rowPitch, bool bottomUp, bool* changed);
inline constexpr int kWindowPictureMaxPixels = 2048 * 2048;

// ---- for the painter (user-interface thread; each call takes the lock) ----
struct WindowPicture {
  int x = 0, y = 0, width = 0, height = 0;   // width 0: nothing to show
  std::vector<uint16_t> pixels;              // top row first, no gaps
  uint64_t changeCount = 0;
};
void copyWindowPicture(WindowPicture& out);
void clearWindowPicture();  // e.g. when the player view goes away

// The screen as the user sees it, width x height, top row first (the frame
// turned upright on a landscape screen). Returns the change count copied.
uint64_t copyScreenImage(std::vector<uint16_t>& out, int& width, int& height);

// The frame in panel layout, for tests.
std::vector<uint16_t> copyDisplayFrame();

}  // namespace lanterna
