#include "media/avc_config.h"

#include <cstring>

#include "core/stream_properties.h"
#include "media/packet_queue.h"

namespace lanterna {

namespace {

uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Profiles whose SPS carries chroma format, bit depths and scaling matrices.
bool hasChromaInfo(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 144: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

void skipScalingList(BitReader& br, int entries) {
  int32_t last = 8, next = 8;
  for (int j = 0; j < entries && !br.overrun(); ++j) {
    if (next != 0) {
      const int64_t sum = int64_t(last) + br.se();
      next = static_cast<int32_t>(((sum % 256) + 256) % 256);
    }
    if (next != 0) last = next;
  }
}

}  // namespace

int BitReader::bit() {
  // A 03 after two zero bytes is emulation prevention, not SPS data.
  if (bitPos_ == 0 && zeros_ >= 2 && bytePos_ < length_ && data_[bytePos_] == 3) {
    ++bytePos_;
    zeros_ = 0;
  }
  if (bytePos_ >= length_) {
    overrun_ = true;
    return 0;
  }
  const int b = (data_[bytePos_] >> (7 - bitPos_)) & 1;
  if (++bitPos_ == 8) {
    zeros_ = data_[bytePos_] == 0 ? zeros_ + 1 : 0;
    bitPos_ = 0;
    ++bytePos_;
  }
  return b;
}

uint32_t BitReader::bits(int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 1) | static_cast<uint64_t>(bit());
  return static_cast<uint32_t>(v);
}

uint32_t BitReader::ue() {
  int zeros = 0;
  while (bit() == 0) {
    if (overrun_) return 0;
    if (++zeros > 31) {
      overrun_ = true;  // no valid code is this long
      return 0;
    }
  }
  const uint64_t value = (uint64_t(1) << zeros) - 1 + bits(zeros);
  return static_cast<uint32_t>(value);
}

int32_t BitReader::se() {
  const uint64_t k = ue();
  if (k & 1) return static_cast<int32_t>((k + 1) / 2);
  return -static_cast<int32_t>(k / 2);
}

int parseSpsSize(const uint8_t* sps, size_t length, int32_t& width, int32_t& height) {
  if (!sps || length < 2) return 0;
  BitReader br(sps + 1, length - 1);
  const uint32_t profile = br.bits(8);
  br.skip(16);  // constraint flags, level_idc
  br.ue();      // seq_parameter_set_id
  if (hasChromaInfo(profile)) {
    if (br.ue() == 3) br.skip(1);  // separate_colour_plane_flag
    br.ue();                       // bit_depth_luma_minus8
    br.ue();                       // bit_depth_chroma_minus8
    br.skip(1);                    // qpprime_y_zero_transform_bypass_flag
    if (br.bits(1)) {
      // Eight lists: the picture is taken as 4:2:0 throughout.
      for (int i = 0; i < 8 && !br.overrun(); ++i)
        if (br.bits(1)) skipScalingList(br, i < 6 ? 16 : 64);
    }
  }
  br.ue();  // log2_max_frame_num_minus4
  const uint32_t pocType = br.ue();
  if (pocType == 0) {
    br.ue();
  } else if (pocType == 1) {
    br.skip(1);
    br.se();
    br.se();
    const uint32_t cycle = br.ue();
    for (uint32_t i = 0; i < cycle && !br.overrun(); ++i) br.se();
  }
  br.ue();      // num_ref_frames
  br.skip(1);   // gaps_in_frame_num_value_allowed_flag
  const int64_t widthMbs = int64_t(br.ue()) + 1;
  const int64_t heightMapUnits = int64_t(br.ue()) + 1;
  const int64_t frameMbsOnly = br.bits(1);
  if (!frameMbsOnly) br.skip(1);  // mb_adaptive_frame_field_flag
  br.skip(1);                     // direct_8x8_inference_flag
  int64_t left = 0, right = 0, top = 0, bottom = 0;
  if (br.bits(1)) {
    left = br.ue();
    right = br.ue();
    top = br.ue();
    bottom = br.ue();
  }
  if (br.overrun()) return 0;
  const int64_t w = 16 * widthMbs - 2 * (left + right);
  const int64_t h = 16 * (2 - frameMbsOnly) * heightMapUnits - 2 * (2 - frameMbsOnly) * (top + bottom);
  if (w < 1 || w > 65535 || h < 1 || h > 65535) return 0;
  width = static_cast<int32_t>(w);
  height = static_cast<int32_t>(h);
  return 1;
}

int handleAvcTag(MediaQueues* queues, const uint8_t* data, uint32_t size, uint32_t timestamp,
                 StreamProperties* spsSizeTo) {
  if (!data || size < 1 || (data[0] & 0x0f) != 7) return -1;
  if (size < 2) return -1;
  auto queue = [&](const uint8_t* nal, uint32_t length) {
    if (queues) queues->pushVideoNal(nal, static_cast<int32_t>(length), timestamp);
  };

  if (data[1] == 0) {
    // AVC decoder configuration record; every count and length is checked
    // against the tag so a short header stops here.
    if (size < 11) return -1;
    size_t pos = 11;
    const uint32_t spsCount = data[10] & 31;
    for (uint32_t i = 0; i < spsCount; ++i) {
      if (pos + 2 > size) return -1;
      const uint32_t length = be16(data + pos);
      pos += 2;
      if (pos + length > size) return -1;
      queue(data + pos, length);
      // An SPS whose size cannot be read leaves the size as it was; its
      // PPS still belongs to the decoder, so the record goes on.
      int32_t w = 0, h = 0;
      if (spsSizeTo && parseSpsSize(data + pos, length, w, h)) {
        spsSizeTo->setPictureSize(static_cast<uint16_t>(w), static_cast<uint16_t>(h));
      }
      pos += length;
    }
    if (pos + 1 > size) return -1;
    const uint32_t ppsCount = data[pos++];
    for (uint32_t i = 0; i < ppsCount; ++i) {
      if (pos + 2 > size) return -1;
      const uint32_t length = be16(data + pos);
      pos += 2;
      if (pos + length > size) return -1;
      queue(data + pos, length);
      pos += length;
    }
    return 0;
  }

  // Length-prefixed NAL units from offset 5; they must add up to the tag.
  if (size < 5) return -1;
  // A picture is shown at its decode time plus the signed 24-bit composition
  // offset; with B-frames the two differ, and the decoder reorders by it.
  const int32_t composition = static_cast<int32_t>((uint32_t(data[2]) << 24) | (uint32_t(data[3]) << 16) |
                                                   (uint32_t(data[4]) << 8)) >> 8;
  const int64_t presentation = int64_t(timestamp) + composition;
  timestamp = presentation < 0 ? 0 : presentation > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(presentation);
  if (size == 5) return 0;  // no units (end of sequence)
  uint64_t pos = 5;
  if (pos + 4 > size) return -1;
  uint64_t length = be32(data + pos);
  uint64_t total = pos + 4 + length;
  while (total < size) {
    queue(data + pos + 4, static_cast<uint32_t>(length));
    pos = total;
    if (pos + 4 > size) return -1;
    length = be32(data + pos);
    total = pos + 4 + length;
  }
  if (total != size) return -1;
  queue(data + pos + 4, static_cast<uint32_t>(length));
  return 0;
}

}  // namespace lanterna
