/*
 * Exercises the packet queue from a single thread, with each test building its own queue. Bytes
 * enter through push with a length and a time stamp, and pop hands the oldest packet back into a
 * vector the caller owns; both return 1 on success and 0 when refused or empty. The vector may be
 * longer than the packet, so contents are compared only up to the returned length. The last test
 * covers the pair of queues that keeps video apart from audio.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/packet_queue.h"

namespace lanterna {
namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(PacketQueue, DeliversInPushOrderWithStampsAndLengthsUnchanged) {
  struct Case {
    std::string payload;
    uint32_t timestamp;
  };
  // Time stamps deliberately not increasing, and an empty packet in the middle.
  const std::vector<Case> cases = {{"first", 100}, {"", 40}, {"third packet", 0xFFFFFFF0u}, {"x", 7}};
  PacketQueue q;
  q.initialise();
  for (const auto& c : cases) {
    auto b = bytes(c.payload);
    // For the empty payload data() may be null, so push has to accept a null pointer when the
    // length is zero; null with a positive length is refused.
    ASSERT_EQ(q.push(b.data(), int32_t(b.size()), c.timestamp), 1);
  }
  EXPECT_EQ(q.count(), int32_t(cases.size()));
  std::vector<uint8_t> dest;
  for (const auto& c : cases) {
    // Starts at -1 so that the empty packet's length of 0 can't be mistaken for an output that pop
    // never wrote.
    int32_t length = -1;
    uint32_t stamp = 0;
    ASSERT_EQ(q.pop(dest, length, stamp), 1);
    EXPECT_EQ(length, int32_t(c.payload.size()));
    EXPECT_EQ(stamp, c.timestamp);
    EXPECT_EQ(std::string(dest.begin(), dest.begin() + length), c.payload);
  }
  EXPECT_EQ(q.count(), 0);
}

// Each flush starts a new generation; a packet keeps the one it was queued under.
TEST(PacketQueue, PacketsCarryTheGenerationTheyWereQueuedUnder) {
  PacketQueue q;
  q.initialise();
  // Only the distance from this value is checked, so the number the queue starts at doesn't
  // matter.
  const uint32_t first = q.generation();
  auto b = bytes("ab");
  q.push(b.data(), 2, 1);
  q.flush();
  q.flush();  // an empty queue's flush counts too
  EXPECT_EQ(q.generation(), first + 2);
  q.push(b.data(), 2, 2);
  std::vector<uint8_t> dest;
  int32_t length = 0;
  uint32_t stamp = 0, generation = 0;
  ASSERT_EQ(q.pop(dest, length, stamp, generation), 1);
  EXPECT_EQ(stamp, 2u);
  EXPECT_EQ(generation, first + 2);
  // The packet stamped 1 was dropped by the first flush, so one pop drains the queue.
  EXPECT_EQ(q.pop(dest, length, stamp, generation), 0);
}

TEST(PacketQueue, PopOnEmptyLeavesOutputsAlone) {
  PacketQueue q;
  q.initialise();
  std::vector<uint8_t> dest(3, 0xAB);
  int32_t length = 1234;
  uint32_t stamp = 5678;
  EXPECT_EQ(q.pop(dest, length, stamp), 0);
  EXPECT_EQ(length, 1234);
  EXPECT_EQ(stamp, 5678u);
  EXPECT_EQ(dest, std::vector<uint8_t>(3, 0xAB));
}

TEST(PacketQueue, FlushEmptiesAndLaterUseWorks) {
  PacketQueue q;
  q.initialise();
  q.flush();
  EXPECT_EQ(q.count(), 0);
  std::vector<uint8_t> big(100000, 1);
  for (int i = 0; i < 50; ++i) q.push(big.data(), int32_t(big.size()), uint32_t(i));
  EXPECT_EQ(q.count(), 50);
  q.flush();
  EXPECT_EQ(q.count(), 0);
  std::vector<uint8_t> dest;
  int32_t length = 0;
  uint32_t stamp = 0;
  EXPECT_EQ(q.pop(dest, length, stamp), 0);
  auto b = bytes("after");
  q.push(b.data(), 5, 9);
  ASSERT_EQ(q.pop(dest, length, stamp), 1);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(stamp, 9u);
}

TEST(PacketQueue, LargePacketGrowsTheConsumerBuffer) {
  // A key frame far beyond the nominal 65535-byte video buffer arrives whole.
  PacketQueue q;
  std::vector<uint8_t> frame(3 * 1024 * 1024);
  // Multiplying by 7 modulo 256 runs through all 256 byte values before repeating, so a block
  // shifted by less than 256 bytes would not compare equal.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7);
  ASSERT_EQ(q.push(frame.data(), int32_t(frame.size()), 1), 1);
  // Starts smaller than the frame, so pop has to enlarge it to hold all 3145728 bytes.
  std::vector<uint8_t> dest(kNominalVideoPacket);
  int32_t length = 0;
  uint32_t stamp = 0;
  ASSERT_EQ(q.pop(dest, length, stamp), 1);
  ASSERT_EQ(length, int32_t(frame.size()));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), dest.begin()));
}

TEST(PacketQueue, RefusesNegativeLengthsAndCopiesTheCallersBytes) {
  PacketQueue q;
  uint8_t b[2] = {1, 2};
  EXPECT_EQ(q.push(b, -1, 0), 0);
  EXPECT_EQ(q.push(nullptr, 2, 0), 0);
  EXPECT_EQ(q.count(), 0);
  ASSERT_EQ(q.push(b, 2, 0), 1);
  b[0] = 9;  // the queue holds its own copy
  std::vector<uint8_t> dest;
  int32_t length = 0;
  uint32_t stamp = 0;
  ASSERT_EQ(q.pop(dest, length, stamp), 1);
  EXPECT_EQ(dest[0], 1);
}

TEST(MediaQueues, VideoNalGetsTheStartCodeAndAudioStaysApart) {
  MediaQueues mq;
  const uint8_t nal[] = {0x65, 0x88, 0x84};
  const uint8_t aac[] = {0x01, 0x21};
  ASSERT_EQ(mq.pushVideoNal(nal, 3, 33), 1);
  ASSERT_EQ(mq.pushAudio(aac, 2, 44), 1);
  EXPECT_EQ(mq.videoQueue.count(), 1);
  EXPECT_EQ(mq.audioQueue.count(), 1);
  std::vector<uint8_t> dest;
  int32_t length = 0;
  uint32_t stamp = 0;
  ASSERT_EQ(mq.videoQueue.pop(dest, length, stamp), 1);
  // Three bytes went in and seven come out: 0, 0, 0, 1 and then the NAL. The audio packet below
  // keeps its length of 2, so nothing is put in front of it.
  EXPECT_EQ(std::vector<uint8_t>(dest.begin(), dest.begin() + length),
            (std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0x88, 0x84}));
  EXPECT_EQ(stamp, 33u);
  ASSERT_EQ(mq.audioQueue.pop(dest, length, stamp), 1);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(stamp, 44u);
}

}  // namespace
}  // namespace lanterna
