// The FLV and live data handlers, driven block by block on the test thread,
// and their next-request rules against a loopback peer with an instant clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/commands.h"
#include "core/player_app.h"
#include "media/flv_reader.h"
#include "media/packet_queue.h"
#include "net/http_stream.h"
#include "net/stream_link.h"
#include "platform/fake/fake_platform.h"
#include "platform/thread.h"
#include "playback/flv_download.h"
#include "playback/live_download.h"
#include "playback/playback.h"
#include "playback/playback_control.h"
#include "playback/stream_reader.h"
#include "support/playback_supply.h"
#include "support/media_fixtures.h"
#include "support/playback_fixtures.h"
#include "support/window_ui.h"

namespace lanterna {
namespace {

using test::flvFileHeader;
using test::flvRecord;

struct Popped {
  std::vector<uint8_t> bytes;
  uint32_t ts;
};

std::vector<Popped> drain(PacketQueue& q) {
  std::vector<Popped> out;
  std::vector<uint8_t> buf;
  int32_t len = 0;
  uint32_t ts = 0;
  while (q.pop(buf, len, ts)) out.push_back({std::vector<uint8_t>(buf.begin(), buf.begin() + len), ts});
  return out;
}

// Fresh playback state for a handler driven by hand: no receive thread, the
// stream's positions set by the test as the receive loop would.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static MediaQueues queues;
    queues.videoQueue.flush();
    queues.audioQueue.flush();
    app().packetQueues = &queues;
    stream_ = createHttpStream();
    resetHttpStream(*stream_);
    stream_->totalBytes = kStartTotalBytes;
    resetProcessState();
    app().TIMES = 1;
    app().LIMIT = 100000;
    app().accessMode = 2;
    setMode("vod");
  }
  void TearDown() override {
    endPlayback();
    closeStream(*stream_);
  }
  // A new playback of `mode` in force, downloading, on the process's stream.
  void setMode(const char* mode) {
    std::snprintf(app().stream.mode, sizeof app().stream.mode, "%s", mode);
    renew();
  }
  void renew() {
    endPlayback();
    pb_ = beginPlayback(playbackGeneration(), test::processSupply());
    pb_->downloading = true;
  }
  void endPlayback() {
    if (!pb_) return;
    pb_->downloading = false;
    pb_->stream().stop(5000);
    takeCurrentPlayback();
    pb_.reset();
  }
  void deliver(const uint8_t* bytes, int32_t count) { deliverBlock(*pb_, bytes, count); }
  // Feeds `bytes` as one answer [start, start + size) of a file of `total`
  // bytes, in blocks of `block`, as the receive loop hands them on.
  void feedAnswer(const std::vector<uint8_t>& bytes, int32_t start, int32_t total, int32_t block = 4096,
                  int32_t answerEnd = -1) {
    stream_->totalBytes = total;
    stream_->position = start;
    stream_->endOffset = answerEnd >= 0 ? answerEnd : start + static_cast<int32_t>(bytes.size());
    for (size_t pos = 0; pos < bytes.size(); pos += static_cast<size_t>(block)) {
      int32_t n = static_cast<int32_t>(std::min(bytes.size() - pos, static_cast<size_t>(block)));
      stream_->position = stream_->position.load() + n;
      deliver(bytes.data() + pos, n);
    }
  }
  HttpStream* stream_ = nullptr;
  std::shared_ptr<Playback> pb_;
  test::InstantClock clock_;
};

// ---- FLV building ----

void amfNumber(std::vector<uint8_t>& out, const std::string& key, double value) {
  out.push_back(static_cast<uint8_t>(key.size() >> 8));
  out.push_back(static_cast<uint8_t>(key.size()));
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(0);
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (i * 8)));
}

std::vector<uint8_t> metadataTag(double duration, double frameRate, double fileSize) {
  std::vector<uint8_t> d = {2, 0, 10};
  const std::string name = "onMetaData";
  d.insert(d.end(), name.begin(), name.end());
  d.insert(d.end(), {8, 0, 0, 0, 4});
  amfNumber(d, "duration", duration);
  amfNumber(d, "width", 176);
  amfNumber(d, "height", 144);
  if (frameRate > 0) amfNumber(d, "framerate", frameRate);
  if (fileSize > 0) amfNumber(d, "filesize", fileSize);
  d.insert(d.end(), {0, 0, 9});
  return flvRecord(18, 0, d);
}

// An AVC tag with one NAL unit of `size` bytes (type 5 for a key frame, else 1).
std::vector<uint8_t> videoTag(uint32_t ts, bool key, size_t size) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0};
  d.push_back(static_cast<uint8_t>(size >> 24));
  d.push_back(static_cast<uint8_t>(size >> 16));
  d.push_back(static_cast<uint8_t>(size >> 8));
  d.push_back(static_cast<uint8_t>(size));
  d.push_back(static_cast<uint8_t>(key ? 0x65 : 0x41));
  d.resize(d.size() + size - 1, 0x5A);
  return flvRecord(9, ts, d);
}

std::vector<uint8_t> audioTag(uint32_t ts) { return flvRecord(8, ts, std::vector<uint8_t>(40, 0xAF)); }

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& part) { out.insert(out.end(), part.begin(), part.end()); }

// A small file: header, metadata, then one video and one audio tag every
// `interval` ms, a key frame every `keyEvery` pictures.
std::vector<uint8_t> makeFile(int pictures, int interval, double frameRate, double duration, size_t pictureSize = 300,
                              int keyEvery = 10, bool withFileSize = false) {
  std::vector<uint8_t> f = flvFileHeader();
  append(f, metadataTag(duration, frameRate, withFileSize ? 123456 : 0));
  for (int i = 0; i < pictures; ++i) {
    uint32_t ts = static_cast<uint32_t>(i * interval);
    append(f, videoTag(ts, i % keyEvery == 0, pictureSize));
    append(f, audioTag(ts));
  }
  return f;
}

// With a well-filled buffer, a file smaller than one batch is read only once
// its last byte is in; while the queues hold little its tags are read as
// they come. Either way every tag is read once, with the properties.
TEST_F(HandlerTest, SmallFileIsReadInOneFinalBatchWithItsProperties) {
  auto file = makeFile(20, 66, 15, 3725);
  ASSERT_LT(file.size(), 32768u);
  const size_t half = file.size() / 2;
  for (const bool asTheyCome : {false, true}) {
    SCOPED_TRACE(asTheyCome ? "read as they come" : "read in batches");
    renew();
    app().packetQueues->flush();
    pb_->targets.readAsTheyCome = asTheyCome;
    std::vector<uint8_t> firstPart(file.begin(), file.begin() + static_cast<long>(half));
    feedAnswer(firstPart, 0, static_cast<int32_t>(file.size()), 4096, static_cast<int32_t>(file.size()));
    if (asTheyCome) {
      // The metadata and the tags stored so far are in already.
      EXPECT_GT(app().packetQueues->videoQueue.count(), 5);
      EXPECT_LT(app().packetQueues->videoQueue.count(), 20);
      EXPECT_EQ(pb_->properties.frameInterval.load(), 66);
    } else {
      EXPECT_EQ(app().packetQueues->videoQueue.count(), 0);
    }
    std::vector<uint8_t> rest(file.begin() + static_cast<long>(half), file.end());
    stream_->endOffset = static_cast<int32_t>(file.size());
    stream_->position = static_cast<int32_t>(half);
    for (size_t pos = 0; pos < rest.size(); pos += 4096) {
      int32_t n = static_cast<int32_t>(std::min<size_t>(4096, rest.size() - pos));
      stream_->position = stream_->position.load() + n;
      deliver(rest.data() + pos, n);
    }
    EXPECT_EQ(pb_->fileComplete.load(), 1);
    EXPECT_EQ(app().packetQueues->videoQueue.count(), 20);
    EXPECT_EQ(app().packetQueues->audioQueue.count(), 20);
    EXPECT_EQ(pb_->properties.videoWidth.load(), 176);
    EXPECT_EQ(pb_->properties.frameRate.load(), 15);
    EXPECT_EQ(pb_->properties.frameInterval.load(), 66);
    EXPECT_EQ(pb_->properties.durationSeconds.load(), 3725);
    EXPECT_EQ(pb_->durationClock.hours.load(), 1);
    EXPECT_EQ(pb_->durationClock.minutes.load(), 2);
    EXPECT_EQ(pb_->durationClock.seconds.load(), 5);
    // Without "filesize" the size comes from the Content-Range total.
    EXPECT_EQ(pb_->properties.fileSize.load(), static_cast<int32_t>(file.size()));
  }
}

// A live FLV stream's pictures are paced by its metadata's frame rate from
// its first tags; once its first 22 pictures have measured the rate, that
// rate holds.
TEST_F(HandlerTest, FliveTakesTheMetadataFrameRateUntilItsPicturesMeasureIt) {
  setMode("flive");
  const auto file = makeFile(40, 40, 15, 0);  // the metadata says 15 fps, the pictures come at 25
  const int32_t endless = 1 << 30;
  const std::vector<uint8_t> head(file.begin(), file.begin() + 1024);
  feedAnswer(head, 0, endless, 512, endless);
  ASSERT_GT(app().packetQueues->videoQueue.count(), 0);
  EXPECT_EQ(pb_->properties.frameInterval.load(), 66);
  const std::vector<uint8_t> rest(file.begin() + 1024, file.end());
  feedAnswer(rest, 1024, endless, 512, endless);
  EXPECT_EQ(pb_->properties.frameInterval.load(), 40);
}

TEST_F(HandlerTest, LargeFileIsReadInBatchesAndEveryTagOnce) {
  auto file = makeFile(200, 40, 25, 8, 900, 10, true);
  ASSERT_GT(file.size(), 150000u);
  feedAnswer(file, 0, static_cast<int32_t>(file.size()));
  EXPECT_EQ(pb_->fileComplete.load(), 1);
  auto video = drain(app().packetQueues->videoQueue);
  ASSERT_EQ(video.size(), 200u);
  for (size_t i = 0; i < video.size(); ++i) EXPECT_EQ(video[i].ts, i * 40) << i;
  EXPECT_EQ(pb_->properties.fileSize.load(), 123456);
}

TEST_F(HandlerTest, RecordLargerThanTheBufferGrowsItInsteadOfStalling) {
  std::vector<uint8_t> file = flvFileHeader();
  append(file, metadataTag(3, 15, 0));
  append(file, videoTag(0, true, 40000));
  append(file, videoTag(66, false, 150000));  // more than 64 KB in one record
  append(file, videoTag(133, false, 500));
  append(file, audioTag(133));
  feedAnswer(file, 0, static_cast<int32_t>(file.size()));
  auto video = drain(app().packetQueues->videoQueue);
  ASSERT_EQ(video.size(), 3u);
  EXPECT_EQ(video[1].bytes.size(), 4u + 150000u);
  EXPECT_EQ(pb_->refused.load(), 0);
}

TEST_F(HandlerTest, VodWithoutFrameRateMeasuresItOverTwentyTwoPictures) {
  auto file = makeFile(40, 40, 0, 2);
  feedAnswer(file, 0, static_cast<int32_t>(file.size()));
  EXPECT_EQ(pb_->properties.frameRate.load(), 25);       // 21 intervals over 840 ms
  EXPECT_EQ(pb_->properties.frameInterval.load(), 40);
}

TEST_F(HandlerTest, KeyFrameSearchAfterSeekResumesOnAKeyFrame) {
  auto file = makeFile(100, 66, 15, 7, 700, 10);
  // The stream header and the first part were read before the seek.
  pb_->streamStart = false;
  pb_->needKeyFrame = true;
  pb_->reader.baseArmed = 0;  // a seek keeps the playback's base: times stay file positions
  pb_->reader.baseTimestamp = 0;
  const int32_t start = 20000;  // somewhere inside a tag
  std::vector<uint8_t> tail(file.begin() + start, file.end());
  feedAnswer(tail, start, static_cast<int32_t>(file.size()));
  EXPECT_EQ(pb_->needKeyFrame.load(), 0);
  auto video = drain(app().packetQueues->videoQueue);
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(video.front().bytes[4], 0x65) << "the first picture after a seek is a key frame";
  EXPECT_EQ(video.back().ts, 99u * 66u);
  EXPECT_EQ(video.front().ts % (10 * 66), 0u);
}

TEST_F(HandlerTest, UnknownTagStopsTheStreamWithoutRepeatingWhatWasRead) {
  std::vector<uint8_t> file = flvFileHeader();
  append(file, metadataTag(3, 15, 0));
  for (int i = 0; i < 60; ++i) append(file, videoTag(i * 66, i == 0, 700));
  append(file, flvRecord(0x0F, 0, std::vector<uint8_t>(20, 0)));
  for (int i = 60; i < 80; ++i) append(file, videoTag(i * 66, false, 700));
  std::vector<uint8_t> part(file.begin(), file.begin() + 60000);
  feedAnswer(part, 0, 10000000);
  auto video = drain(app().packetQueues->videoQueue);
  for (size_t i = 0; i < video.size(); ++i) EXPECT_EQ(video[i].ts, i * 66) << "no tag read twice";
  EXPECT_LE(video.size(), 60u);
}

// ---- Live ----

TEST(LiveCutting, FramesByMediaType) {
  // AMR: header 0x3C is frame type 7, 31 body bytes.
  std::vector<uint8_t> amr(64, 0);
  amr[0] = 0x3C;
  EXPECT_EQ(cutLiveFrame(1, amr.data(), 64, 0), 32);
  EXPECT_EQ(amrFrameSize(0x44), 1);  // type 8: no body
  // ADTS: cut by the frame's own length even when its data holds FF F1.
  auto a = test::adtsFrame(100, 4);
  a[40] = 0xFF;
  a[41] = 0xF1;
  auto b = test::adtsFrame(80, 4);
  std::vector<uint8_t> two = a;
  two.insert(two.end(), b.begin(), b.end());
  EXPECT_EQ(cutLiveFrame(2, two.data(), 180, 0), 100);
  EXPECT_EQ(cutLiveFrame(2, two.data(), 180, 100), 80);
  // An implausible length falls back to the next sync word.
  two[3] = 0;
  two[4] = 0;
  two[5] = 0;
  EXPECT_EQ(cutLiveFrame(2, two.data(), 180, 0), 40);
  // Bytes that start no frame: 0, so the rest of the payload is skipped.
  EXPECT_EQ(cutLiveFrame(2, amr.data(), 64, 1), 0);
  std::vector<uint8_t> video = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3};
  EXPECT_EQ(cutLiveFrame(0, video.data(), 13, 0), 7);
  EXPECT_EQ(cutLiveFrame(0, video.data(), 13, 7), 6);
  EXPECT_EQ(cutLiveFrame(0, video.data(), 13, 1), 0);
}

TEST(LiveCutting, SamplingRatesAndReservedIndexes) {
  struct Case {
    int index;
    int rate;
  } cases[] = {{0, 96000}, {4, 44100}, {9, 12000}, {11, 8000}, {12, 0}, {15, 0}};
  for (auto c : cases) EXPECT_EQ(adtsSampleRate(c.index), c.rate) << c.index;
}

TEST(LiveCutting, BatchPlanByBufferFill) {
  struct Case {
    int percent, playState, count, waitMs;
  } cases[] = {{30, 0, 100, 0}, {40, 0, 100, 0}, {30, 1, 50, 2000}, {80, 0, 50, 2000},
               {100, 0, 50, 2000}, {150, 0, 10, 4000}, {150, 1, 10, 6000}};
  for (auto c : cases) {
    auto plan = liveBatchPlan(c.percent, c.playState);
    EXPECT_EQ(plan.count, c.count) << c.percent << "/" << c.playState;
    EXPECT_EQ(plan.waitMs, c.waitMs) << c.percent << "/" << c.playState;
  }
}

std::vector<uint8_t> liveAnswer(bool withHeader, const std::vector<test::LivePacketSpec>& packets) {
  std::vector<uint8_t> out;
  if (withHeader) out = test::liveStreamHeader(15, 176, 144);
  for (const auto& p : packets) append(out, test::livePacketBytes(p));
  return out;
}

TEST_F(HandlerTest, LiveHeaderPicturesAndTimeStamps) {
  setMode("live");
  auto sps = test::annexBNal(0x67, {0x42, 0, 0x1E});
  auto pps = test::annexBNal(0x68, {0xCE});
  auto idr = test::annexBNal(0x65, {0x88, 1, 2, 3});
  std::vector<uint8_t> key = sps;
  append(key, pps);
  append(key, idr);
  std::vector<uint8_t> three;
  for (int i = 0; i < 3; ++i) append(three, test::annexBNal(0x41, {0x9A, static_cast<uint8_t>(i)}));
  auto answer = liveAnswer(true, {{7, 0, 8000, key}, {8, 0, 10000, three}, {9, 2, 8000, test::adtsFrame(50, 4)}});
  // The answer is still arriving: packets with a byte after them are read
  // once the buffer fills, or when the answer completes; here we complete it
  // without a follow-up request by keeping endOffset ahead.
  stream_->position = 0;
  stream_->endOffset = 1 << 30;
  deliver(answer.data(), static_cast<int32_t>(answer.size()));
  // Force a reading: a block that overflows the read threshold.
  std::vector<uint8_t> filler = liveAnswer(false, {{10, 2, 9000, std::vector<uint8_t>(65400, 0x00)}});
  deliver(filler.data(), static_cast<int32_t>(filler.size()));
  deliver(filler.data(), static_cast<int32_t>(filler.size()));  // packet 10 again: 9 now has a byte after it
  EXPECT_EQ(pb_->properties.frameRate.load(), 15);
  EXPECT_EQ(pb_->properties.frameInterval.load(), 66);
  EXPECT_EQ(pb_->properties.videoWidth.load(), 176);
  EXPECT_EQ(pb_->properties.videoHeight.load(), 144);
  auto video = drain(app().packetQueues->videoQueue);
  ASSERT_EQ(video.size(), 6u);
  // Parameter sets and the picture share the picture's time.
  EXPECT_EQ(video[0].ts, 0u);
  EXPECT_EQ(video[1].ts, 0u);
  EXPECT_EQ(video[2].ts, 0u);
  EXPECT_EQ(video[3].ts, 2000u);
  EXPECT_EQ(video[4].ts, 2066u);
  EXPECT_EQ(video[5].ts, 2132u);
  auto audio = drain(app().packetQueues->audioQueue);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].bytes.size(), 50u);
  EXPECT_EQ(pb_->audioFrameTime.load(), 23);
  EXPECT_EQ(pb_->livePosition.startSeq(), 10);
}

// A live answer's wait for its first block and the pace of the rest are
// what the start reads to outlast the wait for the next batch.
TEST_F(HandlerTest, LiveAnswersTimeTheRoundTripAndTheLink) {
  test::InstantClock clock;
  setMode("live");
  auto answer = liveAnswer(true, {{1, 0, 0, test::annexBNal(0x65, {0x88, 1})},
                                  {2, 2, 0, std::vector<uint8_t>(3000, 0x11)},
                                  {3, 2, 100, std::vector<uint8_t>(3000, 0x22)}});
  const auto first = static_cast<int32_t>(answer.size()) - 6000;
  stream_->requestTick = tickCount();
  stream_->position = 0;
  stream_->endOffset = static_cast<int32_t>(answer.size());
  sleepMs(500);
  stream_->position = first;
  deliver(answer.data(), first);
  sleepMs(1000);
  stream_->position = static_cast<int32_t>(answer.size());
  deliver(answer.data() + first, 6000);
  EXPECT_EQ(pb_->targets.batches.rttMs(), 500);
  EXPECT_DOUBLE_EQ(pb_->targets.batches.linkRate(), 6000);
}

// Each start brings its own receive buffer, live position and download state:
// nothing the last stream left behind is read as part of the next one.
TEST_F(HandlerTest, ANewPlaybackStartsWithNothingOfTheLastOne) {
  setMode("live");
  auto answer = liveAnswer(true, {{7, 0, 8000, test::annexBNal(0x65, {0x88, 1})}});
  stream_->position = 0;
  stream_->endOffset = 1 << 30;
  deliver(answer.data(), static_cast<int32_t>(answer.size()) - 3);  // a packet cut short
  ASSERT_GT(pb_->buffer.writePos, 0);
  pb_->livePosition.lastRead = 7;
  pb_->fileComplete = true;
  pb_->refused = true;
  const std::shared_ptr<Playback> old = pb_;
  renew();
  ASSERT_NE(pb_, old);
  EXPECT_EQ(pb_->buffer.writePos, 0);
  EXPECT_EQ(pb_->buffer.readPos, 0);
  EXPECT_EQ(pb_->livePosition.startSeq(), -1) << "asked from the server's start";
  EXPECT_TRUE(pb_->liveCut.firstPacketPending);
  EXPECT_TRUE(pb_->streamStart.load());
  EXPECT_FALSE(pb_->fileComplete.load());
  EXPECT_FALSE(pb_->refused.load());
  EXPECT_EQ(pb_->stats.bodyBytes.load(), 0);
}

// A batch on a slow link takes seconds: its packets go to the queues as
// they arrive, each once a byte after it is in, not when the answer ends.
TEST_F(HandlerTest, LivePacketsAreQueuedWhileTheirAnswerArrives) {
  setMode("live");
  auto picture = [](uint8_t i) { return test::annexBNal(0x41, {0x9A, i}); };
  auto answer = liveAnswer(true, {{1, 0, 0, picture(1)}, {2, 0, 66, picture(2)}, {3, 0, 133, picture(3)}});
  stream_->position = 0;
  stream_->endOffset = 1 << 30;  // far from complete
  const auto third = static_cast<int32_t>(test::livePacketBytes({3, 0, 133, picture(3)}).size());
  const auto head = static_cast<int32_t>(answer.size()) - third + 1;  // one byte of packet 3
  deliver(answer.data(), head);
  EXPECT_EQ(app().packetQueues->videoQueue.count(), 2);
  deliver(answer.data() + head, static_cast<int32_t>(answer.size()) - head);
  EXPECT_EQ(app().packetQueues->videoQueue.count(), 2);  // the last one waits for a byte after it
  EXPECT_EQ(pb_->livePosition.startSeq(), 3);
}

TEST_F(HandlerTest, LiveStampsThatRestartKeepEachMediumsTimeLineGoing) {
  // A source restarted behind the server: the numbers go on, the stamps fall
  // back to 0 (and later leap ahead). Pictures and sound go on from where they
  // were instead of piling up at one time or waiting for the old clock; a
  // repeated packet is no jump.
  setMode("live");
  auto picture = [](uint8_t i) { return test::annexBNal(0x41, {0x9A, i}); };
  auto answer = liveAnswer(true, {{1, 0, 50000, picture(1)},
                                  {2, 2, 50000, test::adtsFrame(50, 4)},
                                  {3, 0, 50066, picture(2)},
                                  {4, 2, 50023, test::adtsFrame(50, 4)},
                                  {5, 0, 0, picture(3)},
                                  {6, 2, 10, test::adtsFrame(50, 4)},
                                  {7, 0, 66, picture(4)},
                                  {7, 0, 66, picture(4)},
                                  {8, 0, 90000, picture(5)},
                                  {9, 0, 89900, picture(6)}});
  stream_->position = 0;
  stream_->endOffset = 1 << 30;
  deliver(answer.data(), static_cast<int32_t>(answer.size()));
  std::vector<uint8_t> filler = liveAnswer(false, {{10, 2, 89990, std::vector<uint8_t>(65400, 0x00)}});
  deliver(filler.data(), static_cast<int32_t>(filler.size()));
  deliver(filler.data(), static_cast<int32_t>(filler.size()));
  const int32_t step = pb_->properties.frameInterval.load();
  std::vector<uint32_t> stamps;
  for (const auto& p : drain(app().packetQueues->videoQueue)) stamps.push_back(p.ts);
  // 90000 after 66 leaps ahead; 89900 after it is B-frame-sized reordering.
  const uint32_t third = 66 + static_cast<uint32_t>(step);
  EXPECT_EQ(stamps, (std::vector<uint32_t>{0, 66, third, third + 66, third + 66 + step, third + 66 + step - 100}));
  std::vector<uint32_t> sound;
  for (const auto& p : drain(app().packetQueues->audioQueue)) sound.push_back(p.ts);
  ASSERT_GE(sound.size(), 3u);
  EXPECT_EQ(sound[0], 0u);
  EXPECT_EQ(sound[1], 23u);
  EXPECT_EQ(sound[2], 23u + static_cast<uint32_t>(pb_->audioFrameTime.load()));
}

TEST_F(HandlerTest, LiveHeaderWithoutFrameRateKeepsTheInterval) {
  setMode("live");
  pb_->properties.frameInterval = 40;
  auto header = test::liveStreamHeader(0, 176, 144);
  stream_->endOffset = 1 << 30;
  std::vector<uint8_t> big = header;
  append(big, liveAnswer(false, {{1, 2, 0, test::adtsFrame(30, 4)}, {2, 2, 0, std::vector<uint8_t>(65000, 0)}}));
  deliver(big.data(), 4096);
  deliver(big.data() + 4096, static_cast<int32_t>(big.size() - 4096));
  std::vector<uint8_t> more(8000, 0);
  deliver(more.data(), 8000);
  EXPECT_EQ(pb_->properties.frameInterval.load(), 40);
}

// ---- Next request rules against a peer ----

class NextRequestTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    peer_.serveFile(std::vector<uint8_t>(5000000, 0x11));
    std::snprintf(streamLink().url, sizeof streamLink().url, "%s", peer_.url("/vod/a.flv").c_str());
  }
  test::StreamPeer peer_;
};

TEST_F(NextRequestTest, RangeLengthAndWaitByBufferFill) {
  struct Case {
    int32_t count, percent, playState, length, sleptMs;
  } cases[] = {
      {0, 10, 0, 100000 / 5, 1000},      // an answer whose last block brought nothing
      {4096, 30, 0, 100000, 1000},       // low buffer: the full limit at once
      {4096, 30, 1, 100000 / 10, 4000},  // paused
      {4096, 55, 0, 100000 / 10, 4000},
      {4096, 100, 0, 100000 / 10, 4000},
      {4096, 120, 0, 100000 / 100, 8000},
      {4096, 120, 1, 100000 / 100, 10000},
  };
  size_t expected = 0;
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " bytes, " << c.percent << " %, state " << c.playState);
    renew();
    pb_->streamStart = false;
    pb_->targets.readAsTheyCome = false;  // a well-filled buffer: the block is stored, not read
    pb_->bufferPercent = c.percent;
    pb_->playState = c.playState;
    clock_.clear();
    std::vector<uint8_t> block(static_cast<size_t>(c.count), 0x22);
    stream_->totalBytes = 5000000;
    stream_->endOffset = 204800;
    stream_->position = 204800;  // the answer is complete
    deliver(block.data(), c.count);
    ASSERT_TRUE(peer_.waitForRequests(++expected, 5000));
    auto r = peer_.requests().back();
    EXPECT_EQ(r.first, 204800);
    EXPECT_EQ(r.last - r.first + 1, c.length);
    ASSERT_TRUE(pb_->stream().waitIdle(5000));
    EXPECT_EQ(clock_.sleptMsElsewhere(), c.sleptMs);
  }
}

TEST_F(NextRequestTest, CompleteFileAndFliveAskForNothingMore) {
  auto file = makeFile(20, 66, 15, 2);
  feedAnswer(file, 0, static_cast<int32_t>(file.size()));
  EXPECT_EQ(pb_->fileComplete.load(), 1);
  setMode("flive");
  feedAnswer(file, 0, static_cast<int32_t>(file.size()));
  EXPECT_FALSE(peer_.waitForRequests(1, 300));
}

TEST_F(NextRequestTest, LiveBatchCountAndWaitByBufferFill) {
  setMode("live");
  struct Case {
    int32_t percent, playState, count, sleptMs;
  } cases[] = {{30, 0, 100, 10}, {80, 0, 50, 2010}, {150, 0, 10, 4010}, {150, 1, 10, 6010}};
  size_t expected = 0;
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << c.percent << " %, state " << c.playState);
    pb_->bufferPercent = c.percent;
    pb_->playState = c.playState;
    pb_->livePosition.lastRead = 41;
    clock_.clear();
    stream_->endOffset = 50;
    stream_->position = 50;
    uint8_t few[10] = {};
    deliver(few, 10);
    ASSERT_TRUE(peer_.waitForRequests(++expected, 5000));
    auto r = peer_.requests().back();
    EXPECT_TRUE(r.live);
    EXPECT_EQ(r.startSeq, 41);
    EXPECT_EQ(r.count, c.count);
    ASSERT_TRUE(pb_->stream().waitIdle(5000));
    EXPECT_EQ(clock_.sleptMsElsewhere(), c.sleptMs);
    renew();
    
  }
}

// ---- The tick's start, hold and resume rules ----

int gDecoderStarts = 0;
void countDecoderStart() { ++gDecoderStarts; }

class TickTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    proc().runEvent = &runEvent_;
    renew();                   // a playback that waits on this event
    pb_->downloading = false;  // the stall branch stays out of these cases
    proc().playerMenuBar = &menu_;
    pb_->playbackOpen = 1;
    pb_->playing = 0;
    // The tick shows what it decides on this window, as the player's does.
    ui_ = std::make_unique<test::WindowUi>(&window_, &menu_);

    pb_->buffering = 1;
    app().fullScreen = 0;
    gDecoderStarts = 0;
    setDecoderStarter(countDecoderStart);
  }
  void TearDown() override {
    setDecoderStarter(nullptr);
    ui_.reset();
    proc().runEvent = nullptr;
    proc().playerMenuBar = nullptr;
    pb_->playbackOpen = 0;
    pb_->playing = 0;
    app().packetQueues->videoQueue.flush();
    HandlerTest::TearDown();
  }
  void queueVideo(int packets) {
    const uint8_t nal[5] = {0, 0, 0, 1, 0x41};
    app().packetQueues->videoQueue.flush();
    for (int i = 0; i < packets; ++i) app().packetQueues->pushVideo(nal, 5, static_cast<uint32_t>(i));
  }
  FakePlatform platform_;
  FakeWindow window_{platform_, nullptr};
  std::unique_ptr<test::WindowUi> ui_;
  FakeMenuBar menu_{platform_, 160};
  Event runEvent_;
};

TEST(TickRules, StartHoldAndResumeByBufferFill) {
  struct Case {
    const char* what;
    const char* mode;
    int packets;
    uint8_t playing, linkReady, seekPending, fileComplete;
    int32_t playState;
    bool eventBefore;
    // expected
    bool eventAfter;
    uint8_t playingAfter, bufferingAfter, seekPendingAfter;
    int starts;
  } cases[] = {
      {"79 packets: 3 %, no start", "vod", 79, 0, 1, 0, 0, 0, false, false, 0, 1, 0, 0},
      {"80 packets: 4 %, start", "vod", 80, 0, 1, 0, 0, 0, false, true, 1, 0, 0, 1},
      {"no link loaded: no start", "vod", 200, 0, 0, 0, 0, 0, false, false, 0, 1, 0, 0},
      {"whole short file starts", "vod", 10, 0, 1, 0, 1, 0, false, true, 1, 0, 0, 1},
      {"a flive answer is no whole file", "flive", 10, 0, 1, 0, 1, 0, false, false, 0, 1, 0, 0},
      {"empty buffer holds", "vod", 0, 1, 1, 0, 0, 0, true, false, 1, 1, 0, 0},
      {"whole file is not held", "vod", 0, 1, 1, 0, 1, 0, true, true, 1, 0, 0, 0},
      {"flive is held whatever fileComplete says", "flive", 0, 1, 1, 0, 1, 0, true, false, 1, 1, 0, 0},
      {"held, refilled: resume", "vod", 80, 1, 1, 0, 0, 0, false, true, 1, 0, 0, 0},
      {"held and paused: stays", "vod", 80, 1, 1, 0, 0, 1, false, false, 1, 1, 0, 0},
      {"seeking, refilled: seek branch", "vod", 80, 1, 1, 1, 0, 0, false, true, 1, 0, 0, 0},
      {"seeking, 3 %: still waits", "vod", 79, 1, 0, 1, 0, 0, false, false, 1, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TickInputs in;
    in.playbackOpen = true;
    in.queuedVideo = c.packets;
    in.wholeFileIn = wholeFileIn(c.fileComplete, std::strcmp(c.mode, "vod") == 0);
    in.playing = c.playing;
    // A seek pending: still repositioning without a link ready, else refilling.
    in.seek = !c.seekPending ? SeekState::None : c.linkReady ? SeekState::Refilling : SeekState::Moving;
    in.linkReady = c.linkReady;
    in.playState = c.playState;
    in.buffering = c.eventBefore ? 0 : 1;
    const TickDecision d = decideTick(in);
    const bool eventAfter = d.runEvent == TickDecision::Event::Set ||
                            (d.runEvent == TickDecision::Event::Untouched && c.eventBefore);
    EXPECT_EQ(d.bufferPercent, bufferPercentFor(c.packets));
    EXPECT_EQ(eventAfter, c.eventAfter);
    EXPECT_EQ(d.playing, c.playingAfter);
    EXPECT_EQ(d.buffering, c.bufferingAfter);
    EXPECT_EQ(d.seek != SeekState::None, c.seekPendingAfter != 0);
    EXPECT_EQ(d.startDecoders ? 1 : 0, c.starts);
  }
}

TEST(TickRules, StallReconnectionAndFocus) {
  struct Case {
    const char* what;
    bool receiving, badResponse;
    int32_t idleRounds;
    bool wholeFile, refused, reconnecting;
    bool reconnect;
  } cases[] = {
      {"30 idle passes: not yet", true, false, 30, false, false, false, false},
      {"31 idle passes", true, false, 31, false, false, false, true},
      {"a bad answer at once", true, true, 0, false, false, false, true},
      {"no receive thread", false, true, 31, false, false, false, false},
      {"a whole file idles on purpose", true, false, 31, true, false, false, false},
      {"a refused stream stays stopped", true, false, 31, false, true, false, false},
      {"one reconnection at a time", true, true, 31, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TickInputs in;
    in.receiving = c.receiving;
    in.badResponse = c.badResponse;
    in.idleRounds = c.idleRounds;
    in.wholeFileIn = c.wholeFile;
    in.refused = c.refused;
    in.reconnecting = c.reconnecting;
    EXPECT_EQ(decideTick(in).reconnect, c.reconnect);
  }
  // Out of the foreground while playing from a full buffer: paused and out of
  // full screen, and the resume rule must not undo the pause.
  TickInputs in;
  in.playbackOpen = true;
  in.foreground = false;
  in.queuedVideo = 200;
  in.linkReady = 1;
  in.playing = 1;
  const TickDecision d = decideTick(in);
  EXPECT_TRUE(d.pauseForFocus);
  EXPECT_TRUE(d.leaveFullScreen);
  EXPECT_EQ(d.playState, 1);
  EXPECT_EQ(d.runEvent, TickDecision::Event::Reset);
}

// An on-demand playback ends once its whole file has been queued and played
// out; what is left of a whole file plays at any fill (after a hold, or a
// seek close to its end, nothing would ever raise it to 4 % again).
TEST(TickRules, WholeFilePlaysOutAndEnds) {
  struct Case {
    const char* what;
    bool wholeFile, fileQueued, playedOut;
    uint8_t playing, linkReady;
    int32_t playState;
    int queued;
    bool ends;
    TickDecision::Event event;
  } cases[] = {
      {"whole, queued and played out", true, true, true, 1, 1, 0, 0, true, TickDecision::Event::Set},
      {"never started, nothing to play", true, true, true, 0, 1, 0, 0, true, TickDecision::Event::Untouched},
      {"pictures still queued", true, true, false, 1, 1, 0, 30, false, TickDecision::Event::Set},
      {"paused near the end stays paused", true, true, false, 1, 1, 1, 30, false, TickDecision::Event::Untouched},
      {"last batch not read yet", true, false, true, 1, 1, 0, 0, false, TickDecision::Event::Set},
      {"file still arriving: held", false, false, true, 1, 1, 0, 0, false, TickDecision::Event::Reset},
      {"a seek in progress", true, true, true, 1, 0, 0, 0, false, TickDecision::Event::Untouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TickInputs in;
    in.playbackOpen = true;
    in.wholeFileIn = c.wholeFile;
    in.fileQueued = c.fileQueued;
    in.playedOut = c.playedOut;
    in.playing = c.playing;
    in.linkReady = c.linkReady;
    in.playState = c.playState;
    in.queuedVideo = c.queued;
    in.receiving = true;
    in.idleRounds = 31;  // a whole file idles; it is not reconnected
    const TickDecision d = decideTick(in);
    EXPECT_EQ(d.endOfStream, c.ends);
    EXPECT_EQ(d.runEvent, c.event);
    EXPECT_EQ(d.reconnect, !c.wholeFile);
  }
}

// Seeks that have nothing to reposition leave no seek on show, except one
// that comes while another seek connects: that one clears it when it lands.
TEST_F(TickTest, SeeksThatDoNothingLeaveNoSeekShowing) {
  setMode("vod");
  const struct {
    const char* what;
    uint8_t linkReady, receiverStarted;
    int32_t duration;
    uint8_t seekStateAfter;
  } cases[] = {
      {"the start still connecting", 1, 0, 120, 0},
      {"no duration", 1, 1, 0, 0},
      {"another seek connecting", 0, 0, 120, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pb_->seek = c.linkReady ? SeekState::Choosing : SeekState::Moving;
    pb_->downloading = c.receiverStarted;
    pb_->properties.durationSeconds = c.duration;
    pb_->properties.fileSize = 1200000;
    app().seekMinute = 1;
    const uint32_t generation = playbackGeneration();
    seekTo(app().seekMinute.load());
    EXPECT_EQ(pb_->seek.load() != SeekState::None, c.seekStateAfter != 0);
    EXPECT_EQ(playbackGeneration(), generation) << "nothing was stopped";
  }
  pb_->seek = SeekState::None;
  pb_->downloading = false;
  pb_->properties.durationSeconds = 0;
  pb_->properties.fileSize = 0;
}

// The end itself, through the real tick: the end-of-stream command, and the
// playback closed as the window's end-of-stream handling expects.
TEST_F(TickTest, EndOfAWholeFilePostsTheEndOfStream) {
  setMode("vod");
  queueVideo(0);
  pb_->playbackOpen = 1;
  pb_->playing = 1;
  pb_->requestOk = 1;
  pb_->playState = 0;
  pb_->fileComplete = true;
  pb_->fileQueued = true;
  auto ends = [&] {
    const auto posted = platform_.pendingCommands();
    return std::count(posted.begin(), posted.end(), kCmdEndOfStream);
  };
  const auto before = ends();
  playbackTick();
  EXPECT_EQ(ends(), before + 1);
  EXPECT_EQ(pb_->playbackOpen.load(), 0);
  EXPECT_EQ(pb_->requestOk.load(), 0);
  EXPECT_EQ(pb_->playState.load(), 2);
  playbackTick();
  EXPECT_EQ(ends(), before + 1) << "once only";
  pb_->fileComplete = false;
  pb_->fileQueued = false;
}

TEST_F(TickTest, LosingTheForegroundPausesOnEveryTick) {
  queueVideo(200);
  pb_->playing = 1;
  runEvent_.set();
  menu_.texts[kCmdPause] = u"暂停";
  window_.foreground = false;
  for (int tick = 0; tick < 2; ++tick) {
    playbackTick();
    EXPECT_EQ(menu_.texts[kCmdPause], u"播放");
    EXPECT_EQ(pb_->playState.load(), 1);
    EXPECT_FALSE(runEvent_.isSet()) << "the resume step must not undo the pause";
    pb_->playState = 0;  // as if the user had pressed the item in between
    runEvent_.set();
  }
  // Back in front, nothing resumes by itself beyond the ordinary rules.
  window_.foreground = true;
  pb_->playState = 1;
  runEvent_.reset();
  playbackTick();
  EXPECT_EQ(pb_->playState.load(), 1);
  EXPECT_FALSE(runEvent_.isSet());
}

// A "flive" answer that ran to its announced length leaves fileComplete set;
// the stream must still be reconnected once it goes idle, unlike a whole file.
TEST_F(NextRequestTest, StallAfterACompletedFliveAnswerIsReconnected) {
  struct Case {
    const char* mode;
    bool reconnects;
  } cases[] = {{"vod", false}, {"flive", true}};
  size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    setMode(c.mode);
    pb_->fileComplete = true;
    pb_->downloading = true;
    stream_->position = 300000;
    stream_->totalBytes = 300000;
    stream_->idleRounds = kStallIdleRounds + 1;
    const int before = pb_->stats.reconnects.load();
    playbackTick();
    ASSERT_TRUE(pb_->stream().waitIdle(5000));
    EXPECT_EQ(pb_->stats.reconnects.load() - before, c.reconnects ? 1 : 0);
    if (c.reconnects) {
      ASSERT_TRUE(peer_.waitForRequests(++expected, 5000));
      auto r = peer_.requests().back();
      EXPECT_EQ(r.first, 300000);
    }
    EXPECT_EQ(peer_.requests().size(), expected);
  }
  pb_->fileComplete = false;
}

// ---- Playback control arithmetic ----

TEST(PlaybackArithmetic, BufferPercentAndSeekOffsets) {
  EXPECT_EQ(bufferPercentFor(0), 0);
  EXPECT_EQ(bufferPercentFor(19), 0);
  EXPECT_EQ(bufferPercentFor(79), 3);
  EXPECT_EQ(bufferPercentFor(80), 4);
  EXPECT_EQ(bufferPercentFor(2000), 100);
  EXPECT_EQ(bufferPercentFor(2500), 125);
  struct Case {
    int32_t fileSize, duration, minute;
    int64_t offset;
  } cases[] = {{6000000, 300, 2, 2400000}, {6000000, 300, 0, 0}, {5000000, 130, 1, 38461 * 60},
               {1000, 0, 1, -1}, {2000000000, 7, 60, 285714285LL * 3600}};
  for (auto c : cases) EXPECT_EQ(seekStartOffset(c.fileSize, c.duration, c.minute), c.offset) << c.fileSize;
}

}  // namespace
}  // namespace lanterna
