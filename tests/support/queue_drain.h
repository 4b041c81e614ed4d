#pragma once
// Emptying a packet queue into plain values, and setting the play mode, for
// the tests of the layers that fill the queues.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/player_app.h"
#include "media/packet_queue.h"

namespace lanterna::test {

struct QueuedPacket {
  std::vector<uint8_t> bytes;
  uint32_t timestamp;
};

inline std::vector<QueuedPacket> drain(PacketQueue& q) {
  std::vector<QueuedPacket> out;
  std::vector<uint8_t> dest;
  int32_t length = 0;
  uint32_t stamp = 0;
  while (q.pop(dest, length, stamp)) out.push_back({std::vector<uint8_t>(dest.begin(), dest.begin() + length), stamp});
  return out;
}

inline void setMode(const char* mode) {
  std::memset(app().stream.mode, 0, sizeof app().stream.mode);
  std::memcpy(app().stream.mode, mode, strnlen(mode, sizeof app().stream.mode - 1));
}

}  // namespace lanterna::test
