/*
 * Checks how H.264 video tags from FLV turn into queued packets, and how the picture size is read
 * out of an SPS. Small helpers build the input byte by byte: tags with length-prefixed units, and
 * SPS bit streams from a set of fields. The tag tests pass these to handleAvcTag, drain the video
 * queue and compare it with the same units behind Annex B start codes. The size tests call
 * parseSpsSize directly, first on built streams and on damaged ones, then on files made by a real
 * encoder with ffprobe as the judge. The tag tests that want a size written pass in the shared
 * gStream and set it up themselves; the others pass null.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/player_app.h"
#include "media/avc_config.h"
#include "media/packet_queue.h"
#include "support/media_fixtures.h"
#include "support/queue_drain.h"

namespace lanterna {
namespace {

// What a playback would own, for the media layer's own tests.
StreamProperties gStream;

using Bytes = std::vector<uint8_t>;

using Packet = test::QueuedPacket;
using test::drain;

// Rising bytes make a shifted or shortened copy show up in a comparison. Values wrap past 255, so
// n may be larger than 256.
Bytes filled(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
  return b;
}

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }
// High byte first, as the parameter set lengths are stored: 300 becomes 01 2C. Only the low 16
// bits are kept.
void append16(Bytes& to, size_t v) { to.push_back(uint8_t(v >> 8)); to.push_back(uint8_t(v)); }
void append32(Bytes& to, size_t v) {
  for (int s = 24; s >= 0; s -= 8) to.push_back(uint8_t(v >> s));
}

// A video tag body of packet type 0. Eleven bytes come before the first SPS length: five of tag
// header, then the configuration record up to the SPS count. That count shares its byte with three
// set bits, so it can be at most 31; the PPS count has a whole byte.
Bytes sequenceHeader(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps) {
  Bytes d = {0x17, 0x00, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, uint8_t(0xE0 | sps.size())};
  for (const auto& s : sps) { append16(d, s.size()); append(d, s); }
  d.push_back(uint8_t(pps.size()));
  for (const auto& p : pps) { append16(d, p.size()); append(d, p); }
  return d;
}

// A video tag body of packet type 1: five header bytes, then each unit behind a four-byte length.
// Units of 100 and 20 bytes give 5 + 104 + 24 = 133.
Bytes nalTag(const std::vector<Bytes>& units) {
  Bytes d = {0x27, 0x01, 0, 0, 0};
  for (const auto& u : units) { append32(d, u.size()); append(d, u); }
  return d;
}

// The expected queue form: a four-byte start code stands where the length was, so the size stays
// the same.
Bytes annexB(const Bytes& nal) {
  Bytes b = {0, 0, 0, 1};
  append(b, nal);
  return b;
}

// Writes SPS fields MSB first, as an encoder would.
class BitWriter {
 public:
  // Writes the low n bits of v, highest first; n = 0 writes nothing, which ue() relies on for the
  // value 0.
  BitWriter& u(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    return *this;
  }
  // Unsigned Exp-Golomb: v + 1 in binary, behind one zero fewer than it has bits. For v = 4 that
  // is 5, or 101, written as 00101.
  BitWriter& ue(uint32_t v) {
    // 64 bits keep the addition from wrapping at the largest 32-bit value.
    const uint64_t x = uint64_t(v) + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    u(len, 0);
    for (int i = len; i >= 0; --i) bit(int((x >> i) & 1));
    return *this;
  }
  // Signed values are folded onto unsigned codes: 0, 1, -1, 2 become 0, 1, 2, 3.
  BitWriter& se(int32_t v) { return ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t(v))); }
  // Ends the stream on a byte boundary. No emulation prevention bytes are put in; the test that
  // needs them adds them itself.
  Bytes finish() {
    bit(1);  // rbsp stop bit
    while (pos_ != 0) bit(0);
    return out_;
  }

 private:
  void bit(int b) {
    // A new byte is opened only when a bit is about to go into it, so a stream ending on a
    // boundary has no spare byte.
    if (pos_ == 0) out_.push_back(0);
    if (b) out_.back() |= uint8_t(0x80 >> pos_);
    pos_ = (pos_ + 1) & 7;
  }
  Bytes out_ = {0x67};  // NAL header
  int pos_ = 0;
};

// The defaults describe a baseline picture of 20 by 15 macroblocks, which is 320x240. Each case
// changes only what it is about.
struct SpsFields {
  uint32_t profile = 66;
  uint32_t pocType = 2;
  uint32_t widthMbsMinus1 = 19;
  uint32_t heightMapUnitsMinus1 = 14;
  uint32_t frameMbsOnly = 1;
  // Counted in crop units, not pixels: with 4:2:0 a unit is 2 pixels across and 2 lines down, or 4
  // lines when field coded.
  uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
  bool cropping = false;
  bool scalingLists = false;
  uint32_t chromaFormat = 1;
};

// Writes the fields in the order the H.264 syntax fixes. A reader has to walk all of them to reach
// the size, so one field misread shifts everything after it.
Bytes buildSps(const SpsFields& f) {
  BitWriter w;
  w.u(8, f.profile).u(8, 0).u(8, 30).ue(0);
  // Only these profiles carry the chroma, bit depth and scaling fields; for the others the stream
  // goes straight on to the frame number length.
  if (f.profile == 100 || f.profile == 110 || f.profile == 122 || f.profile == 144) {
    w.ue(f.chromaFormat);
    // Chroma format 3 adds one flag, which a reader must skip to stay aligned.
    if (f.chromaFormat == 3) w.u(1, 0);
    w.ue(0).ue(0).u(1, 0).u(1, f.scalingLists);
    if (f.scalingLists) {
      for (int i = 0; i < 8; ++i) {
        // Lists 1, 4 and 7 are marked absent, so both the coded and the skipped path are walked.
        const bool present = i % 3 != 1;
        w.u(1, present);
        if (!present) continue;
        const int entries = i < 6 ? 16 : 64;
        // Deltas that wander around, and on list 3 a delta that makes next 0
        // early (the rest of that list is then implied, not coded).
        int32_t last = 8;
        for (int j = 0; j < entries; ++j) {
          if (i == 3 && j == 2) { w.se(-last); break; }  // next becomes 0
          // The first delta is 8, taking last from 8 to 16. After that the deltas cycle through
          // -1, 0, 1, 2, -2, which add up to 0, so last stays between 15 and 18 and never reaches
          // the 0 that would end a list early.
          const int32_t delta = (j % 5) - 2 + (j == 0 ? 10 : 0);
          w.se(delta);
          last = (last + delta + 256) % 256;
        }
      }
    }
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(f.pocType);
  if (f.pocType == 0) w.ue(2);
  // The offsets have both signs, and the count of 3 must match the three values that follow it.
  if (f.pocType == 1) { w.u(1, 0).se(-3).se(5).ue(3).se(1).se(-1).se(7); }
  w.ue(1).u(1, 0);
  w.ue(f.widthMbsMinus1).ue(f.heightMapUnitsMinus1).u(1, f.frameMbsOnly);
  // This flag exists only when the picture may be field coded.
  if (!f.frameMbsOnly) w.u(1, 1);
  w.u(1, 1).u(1, f.cropping);
  if (f.cropping) for (uint32_t c : f.crop) w.ue(c);
  w.u(1, 0);  // no VUI
  return w.finish();
}

TEST(AvcTag, SequenceHeaderQueuesParameterSetsInOrder) {
  MediaQueues q;
  const Bytes sps = filled(10, 0x67), pps = filled(4, 0x68);
  const Bytes tag = sequenceHeader({sps}, {pps});
  ASSERT_EQ(handleAvcTag(&q, tag.data(), uint32_t(tag.size()), 40, nullptr), 0);
  auto out = drain(q.videoQueue);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].bytes.size(), 14u);
  EXPECT_EQ(out[1].bytes.size(), 8u);
  EXPECT_EQ(out[0].bytes, annexB(sps));
  EXPECT_EQ(out[1].bytes, annexB(pps));
  EXPECT_EQ(out[0].timestamp, 40u);
  EXPECT_EQ(out[1].timestamp, 40u);
}

TEST(AvcTag, LongParameterSetsAreHeldWhole) {
  // Real encoders write SPS well past 28 bytes (VUI, scaling lists).
  MediaQueues q;
  // 300 needs both bytes of the length field, so a reader using just the low byte would take 44.
  const Bytes sps = filled(300, 0x67), pps = filled(90, 0x68), sps2 = filled(29, 0x67);
  const Bytes tag = sequenceHeader({sps, sps2}, {pps});
  ASSERT_EQ(handleAvcTag(&q, tag.data(), uint32_t(tag.size()), 0, nullptr), 0);
  auto out = drain(q.videoQueue);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].bytes, annexB(sps));
  EXPECT_EQ(out[1].bytes, annexB(sps2));
  EXPECT_EQ(out[2].bytes, annexB(pps));
}

TEST(AvcTag, NalUnitsMustAddUpToTheTag) {
  const Bytes a = filled(100, 1), b = filled(20, 2);
  Bytes full = nalTag({a, b});
  ASSERT_EQ(full.size(), 133u);
  // The packets expected are listed for failing tags as well: units that were whole before the
  // fault stay queued although the result is -1.
  struct Case {
    const char* what;
    Bytes tag;
    int result;
    std::vector<Bytes> packets;
  };
  // The second unit claims 20 bytes, but 130 - 5 - 104 - 4 leaves only 17.
  Bytes short130(full.begin(), full.begin() + 130);
  short130[0] = 0x27;
  Bytes threeByteTail = full;  // a unit, then 3 bytes: not even a length field
  threeByteTail.resize(5 + 104 + 3);
  const std::vector<Case> cases = {
      {"exact", full, 0, {annexB(a), annexB(b)}},
      {"overrun by the last unit", short130, -1, {annexB(a)}},
      {"trailing bytes shorter than a length", threeByteTail, -1, {annexB(a)}},
      {"first length past the end", Bytes{0x17, 1, 0, 0, 0, 0, 0, 0, 9, 0x65}, -1, {}},
      {"no room for a length", Bytes{0x17, 1, 0, 0, 0, 0, 0}, -1, {}},
      {"empty payload", Bytes{0x17, 2, 0, 0, 0}, 0, {}},
      {"codec id 2", Bytes{0x22, 1, 0, 0, 0, 0, 0, 0, 1, 0x65}, -1, {}},
      {"one byte", Bytes{0x17}, -1, {}},
      {"zero-length unit", Bytes{0x17, 1, 0, 0, 0, 0, 0, 0, 0}, 0, {Bytes{0, 0, 0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MediaQueues q;
    EXPECT_EQ(handleAvcTag(&q, c.tag.data(), uint32_t(c.tag.size()), 7, nullptr), c.result);
    auto out = drain(q.videoQueue);
    ASSERT_EQ(out.size(), c.packets.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].bytes, c.packets[i]);
      EXPECT_EQ(out[i].timestamp, 7u);
    }
  }
}

TEST(AvcTag, ShortSequenceHeadersStopAtTheFault) {
  const Bytes sps = buildSps({}), pps = filled(4, 0x68);
  const Bytes whole = sequenceHeader({sps}, {pps});
  // Every cut of a valid header: no read past the cut, and what was whole
  // before the cut is queued.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    MediaQueues q;
    Bytes tag(whole.begin(), whole.begin() + cut);
    EXPECT_EQ(handleAvcTag(&q, tag.data(), uint32_t(tag.size()), 0, nullptr), -1);
    // Eleven header bytes, the two-byte length and the SPS itself. The PPS ends with the header,
    // so no cut leaves it whole and the count never passes 1.
    const size_t spsEnd = 11 + 2 + sps.size();
    EXPECT_EQ(q.videoQueue.count(), cut >= spsEnd ? 1 : 0);
  }
}

TEST(AvcTag, FliveTakesThePictureSizeFromTheSps) {
  SpsFields f;
  f.widthMbsMinus1 = 21;  // 352
  f.heightMapUnitsMinus1 = 17;  // 288
  const Bytes tag = sequenceHeader({buildSps(f)}, {filled(4, 0x68)});
  MediaQueues q;
  // A size no stream here has, so a write to it is noticed.
  gStream.videoWidth = 1;
  gStream.videoHeight = 1;
  ASSERT_EQ(handleAvcTag(&q, tag.data(), uint32_t(tag.size()), 0, nullptr), 0);
  EXPECT_EQ(gStream.videoWidth, 1);  // vod: sizes come from the metadata
  EXPECT_EQ(q.videoQueue.count(), 2);
  ASSERT_EQ(handleAvcTag(&q, tag.data(), uint32_t(tag.size()), 0, &gStream), 0);
  EXPECT_EQ(gStream.videoWidth, 352);
  EXPECT_EQ(gStream.videoHeight, 288);
  // Both calls queued their sets; emptying the queue leaves only the bad header's packets for the
  // check below.
  drain(q.videoQueue);
  // An SPS too short to hold its size leaves the size alone, and its PPS is
  // queued behind it all the same.
  const Bytes badSps = {0x67, 0x42, 0xC0}, pps = filled(4, 0x68);
  const Bytes bad = sequenceHeader({badSps}, {pps});
  EXPECT_EQ(handleAvcTag(&q, bad.data(), uint32_t(bad.size()), 0, &gStream), 0);
  EXPECT_EQ(gStream.videoWidth, 352);
  EXPECT_EQ(gStream.videoHeight, 288);
  auto out = drain(q.videoQueue);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].bytes, annexB(badSps));
  EXPECT_EQ(out[1].bytes, annexB(pps));
}

TEST(SpsSize, HandBuiltStreams) {
  struct Case {
    const char* what;
    SpsFields fields;
    int32_t width, height;
  };
  // Starts from the default fields and applies one change, so a case names only its differences.
  auto with = [](auto change) { SpsFields f; change(f); return f; };
  // Sizes are macroblocks times 16 less the crop. A bottom crop of 4 takes 4 * 2 = 8 lines, so 240
  // becomes 232; left 3 and right 5 take 8 * 2 = 16 columns, so 320 becomes 304.
  const std::vector<Case> cases = {
      {"baseline 320x240", {}, 320, 240},
      {"bottom crop 4", with([](SpsFields& f) { f.cropping = true; f.crop[3] = 4; }), 320, 232},
      {"left and right crop", with([](SpsFields& f) { f.cropping = true; f.crop[0] = 3; f.crop[1] = 5; }), 304, 240},
      {"field coded, crop unit 4", with([](SpsFields& f) {
         // A map unit covers 32 lines here: 9 * 32 = 288, less 2 * 4 cropped, is 280.
         f.frameMbsOnly = 0; f.heightMapUnitsMinus1 = 8; f.cropping = true; f.crop[3] = 2; }), 320, 280},
      {"poc type 0", with([](SpsFields& f) { f.pocType = 0; }), 320, 240},
      {"poc type 1 with a cycle", with([](SpsFields& f) { f.pocType = 1; }), 320, 240},
      {"high, no matrices", with([](SpsFields& f) { f.profile = 100; f.widthMbsMinus1 = 39; f.heightMapUnitsMinus1 = 29; }), 640, 480},
      {"high with scaling lists", with([](SpsFields& f) {
         // 80 * 16 = 1280 across and 45 * 16 = 720 down, less 8 cropped lines. The scaling lists
         // lie in front of the size, so a list read wrongly would spoil both numbers.
         f.profile = 100; f.scalingLists = true; f.widthMbsMinus1 = 79; f.heightMapUnitsMinus1 = 44;
         f.cropping = true; f.crop[3] = 4; }), 1280, 712},
      {"high 4:4:4 chroma 3 skips a bit", with([](SpsFields& f) { f.profile = 144; f.chromaFormat = 3; }), 320, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes sps = buildSps(c.fields);
    int32_t w = 0, h = 0;
    ASSERT_EQ(parseSpsSize(sps.data(), sps.size(), w, h), 1);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
  }
}

TEST(SpsSize, ShortOrNonsenseSpsIsRefused) {
  SpsFields f;
  f.cropping = true;
  f.crop[3] = 4;
  const Bytes sps = buildSps(f);
  // Cut before the last crop field is complete: refused, outputs untouched.
  for (size_t cut = 0; cut + 1 < sps.size(); ++cut) {
    // Values no parse could give, so an output written before the refusal is caught.
    int32_t w = -5, h = -5;
    EXPECT_EQ(parseSpsSize(sps.data(), cut, w, h), 0) << cut;
    EXPECT_EQ(w, -5);
  }
  // A crop larger than the picture is not a size.
  f.crop[3] = 200;
  // 200 units are 400 lines, more than the 240 there are.
  const Bytes overCropped = buildSps(f);
  int32_t w = -5, h = -5;
  EXPECT_EQ(parseSpsSize(overCropped.data(), overCropped.size(), w, h), 0);
  // All zeros: an Exp-Golomb code that never ends.
  const Bytes zeros(40, 0);
  EXPECT_EQ(parseSpsSize(zeros.data(), zeros.size(), w, h), 0);
}

TEST(SpsSize, EmulationPreventionBytesAreNotData) {
  // width_in_mbs_minus1 = 0 and a run of zero bits that an encoder must
  // escape: the raw SPS carries 00 00 03 in the middle of the fields.
  SpsFields f;
  f.widthMbsMinus1 = 0;
  f.heightMapUnitsMinus1 = 0;
  f.cropping = true;
  f.crop[2] = 0;
  f.pocType = 0;
  Bytes rbsp = buildSps(f);
  int32_t w0 = 0, h0 = 0;
  ASSERT_EQ(parseSpsSize(rbsp.data(), rbsp.size(), w0, h0), 1);
  // Escape the way an encoder does and check the size is unchanged.
  Bytes escaped = {rbsp[0]};
  int zeros = 0;
  bool escapedAny = false;
  for (size_t i = 1; i < rbsp.size(); ++i) {
    // After two zero bytes, a byte of 3 or less gets a 3 in front: 00 00 01 becomes 00 00 03 01.
    // The inserted byte breaks the run, so counting starts again.
    if (zeros >= 2 && rbsp[i] <= 3) { escaped.push_back(3); zeros = 0; escapedAny = true; }
    escaped.push_back(rbsp[i]);
    zeros = rbsp[i] == 0 ? zeros + 1 : 0;
  }
  // With the fields chosen above the loop finds no two zero bytes in a row, so this branch
  // supplies the pattern.
  if (!escapedAny) {
    // Force the pattern: level_idc 0 and constraint byte 0 give 00 00.
    rbsp[2] = 0;
    rbsp[3] = 0;
    // The 3 follows the two zeroed bytes. If it were taken as data, every later field would start
    // eight bits late.
    escaped = {rbsp[0], rbsp[1], 0, 0, 3};
    escaped.insert(escaped.end(), rbsp.begin() + 4, rbsp.end());
    ASSERT_EQ(parseSpsSize(rbsp.data(), rbsp.size(), w0, h0), 1);
  }
  int32_t w = 0, h = 0;
  ASSERT_EQ(parseSpsSize(escaped.data(), escaped.size(), w, h), 1);
  EXPECT_EQ(w, w0);
  EXPECT_EQ(h, h0);
  // Checked against the known width, one macroblock, since two equally wrong parses would also
  // agree with each other.
  EXPECT_EQ(w, 16);
}

// First SPS of the first sequence header in an FLV file, found by walking
// the tags here rather than through the reader under test.
Bytes firstSps(const Bytes& flv) {
  // Past the nine-byte file header. From here pos stands on the four-byte previous tag size, so
  // the tag type is at pos + 4 and the data at pos + 15.
  size_t pos = 9;
  while (pos + 15 <= flv.size()) {
    const uint32_t size = (uint32_t(flv[pos + 5]) << 16) | (uint32_t(flv[pos + 6]) << 8) | flv[pos + 7];
    const uint8_t* d = flv.data() + pos + 15;
    if (pos + 15 + size > flv.size()) break;
    // A sequence header is a video tag with packet type 0. The size test comes first, so the count
    // and length bytes are inside the tag when they are read.
    if (flv[pos + 4] == 9 && size > 13 && d[1] == 0 && (d[10] & 31) > 0) {
      const size_t len = (size_t(d[11]) << 8) | d[12];
      if (13 + len <= size) return Bytes(d + 13, d + 13 + len);
    }
    pos += 15 + size;
  }
  return {};
}

TEST(SpsSize, RealSpsFromEncodedFilesMatchesFfprobe) {
  struct Case {
    const char* name;
    const char* video;  // encoder arguments
    const char* size;
  };
  // 318x226 is not a multiple of 16, so the encoder has to code 320x240 and crop 2 columns and 14
  // lines.
  const std::vector<Case> cases = {
      {"sps-baseline.flv", "-profile:v baseline", "320x240"},
      {"sps-cropped.flv", "-profile:v baseline", "318x226"},
      {"sps-field.flv", "-profile:v high -x264-params interlaced=1", "320x240"},
      {"sps-high.flv", "-profile:v high", "640x360"},
      {"sps-high444.flv", "-profile:v high444 -qp 0", "176x144"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = test::cachedMedia(
        c.name, std::string("-f lavfi -i testsrc=size=") + c.size + ":rate=10 -t 0.5 -c:v libx264 -pix_fmt yuv420p " + c.video);
    ASSERT_FALSE(path.empty());
    const Bytes sps = firstSps(test::readFileBytes(path));
    ASSERT_GT(sps.size(), 4u);
    const std::string probe = test::commandOutput(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x '" + path + "'");
    int32_t w = 0, h = 0;
    ASSERT_EQ(parseSpsSize(sps.data(), sps.size(), w, h), 1);
    // The line break is part of what ffprobe prints, so it is added here instead of being trimmed
    // there.
    EXPECT_EQ(std::to_string(w) + "x" + std::to_string(h) + "\n", probe);
  }
}

}  // namespace
}  // namespace lanterna
