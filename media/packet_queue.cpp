/*
 * Keeps packets in a circular doubly linked list around a sentinel, so an empty queue is one whose
 * sentinel points to itself. Each packet is a single heap block that is copied in before the lock
 * is taken, and copied out and freed after it is released. The lock therefore covers little more
 * than relinking and counters, except where a caller's callback runs under it. A generation
 * number, advanced by each flush, ties packets still being copied on either side to the contents
 * they belonged to.
 */
#include "media/packet_queue.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace lanterna {

PacketQueue::~PacketQueue() { freeAllUnlocked(); }

void PacketQueue::initialise() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  freeAllUnlocked();
}

// Takes no lock, so no other thread may be using the queue at this point.
void PacketQueue::destroy() { freeAllUnlocked(); }

int PacketQueue::push(const uint8_t* bytes, int32_t length, uint32_t timestamp) {
  return pushJoined(nullptr, 0, bytes, length, timestamp);
}

int PacketQueue::pushJoined(const uint8_t* head, int32_t headLength, const uint8_t* body,
                            int32_t bodyLength, uint32_t timestamp) {
  if (headLength < 0 || bodyLength < 0 || (headLength > 0 && !head) || (bodyLength > 0 && !body)) return 0;
  // Tested by subtraction because the sum itself could overflow: with a head of 4 and a body of
  // 2147483644 the limit is 3, so the packet is refused.
  if (headLength > std::numeric_limits<int32_t>::max() - bodyLength) return 0;
  const int32_t length = headLength + bodyLength;
  // Read before the copy: a flush that runs while this packet is being made
  // leaves it marked with the generation it flushed away.
  const uint32_t generation = generation_.load(std::memory_order_acquire);
  // Record and payload in one block: the payload follows the node. The copy is
  // made before the lock so the consumers never wait on a large memcpy.
  void* block = std::malloc(sizeof(Node) + static_cast<size_t>(length));
  if (!block) return 0;
  Node* node = new (block) Node{};
  uint8_t* payload = reinterpret_cast<uint8_t*>(node + 1);
  if (headLength > 0) std::memcpy(payload, head, static_cast<size_t>(headLength));
  if (bodyLength > 0) std::memcpy(payload + headLength, body, static_cast<size_t>(bodyLength));
  node->packet.payload = payload;
  node->packet.length = length;
  node->packet.timestamp = timestamp;
  node->packet.generation = generation;

  std::lock_guard<std::recursive_mutex> guard(lock_);
  // flush() advances the generation under this same lock, so the answer cannot change before the
  // node is linked.
  if (generation != generation_.load(std::memory_order_relaxed)) {
    // Flushed while it was being made: it belongs to what the flush dropped.
    std::free(node);
    return 1;
  }
  // With an empty list head_.prev is the sentinel itself, so the same four assignments serve the
  // first packet too.
  node->next = &head_;
  node->prev = head_.prev;
  head_.prev->next = node;
  head_.prev = node;
  const uint32_t pushed = pushed_.load(std::memory_order_relaxed);
  // The stamps are stored before pushed_, so a reader that sees a nonzero pushedSinceFlush() also
  // finds stamps set since that flush.
  if (pushed == 0) {
    firstStamp_.store(timestamp, std::memory_order_release);
    newestStamp_.store(timestamp, std::memory_order_release);
  } else if (static_cast<int32_t>(timestamp - newestStamp_.load(std::memory_order_relaxed)) > 0) {
    newestStamp_.store(timestamp, std::memory_order_release);
  }
  pushed_.store(pushed + 1, std::memory_order_release);
  count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  return 1;
}

int PacketQueue::pop(std::vector<uint8_t>& dest, int32_t& length, uint32_t& timestamp) {
  uint32_t generation = 0;
  return pop(dest, length, timestamp, generation);
}

int PacketQueue::pop(std::vector<uint8_t>& dest, int32_t& length, uint32_t& timestamp, uint32_t& generation) {
  Node* node;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    node = head_.next;
    if (node == &head_) return 0;
    node->prev->next = node->next;
    node->next->prev = node->prev;
    count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  }
  // The node is ours now; copy and free it outside the lock.
  const MediaPacket& packet = node->packet;
  // The buffer grows but is not shrunk, so the caller must go by `length`, not dest.size(); bytes
  // past it are left from earlier use.
  if (dest.size() < static_cast<size_t>(packet.length)) dest.resize(static_cast<size_t>(packet.length));
  if (packet.length > 0) std::memcpy(dest.data(), packet.payload, static_cast<size_t>(packet.length));
  length = packet.length;
  timestamp = packet.timestamp;
  generation = packet.generation;
  std::free(node);
  return 1;
}

void PacketQueue::flush() {
  Node* first;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Advanced even when the list is empty, since a packet may be in the middle of being copied in
    // or out.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    pushed_.store(0, std::memory_order_release);
    if (head_.next == &head_) {
      count_.store(0, std::memory_order_release);
      return;
    }
    // Detach the whole chain under the lock; free it after.
    first = head_.next;
    // The last node pointed back to the sentinel; the null gives the loop below its end.
    head_.prev->next = nullptr;
    head_.next = head_.prev = &head_;
    count_.store(0, std::memory_order_release);
  }
  while (first) {
    Node* next = first->next;
    std::free(first);
    first = next;
  }
}

bool PacketQueue::timeSpan(uint32_t& oldest, uint32_t& newest) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (head_.next == &head_) return false;
  // These are the two ends in queue order, not the lowest and highest stamps: 40, 80, 60 gives 40
  // and 60.
  oldest = head_.next->packet.timestamp;
  newest = head_.prev->packet.timestamp;
  return true;
}

void PacketQueue::inspect(const std::function<bool(const MediaPacket&)>& visit) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (Node* node = head_.next; node != &head_; node = node->next) {
    if (!visit(node->packet)) return;
  }
}

int32_t PacketQueue::dropFront(const std::function<Verdict(const MediaPacket&)>& verdict) {
  Node* dropped = nullptr;  // unlinked under the lock, freed after it
  int32_t n = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Node* node = head_.next;
    while (node != &head_) {
      // Saved first, because dropping the node reuses its `next` for the chain of dropped ones.
      Node* next = node->next;
      const Verdict v = verdict(node->packet);
      if (v == Verdict::Stop) break;
      if (v == Verdict::Drop) {
        node->prev->next = node->next;
        node->next->prev = node->prev;
        node->next = dropped;
        dropped = node;
        ++n;
      }
      node = next;
    }
    // Only the count of held packets falls; pushed_ and the generation stay, as these packets were
    // still queued since the last flush.
    if (n > 0) count_.store(count_.load(std::memory_order_relaxed) - n, std::memory_order_release);
  }
  while (dropped) {
    Node* next = dropped->next;
    std::free(dropped);
    dropped = next;
  }
  return n;
}

// The caller provides the exclusion. Unlike flush(), this leaves the generation as it was.
void PacketQueue::freeAllUnlocked() {
  Node* node = head_.next;
  while (node != &head_) {
    Node* next = node->next;
    std::free(node);
    node = next;
  }
  head_.next = head_.prev = &head_;
  count_.store(0, std::memory_order_release);
  pushed_.store(0, std::memory_order_release);
}

}  // namespace lanterna
