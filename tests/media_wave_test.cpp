// The waveform output against the recording device: format, the 32-block
// limit and its wait, lazy release, close with blocks queued, volume table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "media/wave_out.h"
#include "platform/fake/fake_wave_device.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;

// Puts a recording wave system in place of the real one for each test and takes it out again in
// TearDown, which runs before the member is destroyed, so the global setting doesn't outlive the
// object. Devices are numbered in the order they were opened, so device(0) belongs to the first
// successful open.
class WaveOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { system.install(); }
  void TearDown() override { setWaveSystem(nullptr); }
  // Returns what writePcm returns: the byte count when the block was queued, -1 when it was not.
  int writeBlock(WaveOutput& out, int bytes = 64) {
    std::vector<uint8_t> pcm(size_t(bytes), 7);
    return out.writePcm(pcm.data(), bytes);
  }
  FakeWaveSystem system;
};

TEST_F(WaveOutputTest, OpensThePcmFormatAndResetsOnce) {
  WaveOutput out;
  ASSERT_EQ(out.openOutput(44100, 16, 2), 0);
  auto f = system.opened().at(0);
  EXPECT_EQ(f.formatTag, 1);
  EXPECT_EQ(f.channels, 2);
  EXPECT_EQ(f.samplesPerSec, 44100u);
  // Derived from the format: 2 channels of 16 bits make 4 bytes per frame, and 44100 frames of 4
  // bytes make 176400 bytes per second.
  EXPECT_EQ(f.avgBytesPerSec, 176400u);
  EXPECT_EQ(f.blockAlign, 4);
  EXPECT_EQ(f.bitsPerSample, 16);
  EXPECT_EQ(system.device(0)->resets(), 1);
}

TEST_F(WaveOutputTest, NoDeviceOrRefusedFormatFailsAndWritesFail) {
  WaveOutput out;
  system.deviceCount = 0;
  EXPECT_EQ(out.openOutput(8000, 16, 1), -1);
  // With no device present the failure comes before any open is attempted.
  EXPECT_EQ(system.openCount(), 0);
  system.deviceCount = 1;
  system.refuseOpen = true;
  EXPECT_EQ(out.openOutput(8000, 16, 1), -1);
  EXPECT_FALSE(out.isOpen());
  EXPECT_EQ(writeBlock(out), -1);
  EXPECT_EQ(out.outstanding(), 0);
  EXPECT_EQ(out.pauseOutput(), 0);
  EXPECT_EQ(out.resumeOutput(), 0);
  out.closeOutput();  // harmless
  out.closeOutput();
}

TEST_F(WaveOutputTest, OpenWhileHeldClosesTheHeldDevice) {
  WaveOutput out;
  ASSERT_EQ(out.openOutput(8000, 16, 1), 0);
  ASSERT_EQ(out.openOutput(44100, 16, 2), 0);
  EXPECT_TRUE(system.device(0)->closed());
  EXPECT_FALSE(system.device(1)->closed());
  EXPECT_EQ(writeBlock(out, 100), 100);
  EXPECT_EQ(system.device(1)->blocksWritten(), 1);
  EXPECT_EQ(system.device(0)->blocksWritten(), 0);
}

TEST_F(WaveOutputTest, WriterWaitsAtThirtyTwoThenReleasesEveryFinishedBlock) {
  WaveOutput out;
  ASSERT_EQ(out.openOutput(44100, 16, 2), 0);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(writeBlock(out), 64);
  EXPECT_EQ(out.outstanding(), 32);
  auto dev = system.device(0);
  // The 33rd write blocks its caller, so it runs on another thread while this one plays the device
  // and finishes blocks.
  auto blocked = std::async(std::launch::async, [&] { return writeBlock(out); });
  EXPECT_EQ(blocked.wait_for(150ms), std::future_status::timeout);
  EXPECT_EQ(dev->blocksWritten(), 32);
  EXPECT_EQ(dev->finish(3), 3);
  ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), 64);
  // All three finished blocks were released, not just the one needed to make room, so 32 - 3 + 1
  // leaves 30 outstanding.
  EXPECT_EQ(out.completedCount(), 0);
  EXPECT_EQ(out.outstanding(), 30);
  EXPECT_EQ(dev->queued(), 30);
}

TEST_F(WaveOutputTest, StoppedWriterGivesUpInsteadOfWaiting) {
  WaveOutput out;
  ASSERT_EQ(out.openOutput(8000, 16, 1), 0);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(writeBlock(out), 64);
  std::atomic<bool> running{true};
  std::vector<uint8_t> pcm(64);
  // No block is ever finished here, so clearing the flag is the only thing that can end the wait.
  // The refused block isn't counted, and the 32 already queued stay.
  auto blocked = std::async(std::launch::async, [&] { return out.writePcm(pcm.data(), 64, &running); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  running = false;
  ASSERT_EQ(blocked.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), -1);
  EXPECT_EQ(out.outstanding(), 32);
}

TEST_F(WaveOutputTest, CloseHandsQueuedBlocksBackAndTheNextWriteReleasesThem) {
  WaveOutput out;
  ASSERT_EQ(out.openOutput(22050, 16, 1), 0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(writeBlock(out), 64);
  out.closeOutput();
  EXPECT_TRUE(system.device(0)->closed());
  // Closing marks the blocks finished but doesn't release them, so both counts stand at 20 until
  // the next write. That write releases them first and only then fails for lack of a device.
  EXPECT_EQ(out.completedCount(), 20);
  EXPECT_EQ(out.outstanding(), 20);
  EXPECT_EQ(writeBlock(out), -1);  // nothing held: released, but not queued
  EXPECT_EQ(out.completedCount(), 0);
  EXPECT_EQ(out.outstanding(), 0);
  ASSERT_EQ(out.openOutput(22050, 16, 1), 0);
  EXPECT_EQ(writeBlock(out), 64);
  EXPECT_EQ(out.outstanding(), 1);
}

TEST_F(WaveOutputTest, FailedDeviceWriteQueuesNothing) {
  WaveOutput out;
  ASSERT_EQ(out.openOutput(8000, 16, 1), 0);
  system.device(0)->failWrite = true;
  EXPECT_EQ(writeBlock(out), -1);
  // A block the device refuses must not stay counted, or it would hold one of the 32 places
  // without ever finishing.
  EXPECT_EQ(out.outstanding(), 0);
  EXPECT_EQ(out.writePcm(nullptr, 10), -1);
}

TEST_F(WaveOutputTest, PauseAndResumeReachTheDevice) {
  WaveOutput out;
  ASSERT_EQ(out.openOutput(8000, 16, 1), 0);
  EXPECT_EQ(out.pauseOutput(), 1);
  EXPECT_TRUE(system.device(0)->paused());
  EXPECT_EQ(out.resumeOutput(), 1);
  EXPECT_FALSE(system.device(0)->paused());
}

TEST_F(WaveOutputTest, VolumeTable) {
  // Each entry is level * 65535 / 10 rounded down, for example 32767 for level 5. The volume word
  // carries the same value in its low and high 16 bits, one half per channel.
  const uint32_t table[11] = {0, 6553, 13107, 19660, 26214, 32767, 39321, 45874, 52428, 58981, 65535};
  WaveOutput out;
  ASSERT_EQ(out.openOutput(8000, 16, 1), 0);
  for (int level = 0; level <= 10; ++level) {
    out.setVolume(level);
    EXPECT_EQ(system.device(0)->volume(), table[level] | (table[level] << 16)) << "level " << level;
  }
  EXPECT_EQ(volumeWord(11), volumeWord(10));  // out of range levels are held to the table
  EXPECT_EQ(volumeWord(-3), 0u);
}

TEST(WaveVolumeGain, ScalesEachChannelByItsLevel) {
  std::vector<int16_t> s = {32767, -32768, 1000, -1000};
  // The count covers samples of all channels together, here two stereo frames. Level 5 gives 32767
  // per channel, and the results fit sample * 32767 / 65535 cut toward zero: -32768 gives
  // -16383.75 and so -16383, where rounding down would give -16384.
  applyWaveVolume(s.data(), 4, 2, volumeWord(5));
  EXPECT_EQ(s[0], 16383);
  EXPECT_EQ(s[1], -16383);
  EXPECT_EQ(s[2], 499);
  std::vector<int16_t> stereo = {1000, 1000};
  // The low half of the word belongs to the first channel. A full level of 65535 must leave 1000
  // as it is, whereas dividing by 65536 would make it 999.
  applyWaveVolume(stereo.data(), 2, 2, 0xFFFFu);  // left full, right silent
  EXPECT_EQ(stereo[0], 1000);
  EXPECT_EQ(stereo[1], 0);
  std::vector<int16_t> muted = {1234, -5};
  applyWaveVolume(muted.data(), 2, 1, volumeWord(0));
  EXPECT_EQ(muted[0], 0);
  EXPECT_EQ(muted[1], 0);
}

}  // namespace
}  // namespace lanterna
