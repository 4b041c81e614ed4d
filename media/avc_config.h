#pragma once
// H.264 in FLV to Annex B: parameter sets out of the AVC decoder configuration
// record and length-prefixed NAL units, each queued behind 00 00 00 01; and
// the picture size out of a sequence parameter set.
#include <cstddef>
#include <cstdint>

namespace lanterna {

struct MediaQueues;
struct StreamProperties;

// Reads a sequence parameter set MSB first. Every read is checked against the
// bytes it was given: a read past the end yields 0 bits and sets overrun().
// Emulation-prevention bytes (00 00 03) are skipped as the syntax requires.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  uint32_t bits(int n);        // n in 0..32
  void skip(int n) { bits(n); }
  uint32_t ue();               // Exp-Golomb; more than 31 leading zeros is an overrun
  int32_t se();
  bool overrun() const { return overrun_; }

 private:
  int bit();
  const uint8_t* data_;
  size_t length_;
  size_t bytePos_ = 0;
  int bitPos_ = 0;             // 0..7, 0 is the most significant bit
  int zeros_ = 0;              // zero bytes seen in a row, for emulation prevention
  bool overrun_ = false;
};

// `sps` is the NAL unit including its one-byte header. 1 with the size in
// luma samples; 0 when the SPS is shorter than the fields read or the size is
// not a picture (outside 1..65535), outputs untouched.
int parseSpsSize(const uint8_t* sps, size_t length, int32_t& width, int32_t& height);

// One FLV video tag's data (from the frame type / codec id byte on) to
// packets on queues->videoQueue. `timestamp` is the tag's decode time;
// parameter sets carry it, the NAL units of a picture its presentation time
// (decode time + the composition offset, never below 0). 0 done; -1 for a
// codec other than AVC (7), NAL lengths that overrun the tag, or a tag or SPS
// too short for what it claims; packets queued before the fault stay queued.
// With `spsSizeTo` (the "flive" mode, whose metadata names no size) each SPS
// whose size can be read sets it there; null leaves the SPS unread.
// A null `queues` drops the packets (the walk and the size still run).
int handleAvcTag(MediaQueues* queues, const uint8_t* data, uint32_t size, uint32_t timestamp,
                 StreamProperties* spsSizeTo);

inline constexpr uint8_t kAnnexBStartCode[4] = {0, 0, 0, 1};

}  // namespace lanterna
