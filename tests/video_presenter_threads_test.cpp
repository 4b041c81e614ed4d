// The video thread and the paused repaint present while the painter copies
// the display out: no torn state, no race (this file also runs under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/display.h"
#include "platform/fake/fake_platform.h"
#include "support/video_reference.h"
#include "video/presenter.h"

namespace lanterna {
namespace {

TEST(PresenterThreads, TwoPresentersAndAPainter) {
  FakePlatform platform;
  platform.install();
  Window* window = platform.createMainWindow(u"Lanterna", u"LANTERNA", nullptr);
  PresentTarget target;
  target.window = window;
  target.screenWidth = 240;
  target.screenHeight = 320;
  target.videoArea = Rect{0, 26, 240, 294};
  configureDisplay(DisplayConfig{240, 320, DisplayAccess::Raw});

  // Each picture is one flat colour, so any frame the painter sees must be
  // made of whole pictures: a torn copy would mix colours within a row.
  const std::vector<uint16_t> a(320 * 240, 0x1111), b(320 * 240, 0x2222);
  for (int mode = 0; mode < 2; ++mode) {
    target.fullScreen = mode == 1;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread painter([&] {
      std::vector<uint16_t> image;
      WindowPicture wp;
      for (int i = 0; i < 2000 && !done; ++i) {
        int w = 0, h = 0;
        if (mode == 1) {
          copyScreenImage(image, w, h);
          // The picture fills the frame exactly (P1, unscaled): one colour everywhere.
          if (image[0] != 0 && std::any_of(image.begin(), image.end(), [&](uint16_t p) { return p != image[0]; }))
            ++torn;
        } else {
          copyWindowPicture(wp);
          // Scaled flat pictures keep their colour in the written area.
          if (wp.width == 240 && wp.height == 180 && wp.pixels[241] != wp.pixels[240 * 100 + 100]) ++torn;
        }
      }
    });
    std::thread video([&] {
      for (int i = 0; i < 200; ++i) presentPicture(target, (i % 2 ? a : b).data(), 320, 240);
    });
    std::thread overlay([&] {
      for (int i = 0; i < 200; ++i) presentPicture(target, (i % 2 ? b : a).data(), 320, 240);
    });
    video.join();
    overlay.join();
    done = true;
    painter.join();
    EXPECT_EQ(torn.load(), 0) << "mode " << mode;
    EXPECT_EQ(lastPresentReport().outcome, PresentOutcome::Drawn);
  }
  configureDisplay(DisplayConfig{});
}

}  // namespace
}  // namespace lanterna
