#include "playback/live_download.h"

#include <cstring>
#include <memory>

#include "core/player_app.h"
#include "media/packet_queue.h"
#include "net/http_stream.h"
#include "net/stream_link.h"
#include "platform/clock.h"
#include "playback/download_common.h"
#include "playback/flv_download.h"
#include "playback/reopen.h"

namespace lanterna {

std::atomic<uint32_t> packetSeq{0xFFFFFFFFu};

namespace {

// Receive thread only (the user-interface thread resets them while it is stopped).
bool gFirstPacketPending = true;   // the next packet read fixes timeBase
bool gHaveQueued = false;          // lastQueuedSeq holds a value
uint32_t gLastQueuedSeq = 0;
int32_t gTimeBase = 0;
int32_t gFrameTime = 0;
std::atomic<uint8_t> gAdtsPending{1};
std::atomic<uint8_t> gResyncPending{0};
// Set by whoever asks the stream from the start again; the receive thread
// forgets its packets at the next block, which begins the new answer.
std::atomic<uint8_t> gRejoinPending{0};
// Process clock of the last packet that was new (queued), across reconnections;
// counted only once the first packet of the stream has been read.
std::atomic<uint32_t> gLastNewTick{0};
std::atomic<bool> gRejoinArmed{false};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool isStartCode(const uint8_t* p, int32_t left) {
  return left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}
bool isAdtsSync(const uint8_t* p, int32_t left) { return left >= 2 && p[0] == 0xFF && p[1] == 0xF1; }

void takeAdtsParameters(const uint8_t* frame, int32_t length) {
  if (length < 3) return;
  int32_t rate = adtsSampleRate((frame[2] >> 2) & 15);
  if (rate == 0) return;  // reserved index: nothing to divide by
  app().audioFrameTime = 1024000 / rate;
  gAdtsPending = 0;
}

// Cuts one packet's payload into frames and queues them when the packet is new.
void cutPacket(const LivePacketHeader& h, const uint8_t* payload, bool isNew) {
  MediaQueues* queues = app().packetQueues;
  gFrameTime = h.timestamp;
  bool pictureSeen = false;
  int32_t pos = 0;
  while (pos < h.length) {
    int32_t size = cutLiveFrame(h.type, payload, h.length, pos);
    if (size <= 0) break;  // not a frame start: the rest of this payload is skipped
    const uint8_t* frame = payload + pos;
    if (h.type == 0) {
      // One time per picture: only the unit that opens the next picture steps it.
      if (nalStartsPicture(frame, size, pictureSeen)) {
        if (pictureSeen) gFrameTime += app().stream.frameInterval.load();
        pictureSeen = false;
      }
      uint8_t nalType = size > 4 ? (frame[4] & 0x1F) : 0;
      if (nalType >= 1 && nalType <= 5) pictureSeen = true;
    }
    if (gFrameTime < gTimeBase) gFrameTime = gTimeBase;
    if (isNew && queues) {
      auto stamp = static_cast<uint32_t>(gFrameTime - gTimeBase);
      if (h.type == 0) {
        queues->pushVideo(frame, size, stamp);
      } else {
        queues->pushAudio(frame, size, stamp);
        if (h.type != 1 && gAdtsPending.load()) takeAdtsParameters(frame, size);
      }
    }
    if (h.type == 1) {
      gFrameTime += 20;
    } else if (h.type != 0) {
      gFrameTime += app().audioFrameTime.load();
    }
    pos += size;
  }
}

// Reads every stored packet that has at least one byte after it, then keeps
// the rest at the buffer start and stores the pending block (if any).
bool readPackets(const uint8_t* block, int32_t count) {
  ReceiveBuffer& b = receiveBuffer();
  if (streamStart.load() == 1 && b.writePos >= kLiveHeaderSize) {
    const uint8_t* p = b.data;
    uint16_t rate = le16(p + 6);
    app().stream.setPictureSize(le16(p + 8), le16(p + 10));
    app().stream.setFrameRate(rate);
    b.moveToStart(kLiveHeaderSize);
    streamStart = 0;
  }
  int32_t pos = 0;
  LivePacketHeader h;
  if (streamStart.load() == 0 && readLivePacketHeader(b.data, b.writePos, h)) {
    packetSeq = h.seq;
    if (gFirstPacketPending) {
      app().liveSequence = static_cast<int32_t>(h.seq);
      gHaveQueued = false;
      gTimeBase = h.timestamp;
      gFirstPacketPending = false;
      gLastNewTick = tickCount();
      gRejoinArmed = true;
    }
    for (;;) {
      int32_t end = pos + kLiveHeaderSize + h.length;
      if (end >= b.writePos) break;  // the last one waits for a byte after it
      bool isNew = !gHaveQueued || gLastQueuedSeq < h.seq;
      cutPacket(h, b.data + pos + kLiveHeaderSize, isNew);
      if (isNew) {
        gLastQueuedSeq = h.seq;
        gHaveQueued = true;
        gLastNewTick = tickCount();
      }
      pos = end;
      if (!readLivePacketHeader(b.data + pos, b.writePos - pos, h)) break;
      packetSeq = h.seq;
    }
  }
  b.moveToStart(pos);
  std::memset(b.data + b.writePos, 0, static_cast<size_t>(b.capacity - b.writePos));
  return b.append(block, count);
}

// Keeps only the whole packets at the buffer start (nothing while the stream
// header is still expected): the answer that follows starts on a packet.
void dropPartialPacket() {
  ReceiveBuffer& b = receiveBuffer();
  int32_t pos = 0;
  if (streamStart.load() == 0) {
    LivePacketHeader h;
    while (readLivePacketHeader(b.data + pos, b.writePos - pos, h)) {
      int32_t end = pos + kLiveHeaderSize + h.length;
      if (end > b.writePos) break;
      pos = end;
    }
  }
  b.writePos = pos;
  b.readPos = 0;
}

// Back to the state of a playback's first answer: header expected, no packet
// known, nothing queued (receive thread).
void rejoinNow() {
  ReceiveBuffer& b = receiveBuffer();
  b.clear();
  gResyncPending = 0;
  gFirstPacketPending = true;
  gHaveQueued = false;
  gLastQueuedSeq = 0;
  gAdtsPending = 1;
  streamStart = 1;
  if (MediaQueues* q = app().packetQueues) q->flush();
}

void requestNextBatch(HttpStream& s, uint32_t generation) {
  closeStream(s);
  sleepMs(10);
  expectNewHeader(s);
  reopenStream(nextBatchPlan(generation));
}

}  // namespace

bool readLivePacketHeader(const uint8_t* p, int32_t available, LivePacketHeader& out) {
  if (!p || available < kLiveHeaderSize) return false;
  out.seq = le32(p);
  out.length = le16(p + 4);
  out.type = p[6];
  out.timestamp = static_cast<int32_t>(le32(p + 8));
  return true;
}

int32_t amrFrameSize(uint8_t headerByte) {
  static constexpr int32_t kBody[16] = {12, 13, 15, 17, 19, 20, 26, 31, 0, 0, 0, 0, 0, 0, 0, 0};
  return 1 + kBody[(headerByte >> 3) & 15];
}

int32_t adtsSampleRate(int32_t index) {
  static constexpr int32_t kRates[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                         24000, 22050, 16000, 12000, 11025, 8000};
  return index >= 0 && index < 12 ? kRates[index] : 0;
}

int32_t cutLiveFrame(uint8_t type, const uint8_t* payload, int32_t length, int32_t pos) {
  if (!payload || pos < 0 || pos >= length) return 0;
  const uint8_t* p = payload + pos;
  const int32_t left = length - pos;
  if (type == 0) {
    if (!isStartCode(p, left)) return 0;
    for (int32_t i = 4; i + 4 <= left; ++i) {
      if (isStartCode(p + i, left - i)) return i;
    }
    return left;
  }
  if (type == 1) {
    int32_t size = amrFrameSize(p[0]);
    return size < left ? size : left;
  }
  if (!isAdtsSync(p, left)) return 0;
  // The frame's own 13-bit length; the next sync word only when that length
  // cannot be right, since frame data may hold FF F1 by chance.
  if (left >= 7) {
    int32_t own = ((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5);
    int32_t headerSize = (p[1] & 0x01) ? 7 : 9;
    if (own >= headerSize && own <= left) return own;
  }
  for (int32_t i = 2; i + 2 <= left; ++i) {
    if (isAdtsSync(p + i, left - i)) return i;
  }
  return left;
}

bool nalStartsPicture(const uint8_t* nal, int32_t length, bool pictureSeen) {
  if (length < 5) return false;
  uint8_t nalType = nal[4] & 0x1F;
  if (nalType >= 1 && nalType <= 5) {
    // first_mb_in_slice is 0 exactly when its Exp-Golomb code starts with a 1.
    if (length < 6) return !pictureSeen;
    return !pictureSeen || (nal[5] & 0x80) != 0;
  }
  // Delimiter, SEI and parameter sets open the next access unit after a slice.
  if (nalType == 6 || nalType == 7 || nalType == 8 || nalType == 9 || (nalType >= 14 && nalType <= 18)) {
    return pictureSeen;
  }
  return false;
}

LiveBatchPlan liveBatchPlan(int32_t bufferPercent, int32_t playState) {
  if (bufferPercent <= 40 && playState != 1) return {100, 0};
  if (bufferPercent > 100) return {10, playState == 1 ? 6000 : 4000};
  return {50, 2000};
}

ReopenPlan nextBatchPlan(uint32_t generation) {
  ReopenPlan plan = reopenPlanFor(generation);
  plan.alive = [generation] { return downloadAlive(generation); };
  plan.handler = onLiveData;
  plan.connectFailedText = kTextConnectFailed;
  plan.request.isLive = 1;
  plan.request.length = app().LIMIT;
  // The fill when the answer ended decides whether to wait at all; the fill
  // after the first 2 s decides between 50 and 10 packets.
  auto first = std::make_shared<LiveBatchPlan>(LiveBatchPlan{0, 0});
  plan.afterConnect = [generation, first] {
    if (liveRejoinDue()) requestLiveRejoin();
    app().liveSequence = static_cast<int32_t>(packetSeq.load());
    *first = liveBatchPlan(app().bufferPercent.load(), app().playState.load());
    return first->waitMs == 0 || sleepWhileAlive(2000, generation);
  };
  plan.beforeRequest = [generation, first](ReopenRequest& r) {
    r.start = streamPosition();
    r.sequence = app().liveSequence.load();
    if (first->waitMs == 0) {
      r.count = first->count;
      return true;
    }
    const LiveBatchPlan now = liveBatchPlan(app().bufferPercent.load(), app().playState.load());
    if (now.count < 50) {
      // A full buffer: the rest of the plan's wait, then the small batch.
      if (!sleepWhileAlive(2000, generation)) return false;
      if (now.waitMs > 4000 && !sleepWhileAlive(now.waitMs - 4000, generation)) return false;
      r.count = now.count;
    } else {
      r.count = 50;
    }
    return true;
  };
  return plan;
}

void onLiveData(const uint8_t* bytes, int32_t count) {
  const uint32_t generation = proc().playbackGeneration.load();
  HttpStream* stream = httpStream();
  if (!stream) return;
  if (count < 0 || (count > 0 && !bytes)) count = 0;
  downloadStats().bodyBytes.fetch_add(count);
  ReceiveBuffer& b = receiveBuffer();
  if (gRejoinPending.exchange(0)) rejoinNow();
  if (gResyncPending.exchange(0)) dropPartialPacket();

  bool stored;
  if (b.writePos + count <= kLiveReadThreshold) {
    stored = b.append(bytes, count);
  } else {
    stored = readPackets(bytes, count);
  }
  if (!stored) {
    // Cannot happen below kMaxReceiveBuffer (a packet is at most 64 KB), but
    // never write past the buffer.
    closeStream(*stream);
    reportFailure(kTextStreamTooLarge, generation);
    return;
  }
  const bool complete = stream->endOffset.load() <= stream->position.load();
  if (complete && b.writePos > 100) readPackets(nullptr, 0);
  if (!complete) return;
  requestNextBatch(*stream, generation);
}

void resetLiveDownload() {
  gFirstPacketPending = true;
  gHaveQueued = false;
  gLastQueuedSeq = 0;
  gTimeBase = 0;
  gFrameTime = 0;
  gAdtsPending = 1;
  gResyncPending = 0;
  gRejoinPending = 0;
  gRejoinArmed = false;
  gLastNewTick = 0;
  packetSeq = 0xFFFFFFFFu;
}

bool liveRejoinDue() {
  // Not before the stream's first packet: until then it is asked from the start anyway.
  if (!gRejoinArmed.load() || packetSeq.load() == 0xFFFFFFFFu) return false;
  return static_cast<int32_t>(tickCount() - gLastNewTick.load()) >= kLiveRejoinMs;
}

void requestLiveRejoin() {
  packetSeq = 0xFFFFFFFFu;  // the next request asks with startseq -1
  app().liveSequence = -1;
  gRejoinArmed = false;  // armed again by the new stream's first packet
  gRejoinPending = 1;
}

void requestLiveResync() { gResyncPending = 1; }

}  // namespace lanterna
