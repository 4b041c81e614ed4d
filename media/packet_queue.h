#pragma once
// First-in, first-out queues of time-stamped packets between the receive
// thread (the only producer) and the decoding threads (one consumer each).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace lanterna {

struct MediaPacket {
  uint8_t* payload = nullptr;  // owned copy of exactly `length` bytes
  int32_t length = 0;
  uint32_t timestamp = 0;      // milliseconds
  uint32_t generation = 0;     // the queue's generation when the packet was queued
};

class PacketQueue {
 public:
  PacketQueue() = default;
  ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  void initialise();
  void destroy();
  // Appends a copy of the bytes; 1 queued (or dropped, when a flush ran while
  // it was being copied), 0 out of memory.
  int push(const uint8_t* bytes, int32_t length, uint32_t timestamp);
  // As push, with the payload made of `head` followed by `body`, so a caller
  // that prefixes bytes (a start code) needs no buffer of its own.
  int pushJoined(const uint8_t* head, int32_t headLength, const uint8_t* body, int32_t bodyLength,
                 uint32_t timestamp);
  // Removes the oldest packet into `dest`, which grows to hold it (so large
  // key frames are never cut); 1 delivered, 0 empty (outputs untouched).
  int pop(std::vector<uint8_t>& dest, int32_t& length, uint32_t& timestamp);
  // As pop, also giving the generation the packet was queued under. When
  // generation() has moved past it, a flush ran as the packet was taken out:
  // it belongs to what the flush dropped.
  int pop(std::vector<uint8_t>& dest, int32_t& length, uint32_t& timestamp, uint32_t& generation);
  // Read without the lock.
  int32_t count() const { return count_.load(std::memory_order_acquire); }
  // Drops every queued packet and advances the generation, so that a packet
  // still on its way in from before the flush is known as stale.
  void flush();
  uint32_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Time stamps of the oldest and the newest queued packet; false when empty.
  bool timeSpan(uint32_t& oldest, uint32_t& newest);
  // Shows every queued packet to `visit`, oldest first, under the lock, until
  // it returns false. `visit` must not call back into the queue.
  void inspect(const std::function<bool(const MediaPacket&)>& visit);
  // From the oldest packet on: Drop removes it, Keep leaves it, Stop ends the
  // walk. Returns how many were dropped. `verdict` runs under the lock.
  enum class Verdict { Drop, Keep, Stop };
  int32_t dropFront(const std::function<Verdict(const MediaPacket&)>& verdict);

  // What was queued since the last flush: how many packets, the stamp of the
  // first and the highest stamp. They tell a stream that carries no sound (or
  // no pictures) from one whose other medium is merely late.
  uint32_t pushedSinceFlush() const { return pushed_.load(std::memory_order_acquire); }
  uint32_t firstPushedStamp() const { return firstStamp_.load(std::memory_order_acquire); }
  uint32_t newestPushedStamp() const { return newestStamp_.load(std::memory_order_acquire); }

 private:
  struct Node {
    Node* prev;
    Node* next;
    MediaPacket packet;
  };
  void freeAllUnlocked();
  Node head_{&head_, &head_, {}};  // sentinel of the doubly linked list
  std::recursive_mutex lock_;
  std::atomic<int32_t> count_{0};
  std::atomic<uint32_t> generation_{0};
  std::atomic<uint32_t> pushed_{0};
  std::atomic<uint32_t> firstStamp_{0};
  std::atomic<uint32_t> newestStamp_{0};
};

struct MediaQueues {
  PacketQueue videoQueue;  // H.264 NAL units in Annex B form
  PacketQueue audioQueue;  // FLV AAC packets, or live audio frames
  int pushVideo(const uint8_t* bytes, int32_t length, uint32_t timestamp) {
    return videoQueue.push(bytes, length, timestamp);
  }
  int pushAudio(const uint8_t* bytes, int32_t length, uint32_t timestamp) {
    return audioQueue.push(bytes, length, timestamp);
  }
  // Queues 00 00 00 01 + the NAL unit on videoQueue.
  int pushVideoNal(const uint8_t* nal, int32_t length, uint32_t timestamp) {
    static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
    return videoQueue.pushJoined(kStartCode, 4, nal, length, timestamp);
  }
  // Drops what both queues hold, video first.
  void flush() {
    videoQueue.flush();
    audioQueue.flush();
  }
};

// The consumers' nominal buffer sizes; packets beyond them grow the buffer.
inline constexpr int32_t kNominalVideoPacket = 65535;
inline constexpr int32_t kNominalAudioPacket = 2048;

}  // namespace lanterna
