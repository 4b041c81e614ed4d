#include "media/play_ctr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "core/commands.h"
#include "core/player_app.h"
#include "core/stream_mode.h"
#include "media/drift_compensation.h"
#include "media/packet_queue.h"
#include "media/stream_content.h"
#include "media/wave_out.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "video/presenter.h"

namespace lanterna {

namespace {

constexpr int kPcmBufferBytes = 409600;
// Audio packets that may fail to decode before the first frame that does,
// about a second and a half of sound: after them the sound is given up.
constexpr int kUndecodedBeforeGivingUp = 64;
constexpr size_t kMaxAccessUnit = 4 * 1024 * 1024;
constexpr int kPicturePadPixels = 64;  // converters may write a few pixels past the last row

std::atomic<uint32_t> gVideoOwner{0};
std::atomic<uint32_t> gAudioOwner{0};

// Pictures pass from the video thread to the painter under this lock: the
// thread converts into its own picture with the lock held, and the painter
// copies the published one out. A thread that outlived its playback keeps
// its own picture, so it never frees one that a newer thread publishes.
struct Picture {
  std::vector<uint16_t> pixels;
  int width = 0;
  int height = 0;
};
std::mutex gPictureLock;
const Picture* gPublished = nullptr;

std::mutex gObserverLock;
PresentObserver gObserver;

void stderrOutput(const std::string& text) { std::fputs(text.c_str(), stderr); }
std::atomic<DebugOutput> gDebugOutput{&stderrOutput};

// Whether this thread is still the playback's own: a thread started later
// takes over, and a stop that gives a thread up retires it. The end of a
// playback shows in playbackOpen; a seek keeps the threads, and its flush
// shows in the packets' generation.
class Ownership {
 public:
  explicit Ownership(std::atomic<uint32_t>& owner) : owner_(owner), token_(owner.fetch_add(1) + 1) {}
  bool current() const { return owner_.load() == token_; }

 private:
  std::atomic<uint32_t>& owner_;
  const uint32_t token_;
};

void waitRun(const DecodingContext& ctx) {
  Event* run = ctx.runEvent;
  if (run) {
    run->wait(-1);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The playback the threads serve is still open.
bool serving(const DecodingContext& ctx) { return ctx.playbackOpen && ctx.playbackOpen->load(); }

// An empty queue is polled again after a short pause rather than in a spin.
void idle() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

PacketQueue* queueOf(const DecodingContext& ctx, bool video) {
  MediaQueues* q = ctx.queues;
  if (!q) return nullptr;
  return video ? &q->videoQueue : &q->audioQueue;
}

// NAL unit type after an Annex B start code; -1 when there is none.
int nalType(const uint8_t* p, int32_t n) {
  if (n >= 5 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return p[4] & 0x1F;
  if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1) return p[3] & 0x1F;
  return -1;
}

// Caller holds gPictureLock.
bool allocPictureLocked(Picture& pic, int w, int h) {
  if (w <= 0 || h <= 0) return false;
  const size_t count = size_t(w) * size_t(h) + kPicturePadPixels;
  try {
    std::vector<uint16_t> fresh(count, 0);
    if (gPublished == &pic) {
      gPublished = nullptr;
      avClock().currentPicture.store(nullptr);
    }
    pic.pixels.swap(fresh);
  } catch (const std::bad_alloc&) {
    return false;
  }
  pic.width = w;
  pic.height = h;
  return true;
}

void unpublish(Picture& pic) {
  std::lock_guard<std::mutex> lock(gPictureLock);
  if (gPublished == &pic) {
    gPublished = nullptr;
    avClock().currentPicture.store(nullptr);
  }
  pic.pixels.clear();
  pic.pixels.shrink_to_fit();
}

class VideoDecoder {
 public:
  ~VideoDecoder() { close(); }
  bool open() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return false;
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_) return false;
    // A picture beyond the largest we show is refused by the decoder before
    // it allocates anything for it.
    ctx_->max_pixels = int64_t(kMaxPictureSide) * kMaxPictureSide;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return false;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    return frame_ && packet_;
  }
  void close() {
    sws_freeContext(sws_);
    sws_ = nullptr;
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  // false: the decoder did not take the bytes.
  bool send(const uint8_t* data, size_t n, uint32_t ts) {
    av_packet_unref(packet_);
    if (n == 0 || n > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return false;
    if (av_new_packet(packet_, static_cast<int>(n)) < 0) return false;
    std::memcpy(packet_->data, data, n);
    packet_->pts = ts;
    int r = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    return r >= 0;
  }
  // The stream has ended: the pictures held back for reordering come out at
  // the next receives. flush() makes the decoder take packets again.
  bool sendEnd() { return ctx_ && avcodec_send_packet(ctx_, nullptr) >= 0; }
  // Forgets the pictures it holds for reference or reordering: the packets
  // that follow start at another position.
  void flush() {
    if (ctx_) avcodec_flush_buffers(ctx_);
  }
  AVFrame* receive() {
    av_frame_unref(frame_);
    return avcodec_receive_frame(ctx_, frame_) == 0 ? frame_ : nullptr;
  }
  // Converts the frame at its own size into the shared picture, reallocating
  // it when the size changed, so nothing is ever written outside it.
  bool convert(const AVFrame* f, Picture& pic) {
    const int w = f->width, h = f->height;
    if (w <= 0 || h <= 0 || w > kMaxPictureSide || h > kMaxPictureSide) return false;
    std::lock_guard<std::mutex> lock(gPictureLock);
    if ((w != pic.width || h != pic.height || pic.pixels.empty()) && !allocPictureLocked(pic, w, h)) return false;
    sws_ = sws_getCachedContext(sws_, w, h, static_cast<AVPixelFormat>(f->format), w, h, AV_PIX_FMT_RGB565,
                                SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws_) return false;
    uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(pic.pixels.data()), nullptr, nullptr, nullptr};
    int dstStride[4] = {w * 2, 0, 0, 0};
    if (sws_scale(sws_, f->data, f->linesize, 0, h, dst, dstStride) <= 0) return false;
    gPublished = &pic;
    avClock().currentPicture.store(pic.pixels.data());
    return true;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
};

void present(const DecodingContext& ctx, const uint16_t* pixels, int w, int h, uint32_t ts) {
  if (ctx.presentTarget) presentPicture(ctx.presentTarget(), pixels, w, h);
  std::lock_guard<std::mutex> lock(gObserverLock);
  if (gObserver) gObserver(pixels, w, h, ts);
}

// Whether packets of `generation` are still the queue's own, that is no flush
// came between their queueing and now.
bool fresh(const PacketQueue* queue, uint32_t generation) { return !queue || queue->generation() == generation; }

// One gathered access unit through the decoder, then pacing and presenting
// for each picture it yields. false: the thread must leave its loop. A flush
// while the unit is decoded leaves its pictures unshown.
// An empty unit drains the decoder at the end of the stream.
// `firstPending`: no picture has been shown since the thread started or the
// queue was flushed; the next one is shown as soon as it is decoded.
bool decodeUnit(const DecodingContext& ctx, VideoDecoder& dec, Picture& pic, Ownership& own, WallClockPace& wall,
                bool& firstPending, const std::vector<uint8_t>& unit, uint32_t unitTs, const PacketQueue* queue,
                uint32_t generation) {
  AvClock& clock = avClock();
  PlayCounters& counters = playCounters();
  uint32_t start = tickCount();
  const bool draining = unit.empty();
  if (draining ? !dec.sendEnd() : !dec.send(unit.data(), unit.size(), unitTs)) {
    if (draining) dec.flush();
    return true;  // skipped silently
  }
  struct FlushAfterDrain {
    VideoDecoder& dec;
    bool on;
    ~FlushAfterDrain() {
      if (on) dec.flush();
    }
  } flushAfter{dec, draining};
  while (AVFrame* f = dec.receive()) {
    // Frames leave the decoder in presentation order, each with its own time.
    const int64_t best = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    const uint32_t ts = best != AV_NOPTS_VALUE ? static_cast<uint32_t>(best) : unitTs;
    if (!own.current()) return false;
    if (!dec.convert(f, pic)) continue;
    counters.decoded.fetch_add(1);
    int32_t decodeTime = static_cast<int32_t>(tickCount() - start);
    const int32_t interval = ctx.stream ? ctx.stream->frameInterval.load() : 0;
    if (interval == 0) return false;
    const int32_t latency = clock.audioLatency.load();
    const PacketQueue* audioQueue = queueOf(ctx, false);
    const bool soundRunOut = clock.endOfData.load() == 1 && clock.audioBusy.load() == 0 &&
                             (!audioQueue || audioQueue->count() == 0);
    const PaceBy paceBy =
        choosePacing(clock.audioFailed.load() == 1, latency, latency == 0 && playbackSoundMissing(ctx.queues), soundRunOut);
    // The first picture of a start or a seek is what the viewer waits for: it
    // is shown at once, neither held for the sound to open nor dropped while
    // there is no sound clock yet. The pictures after it keep to the sound.
    const bool first = firstPending;
    firstPending = false;
    if (paceBy == PaceBy::WallClock) {
      // No sound to follow: the pictures keep their own time, and the status
      // clock shows theirs.
      int32_t lead = wallClockLead(wall, ts, tickCount());
      while (!first && lead > 0) {
        if (!serving(ctx)) return false;
        const int32_t step = lead > 50 ? 50 : lead;
        sleepMs(step);
        lead -= step;
      }
      if (!soundRunOut) {
        int32_t h, m, sec;
        splitPlayClock(ts, h, m, sec);
        if (ctx.playClock) ctx.playClock->set(h, m, sec);
      }
    } else if (first) {
      // Shown now; the sound catches up with it.
    } else if (paceBy == PaceBy::NoClockYet) {
      sleepMs(75);
      decodeTime = 500;
    } else {
      const int32_t lead = paceLead(ts, interval, latency, clock.audioTimestamp.load());
      if (!serving(ctx)) return false;
      const int sleep = paceSleepMs(lead);
      if (sleep > 0) sleepMs(sleep);
    }
    clock.decodeTime.store(decodeTime);
    if (!own.current()) return false;
    if (!fresh(queue, generation)) return true;
    if (first || decodeTime < interval) {
      // Only this thread writes its picture, so reading it needs no lock.
      present(ctx, pic.pixels.data(), pic.width, pic.height, ts);
      // Only this thread counts presented pictures: the tick is in place before the count says so.
      if (counters.presented.load() == 0) counters.firstPresentedTick.store(tickCount());
      counters.presented.fetch_add(1);
    } else {
      counters.dropped.fetch_add(1);
    }
    start = tickCount();
  }
  return true;
}

}  // namespace

AvClock& avClock() {
  static AvClock clock;
  return clock;
}

PlayCounters& playCounters() {
  static PlayCounters counters;
  return counters;
}

void resetPlayCounters() {
  playCounters().decoded = 0;
  playCounters().presented = 0;
  playCounters().dropped = 0;
  playCounters().firstPresentedTick = 0;
}

bool copyCurrentPicture(std::vector<uint16_t>& pixels, int& width, int& height) {
  std::lock_guard<std::mutex> lock(gPictureLock);
  if (!gPublished) return false;
  const Picture& p = *gPublished;
  pixels.assign(p.pixels.begin(), p.pixels.begin() + ptrdiff_t(p.width) * p.height);
  width = p.width;
  height = p.height;
  return true;
}

int32_t paceLead(uint32_t ts, int32_t frameInterval, int32_t audioLatency, uint32_t audioTimestamp) {
  return static_cast<int32_t>(ts + static_cast<uint32_t>(frameInterval) + static_cast<uint32_t>(audioLatency) -
                              audioTimestamp);
}

int32_t wallClockLead(WallClockPace& pace, uint32_t ts, uint32_t now) {
  if (pace.anchored) {
    const int32_t lead = static_cast<int32_t>(ts - pace.firstTs) - static_cast<int32_t>(now - pace.firstTick);
    if (lead <= kWallClockSlack && lead >= -kWallClockSlack) return lead;
  }
  pace.anchored = true;
  pace.firstTs = ts;
  pace.firstTick = now;
  return 0;
}

bool decodersDrained(MediaQueues* q, bool videoRunning, bool audioRunning) {
  const AvClock& c = avClock();
  // The queue first, then the flag: the thread raises the flag before it pops.
  if (videoRunning && ((q && q->videoQueue.count() > 0) || c.videoBusy.load() != 0)) return false;
  if (audioRunning && ((q && q->audioQueue.count() > 0) || c.audioBusy.load() != 0)) return false;
  return waveOutput().unplayed() == 0;
}

PaceBy choosePacing(bool audioFailed, int32_t audioLatency, bool soundMissing, bool soundRunOut) {
  if (audioFailed || soundMissing) return PaceBy::WallClock;
  if (audioLatency == 0) return PaceBy::NoClockYet;
  return soundRunOut ? PaceBy::WallClock : PaceBy::Sound;
}

int paceSleepMs(int32_t lead) {
  if (lead > 200) return 180;
  if (lead > 100) return 130;
  if (lead > 50) return 70;
  if (lead > 0) return 20;
  return 0;
}

int32_t aacOutputLatency(int32_t coreSampleRate) {
  return coreSampleRate > 0 ? 32 * (1024000 / coreSampleRate) : 0;
}

void splitPlayClock(uint32_t timestampMs, int32_t& hours, int32_t& minutes, int32_t& seconds) {
  const uint32_t s = timestampMs / 1000;
  const uint32_t h = s / 3600;
  const uint32_t m = (s - h * 3600) / 60;
  hours = static_cast<int32_t>(h);
  minutes = static_cast<int32_t>(m);
  seconds = static_cast<int32_t>(s - (h * 60 + m) * 60);
}

void setDebugOutput(DebugOutput output) { gDebugOutput.store(output ? output : &stderrOutput); }

void setPresentObserver(PresentObserver observer) {
  std::lock_guard<std::mutex> lock(gObserverLock);
  gObserver = std::move(observer);
}

void retireDecodingThreads() {
  gVideoOwner.fetch_add(1);
  gAudioOwner.fetch_add(1);
}

int videoThreadMain(const DecodingContext& ctx) {
  Ownership own(gVideoOwner);
  AvClock& clock = avClock();
  clock.videoBusy = 0;
  VideoDecoder dec;
  if (!dec.open()) return 0;
  // The picture is sized by the first decoded frame: the width and height of
  // the metadata or a stream header are only what the stream says of itself.
  Picture pic;
  WallClockPace wall;
  std::vector<uint8_t> packet(kNominalVideoPacket);
  // NAL units of one time stamp are gathered into one access unit: the
  // decoder wants whole pictures, and a picture may span several slices.
  std::vector<uint8_t> unit;
  uint32_t unitTs = 0;
  bool unitHasSlice = false;
  std::vector<uint8_t> ready;
  // The queue generation of what the decoder and the gathered unit hold.
  uint32_t generation = 0;
  if (const PacketQueue* queue = queueOf(ctx, true)) generation = queue->generation();
  // Whether the decoder was given pictures since it was last drained or
  // flushed, so that the end of the stream has something to take out of it.
  bool fed = false;
  bool firstPending = true;
  auto restartAt = [&](uint32_t now) {
    dec.flush();
    fed = false;
    firstPending = true;
    unit.clear();
    unitHasSlice = false;
    generation = now;
  };
  bool keep = true;
  while (keep && serving(ctx)) {
    waitRun(ctx);
    if (!serving(ctx)) break;
    if (!own.current()) break;
    PacketQueue* queue = queueOf(ctx, true);
    // A flush (a seek) since the last packet: nothing gathered or held by the
    // decoder belongs to the new position.
    if (queue && queue->generation() != generation) restartAt(queue->generation());
    int32_t len = 0;
    uint32_t ts = 0;
    uint32_t packetGeneration = 0;
    bool popped = false;
    if (queue && queue->count() > 0) {
      clock.videoBusy = 1;
      popped = queue->pop(packet, len, ts, packetGeneration) == 1;
    }
    if (!popped) {
      if (!unitHasSlice) {
        if (fed && clock.endOfData.load() == 1) {
          // The whole stream is in and decoded: the last pictures follow.
          fed = false;
          ready.clear();
          keep = decodeUnit(ctx, dec, pic, own, wall, firstPending, ready, unitTs, queue, generation);
          continue;
        }
        clock.videoBusy = 0;
        idle();
        continue;
      }
      // The queue ran dry behind a picture: decode it rather than wait.
      ready.swap(unit);
      unit.clear();
      unitHasSlice = false;
      fed = true;
      keep = decodeUnit(ctx, dec, pic, own, wall, firstPending, ready, unitTs, queue, generation);
      continue;
    }
    // Queued before a flush that ran while it was on its way in or out.
    if (!fresh(queue, packetGeneration)) continue;
    if (packetGeneration != generation) restartAt(packetGeneration);
    if (len <= 0) continue;
    const int type = nalType(packet.data(), len);
    const bool slice = type == 1 || type == 5;
    if (!unit.empty() && (ts != unitTs || unit.size() + size_t(len) > kMaxAccessUnit) && unitHasSlice) {
      ready.swap(unit);
      unit.clear();
      unitHasSlice = false;
      const uint32_t readyTs = unitTs;
      unit.insert(unit.end(), packet.begin(), packet.begin() + len);
      unitTs = ts;
      unitHasSlice = slice;
      fed = true;
      keep = decodeUnit(ctx, dec, pic, own, wall, firstPending, ready, readyTs, queue, generation);
      continue;
    }
    if (unit.size() + size_t(len) > kMaxAccessUnit) unit.clear();  // parameter sets piling up without a picture
    // A picture's time is its slices' (parameter sets carry the decode time).
    if (unit.empty() || (slice && !unitHasSlice)) unitTs = ts;
    unit.insert(unit.end(), packet.begin(), packet.begin() + len);
    unitHasSlice = unitHasSlice || slice;
  }
  unpublish(pic);
  dec.close();
  if (own.current()) clock.videoBusy = 0;
  return 0;
}

int audioThreadMain(const DecodingContext& ctx) {
  Ownership own(gAudioOwner);
  AvClock& clock = avClock();
  clock.audioBusy = 0;
  HAACDecoder aac = aacCreateDecoder();
  const bool haveDecoder = aac != nullptr;
  HAMRDecoder amr = nullptr;
  AACFrameInfo info;
  const bool live = ctx.live;
  // Without sound that decodes, the thread still takes every audio packet off
  // its queue (nothing piles up there, and the end of the stream can be seen)
  // but keeps no time: the pictures keep their own.
  bool soundBroken = false;
  auto giveUpSound = [&] {
    soundBroken = true;
    clock.audioLatency = 0;
    clock.audioFailed = 1;
  };
  if (!aac) giveUpSound();
  std::vector<uint8_t> packet(kNominalAudioPacket);
  std::vector<int16_t> pcm(kPcmBufferBytes / 2);
  size_t pcmUsed = pcm.size();
  bool outputOpen = false;
  int openRate = 0, openChannels = 0;  // the format the output was opened with
  const bool keepInStep = ctx.keepInStep;
  DriftCompensator drift;
  SoundStretcher stretcher;
  std::vector<int16_t> stretched;
  int undecoded = 0;  // packets taken while no frame has given the output a format
  bool mine = true;
  // The queue generation the decoder's state belongs to.
  uint32_t generation = 0;
  if (const PacketQueue* queue = queueOf(ctx, false)) generation = queue->generation();
  // false ends the loop; a retired thread also leaves the output alone.
  auto stillPlaying = [&] {
    if (!own.current()) mine = false;
    return mine && serving(ctx);
  };

  // A configuration packet: true when the decoder can take raw blocks of it.
  auto configure = [&](int32_t len) {
    const uint8_t b1 = len >= 2 ? packet[1] : 0, b2 = len >= 3 ? packet[2] : 0;
    const int objectType = b1 >> 3;
    const int rateIndex = ((b1 & 7) << 1) | (b2 >> 7);
    const int channelConfig = (b2 >> 3) & 15;
    if (!aac || len < 3) return false;
    if (objectType != 2 || len > 3) {
      // HE-AAC (5), HE-AAC v2 (29) or a longer configuration that may
      // signal SBR: the decoder takes the whole configuration.
      if (objectType != 2 && objectType != 5 && objectType != 29) return false;
      if (aacSetConfig(aac, packet.data() + 1, len - 1, &info) != 0) return false;
      clock.audioLatency.store(aacOutputLatency(info.sampRateCore));
      return true;
    }
    if (rateIndex > 12 || channelConfig > 7) return false;
    info.sampRateCore = aacSampleRate(rateIndex);
    if (channelConfig >= 1) info.nChans = channelConfig;
    info.profile = 1;
    if (AACSetRawBlockParams(aac, 0, &info) != 0) {
      gDebugOutput.load()(kRawBlockAssertText);
      return false;
    }
    clock.audioLatency.store(aacOutputLatency(info.sampRateCore));
    return true;
  };

  while (serving(ctx)) {
    std::fill(packet.begin(), packet.end(), 0);
    std::fill(pcm.begin(), pcm.begin() + std::min(pcmUsed, pcm.size()), 0);
    pcmUsed = 0;
    waitRun(ctx);
    if (!stillPlaying()) break;
    PacketQueue* queue = queueOf(ctx, false);
    if (!queue || queue->count() <= 0) {
      clock.audioBusy = 0;
      idle();
      continue;
    }
    clock.audioBusy = 1;
    int32_t len = 0;
    uint32_t ts = 0;
    uint32_t packetGeneration = 0;
    if (queue->pop(packet, len, ts, packetGeneration) != 1) continue;
    if (!stillPlaying()) break;
    // Queued before a flush: it belongs to the position left behind.
    if (!fresh(queue, packetGeneration)) continue;
    if (packetGeneration != generation) {
      // The first packet after a seek: no overlap with the sound before it.
      aacFlush(aac);
      amrFlush(amr);
      drift.reset();
      generation = packetGeneration;
    }
    const bool isConfig = !live && len >= 1 && packet[0] == 0;
    if (soundBroken) {
      // A new stream ("flive" reconnects) may bring a configuration that works.
      if (isConfig && configure(len)) {
        soundBroken = false;
        clock.audioFailed = 0;
      }
      continue;
    }
    clock.audioTimestamp.store(ts);
    int32_t h, m, s;
    splitPlayClock(ts, h, m, s);
    if (ctx.playClock) ctx.playClock->set(h, m, s);

    bool isAmr = false;
    bool decoded = false;
    const uint8_t* in = packet.data();
    int inLen = len;
    if (live) {
      // ADTS frames start FF Fx; any other first byte is an AMR-NB frame header.
      isAmr = len >= 1 && packet[0] != 0xFF;
    } else {
      if (len < 1) continue;  // no packet type: nothing to configure or decode
      if (isConfig) {
        if (!configure(len)) giveUpSound();
        continue;
      }
      in = packet.data() + 1;
      inLen = len - 1;
    }

    if (isAmr) {
      if (!amr) amr = amrCreateDecoder();
      if (!amr) {
        giveUpSound();
        continue;
      }
      decoded = amrDecode(amr, in, inLen, pcm.data(), static_cast<int>(pcm.size())) == 0;
      amrLastFrameInfo(amr, &info);
    } else {
      const uint8_t* pos = in;
      int left = inLen;
      decoded = aacDecode(aac, &pos, &left, pcm.data(), static_cast<int>(pcm.size())) == 0;
      aacLastFrameInfo(aac, &info);
    }

    if (!outputOpen && !decoded && ++undecoded >= kUndecodedBeforeGivingUp) {
      // Not one frame of this sound decodes: it is not sound we can play.
      giveUpSound();
      continue;
    }
    if (decoded && outputOpen && (info.sampRateOut != openRate || info.nChans != openChannels) &&
        info.sampRateOut * info.nChans > 0) {
      // The decoder's frames name another format (SBR found in the data,
      // parametric stereo, a new stream): the output follows them.
      outputOpen = false;
    }
    if (!outputOpen && info.sampRateOut * info.nChans > 0) {
      outputOpen = true;
      openRate = info.sampRateOut;
      openChannels = info.nChans;
      waveOutput().openOutput(info.sampRateOut, 16, info.nChans);
      clock.audioLatency.store(isAmr ? kAmrOutputLatency : aacOutputLatency(info.sampRateCore));
      waveOutput().setVolume(ctx.volume ? ctx.volume->load() : 10);
    }
    if (info.outputSamps > 0 && info.bitsPerSample > 0) {
      const size_t samples = std::min<size_t>(static_cast<size_t>(info.outputSamps), pcm.size());
      const size_t bytes = samples * static_cast<size_t>(info.bitsPerSample / 8);
      pcmUsed = samples;
      const uint8_t* out = reinterpret_cast<const uint8_t*>(pcm.data());
      size_t outBytes = bytes;
      if (keepInStep && decoded && info.bitsPerSample == 16 && info.nChans > 0 && info.sampRateOut > 0) {
        // A live stream never ends: the sound card's clock is kept to the
        // stream's by what the queue holds.
        const int frames = static_cast<int>(samples) / info.nChans;
        uint32_t oldest = 0, newest = 0;
        const int32_t queued = queue->timeSpan(oldest, newest) ? static_cast<int32_t>(newest - oldest) : 0;
        const double stretch = drift.step(queued, static_cast<int32_t>(int64_t(frames) * 1000 / info.sampRateOut));
        // All of the sound goes through the resampler, stretched or not, so
        // that its small delay is there from the start and never changes.
        if (stretcher.apply(pcm.data(), frames, info.nChans, info.sampRateOut, stretch, stretched)) {
          out = reinterpret_cast<const uint8_t*>(stretched.data());
          outBytes = stretched.size() * 2;
        }
      }
      if (outBytes > 0 && bytes <= pcm.size() * 2)
        waveOutput().writePcm(out, static_cast<int>(outBytes), ctx.playbackOpen);
    } else {
      pcmUsed = pcm.size();
    }

    // The end of an on-demand stream is not decided here: the playback ends
    // once every picture has been shown and the output has played out.
  }
  if (mine && own.current()) clock.audioBusy = 0;
  aacFreeDecoder(aac);
  amrFreeDecoder(amr);
  if (mine && own.current()) waveOutput().closeOutput();
  return haveDecoder ? 0 : -1;
}

void startVideoThread(const DecodingContext& ctx, std::unique_ptr<Thread>& video, bool audioRunning) {
  if (video) return;
  // Decoders start together: a failure of the last playback's sound is not this one's.
  if (!audioRunning) avClock().audioFailed = 0;
  video = Thread::start("video", [ctx] { return videoThreadMain(ctx); });
}

void startAudioThread(const DecodingContext& ctx, std::unique_ptr<Thread>& audio) {
  if (audio) return;
  avClock().audioFailed = 0;
  audio = Thread::start("audio", [ctx] { return audioThreadMain(ctx); });
}

void startDecodingThreads(const DecodingContext& ctx, std::unique_ptr<Thread>& video, std::unique_ptr<Thread>& audio) {
  startVideoThread(ctx, video, audio != nullptr);
  startAudioThread(ctx, audio);
}

}  // namespace lanterna
