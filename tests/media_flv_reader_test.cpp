/*
 * Checks the FLV reader from the file header down to the packets it queues. Most tests build
 * records byte by byte and feed them to a fresh reader that has its own queues, then look at the
 * bytes consumed, the queued packets, the metadata or the measured frame rate. The key frame
 * search is a static function and is tried on plain buffers. The last test reads a whole clip made
 * by ffmpeg and compares it unit by unit with what libavformat and ffprobe report. The rate
 * measurement writes to globals in this namespace, so its test sets them before each case and puts
 * back the two it uses as controls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/player_app.h"
#include "media/flv_reader.h"
#include "media/packet_queue.h"
#include "support/media_fixtures.h"
#include "support/queue_drain.h"

namespace lanterna {
namespace {

// What a playback would own, for the media layer's own tests.
StreamProperties gStream;
// Nonzero while a measurement is still wanted; the reader clears it once it has measured.
std::atomic<uint8_t> gMeasureRate{1};
std::atomic<int32_t> gRateSampleCount{0};

using Bytes = std::vector<uint8_t>;
using test::flvRecord;

using Packet = test::QueuedPacket;
using test::drain;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// AMF0 pieces.
Bytes u16(size_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
// An AMF0 number: type byte 0, then the eight bytes of the double with the highest first.
Bytes num(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  Bytes b = {0};
  for (int s = 56; s >= 0; s -= 8) b.push_back(uint8_t(bits >> s));
  return b;
}
Bytes str(const std::string& s) { return cat({Bytes{2}, u16(s.size()), Bytes(s.begin(), s.end())}); }
// A property name has a length and text but no type byte, unlike a string value.
Bytes key(const std::string& s) { return cat({u16(s.size()), Bytes(s.begin(), s.end())}); }
// An empty name followed by 9 closes an Object or an ECMA array.
const Bytes kEnd = {0, 0, 9};
// The count is 5 however many pairs are passed, so these tests also need a reader that goes by the
// end marker or the data and not by the count.
Bytes ecma(const Bytes& pairs) { return cat({Bytes{8, 0, 0, 0, 5}, pairs, kEnd}); }
Bytes object(const Bytes& pairs) { return cat({Bytes{3}, pairs, kEnd}); }
Bytes script(const Bytes& value, const std::string& name = "onMetaData") {
  return flvRecord(18, 0, cat({str(name), value}));
}

// A fresh reader writing into its own queues.
struct Fixture {
  // Declared before the reader, which holds a pointer to it, so the queues are destroyed after the
  // reader.
  MediaQueues queues;
  FlvReader reader;
  Fixture() { reader.setQueues(&queues); }
  size_t feed(const Bytes& b, int expect = 0) {
    // A value no record here has as its size, so a call that fails to set used is noticed.
    size_t used = 12345;
    EXPECT_EQ(reader.readTag(b.data(), b.size(), used), expect);
    return used;
  }
};

TEST(FlvHeader, VersionOneWithAHeaderOfNineBytesPassesWhateverItCarries) {
  struct Case {
    Bytes header;
    int result;
  };
  const std::vector<Case> cases = {
      {{'F', 'L', 'V', 1, 5, 0, 0, 0, 9}, 0},
      {{'F', 'L', 'V', 1, 1, 0, 0, 0, 9}, 0},  // video only
      {{'F', 'L', 'V', 1, 4, 0, 0, 0, 9}, 0},  // audio only
      {{'F', 'L', 'V', 2, 5, 0, 0, 0, 9}, -1},
      {{'F', 'L', 'V', 1, 5, 0, 0, 0, 10}, -1},
      {{'F', 'L', 'X', 1, 5, 0, 0, 0, 9}, -1},
      {{'F', 'L', 'V', 1, 5, 0, 0, 0}, -1},     // short
  };
  FlvReader reader;
  for (const auto& c : cases) {
    size_t used = 77;
    EXPECT_EQ(reader.checkHeader(c.header.data(), c.header.size(), used), c.result);
    // On failure used must be left as it was, which is what the 77 shows.
    EXPECT_EQ(used, c.result == 0 ? 9u : 77u);
    if (c.result == 0) EXPECT_EQ(reader.headerFlags(), c.header[4]);
  }
}

TEST(FlvTag, PartialTagsConsumeNothingUntilWhole) {
  Fixture f;
  const Bytes record = flvRecord(8, 10, {0xAF, 0x01, 0x21, 0x10});
  // The cuts fall at nothing, inside and just after the first tag bytes, at the end of the 15
  // bytes before the data, and one byte short of the whole. Each must answer 0 with nothing used,
  // meaning more bytes are needed.
  for (size_t have : {size_t(0), size_t(8), size_t(9), size_t(15), record.size() - 1}) {
    SCOPED_TRACE(have);
    size_t used = 1;
    EXPECT_EQ(f.reader.readTag(record.data(), have, used), 0);
    EXPECT_EQ(used, 0u);
  }
  EXPECT_EQ(f.queues.audioQueue.count(), 0);
  EXPECT_EQ(f.feed(record), record.size());
  EXPECT_EQ(f.queues.audioQueue.count(), 1);
}

TEST(FlvTag, UnknownTypeIsAnError) {
  Fixture f;
  Bytes record = flvRecord(0x0F, 0, {1, 2, 3});
  EXPECT_EQ(f.feed(record, -1), 0u);
  // Known as soon as the type byte is there, whole or not.
  size_t used = 5;
  // Nine bytes are too few for a tag, yet the type at index 4 is there. The answer is -1, because
  // waiting for more bytes could not help.
  EXPECT_EQ(f.reader.readTag(record.data(), 9, used), -1);
  EXPECT_EQ(used, 0u);
}

TEST(FlvTag, TimeStampExtensionIsTheHighByte) {
  Fixture f;
  Bytes record = flvRecord(9, 0, {0x27, 0x01, 0, 0, 0});
  // Bytes 8 to 10 are the low 24 bits and byte 11 is the top: (1 << 24) + 1 = 16777217.
  record[8] = 0; record[9] = 0; record[10] = 1; record[11] = 1;
  f.feed(record);
  EXPECT_EQ(f.reader.baseTimestamp.load(), 16777217);
  // The first video tag sets the base and disarms it, so later tags are measured from it.
  EXPECT_EQ(f.reader.baseArmed.load(), 0);
}

TEST(FlvTag, TimeStampsAreRelativeToTheFirstVideoTag) {
  Fixture f;
  const Bytes aac = {0xAF, 0x01, 0xAA};
  const Bytes nal = {0x27, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x41};
  f.feed(flvRecord(8, 300, aac));   // before any video: measured from its own first tag
  f.feed(flvRecord(9, 1500, nal));  // the base
  f.feed(flvRecord(8, 1000, aac));  // 500 ms before the base: held at 0
  f.feed(flvRecord(8, 1520, aac));
  f.feed(flvRecord(9, 1566, nal));
  f.feed(flvRecord(9, 1400, nal));  // a little before the base: held at it
  f.feed(flvRecord(8, 0, {}));      // no audio header at all: nothing queued
  f.feed(flvRecord(8, 1600, {0xAF}));  // header only: an empty packet
  auto audio = drain(f.queues.audioQueue);
  // Five audio tags went in, but the one without any data queues nothing.
  ASSERT_EQ(audio.size(), 4u);
  EXPECT_EQ(audio[0].timestamp, 0u);
  EXPECT_EQ(audio[0].bytes, (Bytes{0x01, 0xAA}));  // the FLV audio header byte is dropped
  // 1000 - 1500 is negative; unsigned, it would be a huge time, so it is held at 0.
  EXPECT_EQ(audio[1].timestamp, 0u);
  EXPECT_EQ(audio[2].timestamp, 20u);
  EXPECT_EQ(audio[3].timestamp, 100u);
  EXPECT_TRUE(audio[3].bytes.empty());
  auto video = drain(f.queues.videoQueue);
  ASSERT_EQ(video.size(), 3u);
  EXPECT_EQ(video[0].timestamp, 0u);
  // 1566 - 1500.
  EXPECT_EQ(video[1].timestamp, 66u);
  EXPECT_EQ(video[2].timestamp, 0u);
  EXPECT_EQ(video[0].bytes, (Bytes{0, 0, 0, 1, 0x41}));

  // A new stream (resetReader) keeps the base; only re-arming moves it.
  f.reader.resetReader();
  // The base is still 1500, so this comes out at 100.
  f.feed(flvRecord(9, 1600, nal));
  EXPECT_EQ(drain(f.queues.videoQueue)[0].timestamp, 100u);
  // Arming again makes the next video tag the base. The audio tag that arrives before it is
  // measured from its own stamp, not from 1500, and so gives 0.
  f.reader.baseArmed = 1;
  f.feed(flvRecord(8, 100, aac));  // a new playback: the last one's base is gone
  f.feed(flvRecord(9, 9000, nal));
  EXPECT_EQ(drain(f.queues.audioQueue)[0].timestamp, 0u);
  EXPECT_EQ(drain(f.queues.videoQueue)[0].timestamp, 0u);
}

// Reads one script tag with a throwaway reader, or with reuse when state must carry over between
// tags; that reader must already have its queues. The metadata is returned by value, so it
// outlives the local reader. Even malformed metadata must return 0 and use up the whole record,
// since a bad script tag does not stop the stream.
FlvMetadata readMetadata(const Bytes& record, FlvReader* reuse = nullptr) {
  Fixture f;
  FlvReader& reader = reuse ? *reuse : f.reader;
  size_t used = 0;
  EXPECT_EQ(reader.readTag(record.data(), record.size(), used), 0);
  EXPECT_EQ(used, record.size());
  return reader.metadata;
}

// Duration, width x height, rate and file size in one string, so a case states all its expected
// fields at once.
std::string describe(const FlvMetadata& m) {
  return std::to_string(m.durationSeconds) + " " + std::to_string(m.width) + "x" + std::to_string(m.height) + " " +
         std::to_string(m.frameRate) + "fps " + std::to_string(m.fileSize);
}

TEST(FlvMetadata, AmfValueRules) {
  const Bytes standard = cat({key("duration"), num(125.9), key("width"), num(320), key("height"), num(240),
                              key("framerate"), num(15), key("filesize"), num(1000000)});
  // The two lengths on either side of the limit: 63 bytes is the longest key or string accepted,
  // and 64 ends the parse.
  const std::string s63(63, 'a'), s64(64, 'a');
  struct Case {
    const char* what;
    Bytes record;
    const char* expect;
  };
  // Only numbers directly inside the outer ECMA array are kept. Whatever ends a parse early leaves
  // the values read before it in place, so many cases put width before the fault and height after
  // it. Numbers lose their sign and fraction, so -42.7 gives 42; 1e20 is held at 2147483647 and
  // NaN becomes 0.
  const std::vector<Case> cases = {
      {"ECMA array", script(ecma(standard)), "125 320x240 15fps 1000000"},
      {"bytelength", script(ecma(cat({key("duration"), num(125.9), key("width"), num(320), key("height"), num(240),
                                      key("framerate"), num(15), key("bytelength"), num(1000000)}))),
       "125 320x240 15fps 1000000"},
      {"as an Object", script(object(standard)), "0 0x0 0fps 0"},
      {"nested Object, then duration",
       script(ecma(cat({key("width"), num(320),
                        key("keyframes"), object(cat({key("times"), Bytes{10, 0, 0, 0, 2}, num(0), num(1),
                                                      key("duration"), num(999)})),
                        key("duration"), num(30)}))),
       "30 320x0 0fps 0"},
      {"nested ECMA array's numbers are not kept",
       script(ecma(cat({key("inner"), ecma(cat({key("width"), num(999)})), key("height"), num(240)}))),
       "0 0x240 0fps 0"},
      {"63-byte string passes", script(ecma(cat({key("width"), num(320), key("encoder"), str(s63), key("height"), num(240)}))),
       "0 320x240 0fps 0"},
      {"64-byte string ends it", script(ecma(cat({key("width"), num(320), key("encoder"), str(s64), key("height"), num(240)}))),
       "0 320x0 0fps 0"},
      {"64-byte key ends it", script(ecma(cat({key("width"), num(320), key(s64), num(1), key("height"), num(240)}))),
       "0 320x0 0fps 0"},
      {"other value types are passed over",
       script(ecma(cat({key("stereo"), Bytes{1, 1}, key("n"), Bytes{5}, key("u"), Bytes{6},
                        key("ref"), Bytes{7, 0, 3}, key("date"), Bytes{11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                        key("width"), num(176)}))),
       "0 176x0 0fps 0"},
      {"sign ignored, saturated, NaN",
       script(ecma(cat({key("duration"), num(-42.7), key("filesize"), num(1e20), key("width"),
                        num(std::numeric_limits<double>::quiet_NaN()), key("height"), num(-1e300)}))),
       "42 0x2147483647 0fps 2147483647"},
      {"later key wins", script(ecma(cat({key("width"), num(1), key("width"), num(2)}))), "0 2x0 0fps 0"},
      {"empty ECMA key is an ordinary key", script(ecma(cat({key(""), num(5), key("width"), num(8)}))), "0 8x0 0fps 0"},
      {"empty Object key without the marker is malformed",
       script(ecma(cat({key("width"), num(8), key("o"), object(cat({key(""), num(5)})), key("height"), num(9)}))),
       "0 8x0 0fps 0"},
      {"type 4 is malformed", script(ecma(cat({key("width"), num(8), key("x"), Bytes{4}, key("height"), num(9)}))),
       "0 8x0 0fps 0"},
      {"type 12 is malformed", script(ecma(cat({key("width"), num(8), key("x"), Bytes{12}, key("height"), num(9)}))),
       "0 8x0 0fps 0"},
      {"truncated number keeps what came before",
       flvRecord(18, 0, cat({str("onMetaData"), Bytes{8, 0, 0, 0, 2}, key("width"), num(8), key("height"), Bytes{0, 0x40}})),
       "0 8x0 0fps 0"},
      {"marker cut to its last byte", flvRecord(18, 0, cat({str("onMetaData"), Bytes{8, 0, 0, 0, 1}, key("width"), num(8), Bytes{9}})),
       "0 8x0 0fps 0"},
      {"another event", script(ecma(standard), "onCuePoint"), "0 0x0 0fps 0"},
      {"name of 20 bytes", script(ecma(standard), "onMetaDataXXXXXXXXXX"), "0 0x0 0fps 0"},
      {"not a string name", flvRecord(18, 0, cat({Bytes{3}, key("onMetaData"), ecma(standard)})), "0 0x0 0fps 0"},
      {"name longer than the tag", flvRecord(18, 0, {2, 0, 10, 'o', 'n'}), "0 0x0 0fps 0"},
      {"empty script tag", flvRecord(18, 0, {}), "0 0x0 0fps 0"},
      {"name only", flvRecord(18, 0, str("onMetaData")), "0 0x0 0fps 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(readMetadata(c.record)), c.expect);
  }
}

TEST(FlvMetadata, DeepNestingIsRefusedNotRecursedForever) {
  Bytes value;
  // Each four-byte step opens an Object whose one-letter key holds the next Object, and none is
  // closed. A reader recursing once a level with no limit would go 100000 calls deep and could run
  // out of stack.
  for (int i = 0; i < 100000; ++i) value.insert(value.end(), {3, 0, 1, 'k'});
  const Bytes record = script(ecma(cat({key("width"), num(8), key("deep"), value})));
  EXPECT_EQ(describe(readMetadata(record)), "0 8x0 0fps 0");
}

TEST(FlvMetadata, ObjectAfterAnArrayKeepsNothingAndResetClears) {
  FlvReader reader;
  MediaQueues q;
  reader.setQueues(&q);
  // Leaves width and duration set and a last key behind, ready for the Object that follows.
  readMetadata(script(ecma(cat({key("width"), num(320), key("duration"), num(10)}))), &reader);
  // A second onMetaData as an Object must not reuse the last array key.
  EXPECT_EQ(describe(readMetadata(script(object(cat({key("x"), num(77)}))), &reader)), "10 320x0 0fps 0");
  reader.resetReader();
  EXPECT_EQ(describe(reader.metadata), "0 0x0 0fps 0");
}

TEST(FlvKeyFrame, SearchPositions) {
  // The end of a tag header and the first two data bytes of a key frame. In a record this run
  // starts 12 bytes in, so the record begins 12 bytes before a match.
  const Bytes pattern = {0, 0, 0, 0x17, 0x01};
  auto bufferWith = [&](size_t size, std::vector<size_t> at) {
    Bytes b(size, 0xEE);
    for (size_t p : at) std::copy(pattern.begin(), pattern.end(), b.begin() + p);
    return b;
  };
  struct Case {
    const char* what;
    Bytes buffer;
    long found;      // record offset, or -1
    long resumeMin;  // for -1: searchPos at least here
  };
  // The window for a real record: a video tag header around the pattern.
  Bytes realRecord = flvRecord(9, 1234, {0x17, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x65});
  Bytes realStream = cat({flvRecord(8, 1, {0xAF, 1, 0, 0, 0x17}), flvRecord(9, 2, {0x27, 1, 0, 0, 0, 0, 0, 0, 1, 0x41}), realRecord});
  // A match at 30 gives record offset 18, and one at 20 gives 8. A match at 5 would put the start
  // before the buffer, so it is passed over. The search also wants 13 bytes from the match on: at
  // 12 that takes a 25-byte buffer, and 24 has to wait.
  const std::vector<Case> cases = {
      {"match 12 bytes in, 25-byte buffer", bufferWith(25, {12}), 0, 0},
      {"match 12 bytes in, 24-byte buffer: wait", bufferWith(24, {12}), -1, 0},
      {"only match 5 bytes in is skipped", bufferWith(40, {5}), -1, 27},
      {"early match skipped, later found", bufferWith(60, {5, 30}), 18, 0},
      {"two matches, first wins", bufferWith(80, {20, 50}), 8, 0},
      {"pattern bytes scattered", Bytes{0, 0, 0, 0x17, 0, 0, 0, 0x17, 0x17, 1, 0, 1, 0, 0, 0, 0x17, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       0, 0},
      {"real records", realStream, long(realStream.size() - realRecord.size()), 0},
      {"too short", Bytes(12, 0), -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint8_t* begin = c.buffer.data();
    const uint8_t* end = begin + c.buffer.size();
    // Passed by reference: the search starts here and, when it finds nothing, leaves it where the
    // next search should go on.
    const uint8_t* pos = begin;
    const uint8_t* found = FlvReader::findKeyFrameTag(begin, end, pos);
    if (c.found >= 0) {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found - begin, c.found);
    } else {
      EXPECT_EQ(found, nullptr);
      EXPECT_GE(pos - begin, c.resumeMin);
      EXPECT_LE(pos, end);
      EXPECT_GE(end - pos, 0);
      // Since a match needs 13 bytes from its start, only the last 12 positions are still
      // undecided. Keeping more would search bytes twice; stopping any later could lose a match
      // that is only partly there.
      EXPECT_LE(end - pos, 12);
    }
  }
}

TEST(FlvKeyFrame, ResumingAfterMoreBytesFindsAMatchCutInHalf) {
  Bytes stream(200, 0x33);
  const Bytes pattern = {0, 0, 0, 0x17, 0x01};
  std::copy(pattern.begin(), pattern.end(), stream.begin() + 150);
  // The pattern starts at 150 and needs bytes up to 163, so the shorter cuts need the second call
  // and the longer ones succeed at once.
  for (size_t cut = 140; cut < 170; ++cut) {
    SCOPED_TRACE(cut);
    const uint8_t* begin = stream.data();
    const uint8_t* pos = begin;
    const uint8_t* found = FlvReader::findKeyFrameTag(begin, begin + cut, pos);
    // Goes on from the position the first call left, not from the beginning. The bytes have not
    // moved, so the pointer still holds.
    if (!found) found = FlvReader::findKeyFrameTag(begin, begin + stream.size(), pos);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found - begin, 138);
  }
}

// One run of video time stamps and the values that must stand in the shared state after it.
struct RateCase {
  const char* what;
  const char* mode;
  std::vector<uint32_t> stamps;
  uint16_t frameRate;
  int32_t frameInterval;
  uint8_t measureRate;
};

TEST(FlvFrameRate, MeasuredAtThe22ndVideoTagInFliveOnly) {
  // n stamps that are step milliseconds apart.
  auto every = [](uint32_t start, uint32_t step, int n) {
    std::vector<uint32_t> v;
    for (int i = 0; i < n; ++i) v.push_back(start + step * uint32_t(i));
    return v;
  };
  std::vector<uint32_t> stalled(22, 500);
  // 22 tags span 21 gaps. At 66 ms that is 1386 ms, about 15.15 frames a second, expected as 15;
  // at 40 ms it is 25. With 2000 ms gaps the rate comes to 0 and the interval is left alone. When
  // no time passed neither value is written, but the measurement still counts as done.
  const std::vector<RateCase> cases = {
      {"66 ms frames", "flive", every(1000, 66, 22), 15, 66, 0},
      {"21 tags are not enough", "flive", every(1000, 66, 21), 999, 999, 1},
      {"more tags change nothing", "flive", every(0, 40, 60), 25, 40, 0},
      {"vod does not measure", "vod", every(0, 66, 30), 999, 999, 1},
      {"no time passed", "flive", stalled, 999, 999, 0},
      {"rate rounds to 0", "flive", every(0, 2000, 22), 0, 999, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // A vod reader is given no report, so it has nowhere to write a rate.
    if (std::strcmp(c.mode, "flive") == 0)
      f.reader.setFliveReport(FliveReport{&gStream, &gMeasureRate, &gRateSampleCount});
    gRateSampleCount = 0;
    gMeasureRate = 1;
    // 999 is not a rate or interval any case would measure, so finding it afterwards means nothing
    // was written.
    gStream.frameRate = 999;
    gStream.frameInterval = 999;
    for (uint32_t s : c.stamps) f.feed(flvRecord(9, s, {0x27, 0x01, 0, 0, 0}));
    EXPECT_EQ(gStream.frameRate.load(), c.frameRate);
    EXPECT_EQ(gStream.frameInterval.load(), c.frameInterval);
    EXPECT_EQ(gMeasureRate.load(), c.measureRate);
  }
  // Later tests in this program must find the measurement armed and the count at its start.
  gMeasureRate = 1;
  gRateSampleCount = 0;
}

// --- A real file, against libavformat's demuxer and ffprobe.

struct Reference {
  std::vector<Bytes> nalUnits;  // every video NAL unit, parameter sets first
  std::vector<Packet> audio;    // raw AAC frames with their time stamps
  Bytes audioConfig;
};

Reference demuxWithLibavformat(const std::string& path) {
  Reference ref;
  AVFormatContext* ctx = nullptr;
  // The open call allocates the context and releases it itself on failure. The empty result then
  // fails the comparisons in the caller.
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return ref;
  avformat_find_stream_info(ctx, nullptr);
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVCodecParameters* par = ctx->streams[i]->codecpar;
    // Copied, because the extradata belongs to the context closed below.
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) ref.audioConfig.assign(par->extradata, par->extradata + par->extradata_size);
  }
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ctx, pkt) >= 0) {
    const AVCodecParameters* par = ctx->streams[pkt->stream_index]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      // Packets from FLV keep the four-byte length in front of each unit, so the walk goes from
      // length to length. Fewer than four bytes left ends it.
      for (int pos = 0; pos + 4 <= pkt->size;) {
        const uint32_t len = (uint32_t(pkt->data[pos]) << 24) | (uint32_t(pkt->data[pos + 1]) << 16) |
                             (uint32_t(pkt->data[pos + 2]) << 8) | pkt->data[pos + 3];
        ref.nalUnits.emplace_back(pkt->data + pos + 4, pkt->data + pos + 4 + len);
        pos += 4 + int(len);
      }
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      // The FLV demuxer counts time in milliseconds, so pts compares directly with the reader's
      // stamps.
      ref.audio.push_back({Bytes(pkt->data, pkt->data + pkt->size), uint32_t(pkt->pts)});
    }
    // Each read hands over a new reference, which has to be dropped before the packet is used
    // again.
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
  return ref;
}

TEST(FlvRealFile, ReadsThroughCompletelyAndMatchesTheReference) {
  const std::string path = test::makeFlvClip(3, 320, 240, 15);
  ASSERT_FALSE(path.empty()) << "ffmpeg could not make the clip";
  const Bytes file = test::readFileBytes(path);
  Fixture f;
  size_t used = 0;
  ASSERT_EQ(f.reader.checkHeader(file.data(), file.size(), used), 0);
  size_t pos = used;
  int tags = 0;
  while (pos < file.size()) {
    ASSERT_EQ(f.reader.readTag(file.data() + pos, file.size() - pos, used), 0);
    // A result of 0 with nothing used means no whole tag is left; without this test the loop would
    // never end.
    if (used == 0) break;
    pos += used;
    ++tags;
  }
  // Only the last previous-tag-size field is left.
  EXPECT_EQ(file.size() - pos, 4u);
  // Three seconds at 15 frames give 45 video tags, and 3 * 44100 / 1024 gives about 130 audio
  // ones.
  EXPECT_GT(tags, 45 + 130);

  const Reference ref = demuxWithLibavformat(path);
  auto video = drain(f.queues.videoQueue);
  auto audio = drain(f.queues.audioQueue);
  // SPS and PPS come first, out of the sequence header, then every unit.
  ASSERT_GE(video.size(), ref.nalUnits.size() + 2);
  // The reader's list starts with the parameter sets, which libavformat hands out as extradata
  // instead. This offset lines the two lists up.
  size_t extra = video.size() - ref.nalUnits.size();
  EXPECT_EQ(extra, 2u);
  // Index 4 is the first byte after the start code; its low five bits are the unit type, 7 for an
  // SPS and 8 for a PPS.
  EXPECT_EQ(video[0].bytes[4] & 0x1f, 7);
  EXPECT_EQ(video[1].bytes[4] & 0x1f, 8);
  for (size_t i = 0; i < ref.nalUnits.size(); ++i) {
    const auto& ours = video[i + extra].bytes;
    ASSERT_EQ(Bytes(ours.begin(), ours.begin() + 4), (Bytes{0, 0, 0, 1})) << i;
    ASSERT_EQ(Bytes(ours.begin() + 4, ours.end()), ref.nalUnits[i]) << i;
  }
  // Audio: the configuration packet, then one packet per AAC frame.
  ASSERT_EQ(audio.size(), ref.audio.size() + 1);
  // The reader drops the FLV audio header but keeps the packet type: 0 before the configuration, 1
  // before a raw frame.
  EXPECT_EQ(audio[0].bytes, cat({Bytes{0}, ref.audioConfig}));
  for (size_t i = 0; i < ref.audio.size(); ++i) {
    ASSERT_EQ(audio[i + 1].bytes, cat({Bytes{1}, ref.audio[i].bytes})) << i;
    ASSERT_EQ(audio[i + 1].timestamp, ref.audio[i].timestamp) << i;
  }

  // Metadata against ffprobe and the file itself.
  const std::string probe = test::commandOutput(
      "ffprobe -v error -select_streams v:0 -show_entries stream=width,height,r_frame_rate:format=duration "
      "-of default=nw=1 '" + path + "'");
  // Picks the text between name= and the end of its line, or an empty string when ffprobe printed
  // no such field.
  auto field = [&](const std::string& name) {
    const auto at = probe.find(name + "=");
    return at == std::string::npos ? std::string() : probe.substr(at + name.size() + 1, probe.find('\n', at) - at - name.size() - 1);
  };
  const FlvMetadata& m = f.reader.metadata;
  EXPECT_EQ(std::to_string(m.width), field("width"));
  EXPECT_EQ(std::to_string(m.height), field("height"));
  // ffprobe gives the rate as a fraction such as 15/1.
  EXPECT_EQ(std::to_string(m.frameRate) + "/1", field("r_frame_rate"));
  // Both sides drop the fraction, as the reader keeps whole seconds.
  EXPECT_EQ(m.durationSeconds, int32_t(std::stod(field("duration"))));
  EXPECT_EQ(m.fileSize, int32_t(file.size()));
}

}  // namespace
}  // namespace lanterna
