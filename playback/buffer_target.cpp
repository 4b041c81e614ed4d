#include "playback/buffer_target.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "media/packet_queue.h"
#include "media/stream_content.h"
#include "playback/playback_control.h"

namespace lanterna {

StartRule startRuleFrom(const char* value) {
  return value && std::strcmp(value, "packets") == 0 ? StartRule::Packets : StartRule::MediaTime;
}

StartRule startRule() {
  static const StartRule rule = startRuleFrom(std::getenv("LANTERNA_START_RULE"));
  return rule;
}

void RateMeter::reset() {
  count_ = 0;
  next_ = 0;
  shift_ = 0;
}

void RateMeter::sample(int64_t totalBytes, uint32_t nowMs) {
  uint32_t at = nowMs - shift_;
  if (count_ > 0) {
    const Sample& last = samples_[(next_ + kSamples - 1) % kSamples];
    const bool nothingYet = last.bytes == 0 && totalBytes == 0;
    // Counters cleared, or nothing has come yet (the newest empty sample is
    // the baseline): start over.
    if (totalBytes < last.bytes || nothingYet) {
      reset();
      at = nowMs;
    } else if (totalBytes > last.bytes && static_cast<int32_t>(at - growth_) > kGapMs) {
      // Bytes again after a long silence: the silent samples go, and the
      // clock moves back so that only the last step of it counts.
      const auto step = std::min<int32_t>(static_cast<int32_t>(at - last.ms), 1000);
      while (count_ > 1 && static_cast<int32_t>(samples_[(next_ + kSamples - 1) % kSamples].ms - growth_) > 0) {
        next_ = (next_ + kSamples - 1) % kSamples;
        --count_;
      }
      const uint32_t moved = at - (growth_ + static_cast<uint32_t>(step));
      shift_ += moved;
      at -= moved;
    } else if (count_ > 1) {
      // Closer than 50 ms to the last one, or one more of a run without
      // bytes (its first and its newest say all): replace the last one
      // rather than crowd the ring, so a long silence never pushes out what
      // came before it.
      const Sample& prev = samples_[(next_ + kSamples - 2) % kSamples];
      const bool flat = totalBytes == last.bytes && prev.bytes == last.bytes;
      if (flat || static_cast<int32_t>(at - last.ms) < 50) {
        next_ = (next_ + kSamples - 1) % kSamples;
        --count_;
      }
    }
  }
  const bool grew = count_ == 0 || totalBytes > samples_[(next_ + kSamples - 1) % kSamples].bytes;
  samples_[next_] = {totalBytes, at};
  next_ = (next_ + 1) % kSamples;
  if (count_ < kSamples) ++count_;
  if (grew) growth_ = at;
}

double RateMeter::bytesPerSecond() const {
  if (count_ < 2) return 0;
  const Sample& newest = samples_[(next_ + kSamples - 1) % kSamples];
  // The oldest sample within the window (or the one just before it).
  int oldestAge = count_ - 1;
  for (int age = 1; age < count_; ++age) {
    const Sample& s = samples_[(next_ + kSamples - 1 - age) % kSamples];
    if (static_cast<int32_t>(newest.ms - s.ms) >= kWindowMs) {
      oldestAge = age;
      break;
    }
  }
  const Sample& oldest = samples_[(next_ + kSamples - 1 - oldestAge) % kSamples];
  const auto ms = static_cast<int32_t>(newest.ms - oldest.ms);  // the clock wraps
  if (ms < 0 || newest.bytes < oldest.bytes) return 0;
  // Sooner than kMinSpanMs after the first byte, what came is spread over
  // kMinSpanMs: the least the rate over that span can turn out to be, so a
  // fast link is known as fast early and a slow one is never overrated.
  return static_cast<double>(newest.bytes - oldest.bytes) * 1000.0 / std::max(ms, kMinSpanMs);
}

void StreamRateMeter::sample(int64_t totalBytes, int64_t newestMediaMs) {
  if (newestMediaMs < lastMedia_) {
    // A new time line: count from here, as if its media began at 0.
    baseBytes_ = lastBytes_;
    baseMedia_ = 0;
  }
  lastBytes_ = totalBytes;
  lastMedia_ = newestMediaMs;
}

double StreamRateMeter::bytesPerSecond() const {
  const int64_t media = lastMedia_ - baseMedia_;
  if (media < 500 || lastBytes_ <= baseBytes_) return 0;
  return static_cast<double>(lastBytes_ - baseBytes_) * 1000.0 / static_cast<double>(media);
}

double streamRateFor(int32_t fileSize, int32_t durationSeconds, double measured) {
  if (fileSize > 0 && durationSeconds > 0) return static_cast<double>(fileSize) / durationSeconds;
  return measured;
}

int32_t startTargetMs(double downloadRate, double streamRate, bool live) {
  if (!(downloadRate > 0) || !(streamRate > 0)) return kMaxStartTargetMs;
  const double ratio = downloadRate / streamRate;
  const double comfortable = live ? kLiveComfortableRatio : kComfortableRatio;
  // Measured over a few seconds, a live download at its edge reads a little
  // under 1x now and then: 5 % of slack before the target grows.
  if (ratio >= comfortable * (live ? 0.95 : 1.0)) return kQuickStartMs;
  // The slower the link against the stream, the more must be in hand before
  // the buffer can be expected to outlast its jitter: on demand, 2.25 s at 1x
  // and 9 s at 0.5x; live, 4 s at 0.5x.
  const double shortfall = comfortable / ratio;
  const double target = kQuickStartMs * shortfall * shortfall;
  return target >= kMaxStartTargetMs ? kMaxStartTargetMs : static_cast<int32_t>(target);
}

void LiveBatchTiming::block(uint32_t requestTick, int32_t bytes, bool complete, uint32_t nowMs) {
  if (!inAnswer_ || requestTick != request_) {
    inAnswer_ = true;
    request_ = requestTick;
    first_ = nowMs;
    bytes_ = 0;
  } else if (bytes > 0) {
    bytes_ += bytes;
  }
  if (!complete) return;
  inAnswer_ = false;
  const auto wait = static_cast<int32_t>(first_ - request_);
  waits_[next_] = wait > 0 ? wait : 0;
  answerBytes_[next_] = bytes_;
  const auto ms = static_cast<int32_t>(nowMs - first_);
  answerMs_[next_] = ms > 0 ? ms : 0;
  next_ = (next_ + 1) % kAnswers;
  if (count_ < kAnswers) ++count_;
  int32_t least = waits_[0];
  int64_t allBytes = 0;
  int64_t allMs = 0;
  for (int i = 0; i < count_; ++i) {
    least = std::min(least, waits_[i]);
    allBytes += answerBytes_[i];
    allMs += answerMs_[i];
  }
  rtt_ = least;
  if (allMs > 0) rate_ = static_cast<double>(allBytes) * 1000.0 / static_cast<double>(allMs);
}

int32_t liveBatchCycleMs(int32_t rttMs, double linkRate, double streamRate) {
  if (rttMs <= 0 || !(linkRate > 0) || !(streamRate > 0)) return 0;
  // The share of the link left for the round trips.
  const double spare = std::max(1.0 - streamRate / linkRate, 1.0 / kMaxBatchRoundTrips);
  const double cycle = rttMs / spare;
  return cycle >= kMaxStartTargetMs ? kMaxStartTargetMs : static_cast<int32_t>(cycle);
}

int32_t resumeTargetMs(int32_t stalls, int32_t startTarget) {
  int32_t target = kFirstResumeMs;
  for (int32_t i = 1; i < stalls && target < kMaxResumeMs; ++i) target *= 2;
  target = std::min(target, kMaxResumeMs);
  return std::max(target, startTarget);
}

int32_t outageRefillMs(double downloadRate, double rateBefore, double streamRate, bool live) {
  const double rate = std::max(downloadRate, rateBefore);
  // A link that kept up with the stream until the silence lost nothing but
  // the silence: the start's margin for a link of unknown pace (1.5x) is not
  // needed, and the buffer it refills grows again from the first picture.
  if (rate > 0 && streamRate > 0 && rate >= streamRate) return kQuickStartMs;
  return startTargetMs(rate, streamRate, live);
}

int32_t targetProgress(const BufferLevel& level, int32_t targetMs, StartRule rule) {
  // 80 packets make 100 (bufferPercent 4 makes 100): the old wait, exactly.
  const int32_t byPackets = bufferPercentFor(level.videoPackets) * 25;
  if (rule == StartRule::Packets) return byPackets;
  int32_t byMedia = 0;
  if (targetMs > 0 && level.mediaMs > 0) {
    const int64_t p = static_cast<int64_t>(level.mediaMs) * 100 / targetMs;
    byMedia = static_cast<int32_t>(std::min<int64_t>(p, 100000));
  }
  // Without a key frame there is nothing to show yet: short of the mark.
  if (!level.keyFrame) byMedia = std::min(byMedia, 99);
  return std::max(byMedia, byPackets);
}

int32_t refillProgress(const BufferLevel& level, int32_t targetMs, StartRule rule) {
  if (rule == StartRule::Packets) return targetProgress(level, targetMs, rule);
  if (targetMs <= 0) return 100;
  if (level.mediaMs <= 0) return 0;
  const int64_t p = static_cast<int64_t>(level.mediaMs) * 100 / targetMs;
  return static_cast<int32_t>(std::min<int64_t>(p, 100000));
}

bool isKeyFramePacket(const uint8_t* payload, int32_t length) {
  return length >= 5 && payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 1 &&
         (payload[4] & 0x1F) == 5;
}

namespace {

bool isParameterSet(const MediaPacket& p) {
  if (p.length < 5) return false;
  const int type = p.payload[4] & 0x1F;
  return type == 7 || type == 8;
}

int32_t spanMs(uint32_t oldest, uint32_t newest) {
  const auto d = static_cast<int32_t>(newest - oldest);
  return d > 0 ? d : 0;
}

}  // namespace

BufferLevel measureBuffer(MediaQueues& queues) {
  BufferLevel level;
  level.videoPackets = queues.videoQueue.count();
  uint32_t oldest = 0;
  uint32_t newest = 0;
  if (picturesMissing(declaredMedia(), videoIntake(&queues), audioIntake(&queues))) {
    // Only sound to play: its packets and its media time are the buffer.
    level.videoPackets = queues.audioQueue.count();
    if (queues.audioQueue.timeSpan(oldest, newest)) level.mediaMs = spanMs(oldest, newest);
    level.keyFrame = level.videoPackets > 0;
    return level;
  }
  if (!queues.videoQueue.timeSpan(oldest, newest)) return level;
  level.mediaMs = spanMs(oldest, newest);
  if (queues.audioQueue.timeSpan(oldest, newest)) level.mediaMs = std::min(level.mediaMs, spanMs(oldest, newest));
  queues.videoQueue.inspect([&level](const MediaPacket& p) {
    level.keyFrame = isKeyFramePacket(p.payload, p.length);
    return !level.keyFrame;
  });
  return level;
}

int32_t dropToLatestKeyFrame(MediaQueues& queues, int32_t keepMs) {
  uint32_t oldest = 0;
  uint32_t newest = 0;
  if (!queues.videoQueue.timeSpan(oldest, newest)) return 0;
  // The latest key frame with keepMs of media after it and some before it
  // (parameter sets kept from an earlier drop do not count).
  bool found = false;
  bool haveFirst = false;
  uint32_t firstTs = 0;
  uint32_t keyTs = 0;
  queues.videoQueue.inspect([&](const MediaPacket& p) {
    if (static_cast<int32_t>(newest - p.timestamp) < keepMs) return false;
    if (haveFirst && p.timestamp != firstTs && isKeyFramePacket(p.payload, p.length)) {
      found = true;
      keyTs = p.timestamp;
    }
    if (!haveFirst && !isParameterSet(p)) {
      haveFirst = true;
      firstTs = p.timestamp;
    }
    return true;
  });
  if (!found) return 0;
  // By time stamp, not by place: the video thread may have taken packets
  // between the two walks.
  queues.videoQueue.dropFront([keyTs](const MediaPacket& p) {
    const auto before = static_cast<int32_t>(keyTs - p.timestamp);
    if (before < 0 || (before == 0 && isKeyFramePacket(p.payload, p.length))) return PacketQueue::Verdict::Stop;
    return isParameterSet(p) ? PacketQueue::Verdict::Keep : PacketQueue::Verdict::Drop;
  });
  queues.audioQueue.dropFront([keyTs](const MediaPacket& p) {
    return static_cast<int32_t>(keyTs - p.timestamp) > 0 ? PacketQueue::Verdict::Drop : PacketQueue::Verdict::Stop;
  });
  return spanMs(firstTs, keyTs);
}

bool readTagsAsTheyCome(bool pictureMoving, int32_t queuedMediaMs) {
  return !pictureMoving || queuedMediaMs < kBatchedReadingAboveMs;
}

int32_t liveLagLimitMs(int32_t startTarget) { return std::max(kLiveLagFloorMs, 2 * startTarget); }

bool liveRejoinByLag(int32_t lagMs, int32_t startTarget) {
  return lagMs >= 0 && lagMs > liveLagLimitMs(startTarget);
}

bool FliveLagWatch::step(int32_t bufferedMs, int32_t startTarget, uint32_t nowMs) {
  if (bufferedMs <= liveLagLimitMs(startTarget)) {
    above_ = false;
    return false;
  }
  if (!above_) {
    above_ = true;
    since_ = nowMs;
    return false;
  }
  if (static_cast<int32_t>(nowMs - since_) < kFliveDropAfterMs) return false;
  above_ = false;
  return true;
}

void LiveEdgeClock::observe(int64_t newestMediaMs, uint32_t nowMs) {
  // The clock counts from its value at the first observation, so its wrap
  // does not matter within a playback.
  if (!known_) anchor_ = nowMs;
  const int64_t offset = newestMediaMs - static_cast<int32_t>(nowMs - anchor_);
  if (!known_ || offset > offset_) offset_ = offset;
  known_ = true;
}

int32_t LiveEdgeClock::lagMs(int64_t playedMs, uint32_t nowMs) const {
  if (!known_) return -1;
  const int64_t edge = offset_ + static_cast<int32_t>(nowMs - anchor_);
  const int64_t lag = edge - playedMs;
  if (lag <= 0) return 0;
  return lag > INT32_MAX ? INT32_MAX : static_cast<int32_t>(lag);
}

bool BufferWatch::outageStallAt(uint32_t nowMs) const {
  return outageStall || (outageSeen && static_cast<int32_t>(nowMs - lastOutageTick) < kOutageStallMs);
}

void BufferWatch::pictureMoving() {
  if (heldByStall.load() && outageStall) outageSeen = false;
  heldByStall = false;
  outageStall = false;
}

void BufferWatch::edgeJoinedAgain() {
  edgeStale_ = true;
  staleNewest_ = newestMediaMs;
}

void BufferWatch::observeEdge(int64_t newestMediaMs, uint32_t nowMs) {
  if (edgeStale_ && newestMediaMs > staleNewest_) {
    edge.reset();
    edgeStale_ = false;
  }
  edge.observe(newestMediaMs, nowMs);
}

bool liveFarBehind(const BufferWatch& w) {
  return !w.rejoining.load() && liveRejoinByLag(w.lagMs.load(), w.startTarget.load());
}

void forgetLiveEdge(BufferWatch& w) {
  w.rejoining = true;
  w.lagMs = -1;
}

}  // namespace lanterna
