// Without a usable sound driver the output falls back to SDL's silent one,
// which still plays blocks at their pace, so the audio clock keeps time.
#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "media/wave_out.h"

namespace lanterna {
namespace {

using namespace std::chrono;

TEST(SdlWaveFallback, UnusableDriverPlaysOnTheSilentOneAtItsPace) {
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);  // this test program's own process
  setWaveSystem(nullptr);
  WaveOutput out;
  ASSERT_GT(waveSystem().outputDeviceCount(), 0);
  ASSERT_EQ(out.openOutput(8000, 16, 1), 0);
  ASSERT_NE(SDL_GetCurrentAudioDriver(), nullptr);
  EXPECT_STREQ(SDL_GetCurrentAudioDriver(), "dummy");
  std::vector<uint8_t> block(320, 0);  // 20 ms at 8000 Hz mono
  auto start = steady_clock::now();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(out.writePcm(block.data(), int(block.size())), 320);
  // Writes are held back by the device playing, not taken at once and lost.
  EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - start).count(), 100);
  out.closeOutput();
}

}  // namespace
}  // namespace lanterna
