// The decoder stand-in on real ffmpeg-made frames: raw blocks after the
// raw-block parameters, ADTS frames without them, AMR-NB frames, bad bytes.
#include <gtest/gtest.h>

#include <vector>

#include "platform/aac_decoder.h"
#include "support/decode_fixtures.h"
#include "support/media_fixtures.h"

namespace lanterna {
namespace {

using test::QueuedPacket;

// Samples pile up over the run, while info is overwritten by each good frame and so ends as the
// last one's.
struct Decoded {
  std::vector<int16_t> pcm;  // all frames, interleaved
  AACFrameInfo info;
  int failures = 0;
};

// Decodes packets from index skip on, leaving out the first offset bytes of each. Every packet
// decoded must hold at least offset bytes, or the subtraction below wraps.
Decoded decodeAll(HAACDecoder d, const std::vector<QueuedPacket>& packets, size_t skip, size_t offset) {
  Decoded out;
  std::vector<int16_t> frame(16384);
  for (size_t i = skip; i < packets.size(); ++i) {
    const uint8_t* in = packets[i].bytes.data() + offset;
    int left = int(packets[i].bytes.size() - offset);
    if (aacDecode(d, &in, &left, frame.data(), int(frame.size())) != 0) {
      ++out.failures;
      // A failed frame adds no samples and leaves info as the previous good frame set it.
      continue;
    }
    // The decoder moves in and lowers left as it reads; one packet is exactly one frame, so
    // nothing may remain.
    EXPECT_EQ(left, 0);
    aacLastFrameInfo(d, &out.info);
    out.pcm.insert(out.pcm.end(), frame.begin(), frame.begin() + out.info.outputSamps);
  }
  return out;
}

TEST(AacDecoder, RawBlocksAfterTheRawBlockParameters) {
  test::ClipPackets clip;
  ASSERT_TRUE(test::loadClipPackets(test::makeFlvClip(1, 320, 240, 15), clip));
  ASSERT_GE(clip.audio[0].bytes.size(), 3u);
  // Byte 0 is the FLV packet type, so the configuration starts at index 1. In bits 0x12 0x10 reads
  // 00010 0100 0010 000: object type 2, rate index 4, two channels.
  EXPECT_EQ(clip.audio[0].bytes[1], 0x12);  // LC, 44100 Hz, stereo
  EXPECT_EQ(clip.audio[0].bytes[2], 0x10);
  HAACDecoder d = aacCreateDecoder();
  ASSERT_NE(d, nullptr);
  AACFrameInfo params;
  params.nChans = 2;
  params.sampRateCore = 44100;
  // This field counts from 0 as ADTS does, one below the object type 2 in the configuration.
  params.profile = 1;
  ASSERT_EQ(AACSetRawBlockParams(d, 0, &params), 0);
  AACFrameInfo info;
  aacLastFrameInfo(d, &info);  // what the parameters set, before any frame
  EXPECT_EQ(info.nChans, 2);
  EXPECT_EQ(info.sampRateOut, 44100);
  // 1024 samples for each of 2 channels.
  EXPECT_EQ(info.outputSamps, 2048);
  // Skips the configuration packet, then the packet type byte in front of each raw block.
  Decoded r = decodeAll(d, clip.audio, 1, 1);
  EXPECT_EQ(r.failures, 0);
  EXPECT_EQ(r.info.nChans, 2);
  EXPECT_EQ(r.info.sampRateCore, 44100);
  EXPECT_EQ(r.info.sampRateOut, 44100);
  EXPECT_EQ(r.info.bitsPerSample, 16);
  EXPECT_EQ(r.info.outputSamps, 2048);  // 4096 bytes a frame
  const size_t frames = r.pcm.size() / 2;
  // Samples are interleaved, so 2 * 4096 passes over 4096 stereo frames, about 93 ms, and the
  // codec's run-in is not measured. Adding 1 below selects the right channel, and the last sample
  // read is still the final one in pcm.
  EXPECT_GT(test::toneShare(r.pcm.data() + 2 * 4096, frames - 4096, 2, 44100, 440), 0.9);
  EXPECT_GT(test::toneShare(r.pcm.data() + 2 * 4096 + 1, frames - 4096, 2, 44100, 440), 0.9);
  aacFreeDecoder(d);
}

TEST(AacDecoder, AdtsFramesWithoutParameters) {
  auto frames = test::adtsTonePackets(1);
  ASSERT_GT(frames.size(), 30u);
  HAACDecoder d = aacCreateDecoder();
  ASSERT_NE(d, nullptr);
  // Each ADTS frame carries its own rate and channel count, so there is nothing to skip or set
  // first.
  Decoded r = decodeAll(d, frames, 0, 0);
  EXPECT_EQ(r.failures, 0);
  EXPECT_EQ(r.info.sampRateCore, 44100);
  EXPECT_EQ(r.info.nChans, 2);
  EXPECT_EQ(r.info.profile, 1);
  EXPECT_GT(test::toneShare(r.pcm.data() + 8192, r.pcm.size() / 2 - 4096, 2, 44100, 440), 0.9);
  aacFreeDecoder(d);
}

TEST(AacDecoder, BadBytesFailAndKeepTheLastFrameInformation) {
  HAACDecoder d = aacCreateDecoder();
  ASSERT_NE(d, nullptr);
  AACFrameInfo params;
  params.nChans = 1;
  params.sampRateCore = 22050;
  ASSERT_EQ(AACSetRawBlockParams(d, 0, &params), 0);
  std::vector<int16_t> pcm(16384);
  const std::vector<std::vector<uint8_t>> junk = {{}, {0xFF}, {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC},
                                                  std::vector<uint8_t>(700, 0xA5)};
  for (const auto& j : junk) {
    const uint8_t* in = j.data();
    int left = int(j.size());
    aacDecode(d, &in, &left, pcm.data(), int(pcm.size()));  // may or may not decode; must not crash
    AACFrameInfo info;
    aacLastFrameInfo(d, &info);
    // Whether or not the junk decoded, the mono setting given above must still be reported.
    EXPECT_EQ(info.nChans, 1);
    EXPECT_LE(info.outputSamps, 2048);
  }
  AACFrameInfo refused = params;
  refused.sampRateCore = 44000;  // not in the table
  EXPECT_NE(AACSetRawBlockParams(d, 0, &refused), 0);
  // The rate goes back to a valid one so that the zero channel count is the only reason left to
  // refuse.
  refused.sampRateCore = 44100;
  refused.nChans = 0;
  EXPECT_NE(AACSetRawBlockParams(d, 0, &refused), 0);
  aacFreeDecoder(d);
}

TEST(AmrDecoder, StorageFormatFramesGiveEightKilohertzMono) {
  auto frames = test::amrTonePackets(1);
  // An AMR-NB frame lasts 20 ms, so one second gives about 50; 45 leaves some slack.
  ASSERT_GE(frames.size(), 45u) << "sox could not write AMR-NB";
  HAMRDecoder d = amrCreateDecoder();
  ASSERT_NE(d, nullptr);
  std::vector<int16_t> all, pcm(4096);
  AACFrameInfo info;
  for (const auto& f : frames) {
    ASSERT_EQ(amrDecode(d, f.bytes.data(), int(f.bytes.size()), pcm.data(), int(pcm.size())), 0);
    amrLastFrameInfo(d, &info);
    all.insert(all.end(), pcm.begin(), pcm.begin() + info.outputSamps);
  }
  EXPECT_EQ(info.nChans, 1);
  EXPECT_EQ(info.sampRateOut, 8000);
  EXPECT_EQ(info.outputSamps, kAmrFrameSamples);
  // 800 samples are the first 100 ms at 8000 Hz.
  EXPECT_GT(test::toneShare(all.data() + 800, all.size() - 800, 1, 8000, 440), 0.8);
  // The type sits in bits 3 to 6: 0x7C >> 3 is 15.
  const uint8_t junk[3] = {0x7C, 1, 2};  // frame type 15: no data
  amrDecode(d, junk, 3, pcm.data(), int(pcm.size()));
  amrFreeDecoder(d);
}

}  // namespace
}  // namespace lanterna
