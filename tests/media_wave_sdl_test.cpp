// The SDL device behind the waveform output, on SDL's dummy driver: blocks
// are played at the format's pace, reported finished, and released lazily.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "media/wave_out.h"

namespace lanterna {
namespace {

using namespace std::chrono;

TEST(SdlWaveOutput, PlaysBlocksAtTheirPaceAndReportsThemFinished) {
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  setWaveSystem(nullptr);
  WaveOutput out;
  ASSERT_GT(waveSystem().outputDeviceCount(), 0);
  ASSERT_EQ(out.openOutput(8000, 16, 1), 0);
  out.setVolume(5);
  std::vector<uint8_t> block(320, 0);  // 20 ms at 8000 Hz mono
  auto start = steady_clock::now();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(out.writePcm(block.data(), int(block.size())), 320);
  auto took = duration_cast<milliseconds>(steady_clock::now() - start).count();
  // The 33rd block waits for the device to finish the first ones.
  EXPECT_GE(took, 100);
  EXPECT_LE(out.outstanding(), 32);
  for (int i = 0; i < 300 && out.completedCount() < out.outstanding(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(out.completedCount(), out.outstanding());
  EXPECT_EQ(out.pauseOutput(), 1);
  EXPECT_EQ(out.resumeOutput(), 1);
  out.closeOutput();
  EXPECT_FALSE(out.isOpen());
  EXPECT_EQ(out.writePcm(block.data(), 320), -1);
  EXPECT_EQ(out.outstanding(), 0);
}

}  // namespace
}  // namespace lanterna
