#include "playback/buffer_target.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "media/packet_queue.h"
#include "core/player_app.h"
#include "playback/live_download.h"
#include "playback/next_request.h"
#include "playback/playback.h"
#include "playback/playback_stop.h"
#include "playback/stream_reader.h"
#include "support/playback_supply.h"
#include "support/playback_fixtures.h"
#include "support/scripted_transport.h"
#include "playback/playback_control.h"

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
  // A live download keeps to its edge: keeping up is the mark there.
  EXPECT_EQ(startTargetMs(95, 100, true), 1000);
  EXPECT_EQ(startTargetMs(94, 100, true), 1131);
  EXPECT_EQ(startTargetMs(50, 100, true), 4000);
  EXPECT_EQ(startTargetMs(0, 100, true), kMaxStartTargetMs);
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


// After an outage the refill looks at the better of the rate now (which holds
// the silence) and the rate before it; a link that kept up asks the quick target.
TEST(OutageRefill, QuickWhenTheLinkKeptUpElseAStartsTarget) {
  struct Row {
    const char* what;
    double now, before, stream;
    bool live;
    int32_t expected;
  } rows[] = {
      {"kept up at 1.1x, silence in the rate now", 3000, 11000, 10000, false, kQuickStartMs},
      {"exactly 1x before", 0, 10000, 10000, false, kQuickStartMs},
      {"1.5x now", 15000, 0, 10000, false, kQuickStartMs},
      {"0.9x: a start's target", 9000, 5000, 10000, false, 2777},
      {"0.5x: a start's target", 2000, 5000, 10000, false, 9000},
      {"live 0.9x: the live start's", 9000, 0, 10000, true, 1234},
      {"stream rate unknown", 3000, 11000, 0, false, kMaxStartTargetMs},
      {"nothing measured", 0, 0, 10000, false, kMaxStartTargetMs},
  };
  for (const Row& r : rows) EXPECT_EQ(outageRefillMs(r.now, r.before, r.stream, r.live), r.expected) << r.what;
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
  }
}

// Tags wait for a 32 KB batch only while the pictures move on a queue well
// filled; at the start, in a hold or low on media they are read as they come.
TEST(BatchedReading, OnlyWhilePlayingOnAWellFilledQueue) {
  const struct {
    bool moving;
    int32_t queuedMs;
    bool asTheyCome;
  } rows[] = {
      {false, 0, true},       // the start: nothing queued yet
      {false, 30000, true},   // held or refilling, whatever is queued
      {true, 1000, true},     // a live stream a second ahead
      {true, kBatchedReadingAboveMs - 1, true},
      {true, kBatchedReadingAboveMs, false},
      {true, 60000, false},   // an on-demand file far ahead
  };
  for (const auto& r : rows) EXPECT_EQ(readTagsAsTheyCome(r.moving, r.queuedMs), r.asTheyCome) << r.moving << " " << r.queuedMs;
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

// A live FLV stream reconnected after a 10 s outage joins the edge again, and
// its stamps carry on from the old ones: the outage is not lag.
TEST(LiveEdge, AFliveStreamJoinedAgainIsMeasuredAfresh) {
  for (const bool joined : {false, true}) {
    SCOPED_TRACE(joined ? "edge measured afresh" : "old edge kept");
    BufferWatch w;
    for (uint32_t t = 0; t <= 30000; t += 1000) {
      w.observeEdge(t, t);
      w.newestMediaMs = t;
    }
    if (joined) w.edgeJoinedAgain();  // the outage taken at 34 s
    w.observeEdge(30000, 35000);     // what was queued before it, seen again
    // Back at 41 s: a second of media at once from the edge's key frame,
    // stamped on from 30 s.
    w.observeEdge(31000, 41000);
    const int32_t lag = w.edge.lagMs(30500, 41500);
    if (joined) EXPECT_EQ(lag, 1000);
    else EXPECT_GT(lag, 10000);
  }
}

TEST(RateMeter, AveragesOverTheLastSecondsFromTheFirstByte) {
  RateMeter m;
  EXPECT_EQ(m.bytesPerSecond(), 0);
  // Connecting: nothing for two seconds, which must not count.
  m.sample(0, 0);
  m.sample(0, 1000);
  m.sample(0, 2000);
  m.sample(4000, 2400);
  // 400 ms are too short for a rate: the bytes count over half a second, the
  // least the rate can turn out to be there.
  EXPECT_DOUBLE_EQ(m.bytesPerSecond(), 8000);
  m.sample(10000, 3000);
  EXPECT_DOUBLE_EQ(m.bytesPerSecond(), 10000);
  m.sample(10000, 4000);  // a second with nothing
  EXPECT_DOUBLE_EQ(m.bytesPerSecond(), 5000);
  // Samples every 100 ms; after the window the old seconds are gone: 2000 B/s.
  int64_t bytes = 10000;
  for (uint32_t t = 4100; t <= 10000; t += 100) m.sample(bytes += 200, t);
  EXPECT_DOUBLE_EQ(m.bytesPerSecond(), 2000);
  // A cleared counter starts over.
  m.sample(0, 10100);
  EXPECT_EQ(m.bytesPerSecond(), 0);
}

// A silence of seconds is an outage, not the link's pace: once bytes come
// again the rate is what it was, while a shorter lull still counts.
TEST(RateMeter, LeavesOutLongSilences) {
  struct Case {
    uint32_t silentMs;
    double rate;  // just after the bytes come again
  } cases[] = {
      {2000, 6000.0},   // a 2 s lull counts: 30 KB over the last 5 s
      {6000, 10000.0},  // an outage: the 10 KB/s from before and after it
      {60000, 10000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silentMs);
    RateMeter m;
    int64_t bytes = 0;
    uint32_t t = 0;
    m.sample(0, 0);
    for (int i = 0; i < 10; ++i) m.sample(bytes += 10000, t += 1000);
    // A held playback samples ten times a second: far more than the ring holds.
    for (uint32_t quiet = 100; quiet <= c.silentMs; quiet += 100) m.sample(bytes, t + quiet);
    t += c.silentMs + 1000;
    m.sample(bytes += 10000, t);
    EXPECT_NEAR(m.bytesPerSecond(), c.rate, 1.0);
    // Later samples go on from there; the silence never comes back into it.
    for (int i = 0; i < 6; ++i) m.sample(bytes += 10000, t += 1000);
    EXPECT_NEAR(m.bytesPerSecond(), 10000.0, 1.0);
  }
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

namespace lanterna {
namespace {

// The tick's start, hold and resume by the target in force, with each
// threshold and its neighbour.
TEST(TickTargets, StartHoldAndResume) {
  const auto M = StartRule::MediaTime;
  const auto P = StartRule::Packets;
  struct Row {
    const char* what;
    StartRule rule;
    double download;   // bytes/s, against a stream of 10000 B/s
    int32_t packets, mediaMs;
    bool key, playing, buffering, heldByStall;
    int32_t stalls;
    // expected
    bool starts, held, stalled;
    int32_t targetMs;
  } rows[] = {
      {"fast link, 999 ms: waits", M, 15000, 30, 999, true, false, true, false, 0, false, true, false, 1000},
      {"fast link, 1 s: starts", M, 15000, 30, 1000, true, false, true, false, 0, true, false, false, 1000},
      {"no key frame yet: waits", M, 15000, 79, 5000, false, false, true, false, 0, false, true, false, 1000},
      {"80 packets start whatever the media", M, 5000, 80, 0, false, false, true, false, 0, true, false, false, 9000},
      {"level link, 2249 ms: waits", M, 10000, 30, 2249, true, false, true, false, 0, false, true, false, 2250},
      {"level link, 2250 ms: starts", M, 10000, 30, 2250, true, false, true, false, 0, true, false, false, 2250},
      {"nothing measured: 80 packets", M, 0, 79, 9999, true, false, true, false, 0, false, true, false, 10000},
      {"packet rule: 79 wait", P, 15000, 79, 9000, true, false, true, false, 0, false, true, false, 1000},
      {"packet rule: 80 start", P, 15000, 80, 0, true, false, true, false, 0, true, false, false, 1000},
      // Running dry.
      {"one packet left plays on", M, 15000, 1, 0, true, true, false, false, 0, false, false, false, 1000},
      {"empty: held, first stall", M, 15000, 0, 0, false, true, false, false, 0, false, true, true, 2000},
      {"third stall asks 8 s", M, 15000, 0, 0, false, true, false, false, 2, false, true, true, 8000},
      {"packet rule holds below 20", P, 15000, 19, 900, true, true, false, false, 0, false, true, true, 2000},
      {"packet rule: 20 play on", P, 15000, 20, 900, true, true, false, false, 0, false, false, false, 1000},
      // Refilling after stalls.
      {"first refill, 1999 ms: held", M, 15000, 40, 1999, true, true, true, true, 1, false, true, false, 2000},
      {"first refill, 2 s: resumes", M, 15000, 40, 2000, true, true, true, true, 1, false, false, false, 2000},
      {"third refill, 7999 ms: held", M, 15000, 79, 7999, true, true, true, true, 3, false, true, false, 8000},
      {"third refill, 8 s: resumes", M, 15000, 79, 8000, true, true, true, true, 3, false, false, false, 8000},
      // Media time alone: 80 packets of a 15 fps stream are 5.3 s, short of 8 s.
      {"80 packets do not end a refill", M, 15000, 120, 7999, true, true, true, true, 3, false, true, false, 8000},
      {"a refill goes on without a key frame", M, 15000, 40, 2000, false, true, true, true, 1, false, false, false, 2000},
      {"packet rule: a refill ends at 80", P, 15000, 80, 10, true, true, true, true, 3, false, false, false, 8000},
      {"held by a seek: the start target", M, 15000, 40, 1000, true, true, true, false, 3, false, false, false, 1000},
  };
  // An outage's stall says nothing of the link: it refills to the start target.
  {
    TickInputs in;
    in.playbackOpen = true;
    in.linkReady = true;
    in.downloadRate = 15000;
    in.streamRate = 10000;
    in.playing = true;
    in.outageStall = true;
    in.stalls = 2;
    const TickDecision dry = decideTick(in);
    EXPECT_TRUE(dry.stalled);
    EXPECT_EQ(dry.targetMs, kQuickStartMs);
    in.buffering = true;
    in.heldByStall = true;
    in.queuedVideo = 30;
    in.mediaMs = 1000;
    in.keyFrame = true;
    EXPECT_FALSE(decideTick(in).buffering) << "resumes on a start's refill";
    // Just after the link came back, the rate measured still holds the
    // silence; the rate from before it plans the refill.
    in.downloadRate = 3000;
    in.rateBeforeOutage = 15000;
    EXPECT_EQ(decideTick(in).targetMs, kQuickStartMs);
    in.rateBeforeOutage = 0;
    EXPECT_EQ(decideTick(in).targetMs, kMaxStartTargetMs);
    in.outageStall = false;
    in.rateBeforeOutage = 15000;
    EXPECT_EQ(decideTick(in).targetMs, kMaxStartTargetMs) << "only an outage's refill looks back";
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TickInputs in;
    in.playbackOpen = true;
    in.linkReady = true;
    in.startRule = r.rule;
    in.downloadRate = r.download;
    in.streamRate = 10000;
    in.queuedVideo = r.packets;
    in.mediaMs = r.mediaMs;
    in.keyFrame = r.key;
    in.playing = r.playing;
    in.buffering = r.buffering;
    in.heldByStall = r.heldByStall;
    in.stalls = r.stalls;
    const TickDecision d = decideTick(in);
    EXPECT_EQ(d.startDecoders, r.starts);
    EXPECT_EQ(d.buffering, r.held);
    EXPECT_EQ(d.stalled, r.stalled);
    EXPECT_EQ(d.targetMs, r.targetMs);
    if (d.buffering) {
      EXPECT_LT(d.targetPercent, 100);
    } else {
      EXPECT_GE(d.targetPercent, r.playing && !r.buffering ? 0 : 100);
    }
  }
}

TEST(LiveBatches, CycleIsTheRoundTripOverTheShareOfTheLinkLeft) {
  struct Row {
    int32_t rttMs;
    double link, stream;
    int32_t cycleMs;
  } rows[] = {
      {500, 16800, 12600, 2000},               // 2G: a quarter of the link to spare
      {500, 14600, 12600, 3500},               // a seventh or less: seven round trips
      {50, 125000, 12500, 55},                 // a fast link: about one round trip
      {2000, 15000, 12000, kMaxStartTargetMs}, // bounded
      {500, 12600, 12600, 3500},               // level, or slower than the stream
      {500, 10000, 12600, 3500},
      {0, 14600, 12600, 0},                    // nothing measured yet
      {500, 0, 12600, 0},
      {500, 14600, 0, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(liveBatchCycleMs(r.rttMs, r.link, r.stream), r.cycleMs) << r.rttMs << " " << r.link << " " << r.stream;
  }
}

TEST(LiveBatches, LeastWaitAndTheRateWhileAnswersArrive) {
  LiveBatchTiming t;
  EXPECT_EQ(t.rttMs(), 0);
  EXPECT_EQ(t.linkRate(), 0);
  // Asked at 1000, first block at 1500; 10000 bytes after it in 1 s.
  t.block(1000, 1200, false, 1500);
  t.block(1000, 5000, false, 1800);
  t.block(1000, 5000, true, 2500);
  EXPECT_EQ(t.rttMs(), 500);
  EXPECT_DOUBLE_EQ(t.linkRate(), 10000);
  // Held by the server a second: not a round trip, but its bytes count.
  t.block(3000, 1200, false, 4500);
  t.block(3000, 10000, true, 5500);
  EXPECT_EQ(t.rttMs(), 500);
  EXPECT_DOUBLE_EQ(t.linkRate(), 10000);
  // An answer cut short by a new request is left out.
  t.block(6000, 1200, false, 6600);
  t.block(6000, 50000, false, 6700);
  t.block(7000, 1200, false, 7300);
  t.block(7000, 3000, true, 7600);
  EXPECT_EQ(t.rttMs(), 300);
  EXPECT_DOUBLE_EQ(t.linkRate(), 10000);
  // One that came in a single block says nothing of the rate.
  t.block(8000, 900, true, 8400);
  EXPECT_DOUBLE_EQ(t.linkRate(), 10000);
  // Only the last answers count: a link that slowed is seen as slow.
  for (uint32_t i = 0; i < LiveBatchTiming::kAnswers; ++i) {
    const uint32_t at = 10000 + i * 3000;
    t.block(at, 1000, false, at + 600);
    t.block(at, 5000, true, at + 1600);
  }
  EXPECT_EQ(t.rttMs(), 600);
  EXPECT_DOUBLE_EQ(t.linkRate(), 5000);
}

// On a live link only a little faster than its stream the start waits for
// one batch's worth of media; a fast one keeps the quick start.
TEST(LiveBatches, TheStartOutlastsTheWaitForTheNextBatch) {
  struct Row {
    const char* what;
    bool live;
    int32_t rttMs;
    double link;
    int32_t mediaMs;
    bool starts;
    int32_t targetMs;
  } rows[] = {
      {"2G, 1999 ms: waits", true, 500, 16800, 1999, false, 2000},
      {"2G, 2 s: starts", true, 500, 16800, 2000, true, 2000},
      {"fast link: a second", true, 50, 125000, 1000, true, kQuickStartMs},
      {"not measured yet: a second", true, 0, 0, 1000, true, kQuickStartMs},
      {"flive has no batches", false, 500, 14600, 1000, true, kQuickStartMs},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TickInputs in;
    in.playbackOpen = true;
    in.linkReady = true;
    in.liveStream = true;
    in.downloadRate = 12600;
    in.streamRate = 12600;
    in.liveRttMs = r.live ? r.rttMs : 0;
    in.liveLinkRate = r.live ? r.link : 0;
    in.queuedVideo = 40;
    in.mediaMs = r.mediaMs;
    in.keyFrame = true;
    in.buffering = true;
    const TickDecision d = decideTick(in);
    EXPECT_EQ(d.startDecoders, r.starts);
    EXPECT_EQ(d.targetMs, r.targetMs);
  }
}

// A stall soon after an outage is the outage's (not counted, a start's
// refill), until the picture has come back from it: the next one is the link's.
TEST(OutageStall, OnlyUntilThePictureComesBackFromIt) {
  BufferWatch w;
  w.outageSeen = true;
  w.lastOutageTick = 1000;
  EXPECT_TRUE(w.outageStallAt(6000));
  EXPECT_FALSE(w.outageStallAt(1000 + kOutageStallMs));
  w.heldByStall = true;
  w.outageStall = true;
  EXPECT_TRUE(w.outageStallAt(1000 + kOutageStallMs)) << "held by it, however long";
  w.pictureMoving();
  EXPECT_FALSE(w.outageStallAt(6000)) << "back from it: the next stall is the link's";
  EXPECT_FALSE(w.heldByStall.load());
  // An outage the buffer bridged: a stall soon after is still its.
  BufferWatch bridged;
  bridged.outageSeen = true;
  bridged.lastOutageTick = 1000;
  bridged.pictureMoving();
  EXPECT_TRUE(bridged.outageStallAt(6000));
}

// Tags read as they come trickle into a starved queue, which then never
// empties: a sound with nothing left to play holds the playback unless the
// pictures queued show the stream goes on without it.
TEST(TickTargets, HeldWhenTheSoundHasNothingLeftToPlay) {
  const struct {
    const char* what;
    bool soundDry;
    int32_t packets, mediaMs;
    StartRule rule;
    bool held;
  } rows[] = {
      {"sound playing, a few pictures queued", false, 8, 500, StartRule::MediaTime, false},
      {"sound dry, a few pictures queued", true, 8, 500, StartRule::MediaTime, true},
      {"sound dry, 1999 ms of pictures", true, 30, kFirstResumeMs - 1, StartRule::MediaTime, true},
      {"sound dry, pictures well ahead: its sound stopped", true, 60, kFirstResumeMs, StartRule::MediaTime, false},
      {"packet rule: the packets alone", true, 20, 500, StartRule::Packets, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    TickInputs in;
    in.playbackOpen = true;
    in.linkReady = true;
    in.playing = true;
    in.startRule = r.rule;
    in.downloadRate = 15000;
    in.streamRate = 10000;
    in.queuedVideo = r.packets;
    in.mediaMs = r.mediaMs;
    in.keyFrame = true;
    in.soundDry = r.soundDry;
    const TickDecision d = decideTick(in);
    EXPECT_EQ(d.buffering, r.held);
    EXPECT_EQ(d.stalled, r.held);
  }
}

// Decoding never starts before the pictures' pace is known (the video thread
// needs it), unless the whole file is queued and nothing more can tell it.
TEST(TickTargets, WaitsForThePicturesPace) {
  const struct {
    const char* what;
    bool rateKnown, wholeFile, fileQueued;
    bool starts;
  } rows[] = {
      {"rate known", true, false, false, true},
      {"rate still measured", false, false, false, false},
      {"whole file in, last batch not queued", false, true, false, false},
      {"whole file queued", false, true, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    TickInputs in;
    in.playbackOpen = true;
    in.linkReady = true;
    in.queuedVideo = 80;
    in.frameRateKnown = r.rateKnown;
    in.wholeFileIn = r.wholeFile;
    in.fileQueued = r.fileQueued;
    EXPECT_EQ(decideTick(in).startDecoders, r.starts);
  }
}

}  // namespace
}  // namespace lanterna

namespace lanterna {
namespace {

// The live-edge rule where it acts: the stall reconnection (after a stall or
// an outage) and the next batch of a playback held by a stall join the edge
// again (startseq -1) only when the lag passes max(10 s, 2 x start target);
// the stall reconnection keeps the batch size the batches grew to.
TEST(LiveEdgeRule, JoinsAgainOnlyWhenFarBehind) {
  test::TransportScript script;
  test::ScriptedTransportInstall scripted{script};
  test::InstantClock clock;
  static MediaQueues queues;
  app().packetQueues = &queues;
  app().TIMES = 1;
  app().LIMIT = 100000;
  std::snprintf(app().stream.mode, sizeof app().stream.mode, "live");
  struct Row {
    const char* what;
    ReopenKind kind;     // the stall reconnection, or the next batch
    bool heldByStall;
    int32_t lag, startTarget;
    int32_t sequence;    // asked for next
  } rows[] = {
      {"10 s behind: goes on", ReopenKind::Stall, false, 10000, 1000, 777},
      {"just past 10 s: joins the edge", ReopenKind::Stall, false, 10001, 1000, -1},
      {"lag unknown: goes on", ReopenKind::Stall, false, -1, 1000, 777},
      {"twice a 9 s target is the limit", ReopenKind::Stall, false, 18000, 9000, 777},
      {"past twice a 9 s target", ReopenKind::Stall, false, 18001, 9000, -1},
      {"next batch, playing: goes on however far", ReopenKind::NextBatch, false, 60000, 1000, 777},
      {"next batch, held by a stall, far behind", ReopenKind::NextBatch, true, 10001, 1000, -1},
      {"next batch, held by a stall, close", ReopenKind::NextBatch, true, 10000, 1000, 777},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::shared_ptr<Playback> pb = beginPlayback(playbackGeneration(), test::processSupply());
    ASSERT_TRUE(pb);
    pb->playbackOpen = true;
    pb->downloading = true;
    pb->livePosition.lastRead = 777;
    pb->targets.heldByStall = r.heldByStall;
    pb->targets.lagMs = r.lag;
    pb->targets.startTarget = r.startTarget;
    {
      std::lock_guard<std::mutex> g(script.lock);
      script.requests.clear();
    }
    EXPECT_EQ(pb->stream().reopen(reopenPlan(r.kind, *pb)), ReopenOutcome::Sent);
    {
      std::lock_guard<std::mutex> g(script.lock);
      ASSERT_EQ(script.requests.size(), 1u);
      EXPECT_EQ(script.requests[0].sequence, r.sequence);
    }
    // A join forgets the old edge: no second one until the new stream's is known.
    if (r.sequence == -1) EXPECT_FALSE(liveFarBehind(pb->targets));
    pb.reset();
    stopPlayback(StopSteps{});
  }
  // The stall reconnection asks as many packets as the batch before it did:
  // a join cut at 50 packets ends short of its segment, and the refill waits
  // a segment more for the rest.
  std::shared_ptr<Playback> pb = beginPlayback(playbackGeneration(), test::processSupply());
  ASSERT_TRUE(pb);
  pb->playbackOpen = true;
  pb->downloading = true;
  pb->livePosition.lastRead = 777;
  std::vector<int32_t> counts;
  for (ReopenKind kind : {ReopenKind::Stall, ReopenKind::NextBatch, ReopenKind::Stall}) {
    EXPECT_EQ(pb->stream().reopen(reopenPlan(kind, *pb)), ReopenOutcome::Sent);
    std::lock_guard<std::mutex> g(script.lock);
    ASSERT_FALSE(script.requests.empty());
    counts.push_back(script.requests.back().count);
  }
  EXPECT_EQ(counts, (std::vector<int32_t>{50, 100, 100}));
  pb.reset();
  stopPlayback(StopSteps{});
  app().stream.mode[0] = 0;
}

}  // namespace
}  // namespace lanterna

namespace lanterna {
namespace {

// Silence counts only while bytes are due: from the request (a live batch:
// from the end of the server's hold) or the last byte since.
TEST(OutageRule, SilenceWhileBytesAreDue) {
  const struct {
    const char* what;
    bool due, live;
    uint32_t request, data, now;
    int32_t silent;
  } rows[] = {
      {"nothing asked", false, false, 1000, 0, 9000, 0},
      {"no byte since the request", true, false, 1000, 500, 5000, 4000},
      {"a byte since", true, false, 1000, 3000, 5000, 2000},
      {"live batch still on hold", true, true, 1000, 500, 3500, 0},
      {"live batch past its hold", true, true, 1000, 500, 7500, 4000},
      {"across the clock's wrap", true, false, 0xFFFFFF00u, 0xFFFFFF00u, 3840, 4096},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(silenceMs(r.due, r.live, r.request, r.data, r.now), r.silent);
  }
  const struct {
    const char* what;
    int32_t silent, idleRounds;
    bool reconnecting;
    bool reconnect, outage;
  } ticks[] = {
      {"3999 ms: not yet", 3999, 3, false, false, false},
      {"4000 ms: an outage", 4000, 4, false, true, true},
      {"one reconnection at a time", 6000, 6, true, false, false},
      {"31 idle passes: the stall rule", 0, 31, false, true, false},
  };
  for (const auto& t : ticks) {
    SCOPED_TRACE(t.what);
    TickInputs in;
    in.receiving = true;
    in.silentMs = t.silent;
    in.idleRounds = t.idleRounds;
    in.reconnecting = t.reconnecting;
    const TickDecision d = decideTick(in);
    EXPECT_EQ(d.reconnect, t.reconnect);
    EXPECT_EQ(d.outage, t.outage);
  }
}

}  // namespace
}  // namespace lanterna

namespace lanterna {
namespace {

// A batch filled to its count from the server's past says the player is
// behind: the next one goes out at once, unless the buffer is full or paused.
TEST(NextBatch, BehindTheEdgeAsksAtOnce) {
  const struct {
    int32_t percent, playState;
    bool behind;
    bool send;
    int32_t count;
    int waitMs;
  } rows[] = {
      {30, 0, true, true, 100, 0},    {80, 0, false, false, 0, 2000}, {80, 0, true, true, 50, 0},
      {100, 0, true, true, 50, 0},    {101, 0, true, false, 0, 2000}, {80, 1, true, false, 0, 2000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.percent << " %, state " << r.playState << ", behind " << r.behind);
    RequestInputs in;
    in.live = true;
    in.bufferPercent = r.percent;
    in.playState = r.playState;
    in.behind = r.behind;
    const RequestDecision d = decideNextRequest(in);
    EXPECT_EQ(d.send, r.send);
    if (r.send) EXPECT_EQ(d.count, r.count);
    EXPECT_EQ(d.waitMs, r.waitMs);
  }
}

}  // namespace
}  // namespace lanterna
