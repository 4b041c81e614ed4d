#pragma once
// How much media a playback gathers before it starts or resumes, and how it
// keeps near a live edge. The start waits for about a second of media when
// the link is comfortably faster than the stream and longer as it slows, but
// never longer than the old wait for 80 video packets; every stall of the
// same playback asks for a longer refill, so a starved link stalls seldom
// rather than often. All of it is pure or owned by its caller, for tables.
#include <atomic>
#include <cstdint>

namespace lanterna {

// LANTERNA_START_RULE=packets keeps the fixed wait for 80 video packets.
enum class StartRule { MediaTime, Packets };
StartRule startRuleFrom(const char* value);
// The rule in force, read from the environment once.
StartRule startRule();

// The old rule: 80 queued video packets (4 % at one percent per 20 packets).
inline constexpr int32_t kStartPackets = 80;
// About a second of media when the download is at least 1.5 times the stream's rate.
inline constexpr int32_t kQuickStartMs = 1000;
inline constexpr double kComfortableRatio = 1.5;
// The most a start waits for in media time; the 80-packet rule usually ends it sooner.
inline constexpr int32_t kMaxStartTargetMs = 10000;
// Refills after stalls: 2, 4, 8 s, then 8 s again.
inline constexpr int32_t kFirstResumeMs = 2000;
inline constexpr int32_t kMaxResumeMs = 8000;

// The download rate: body bytes over the process clock, over the last few
// seconds so one slow or quick second does not swing the target. Time before
// the first byte (connecting, the request's round trip) is not counted.
class RateMeter {
 public:
  static constexpr int kSamples = 64;
  static constexpr int32_t kWindowMs = 5000;
  // A shorter span is too short for a rate: until the samples since the first
  // byte span this, the bytes so far are counted over this span instead.
  static constexpr int32_t kMinSpanMs = 500;
  // A silence longer than this is an outage (or a download that waited on
  // purpose), not the link's pace: the bytes after it are counted as if it
  // had lasted one sample's step, so a refill after an outage is not made
  // to wait for a slow link that is not there.
  static constexpr int32_t kGapMs = 3000;
  void reset();
  // The body bytes received so far, seen at `nowMs` (any cadence).
  void sample(int64_t totalBytes, uint32_t nowMs);
  // Bytes per second; 0 until a sample after the first byte.
  double bytesPerSecond() const;

 private:
  struct Sample {
    int64_t bytes;
    uint32_t ms;
  };
  Sample samples_[kSamples] = {};
  int count_ = 0;
  int next_ = 0;
  uint32_t shift_ = 0;   // the silences left out so far: stored times are the clock less this
  uint32_t growth_ = 0;  // stored time of the last sample that brought bytes
};

// The stream's own rate where the metadata gives none: the bytes that arrived
// over the media time they carried. A time line that starts again (a live
// stream joined anew) starts the count again.
class StreamRateMeter {
 public:
  // Body bytes so far and the newest media time stamp queued (ms).
  void sample(int64_t totalBytes, int64_t newestMediaMs);
  // Bytes per second of media; 0 until at least half a second of media came.
  double bytesPerSecond() const;

 private:
  int64_t baseBytes_ = 0;
  int64_t baseMedia_ = 0;
  int64_t lastBytes_ = 0;
  int64_t lastMedia_ = -1;
};

// File size over duration when the metadata has both, else the measured rate.
double streamRateFor(int32_t fileSize, int32_t durationSeconds, double measured);

// The start target in ms of media for a download of `downloadRate` and a
// stream of `streamRate` (bytes per second, 0 unknown): kQuickStartMs at 1.5x
// and above, growing with the square of the shortfall below, at most
// kMaxStartTargetMs (also when either rate is unknown). A live stream's
// download cannot run ahead of its edge, so for it keeping up (1x) is the
// mark instead of 1.5x.
int32_t startTargetMs(double downloadRate, double streamRate, bool live = false);
inline constexpr double kLiveComfortableRatio = 1.0;
inline constexpr int32_t kOutageStallMs = 30000;

// The refill after the `stalls`-th stall of a playback (1 for the first):
// 2 s doubling to 8 s, and never less than the start target.
int32_t resumeTargetMs(int32_t stalls, int32_t startTarget);
// The refill after an outage: a start's target, at the better of the rate
// measured now and the rate while bytes last came (`rateBefore`). The silence
// is in the one and not the other, and it says nothing of the link's speed.
// A link that kept up with the stream (1x) gets the quick target, as a live
// one does: what it lost was the silence, not pace.
int32_t outageRefillMs(double downloadRate, double rateBefore, double streamRate, bool live);
// Bytes came this recently: the rate measured now is the link's.
inline constexpr int64_t kFlowingRateMs = 1000;

// How a live download's batches come. At its edge the player asks for the
// next batch only once an answer is in, so every batch costs the link a
// round trip of idleness; a link only a little faster than the stream then
// settles on batches of rtt / (1 - stream rate / link rate) of media, each
// arriving that long after the one before. A start with less than that in
// hand runs dry before its next batch, again and again until the stalls
// have put it that far behind.
class LiveBatchTiming {
 public:
  static constexpr int kAnswers = 8;  // the answers the figures are taken over
  // A block of `bytes` body bytes (receive thread) of the answer to the
  // request sent at `requestTick`, arriving at `nowMs`; `complete` when it
  // ends that answer. An answer cut short by a new request is left out.
  void block(uint32_t requestTick, int32_t bytes, bool complete, uint32_t nowMs);
  // The least wait from a request to its first byte over the last answers:
  // the round trip of one the server did not hold. 0 before the first.
  int32_t rttMs() const { return rtt_.load(); }
  // Bytes per second while answers were arriving (their first blocks, which
  // say nothing of the rate, left out). 0 before the first that took time.
  double linkRate() const { return rate_.load(); }

 private:
  bool inAnswer_ = false;
  uint32_t request_ = 0;
  uint32_t first_ = 0;    // when the answer's first block came
  int64_t bytes_ = 0;     // after its first block
  int32_t waits_[kAnswers] = {};
  int64_t answerBytes_[kAnswers] = {};
  int32_t answerMs_[kAnswers] = {};
  int count_ = 0;
  int next_ = 0;
  std::atomic<int32_t> rtt_{0};
  std::atomic<double> rate_{0};
};
// The media one such batch carries at the edge, in ms (0 while any figure is
// unknown), at most kMaxBatchRoundTrips round trips: the link's spare share
// is small and measured over a few answers that may still be ramping up, so
// below 1/kMaxBatchRoundTrips it is not read finer (and a start on a link
// no faster than its stream has nothing to wait for).
inline constexpr int32_t kMaxBatchRoundTrips = 7;
int32_t liveBatchCycleMs(int32_t rttMs, double linkRate, double streamRate);

// What the video queue holds when the tick looks.
struct BufferLevel {
  int32_t videoPackets = 0;
  int32_t mediaMs = 0;     // from the oldest to the newest queued time stamp
  bool keyFrame = false;   // a key frame is queued
};
// Progress toward the target in force in percent: 100 means it is reached.
// Media time (with a key frame) or 80 video packets, whichever comes first;
// under the packet rule the packets alone. It can pass 100.
int32_t targetProgress(const BufferLevel& level, int32_t targetMs, StartRule rule);
// The same for the refill after a stall, which goes on where the stream
// stopped: media time alone (no key frame needed, and 80 packets do not end
// it, or the refills could never grow past 80 packets' worth of media); the
// packets alone under the packet rule.
int32_t refillProgress(const BufferLevel& level, int32_t targetMs, StartRule rule);
struct MediaQueues;
// The level of the video queue, with the audio queue's span where it has one
// (the shorter of the two is what can play).
BufferLevel measureBuffer(MediaQueues& queues);
// Whether a queued video packet (00 00 00 01 + NAL unit) begins a key frame.
bool isKeyFramePacket(const uint8_t* payload, int32_t length);
// Drops what lies before the latest queued key frame that still leaves at
// least `keepMs` of media after it (parameter sets stay); the audio before it
// goes too. Returns the ms dropped, 0 when no key frame is that old.
int32_t dropToLatestKeyFrame(MediaQueues& queues, int32_t keepMs);

// The FLV download reads its tags in 32 KB batches, which on a slow link is
// seconds of media left unread in the receive buffer. That is harmless only
// while the queues hold plenty: while no picture moves (the start, a hold, a
// seek's refill) or the queued media is below this, tags are read as they come.
inline constexpr int32_t kBatchedReadingAboveMs = 10000;
bool readTagsAsTheyCome(bool pictureMoving, int32_t queuedMediaMs);

// A tap may start decoding halfway there (20 percent before: 2 of 4).
inline constexpr int32_t kTapStartProgress = 50;

// --- The live edge. ---

// Behind the edge by more than this, a live playback joins at the edge again
// rather than replaying the gap: max(10 s, twice the start target).
inline constexpr int32_t kLiveLagFloorMs = 10000;
int32_t liveLagLimitMs(int32_t startTarget);
// live, after a stall or an outage: join again at startseq -1 (true) or go on
// from the sequence read last (false). A lag below 0 is unknown: go on.
bool liveRejoinByLag(int32_t lagMs, int32_t startTarget);

// flive: the buffered media stayed above the limit this long -> drop to the
// latest key frame.
inline constexpr int32_t kFliveDropAfterMs = 10000;
class FliveLagWatch {
 public:
  void reset() { above_ = false; }
  // True when the buffer has held more than liveLagLimitMs(startTarget) of
  // media since at least kFliveDropAfterMs before `nowMs`; the watch then
  // starts over.
  bool step(int32_t bufferedMs, int32_t startTarget, uint32_t nowMs);

 private:
  bool above_ = false;
  uint32_t since_ = 0;
};

// How far behind the live edge the picture is. The edge is never seen, only
// bounded: a packet stamped T that arrived at clock W says the edge stood at
// T or later then, so it stands at T + (now - W) or later now. The newest
// such bound, less the position played, is the lag (never overstated).
class LiveEdgeClock {
 public:
  void reset() { known_ = false; }
  // The newest media time stamp received, seen at clock `nowMs`.
  void observe(int64_t newestMediaMs, uint32_t nowMs);
  // ms behind the edge for the position `playedMs` at clock `nowMs`; -1 while
  // nothing has been observed.
  int32_t lagMs(int64_t playedMs, uint32_t nowMs) const;

 private:
  bool known_ = false;
  uint32_t anchor_ = 0;  // the clock at the first observation
  int64_t offset_ = 0;   // the largest T - (W - anchor) seen
};

// What the tick keeps between its runs for one playback: the meters, the
// stalls so far, and the figures the downloads read off the tick's thread.
// Each playback has its own, made with it: nothing carries over.
struct BufferWatch {
  RateMeter download;
  LiveBatchTiming batches;  // fed by the live download on the receive thread
  StreamRateMeter stream;
  LiveEdgeClock edge;
  FliveLagWatch flive;
  int32_t stalls = 0;
  // A stall an outage caused says nothing of the link's speed: it is not
  // counted, and its refill is a start's. Held by such a stall, and when the
  // last outage was taken (kOutageStallMs: a stall that soon after is its).
  bool outageStall = false;
  bool outageSeen = false;
  uint32_t lastOutageTick = 0;
  // The download rate as last measured while bytes were coming, outside an
  // outage's refill: the rate after the link returns still carries the silence.
  double flowingRate = 0;
  int64_t newestMediaMs = -1;     // the newest time stamp queued, as last seen
  uint32_t queueGeneration = 0;   // the video queue's, as last seen
  std::atomic<bool> heldByStall{false};                 // held since a stall, not since a start or a seek
  // The FLV download reads tags as they come rather than in 32 KB batches
  // (readTagsAsTheyCome, as the tick last saw the buffer).
  std::atomic<bool> readAsTheyCome{true};
  std::atomic<int32_t> lagMs{-1};                       // behind the live edge; -1 unknown
  std::atomic<int32_t> startTarget{kMaxStartTargetMs};  // the start target as last computed
  // Set when a live stream is joined anew: the lag is unknown until the
  // queues have been flushed for the new stream.
  std::atomic<bool> rejoining{false};
  // A stall at `nowMs` is the last outage's: one holds the playback, or one
  // was taken within kOutageStallMs and no picture has moved on a refill
  // since. Once the picture has come back from an outage's stall, the next
  // stall is the link's: a link slower since it returned refills as a stall
  // does (2, 4, 8 s), not to the outage's quick target again and again.
  bool outageStallAt(uint32_t nowMs) const;
  // The picture moves (not held): whatever held it is over.
  void pictureMoving();
  // A live FLV stream reconnected after an outage joins the channel at its
  // edge again, while the reader's time line carries its stamps on from the
  // old ones: the edge is measured afresh from the first newer packet, or
  // the outage would count as lag for the rest of the playback.
  void edgeJoinedAgain();
  // The newest media time stamp queued, seen at clock `nowMs` (feeds `edge`).
  void observeEdge(int64_t newestMediaMs, uint32_t nowMs);

 private:
  bool edgeStale_ = false;
  int64_t staleNewest_ = -1;
};

// live, after a stall or an outage: far enough behind the edge to join it again.
bool liveFarBehind(const BufferWatch& watch);
// A live stream is being joined anew: its old edge no longer applies.
void forgetLiveEdge(BufferWatch& watch);

}  // namespace lanterna
