/*
 * Keeps one process-wide display state behind a single mutex: the panel frame, the Game API flags,
 * the window picture and a change counter. The state is set up explicitly or, failing that, from
 * the environment on first need. A presenter takes a DisplayLock, writes through the frame pointer
 * or setWindowPicture, and the counter is bumped; the painter then copies out under the same
 * mutex. That mutex is not recursive, so a thread holding a DisplayLock must not call the
 * functions here that lock for themselves.
 */
#include "platform/display.h"

#include <algorithm>
#include <cstring>

#include "platform/env.h"

namespace lanterna {

namespace {

struct DisplayState {
  std::mutex mutex;
  bool configured = false;
  DisplayConfig config;
  std::vector<uint16_t> frame;   // panel layout, see the header
  int panelWidth = 0;            // pixels per panel row
  int panelRows = 0;
  bool gxOpen = false;
  bool gxDrawing = false;
  WindowPicture window;
  // Atomic so that displayChangeCount can read it without waiting for a writer that holds the
  // mutex.
  std::atomic<uint64_t> changes{0};
};

DisplayState& state() {
  static DisplayState s;
  return s;
}

// Callers hold the mutex.
void applyConfig(DisplayState& s, const DisplayConfig& c) {
  s.config = c;
  // At least one pixel each way keeps the frame from being empty: a width of 0 becomes 1.
  s.config.width = std::clamp(c.width, 1, 4096);
  s.config.height = std::clamp(c.height, 1, 4096);
  const int w = s.config.width, h = s.config.height;
  // The short side becomes the panel row, so 240x320 and 320x240 both give 320 rows of 240 pixels.
  s.panelWidth = w < h ? w : h;
  s.panelRows = w < h ? h : w;
  // This may reallocate, so frame pointers handed out before a new configuration must not be used
  // after it.
  s.frame.assign(static_cast<size_t>(w) * h, 0);
  s.gxOpen = false;
  s.gxDrawing = false;
  s.window = WindowPicture{};
  s.configured = true;
  // The counter runs on instead of restarting, so a painter comparing it with an older value
  // notices the new setup.
  s.changes.fetch_add(1);
}

// Callers hold the mutex. An earlier configureDisplay wins over the environment.
void ensureConfigured(DisplayState& s) {
  if (s.configured) return;
  StandInConfig env = readStandInConfig();
  DisplayConfig c;
  c.width = env.screenWidth;
  c.height = env.screenHeight;
  c.access = env.displayAccess == "gapi" ? DisplayAccess::GameApi : DisplayAccess::Raw;
  applyConfig(s, c);
}

}  // namespace

void configureDisplay(const DisplayConfig& config) {
  DisplayState& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  applyConfig(s, config);
}

// The member initialiser takes the mutex before the body runs, so the functions that demand a
// DisplayLock find a configured frame.
DisplayLock::DisplayLock() : lock_(state().mutex) { ensureConfigured(state()); }
DisplayLock::~DisplayLock() = default;

uint64_t displayChangeCount() { return state().changes.load(); }

int displayRawFrameBufferEscape(RawFrameBufferRecord& out) {
  DisplayState& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  ensureConfigured(s);
  if (s.config.access != DisplayAccess::Raw) return 0;
  out.format = s.config.rawFormat;
  out.bitsPerPixel = 16;
  out.framePointer = s.frame.data();
  out.xStride = 2;
  // The strides follow the panel, the sizes below the screen: at 320x240 a panel row is 480 bytes
  // although the width reported is 320.
  out.yStride = 2 * s.panelWidth;
  out.width = s.config.width;
  out.height = s.config.height;
  return 1;
}

void markDisplayFrameWritten(const DisplayLock&) { state().changes.fetch_add(1); }

uint16_t* displayFrame(const DisplayLock&) { return state().frame.data(); }
size_t displayFramePixels(const DisplayLock&) { return state().frame.size(); }

int gxOpenDisplay(Window* window, uint32_t flags) {
  DisplayState& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  ensureConfigured(s);
  s.gxOpen = true;  // opening again while open keeps it open
  return 1;
}

int gxCloseDisplay() {
  DisplayState& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  if (!s.gxOpen) return 0;
  s.gxOpen = false;
  // Closing also ends a drawing in progress, so a gxEndDraw that comes later returns 0 and counts
  // no change.
  s.gxDrawing = false;
  return 1;
}

GXDisplayProperties gxGetDisplayProperties() {
  DisplayState& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  ensureConfigured(s);
  GXDisplayProperties p;
  p.cxWidth = static_cast<uint32_t>(s.panelWidth);
  p.cyHeight = static_cast<uint32_t>(s.panelRows);
  p.cbxPitch = 2;
  p.cbyPitch = 2 * s.panelWidth;
  p.cBPP = 16;
  p.ffFormat = kGxFormatDirect565;
  return p;
}

int gxIsDisplayDRAMBuffer() { return 1; }

void* gxBeginDraw(const DisplayLock&) {
  DisplayState& s = state();
  if (!s.gxOpen) return nullptr;
  s.gxDrawing = true;
  return s.frame.data();
}

int gxEndDraw(const DisplayLock&) {
  DisplayState& s = state();
  if (!s.gxDrawing) return 0;
  s.gxDrawing = false;
  s.changes.fetch_add(1);
  return 1;
}

bool setWindowPicture(const DisplayLock&, int x, int y, int width, int height, const uint16_t* rows,
                      int rowPitch, bool bottomUp, bool* changed) {
  if (changed) *changed = false;
  if (!rows || width <= 0 || height <= 0 || rowPitch < width) return false;
  // Multiplied in 64 bits, as two large int sizes could overflow before the comparison.
  if (static_cast<int64_t>(width) * height > kWindowPictureMaxPixels) return false;
  DisplayState& s = state();
  WindowPicture& wp = s.window;
  const size_t count = static_cast<size_t>(width) * height;
  // Starts as a comparison of place and size, then turns false at the first differing row; from
  // there on rows are copied without comparing.
  bool same = wp.x == x && wp.y == y && wp.width == width && wp.height == height && wp.pixels.size() == count;
  if (!same) wp.pixels.resize(count);
  for (int i = 0; i < height; ++i) {
    // With three bottom-up rows, i = 0 reads stored row 2, so the copy starts with the top row.
    const uint16_t* src = rows + static_cast<size_t>(bottomUp ? height - 1 - i : i) * rowPitch;
    uint16_t* dst = wp.pixels.data() + static_cast<size_t>(i) * width;
    if (same && std::memcmp(dst, src, width * sizeof(uint16_t)) == 0) continue;
    same = false;
    std::memcpy(dst, src, width * sizeof(uint16_t));
  }
  wp.x = x;
  wp.y = y;
  wp.width = width;
  wp.height = height;
  if (!same) {
    // fetch_add returns the old value; adding 1 gives the count after this change. An identical
    // picture keeps its earlier count.
    wp.changeCount = s.changes.fetch_add(1) + 1;
    if (changed) *changed = true;
  }
  return true;
}

void copyWindowPicture(WindowPicture& out) {
  DisplayState& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  out.x = s.window.x;
  out.y = s.window.y;
  out.width = s.window.width;
  out.height = s.window.height;
  // assign reuses the capacity of `out`, which spares a painter that passes the same object each
  // time an allocation.
  out.pixels.assign(s.window.pixels.begin(), s.window.pixels.end());
  out.changeCount = s.window.changeCount;
}

void clearWindowPicture() {
  DisplayState& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  s.window = WindowPicture{};
  s.changes.fetch_add(1);
}

uint64_t copyScreenImage(std::vector<uint16_t>& out, int& width, int& height) {
  DisplayState& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  ensureConfigured(s);
  const int w = s.config.width, h = s.config.height;
  width = w;
  height = h;
  out.resize(static_cast<size_t>(w) * h);
  if (w < h) {
    std::memcpy(out.data(), s.frame.data(), out.size() * sizeof(uint16_t));
  } else {
    // Panel row X holds screen column X from the bottom up.
    for (int yy = 0; yy < h; ++yy) {
      uint16_t* dst = out.data() + static_cast<size_t>(yy) * w;
      // Screen pixel (xx, yy) lies at xx * h + h - 1 - yy. At 320x240, pixel (0, 0) comes from
      // index 239 and (1, 0) from 479.
      const uint16_t* src = s.frame.data() + (h - 1 - yy);
      for (int xx = 0; xx < w; ++xx) dst[xx] = src[static_cast<size_t>(xx) * h];
    }
  }
  // Read while the mutex is still held, so the count belongs to the pixels just copied.
  return s.changes.load();
}

std::vector<uint16_t> copyDisplayFrame() {
  DisplayState& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  ensureConfigured(s);
  return s.frame;
}

}  // namespace lanterna
