#include "media/flv_reader.h"

#include <cmath>
#include <cstring>

#include "core/stream_properties.h"
#include "media/avc_config.h"
#include "media/packet_queue.h"

namespace lanterna {

namespace {

constexpr int kMaxAmfDepth = 32;  // real metadata nests 3 deep; more is hostile
constexpr size_t kAmfTextLimit = 64;

uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t be24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
uint32_t be32(const uint8_t* p) { return (be24(p) << 8) | p[3]; }

double beDouble(const uint8_t* p) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Magnitude truncated toward zero; out-of-range values saturate instead of
// being undefined, NaN gives 0.
int32_t truncatedMagnitude(double value) {
  if (std::isnan(value)) return 0;
  const double m = std::fabs(value);
  if (m >= 2147483647.0) return 2147483647;
  return static_cast<int32_t>(m);
}

}  // namespace

void FlvReader::resetReader() {
  tagDataSize_ = 0;
  tagTimestamp_ = 0;
  std::memset(key_, 0, sizeof key_);
  metadata = FlvMetadata{};
}

int FlvReader::checkHeader(const uint8_t* bytes, size_t available, size_t& consumed) {
  if (!bytes || available < kFlvHeaderSize) return -1;
  if (bytes[0] != 'F' || bytes[1] != 'L' || bytes[2] != 'V') return -1;
  if (bytes[3] != 1 || be32(bytes + 5) != kFlvHeaderSize) return -1;
  headerFlags_ = bytes[4];
  consumed = kFlvHeaderSize;
  return 0;
}

void FlvReader::forgetLastStamps() {
  video_.seen = false;
  audio_.seen = false;
}

uint32_t FlvReader::relativeStamp(MediaTimeLine& line, int64_t stamp, int32_t defaultStep) {
  // One tag is one unit, so the last ordinary distance is its length.
  line.take(stamp, line.step > 0 ? line.step : defaultStep);
  int64_t relative = stamp - line.base;
  if (relative < 0) relative = 0;  // a little before the base: held at it
  if (relative > int64_t(UINT32_MAX)) relative = UINT32_MAX;
  line.lastRelative = relative;
  return static_cast<uint32_t>(relative);
}

int FlvReader::readTag(const uint8_t* bytes, size_t available, size_t& consumed) {
  consumed = 0;
  if (!bytes || available <= 8) return 0;
  const uint8_t type = bytes[4];
  if (type != 8 && type != 9 && type != 18) return -1;
  const uint32_t size = be24(bytes + 5);
  if (available < size_t(size) + kFlvTagOverhead) return 0;
  consumed = size_t(size) + kFlvTagOverhead;
  tagDataSize_ = size;
  const uint32_t stamp = (uint32_t(bytes[11]) << 24) | be24(bytes + 8);
  tagTimestamp_ = stamp;
  const uint8_t* data = bytes + kFlvTagOverhead;

  if (baseArmed.load(std::memory_order_relaxed) && !armNoted_) {
    // A new playback: nothing of the last one's time line holds.
    armNoted_ = true;
    audioBased_ = false;
    video_ = MediaTimeLine{};
    audio_ = MediaTimeLine{};
  }
  if (type == 18) {
    readScript(data, size);
  } else if (type == 9) {
    if (baseArmed.load(std::memory_order_relaxed)) {
      // The first video tag of a playback is its origin, for both media.
      baseArmed.store(0, std::memory_order_relaxed);
      armNoted_ = false;
      baseTimestamp.store(tagTimestamp_, std::memory_order_relaxed);
      video_ = MediaTimeLine{};
      video_.base = tagTimestamp_;
      audio_.base = tagTimestamp_;
    }
    const bool flive = reportsFlive();
    if (flive && flive_.measureRate->load(std::memory_order_relaxed) == 1) measureFrameRate(tagTimestamp_);
    // Jumps are judged in decode order, so B-frames' presentation times are none.
    const uint32_t relative = relativeStamp(video_, tagTimestamp_, 40);
    handleAvcTag(queues_, data, size, relative, flive ? flive_.stream : nullptr);
  } else {
    if (baseArmed.load(std::memory_order_relaxed) && !audioBased_) {
      audioBased_ = true;
      // Sound before the first picture (or a stream without pictures) is
      // measured from its own first tag until a picture sets the origin.
      audio_ = MediaTimeLine{};
      audio_.base = tagTimestamp_;
    }
    // An empty tag has no audio header byte, nothing to queue and no time.
    if (size >= 1) {
      const uint32_t audioStamp = relativeStamp(audio_, tagTimestamp_, 23);
      if (MediaQueues* q = queues_) q->pushAudio(data + 1, static_cast<int32_t>(size - 1), audioStamp);
    }
  }
  return 0;
}

void FlvReader::measureFrameRate(int64_t tagTime) {
  std::atomic<int32_t>& count = *flive_.rateSampleCount;
  const int32_t samples = count.load(std::memory_order_relaxed);
  if (samples <= 20) {
    count.store(samples + 1, std::memory_order_relaxed);
    return;
  }
  // 21 intervals over the time they took; an interval that did not move
  // forward gives no rate, and a rate of 0 no frame interval.
  const int64_t elapsed = tagTime - baseTimestamp.load(std::memory_order_relaxed);
  if (elapsed > 0) {
    const uint16_t rate = static_cast<uint16_t>(int64_t(samples) * 1000 / elapsed);
    flive_.stream->setFrameRate(rate);
  }
  flive_.measureRate->store(0);
}

void FlvReader::readScript(const uint8_t* data, uint32_t size) {
  if (size < 3 || data[0] != 2) return;
  const uint32_t nameLength = be16(data + 1);
  if (nameLength >= 20 || 3 + nameLength > size) return;
  static constexpr char kName[] = "onMetaData";
  if (nameLength != sizeof kName - 1 || std::memcmp(data + 3, kName, nameLength) != 0) return;
  // Only keys read from this tag may name its numbers.
  std::memset(key_, 0, sizeof key_);
  size_t used = 0;
  readValue(data + 3 + nameLength, size - 3 - nameLength, 0, used);
}

void FlvReader::keepNumber(double value) {
  const int32_t n = truncatedMagnitude(value);
  if (std::strcmp(key_, "framerate") == 0) metadata.frameRate = n;
  else if (std::strcmp(key_, "filesize") == 0 || std::strcmp(key_, "bytelength") == 0) metadata.fileSize = n;
  else if (std::strcmp(key_, "duration") == 0) metadata.durationSeconds = n;
  else if (std::strcmp(key_, "width") == 0) metadata.width = n;
  else if (std::strcmp(key_, "height") == 0) metadata.height = n;
}

bool FlvReader::readValue(const uint8_t* p, size_t extent, int depth, size_t& used) {
  if (depth > kMaxAmfDepth || extent < 1) return false;
  const size_t rest = extent - 1;
  size_t inner = 0;
  switch (p[0]) {
    case 0:  // Number
      if (rest < 8) return false;
      if (depth == 1) keepNumber(beDouble(p + 1));
      used = 9;
      return true;
    case 1:  // Boolean
      if (rest < 1) return false;
      used = 2;
      return true;
    case 2: {  // String
      if (rest < 2) return false;
      const size_t length = be16(p + 1);
      if (length >= kAmfTextLimit || rest < 2 + length) return false;
      used = 3 + length;
      return true;
    }
    case 3:  // Object
      if (!readPairs(p + 1, rest, depth, false, inner)) return false;
      used = 1 + inner;
      return true;
    case 5:  // Null
    case 6:  // Undefined
      used = 1;
      return true;
    case 7:  // Reference: a 16-bit index
      if (rest < 2) return false;
      used = 3;
      return true;
    case 8:  // ECMA array: the count is not trusted, the end marker is
      if (rest < 4) return false;
      if (!readPairs(p + 5, rest - 4, depth, true, inner)) return false;
      used = 5 + inner;
      return true;
    case 10: {  // Strict array
      if (rest < 4) return false;
      const uint32_t count = be32(p + 1);
      size_t pos = 5;
      for (uint32_t i = 0; i < count; ++i) {
        if (extent - pos < 2) break;
        if (!readValue(p + pos, extent - pos, depth + 1, inner)) return false;
        pos += inner;
      }
      used = pos;
      return true;
    }
    case 11:  // Date
      if (rest < 10) return false;
      used = 11;
      return true;
    default:
      return false;
  }
}

bool FlvReader::readPairs(const uint8_t* p, size_t extent, int depth, bool ecma, size_t& used) {
  size_t pos = 0;
  for (;;) {
    const size_t remaining = extent - pos;
    if (remaining < 3) {
      // Too short for another pair: only the end marker's last byte may be here.
      if (remaining == 0 || p[pos] != 9) return false;
      used = pos + 1;
      return true;
    }
    const size_t keyLength = be16(p + pos);
    if (keyLength == 0 && p[pos + 2] == 9) {
      used = pos + 3;
      return true;
    }
    if (keyLength == 0 && !ecma) return false;
    if (remaining < 2 + keyLength) return false;
    if (ecma) {
      if (keyLength >= kAmfTextLimit) return false;
      std::memset(key_, 0, sizeof key_);
      std::memcpy(key_, p + pos + 2, keyLength);
    }
    pos += 2 + keyLength;
    size_t inner = 0;
    if (!readValue(p + pos, extent - pos, depth + 1, inner)) return false;
    pos += inner;
  }
}

const uint8_t* FlvReader::findKeyFrameTag(const uint8_t* begin, const uint8_t* end, const uint8_t*& searchPos) {
  static constexpr uint8_t kPattern[5] = {0x00, 0x00, 0x00, 0x17, 0x01};
  static constexpr size_t kPatternOffset = 12;  // from the record start
  // Sunday shift table: distance from the byte after the window to its last
  // occurrence in the pattern, 6 for bytes not in it.
  struct Shift {
    uint8_t table[256];
    constexpr Shift() : table() {
      for (auto& t : table) t = 6;
      table[0x00] = 3;
      table[0x17] = 2;
      table[0x01] = 1;
    }
  };
  static constexpr Shift kShift;

  const uint8_t* pos = searchPos;
  if (!begin || !end || end < begin) return nullptr;
  if (!pos || pos < begin) pos = begin;
  while (pos < end && size_t(end - pos) > kPatternOffset) {
    if (std::memcmp(pos, kPattern, sizeof kPattern) == 0) {
      if (size_t(pos - begin) >= kPatternOffset) {
        searchPos = pos;
        return pos - kPatternOffset;
      }
      ++pos;  // the record would start before the buffer
    }
    pos += kShift.table[pos[5]];
  }
  if (pos > end) pos = end;
  searchPos = pos;
  return nullptr;
}

const uint8_t* FlvReader::findAudioTag(const uint8_t* begin, const uint8_t* end, const uint8_t*& searchPos) {
  const uint8_t* pos = searchPos;
  if (!begin || !end || end < begin) return nullptr;
  if (!pos || pos < begin) pos = begin;
  // A record: previous-tag-size (4), type 8, size (3), stamp (4), stream id 0
  // (3), then AAC (sound format 10) raw block (packet type 1).
  constexpr size_t kNeed = kFlvTagOverhead + 2;
  for (; size_t(end - pos) >= kNeed; ++pos) {
    if (pos[4] != 8 || pos[12] != 0 || pos[13] != 0 || pos[14] != 0) continue;
    if ((pos[15] >> 4) != 10 || pos[16] != 1) continue;
    const uint32_t size = be24(pos + 5);
    if (size < 2 || size > 16384) continue;  // no AAC frame is that large
    const size_t next = kFlvTagOverhead + size_t(size);
    if (size_t(end - pos) >= next + 4) {
      if (be32(pos + next) != size + 11) continue;
    } else {
      break;  // cannot be confirmed yet: wait for more bytes here
    }
    searchPos = pos;
    return pos;
  }
  searchPos = pos;
  return nullptr;
}

}  // namespace lanterna
