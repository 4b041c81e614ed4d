// The rules of the decoding threads that need no thread: the pacing table,
// the output latency and the play clock.
#include <gtest/gtest.h>

#include "media/play_ctr.h"

namespace lanterna {
namespace {

TEST(Pacing, LeadAgainstTheAudioHeardPicksOneSleep) {
  struct Case {
    uint32_t ts;
    int32_t lead;
    int sleep;
  };
  // audioTimestamp 10000, audioLatency 736, frameInterval 66.
  const Case cases[] = {{9500, 302, 180}, {9300, 102, 130}, {9250, 52, 70},
                        {9200, 2, 20},    {9198, 0, 0},     {9000, -198, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(paceLead(c.ts, 66, 736, 10000), c.lead) << c.ts;
    EXPECT_EQ(paceSleepMs(c.lead), c.sleep) << c.ts;
  }
  const std::pair<int32_t, int> edges[] = {{201, 180}, {200, 130}, {101, 130}, {100, 70},
                                           {51, 70},   {50, 20},   {1, 20},    {0, 0}};
  for (auto [lead, sleep] : edges) EXPECT_EQ(paceSleepMs(lead), sleep) << lead;
  // Wrapped arithmetic stays signed: audio far ahead gives a negative lead.
  EXPECT_LT(paceLead(0, 66, 736, 0xFFFFF000u), 5000);
}

TEST(Pacing, WallClockWithoutSoundCountsFromTheFirstPicture) {
  WallClockPace pace;
  // {ts, tick, lead}: anchored by the first picture, re-anchored by one more
  // than a second off (a seek or a pause), and wrapped ticks stay signed.
  const struct {
    uint32_t ts, now;
    int32_t lead;
  } steps[] = {{4000, 100, 0},    {4066, 110, 56},  {4133, 233, 0},    {4200, 400, -100},
               {5200, 500, 800},  {9000, 600, 0},   {9066, 2000, 0},   {9132, 2010, 56},
               {100, 2020, 0},    {166, 2086, 0}};
  for (const auto& s : steps) EXPECT_EQ(wallClockLead(pace, s.ts, s.now), s.lead) << s.ts << " at " << s.now;
  WallClockPace wrapped;
  EXPECT_EQ(wallClockLead(wrapped, 0, 0xFFFFFFF0u), 0);
  EXPECT_EQ(wallClockLead(wrapped, 66, 0x00000010u), 34);
}

TEST(AudioClock, LatencyAndPlayClock) {
  EXPECT_EQ(aacOutputLatency(44100), 736);
  EXPECT_EQ(aacOutputLatency(22050), 1472);
  EXPECT_EQ(aacOutputLatency(8000), 4096);
  EXPECT_EQ(aacOutputLatency(0), 0);
  EXPECT_EQ(kAmrOutputLatency, 640);
  const struct {
    uint32_t ts;
    int32_t h, m, s;
  } cases[] = {{3723500, 1, 2, 3}, {0, 0, 0, 0}, {59999, 0, 0, 59}, {86399000, 23, 59, 59}, {0xFFFFFFFFu, 1193, 2, 47}};
  for (const auto& c : cases) {
    int32_t h, m, s;
    splitPlayClock(c.ts, h, m, s);
    EXPECT_EQ(h, c.h) << c.ts;
    EXPECT_EQ(m, c.m) << c.ts;
    EXPECT_EQ(s, c.s) << c.ts;
  }
}

}  // namespace
}  // namespace lanterna
