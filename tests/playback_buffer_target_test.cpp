#include "playback/buffer_target.h"

#include <gtest/gtest.h>

#include <vector>

#include "media/packet_queue.h"

namespace lanterna {
namespace {

TEST(StartTarget, FollowsTheRatioOfDownloadToStream) {
  struct Row {
    double download, stream;
    int32_t target;
  };
  const Row rows[] = {
      {400, 100, 1000},    // far faster: about a second
      {150, 100, 1000},    // exactly 1.5x
      {149, 100, 1013},    // just below: a little more
      {100, 100, 2250},    // level with the stream
      {50, 100, 9000},     // half: much more
      {47, 100, 10000},    // past the most a start waits for
      {0, 100, kMaxStartTargetMs},   // nothing measured yet
      {100, 0, kMaxStartTargetMs},   // stream rate unknown
  };
  for (const Row& r : rows) {
    EXPECT_EQ(startTargetMs(r.download, r.stream), r.target) << r.download << " / " << r.stream;
  }
  // Never shrinks as the link slows.
  int32_t last = 0;
  for (double d = 300; d > 1; d -= 1) {
    const int32_t t = startTargetMs(d, 100);
    EXPECT_GE(t, last) << d;
    last = t;
  }
}

TEST(StartTarget, StreamRateFromMetadataElseMeasured) {
  EXPECT_DOUBLE_EQ(streamRateFor(1200000, 120, 999), 10000);
  EXPECT_DOUBLE_EQ(streamRateFor(0, 120, 999), 999);
  EXPECT_DOUBLE_EQ(streamRateFor(1200000, 0, 999), 999);
}

TEST(ResumeTarget, GrowsWithEachStallAndStaysBounded) {
  const int32_t expected[] = {2000, 4000, 8000, 8000, 8000};
  for (int32_t stalls = 1; stalls <= 5; ++stalls) {
    EXPECT_EQ(resumeTargetMs(stalls, kQuickStartMs), expected[stalls - 1]) << stalls;
  }
  // A slow link's start target is the floor.
  EXPECT_EQ(resumeTargetMs(1, 9000), 9000);
  EXPECT_EQ(resumeTargetMs(3, 5000), 8000);
  EXPECT_EQ(resumeTargetMs(1000, kQuickStartMs), kMaxResumeMs);
}

TEST(TargetProgress, MediaTimeWithKeyFrameOrEightyPackets) {
  struct Row {
    int32_t packets, mediaMs;
    bool key;
    int32_t target;
    StartRule rule;
    int32_t progress;
  };
  const auto M = StartRule::MediaTime;
  const auto P = StartRule::Packets;
  const Row rows[] = {
      {30, 999, true, 1000, M, 99},
      {30, 1000, true, 1000, M, 100},     // the target reached
      {30, 1000, false, 1000, M, 99},     // no key frame yet: short of it
      {30, 2500, true, 1000, M, 250},
      {79, 0, false, 10000, M, 75},       // 3 % of the old rule
      {80, 0, false, 10000, M, 100},      // never later than 80 packets
      {40, 0, false, 10000, M, 50},       // where a tap may start
      {79, 9000, true, 9000, P, 75},      // the old rule ignores media time
      {80, 0, false, 9000, P, 100},
      {0, 0, false, 0, M, 0},
  };
  for (const Row& r : rows) {
    const BufferLevel level{r.packets, r.mediaMs, r.key};
    EXPECT_EQ(targetProgress(level, r.target, r.rule), r.progress)
        << r.packets << " packets, " << r.mediaMs << " ms, key " << r.key << ", target " << r.target;
    EXPECT_EQ(targetReached(level, r.target, r.rule), r.progress >= 100);
  }
}

TEST(StartRule, PacketsOnlyWhenAskedByName) {
  EXPECT_EQ(startRuleFrom("packets"), StartRule::Packets);
  EXPECT_EQ(startRuleFrom(nullptr), StartRule::MediaTime);
  EXPECT_EQ(startRuleFrom(""), StartRule::MediaTime);
  EXPECT_EQ(startRuleFrom("packet"), StartRule::MediaTime);
}

TEST(LiveEdge, RejoinOnlyBeyondTenSecondsOrTwiceTheStartTarget) {
  struct Row {
    int32_t lag, startTarget;
    bool rejoin;
  };
  const Row rows[] = {
      {10000, 1000, false}, {10001, 1000, true},  // the 10 s floor
      {12000, 6000, false}, {12001, 6000, true},  // twice a larger start target
      {0, 1000, false},     {-1, 1000, false},    // at the edge; lag unknown
      {60000, kMaxStartTargetMs, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(liveRejoinByLag(r.lag, r.startTarget), r.rejoin) << r.lag << " behind, target " << r.startTarget;
  }
}

TEST(LiveEdge, FliveDropsAfterTenSecondsAboveTheLimit) {
  FliveLagWatch w;
  // Above the 10 s limit from t=0: nothing until 10 s have passed.
  EXPECT_FALSE(w.step(10001, 1000, 0));
  EXPECT_FALSE(w.step(15000, 1000, 9999));
  EXPECT_TRUE(w.step(15000, 1000, 10000));
  // The watch starts over after a drop, and a dip to the limit resets it.
  EXPECT_FALSE(w.step(15000, 1000, 11000));
  EXPECT_FALSE(w.step(10000, 1000, 15000));
  EXPECT_FALSE(w.step(15000, 1000, 16000));
  EXPECT_FALSE(w.step(15000, 1000, 25999));
  EXPECT_TRUE(w.step(15000, 1000, 26000));
  // A larger start target raises the limit.
  FliveLagWatch big;
  EXPECT_FALSE(big.step(12000, 6000, 0));
  EXPECT_FALSE(big.step(12000, 6000, 20000));
}

TEST(LiveEdge, LagIsTheNewestBoundLessThePositionPlayed) {
  LiveEdgeClock c;
  EXPECT_EQ(c.lagMs(0, 0), -1);
  const uint32_t t0 = 0xFFFFF000u;  // the clock wraps during the playback
  c.observe(5000, t0);
  EXPECT_EQ(c.lagMs(4000, t0 + 2000), 3000);
  // A packet that came late bounds the edge less: the earlier bound stays.
  c.observe(5500, t0 + 3000);
  EXPECT_EQ(c.lagMs(4000, t0 + 3000), 4000);
  // One that came quickly raises it.
  c.observe(9000, t0 + 4000);
  EXPECT_EQ(c.lagMs(4000, t0 + 5000), 6000);
  EXPECT_EQ(c.lagMs(20000, t0 + 5000), 0);
  c.reset();
  EXPECT_EQ(c.lagMs(0, t0), -1);
}

TEST(RateMeter, AveragesOverTheLastSamples) {
  RateMeter m;
  EXPECT_EQ(m.bytesPerSecond(), 0);
  m.sample(0, 1000);
  EXPECT_EQ(m.bytesPerSecond(), 0);
  m.sample(10000, 2000);
  EXPECT_DOUBLE_EQ(m.bytesPerSecond(), 10000);
  m.sample(10000, 3000);  // a second with nothing
  EXPECT_DOUBLE_EQ(m.bytesPerSecond(), 5000);
  // Older seconds leave the window: five seconds of 2000 B/s.
  int64_t bytes = 10000;
  for (uint32_t t = 4000; t <= 8000; t += 1000) m.sample(bytes += 2000, t);
  EXPECT_DOUBLE_EQ(m.bytesPerSecond(), 2000);
}

TEST(StreamRateMeter, BytesOverMediaAndANewTimeLine) {
  StreamRateMeter m;
  m.sample(5000, 400);
  EXPECT_EQ(m.bytesPerSecond(), 0);  // too little media to tell
  m.sample(20000, 2000);
  EXPECT_DOUBLE_EQ(m.bytesPerSecond(), 10000);
  // Joined anew: time stamps start again from 0; only what came since counts.
  m.sample(26000, 1000);
  EXPECT_DOUBLE_EQ(m.bytesPerSecond(), 6000);
}

// 00 00 00 01 + one NAL header byte of `type`.
void pushNal(PacketQueue& q, int type, uint32_t ts) {
  const uint8_t nal[6] = {0, 0, 0, 1, static_cast<uint8_t>(0x60 | type), 0x88};
  q.push(nal, 6, ts);
}

std::vector<uint32_t> stamps(PacketQueue& q) {
  std::vector<uint32_t> out;
  q.inspect([&out](const MediaPacket& p) {
    out.push_back(p.timestamp);
    return true;
  });
  return out;
}

TEST(QueuedMedia, LevelAndDropToTheLatestKeyFrame) {
  MediaQueues q;
  q.videoQueue.initialise();
  q.audioQueue.initialise();
  EXPECT_EQ(measureBuffer(q).mediaMs, 0);
  // Key frames at 0, 4000 and 8000 ms; audio every 500 ms to 11500.
  for (uint32_t ts = 0; ts <= 12000; ts += 1000) {
    if (ts % 4000 == 0) {
      pushNal(q.videoQueue, 7, ts);
      pushNal(q.videoQueue, 5, ts);
    } else {
      pushNal(q.videoQueue, 1, ts);
    }
  }
  for (uint32_t ts = 0; ts <= 11500; ts += 500) q.audioQueue.push(reinterpret_cast<const uint8_t*>("a"), 1, ts);
  BufferLevel level = measureBuffer(q);
  EXPECT_EQ(level.mediaMs, 11500);  // the shorter of the two queues
  EXPECT_TRUE(level.keyFrame);
  EXPECT_EQ(level.videoPackets, 17);

  // Keeping 5 s: the key frame at 4000 is the latest with that much after it.
  EXPECT_EQ(dropToLatestKeyFrame(q, 5000), 4000);
  const std::vector<uint32_t> video = stamps(q.videoQueue);
  // The parameter sets before it stay (at 0), then the key frame's own pair.
  ASSERT_GE(video.size(), 3u);
  EXPECT_EQ(video[0], 0u);
  EXPECT_EQ(video[1], 4000u);
  EXPECT_EQ(video[2], 4000u);
  EXPECT_EQ(stamps(q.audioQueue).front(), 4000u);
  // Nothing that old left: no drop.
  EXPECT_EQ(dropToLatestKeyFrame(q, 5000), 0);

  // Without a key frame queued the level says so.
  MediaQueues none;
  none.videoQueue.initialise();
  none.audioQueue.initialise();
  pushNal(none.videoQueue, 1, 0);
  pushNal(none.videoQueue, 1, 2000);
  level = measureBuffer(none);
  EXPECT_EQ(level.mediaMs, 2000);  // no audio: the video alone
  EXPECT_FALSE(level.keyFrame);
}

}  // namespace
}  // namespace lanterna
