// Feeds arbitrary bytes to the FLV reader the way the download does: the
// file header when present, then readTag over whatever remains, so the AMF0
// metadata reader and the AVC handling see hostile tag data. The first byte
// picks the play mode (flive also parses each SPS and measures the rate),
// and the key-frame search runs over the same bytes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/stream_properties.h"
#include "media/flv_reader.h"
#include "media/packet_queue.h"

using namespace lanterna;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static MediaQueues queues;
  FlvReader reader;
  reader.setQueues(&queues);
  const bool flive = data[0] & 1;
  // What a playback learns of a live FLV stream, fresh for each input.
  StreamProperties stream;
  std::atomic<uint8_t> measureRate{1};
  std::atomic<int32_t> rateSampleCount{0};
  reader.setFliveReport(flive ? FliveReport{&stream, &measureRate, &rateSampleCount} : FliveReport{});
  ++data;
  --size;

  size_t pos = 0, used = 0;
  if (reader.checkHeader(data, size, used) == 0) pos = used;
  while (pos < size) {
    if (reader.readTag(data + pos, size - pos, used) != 0 || used == 0) break;
    pos += used;
  }
  const uint8_t* searchPos = data;
  const uint8_t* found = FlvReader::findKeyFrameTag(data, data + size, searchPos);
  if (found && (found < data || found + 17 > data + size)) __builtin_trap();
  if (!found && (searchPos < data || searchPos > data + size)) __builtin_trap();

  // Every queued packet must come out whole.
  std::vector<uint8_t> dest;
  int32_t length = 0;
  uint32_t stamp = 0;
  while (queues.videoQueue.pop(dest, length, stamp))
    if (length < 4 || std::memcmp(dest.data(), "\0\0\0\1", 4) != 0) __builtin_trap();
  while (queues.audioQueue.pop(dest, length, stamp)) {
  }
  return 0;
}
