// The tick's start, hold and resume rules at each threshold and the value
// beside it, under both rules: media time (the default) and the 80 queued
// video packets of LANTERNA_START_RULE=packets.
#include <gtest/gtest.h>

#include "playback/buffer_target.h"
#include "playback/playback_control.h"

namespace lanterna {
namespace {

// A fast link: the download at twice the stream's rate.
constexpr double kStreamRate = 20000;
constexpr double kDownloadRate = 2 * kStreamRate;

// The media queued: none, the start target or the refill after a first
// stall (each plus `offsetMs`), or far more than any target.
enum class Target { None, Start, Resume, Plenty };

struct Row {
  const char* what;
  StartRule rule;
  int packets;
  Target target;
  int32_t offsetMs;
  bool keyFrame;
  bool playing;      // decoding started
  bool held;         // held by a stall, waiting for its refill
  // expected
  bool starts, holds, resumes;
};

TEST(TickThresholds, StartHoldAndResumeAtEachBoundary) {
  const Row rows[] = {
      // 80 queued video packets (4 %): start and resume; 0 % holds.
      {"packets: 79 do not start, whatever the media", StartRule::Packets, 79, Target::Plenty, 0, true, false, false, false, false, false},
      {"packets: 80 start", StartRule::Packets, 80, Target::None, 0, true, false, false, true, false, false},
      {"packets: 19 (0 %) hold", StartRule::Packets, 19, Target::None, 0, true, true, false, false, true, false},
      {"packets: 20 (1 %) play on", StartRule::Packets, 20, Target::None, 0, true, true, false, false, false, false},
      {"packets: held at 79 stays held", StartRule::Packets, 79, Target::Plenty, 0, true, true, true, false, false,
       false},
      {"packets: held at 80 resumes", StartRule::Packets, 80, Target::None, 0, true, true, true, false, false, true},
      // Media time: the start target with a key frame, or 80 packets, whichever comes first.
      {"media: 1 ms short of the start target", StartRule::MediaTime, 10, Target::Start, -1, true, false, false, false,
       false, false},
      {"media: the start target", StartRule::MediaTime, 10, Target::Start, 0, true, false, false, true, false, false},
      {"media: the target without a key frame", StartRule::MediaTime, 10, Target::Start, 0, false, false, false, false,
       false, false},
      {"media: 79 packets short of the target", StartRule::MediaTime, 79, Target::Start, -500, false, false, false,
       false, false, false},
      {"media: 80 packets short of the target", StartRule::MediaTime, 80, Target::Start, -500, false, false, false, true,
       false, false},
      // Held only with nothing queued at all.
      {"media: nothing queued holds", StartRule::MediaTime, 0, Target::None, 0, false, true, false, false, true, false},
      {"media: one packet plays on", StartRule::MediaTime, 1, Target::None, 0, true, true, false, false, false, false},
      // After a stall, the refill for that stall.
      {"media: held, 1 ms short of the refill", StartRule::MediaTime, 10, Target::Resume, -1, true, true, true, false,
       false, false},
      {"media: held, the refill", StartRule::MediaTime, 10, Target::Resume, 0, true, true, true, false, false, true},
  };
  const int32_t startTarget = startTargetMs(kDownloadRate, kStreamRate);
  const int32_t resumeTarget = resumeTargetMs(1, startTarget);
  ASSERT_GT(resumeTarget, startTarget);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TickInputs in;
    in.playbackOpen = true;
    in.linkReady = true;
    in.startRule = r.rule;
    in.queuedVideo = r.packets;
    in.keyFrame = r.keyFrame;
    in.downloadRate = kDownloadRate;
    in.streamRate = kStreamRate;
    switch (r.target) {
      case Target::None: in.mediaMs = 0; break;
      case Target::Start: in.mediaMs = startTarget + r.offsetMs; break;
      case Target::Resume: in.mediaMs = resumeTarget + r.offsetMs; break;
      case Target::Plenty: in.mediaMs = 100000; break;
    }
    in.playing = r.playing;
    in.buffering = r.held;
    in.heldByStall = r.held;
    in.stalls = r.held ? 1 : 0;
    const TickDecision d = decideTick(in);
    EXPECT_EQ(d.startDecoders, r.starts);
    EXPECT_EQ(d.runEvent == TickDecision::Event::Reset && d.buffering, r.holds);
    EXPECT_EQ(r.held && d.runEvent == TickDecision::Event::Set && !d.buffering, r.resumes);
  }
}

}  // namespace
}  // namespace lanterna
