#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "media/packet_queue.h"

namespace lanterna {
namespace {

// A consumer sees count() > 0, the other thread flushes, then the consumer
// pops: the pop must find the queue empty and nothing may be left locked.
TEST(PacketQueueThreads, FlushBetweenCountAndPop) {
  PacketQueue q;
  q.initialise();
  const uint8_t b[4] = {1, 2, 3, 4};
  q.push(b, 4, 1);
  std::atomic<int> step{0};
  int popResult = -1;
  std::thread consumer([&] {
    EXPECT_GT(q.count(), 0);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    std::vector<uint8_t> dest;
    int32_t length = 77;
    uint32_t stamp = 88;
    popResult = q.pop(dest, length, stamp);
    EXPECT_EQ(length, 77);
    EXPECT_EQ(stamp, 88u);
  });
  while (step.load() != 1) std::this_thread::yield();
  q.flush();
  step = 2;
  consumer.join();
  EXPECT_EQ(popResult, 0);
  // Later operations on both sides proceed.
  EXPECT_EQ(q.push(b, 4, 2), 1);
  std::vector<uint8_t> dest;
  int32_t length = 0;
  uint32_t stamp = 0;
  EXPECT_EQ(q.pop(dest, length, stamp), 1);
  q.flush();
  EXPECT_EQ(q.count(), 0);
}

// One producer, one consumer and a flusher at once: every packet that comes
// out is whole and in order, and nothing deadlocks.
TEST(PacketQueueThreads, ProducerConsumerAndFlusherTogether) {
  PacketQueue q;
  constexpr uint32_t kPackets = 20000;
  std::atomic<bool> producing{true};
  std::thread producer([&] {
    std::vector<uint8_t> payload(64);
    for (uint32_t i = 0; i < kPackets; ++i) {
      for (auto& byte : payload) byte = uint8_t(i);
      q.push(payload.data(), int32_t(1 + i % 64), i);
    }
    producing = false;
  });
  std::thread flusher([&] {
    for (int i = 0; i < 200 && producing.load(); ++i) {
      q.flush();
      std::this_thread::yield();
    }
  });
  std::vector<uint8_t> dest;
  int64_t last = -1;
  bool ordered = true, whole = true;
  while (producing.load() || q.count() > 0) {
    if (q.count() == 0) {
      std::this_thread::yield();
      continue;
    }
    int32_t length = 0;
    uint32_t stamp = 0;
    if (!q.pop(dest, length, stamp)) continue;
    if (int64_t(stamp) <= last) ordered = false;
    last = stamp;
    if (length != int32_t(1 + stamp % 64)) whole = false;
    for (int32_t k = 0; k < length; ++k)
      if (dest[size_t(k)] != uint8_t(stamp)) whole = false;
  }
  producer.join();
  flusher.join();
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(whole);
  EXPECT_EQ(q.count(), 0);
}


// A packet whose copy is being made while a flush runs belongs to what the
// flush dropped: it must never be found queued under the new generation.
// Large payloads keep each push's copy long enough for flushes to land in it.
TEST(PacketQueueThreads, APacketMadeDuringAFlushIsNeverQueued) {
  PacketQueue q;
  q.initialise();
  std::atomic<bool> running{true};
  std::atomic<uint32_t> flushes{0};
  std::thread flusher([&] {
    while (running.load()) {
      q.flush();
      flushes.fetch_add(1);
      // A short breath, so that what a push linked stays long enough to be seen.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(40);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
  });
  std::vector<uint8_t> payload(512 * 1024, 0x5A);
  int overlapped = 0, stale = 0;
  for (int i = 0; i < 3000 && overlapped < 300; ++i) {
    const uint32_t before = flushes.load();
    q.push(payload.data(), int32_t(payload.size()), uint32_t(i));
    if (flushes.load() != before) ++overlapped;
    // Under the queue's lock no flush can run: every packet there must carry
    // the generation in force.
    q.inspect([&](const MediaPacket& p) {
      if (p.generation != q.generation()) ++stale;
      return true;
    });
  }
  running = false;
  flusher.join();
  EXPECT_GT(overlapped, 0) << "no push ran during a flush";
  EXPECT_EQ(stale, 0);
}

}  // namespace
}  // namespace lanterna
