#include "video/presenter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/messages.h"
#include "platform/window.h"
#include "video/rotate_scale.h"

namespace lanterna {

namespace {

// Static for the life of the process, black at start. They are touched only
// while a DisplayLock is held, which also keeps the two presenting threads
// (video thread, paused repaint) apart.
alignas(16) uint16_t gRotationScratch[kRotationScratchPixels];
alignas(16) uint16_t gScalingScratch[kScalingScratchPixels];
alignas(16) uint16_t gTallScalingScratch[kTallScalingScratchPixels];
alignas(16) uint16_t gWindowScratch[kWindowScratchPixels];

// The raw query runs on the user-interface thread (full-screen switch) and on
// the presenting thread; single words, so atomics suffice.
std::atomic<uint16_t*> gRawFrame{nullptr};
std::atomic<uint16_t> gRawWidth{0};
std::atomic<uint16_t> gRawHeight{0};

std::atomic<uint32_t> gGxWidth{0};
std::atomic<uint32_t> gGxHeight{0};

std::mutex gReportMutex;  // leaf: only copies a small struct
PresentReport gReport;

void storeReport(const PresentReport& r) {
  std::lock_guard<std::mutex> g(gReportMutex);
  gReport = r;
}

inline int half(int64_t v) { return static_cast<int>(v / 2); }

constexpr const char16_t* kStrideTooNarrowText = u"this movie do not need larger";

// The device-independent bitmap of one window-mode picture: rows bottom-up,
// each padded to a whole 32-bit word, then handed to the window target.
PresentOutcome drawGdiLocked(const DisplayLock& lock, int x, int y, int width, int height, const uint16_t* pixels,
                             bool& changed) {
  changed = false;
  if (!pixels || width <= 0 || height <= 0) return PresentOutcome::Empty;
  if (static_cast<int64_t>(width) * height > kWindowPictureMaxPixels) return PresentOutcome::NoBitmap;
  const int pitch = (width + 1) & ~1;
  std::unique_ptr<uint16_t[]> bits(new (std::nothrow) uint16_t[static_cast<size_t>(pitch) * height]);
  if (!bits) return PresentOutcome::NoBitmap;
  for (int i = 0; i < height; ++i)
    std::memcpy(bits.get() + static_cast<size_t>(height - 1 - i) * pitch, pixels + static_cast<size_t>(i) * width,
                static_cast<size_t>(width) * sizeof(uint16_t));
  if (!setWindowPicture(lock, x, y, width, height, bits.get(), pitch, true, &changed)) return PresentOutcome::NoBitmap;
  return PresentOutcome::Drawn;
}

void invalidateWindow(Window* window, const Rect* r) {
  if (window) window->invalidate(r, false);
}

// Copies `rows` rows of `rowLength` pixels into display memory at `dest`,
// after checking they lie inside the frame. Returns whether anything changed;
// an unchanged frame is not reported, so a repaint that presents the same
// paused picture again does not ask for another repaint.
bool copyToDisplay(const DisplayLock& lock, uint16_t* dest, const uint16_t* src, int64_t pixels, bool& fits) {
  uint16_t* frame = displayFrame(lock);
  const int64_t capacity = static_cast<int64_t>(displayFramePixels(lock));
  fits = dest && frame && dest >= frame && pixels >= 0 && (dest - frame) + pixels <= capacity;
  if (!fits) return false;
  const size_t bytes = static_cast<size_t>(pixels) * sizeof(uint16_t);
  if (std::memcmp(dest, src, bytes) == 0) return false;
  std::memcpy(dest, src, bytes);
  return true;
}

void presentWindowMode(const PresentTarget& target, const uint16_t* pixels, int w, int h, PresentReport& rep) {
  const int W = target.screenWidth, H = target.screenHeight;
  const Rect area = target.videoArea;
  const int T = area.top, B = area.bottom;
  const bool portrait = W < H;
  rep.path = PresentPath::Window;
  bool changed = false;
  int x = 0, y = 0, dw = 0, dh = 0;
  if (w > 240 || (!portrait && w == 240)) {
    // Wide pictures are scaled down to 240 columns; a landscape screen also
    // gives up the factor 144/176 in height.
    const int64_t tH = portrait ? (240LL * h) / w : (34560LL * h) / (176LL * w);
    rep.scaled = true;
    rep.targetWidth = 240;
    rep.targetHeight = static_cast<int>(std::min<int64_t>(tH, 1 << 30));
    if (tH <= 0) {
      rep.outcome = PresentOutcome::Empty;
      return;
    }
    if (tH * 240 > kWindowScratchPixels) {
      rep.outcome = PresentOutcome::TooLarge;
      return;
    }
    dw = 240;
    dh = static_cast<int>(tH);
    x = half(W - 240);
    y = T + half(B - T - tH);
    DisplayLock lock;
    if (!portrait && w == 240) std::fill_n(gWindowScratch, 38400, uint16_t{0});
    scalePicture(gWindowScratch, 240, dh, pixels, w, h);
    rep.outcome = drawGdiLocked(lock, x, y, dw, dh, gWindowScratch, changed);
  } else {
    dw = w;
    dh = h;
    x = half(W - w);
    y = T + half(static_cast<int64_t>(B) - T - h);
    rep.targetWidth = w;
    rep.targetHeight = h;
    DisplayLock lock;
    rep.outcome = drawGdiLocked(lock, x, y, dw, dh, pixels, changed);
  }
  rep.destRow = x;
  rep.destY = y;
  if (changed) {
    const Rect r{x, y, x + dw, y + dh};
    invalidateWindow(target.window, &r);
  }
}

void presentFullScreen(VideoPresenter& presenter, const PresentTarget& target, const uint16_t* pixels, int w, int h,
                       PresentReport& rep) {
  const int64_t W = target.screenWidth, H = target.screenHeight;
  const bool raw = presenter.queryRawFrameBuffer() == 1;
  const bool portrait = W < H;
  const int ratioDirection = target.ratio != 0 ? kTurnCounterClockwise : kTurnClockwise;

  int64_t S = 0, tW = 0, tH = 0, destRow = 0, displayRows = 0;
  uint16_t* scaling = gScalingScratch;
  int64_t scalingCapacity = kScalingScratchPixels;
  if (raw && portrait) {
    rep.direction = ratioDirection;
    tW = W;
    displayRows = H;
    if (H * 240 == W * 320) {
      rep.path = PresentPath::P1;
      S = (W * w) / H;
      tH = H;
    } else {
      rep.path = PresentPath::P2;
      S = (240LL * w) / 320;
      tH = (W * w) / h;
      destRow = half(H - tH);
      scaling = gTallScalingScratch;
      scalingCapacity = kTallScalingScratchPixels;
    }
  } else if (raw) {
    rep.direction = kTurnClockwise;
    tW = H;
    displayRows = W;
    if (W * 240 == H * 320) {
      rep.path = PresentPath::P3;
      S = (H * w) / W;
      tH = W;
    } else {
      rep.path = PresentPath::P4;
      S = (240LL * w) / 320;
      tH = (H * w) / h;
      destRow = half(W - tH);
    }
  } else {
    rep.path = portrait ? PresentPath::P5 : PresentPath::P6;
    rep.direction = portrait ? ratioDirection : kTurnClockwise;
    const uint32_t gxW = gGxWidth.load(), gxH = gGxHeight.load();
    if (gxH != 0) S = static_cast<int64_t>((static_cast<uint64_t>(gxW) * static_cast<uint32_t>(w)) / gxH);
    tW = gxW;
    tH = gxH;
    displayRows = gxH;
  }
  rep.stride = static_cast<int>(std::clamp<int64_t>(S, -(1 << 30), 1 << 30));
  rep.targetWidth = static_cast<int>(std::clamp<int64_t>(tW, 0, 1 << 30));
  rep.targetHeight = static_cast<int>(std::clamp<int64_t>(tH, -(1 << 30), 1 << 30));
  rep.destRow = static_cast<int>(std::clamp<int64_t>(destRow, -(1 << 30), 1 << 30));

  const bool landscapeRaw = rep.path == PresentPath::P3 || rep.path == PresentPath::P4;
  if (landscapeRaw && S < h) {
    // Shown for every picture in this state; the call returns once it is closed.
    rep.outcome = PresentOutcome::StrideTooNarrow;
    if (Window* win = target.window) win->messageBox(kStrideTooNarrowText, kCaption, MessageIcon::Exclamation);
    return;
  }

  // Elsewhere a picture taller than the stride loses rows at its top and
  // bottom (the sides of the turned picture) rather than being written past
  // the rows of the scratch.
  int srcRows = h;
  int cropTop = 0;
  if (S < h && S > 0) {
    cropTop = static_cast<int>((h - S) / 2);
    srcRows = static_cast<int>(S);
    rep.cropRows = cropTop;
  }
  if (S <= 0 || S * w > kRotationScratchPixels || tW <= 0 || tH <= 0) {
    rep.outcome = PresentOutcome::TooLarge;
    return;
  }
  const bool needsScaling = !(S == tW && w == tH);
  rep.scaled = needsScaling;
  if (needsScaling && (tW * tH > scalingCapacity || tW > kScaleMaxSide || tH > kScaleMaxSide)) {
    rep.outcome = PresentOutcome::TooLarge;
    return;
  }
  // Target rows beyond the display (P2, P4 with very narrow pictures) are cut
  // evenly from top and bottom.
  int64_t firstTargetRow = 0, rowsToCopy = tH;
  if (tH > displayRows) {
    firstTargetRow = (tH - displayRows) / 2;
    rowsToCopy = displayRows;
    destRow = 0;
    rep.cropTargetRows = static_cast<int>(firstTargetRow);
  }
  rep.destRow = static_cast<int>(destRow);

  // The foreground test calls into the window, so it is asked before the lock.
  const bool gameApi = rep.path == PresentPath::P5 || rep.path == PresentPath::P6;
  const bool foreground = !gameApi || !target.window || target.window->isForeground();

  bool changed = false;
  {
    DisplayLock lock;
    rotatePicture(gRotationScratch, static_cast<int>(S), pixels + static_cast<size_t>(cropTop) * w, w, srcRows,
                  rep.direction);
    uint16_t* dest = nullptr;
    if (gameApi) {
      if (!foreground) {
        rep.outcome = PresentOutcome::NotForeground;
      } else {
        dest = static_cast<uint16_t*>(gxBeginDraw(lock));
        if (!dest) rep.outcome = PresentOutcome::NoGameFrame;
      }
    } else {
      dest = gRawFrame.load();
    }
    if (dest) {
      const uint16_t* picture = gRotationScratch;
      if (needsScaling) {
        scalePicture(scaling, static_cast<int>(tW), static_cast<int>(tH), gRotationScratch, static_cast<int>(S), w);
        picture = scaling;
      }
      bool fits = false;
      changed = copyToDisplay(lock, dest + destRow * tW, picture + firstTargetRow * tW, rowsToCopy * tW, fits);
      rep.outcome = fits ? PresentOutcome::Drawn : PresentOutcome::TooLarge;
      if (changed && !gameApi) markDisplayFrameWritten(lock);
      if (gameApi) gxEndDraw(lock);
    }
  }
  if (changed) invalidateWindow(target.window, nullptr);
}

}  // namespace

VideoPresenter& videoPresenter() {
  static VideoPresenter presenter;
  return presenter;
}

void VideoPresenter::presentPicture(const PresentTarget& target, const uint16_t* pixels, int width, int height) {
  PresentReport rep;
  if (!pixels || width <= 0 || height <= 0) {
    rep.outcome = PresentOutcome::Empty;
  } else if (!target.fullScreen) {
    presentWindowMode(target, pixels, width, height, rep);
  } else {
    presentFullScreen(*this, target, pixels, width, height, rep);
  }
  storeReport(rep);
}

int VideoPresenter::queryRawFrameBuffer() {
  RawFrameBufferRecord record;
  if (displayRawFrameBufferEscape(record) == 0 || record.format != 1) return 0;
  gRawFrame.store(record.framePointer);
  gRawWidth.store(static_cast<uint16_t>(record.width));
  gRawHeight.store(static_cast<uint16_t>(record.height));
  return 1;
}

void VideoPresenter::drawPictureGdi(Window* window, int x, int y, int width, int height, const uint16_t* pixels) {
  bool changed = false;
  {
    DisplayLock lock;
    drawGdiLocked(lock, x, y, width, height, pixels, changed);
  }
  if (changed) {
    const Rect r{x, y, x + width, y + height};
    invalidateWindow(window, &r);
  }
}

void presentPicture(const PresentTarget& target, const uint16_t* pixels, int width, int height) {
  videoPresenter().presentPicture(target, pixels, width, height);
}

int queryRawFrameBuffer() { return videoPresenter().queryRawFrameBuffer(); }

void drawPictureGdi(Window* window, int x, int y, int width, int height, const uint16_t* pixels) {
  videoPresenter().drawPictureGdi(window, x, y, width, height, pixels);
}

RawFrameBuffer rawFrameBuffer() {
  RawFrameBuffer r;
  r.frame = gRawFrame.load();
  r.width = gRawWidth.load();
  r.height = gRawHeight.load();
  return r;
}

void setGameDisplayProperties(const GXDisplayProperties& properties) {
  gGxWidth.store(properties.cxWidth);
  gGxHeight.store(properties.cyHeight);
}

PresentReport lastPresentReport() {
  std::lock_guard<std::mutex> g(gReportMutex);
  return gReport;
}

const uint16_t* rotationScratch() { return gRotationScratch; }
const uint16_t* windowScratch() { return gWindowScratch; }

void clearScratchPictures() {
  DisplayLock lock;
  std::memset(gRotationScratch, 0, sizeof gRotationScratch);
  std::memset(gScalingScratch, 0, sizeof gScalingScratch);
  std::memset(gTallScalingScratch, 0, sizeof gTallScalingScratch);
  std::memset(gWindowScratch, 0, sizeof gWindowScratch);
}

}  // namespace lanterna
