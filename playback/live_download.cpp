#include "playback/live_download.h"

#include <cstring>
#include <memory>

#include "core/stream_properties.h"
#include "media/packet_queue.h"
#include "platform/clock.h"
#include "playback/buffer_target.h"
#include "playback/download_common.h"
#include "playback/playback.h"
#include "playback/stream_reader.h"

namespace lanterna {

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool isStartCode(const uint8_t* p, int32_t left) {
  return left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}
bool isAdtsSync(const uint8_t* p, int32_t left) { return left >= 2 && p[0] == 0xFF && p[1] == 0xF1; }

void takeAdtsParameters(Playback& pb, const uint8_t* frame, int32_t length) {
  if (length < 3) return;
  int32_t rate = adtsSampleRate((frame[2] >> 2) & 15);
  if (rate == 0) return;  // reserved index: nothing to divide by
  pb.audioFrameTime = 1024000 / rate;
  pb.liveCut.adtsPending = false;
}

// Cuts one packet's payload into frames and queues them when the packet is new.
void cutPacket(Playback& pb, const LivePacketHeader& h, const uint8_t* payload, bool isNew) {
  LiveCut& cut = pb.liveCut;
  MediaQueues* queues = pb.queues;
  MediaTimeLine& line = h.type == 0 ? cut.video : cut.audio;
  // Only new packets move the line: a repeated one from a re-sent batch is
  // behind by design, not a jump. A packet may hold several units, so the
  // step at a jump is one unit's length, not the distance between packets.
  if (isNew) {
    if (!line.seen) line.base = cut.timeBase;
    line.take(h.timestamp, h.type == 0   ? pb.properties.frameInterval.load()
                           : h.type == 1 ? 20
                                         : pb.audioFrameTime.load());
  }
  cut.frameTime = h.timestamp;
  bool pictureSeen = false;
  int32_t pos = 0;
  while (pos < h.length) {
    int32_t size = cutLiveFrame(h.type, payload, h.length, pos);
    if (size <= 0) break;  // not a frame start: the rest of this payload is skipped
    const uint8_t* frame = payload + pos;
    if (h.type == 0) {
      // One time per picture: only the unit that opens the next picture steps it.
      if (nalStartsPicture(frame, size, pictureSeen)) {
        if (pictureSeen) cut.frameTime += pb.properties.frameInterval.load();
        pictureSeen = false;
      }
      uint8_t nalType = size > 4 ? (frame[4] & 0x1F) : 0;
      if (nalType >= 1 && nalType <= 5) pictureSeen = true;
    }
    if (cut.frameTime < line.base) cut.frameTime = static_cast<int32_t>(line.base);
    if (isNew) line.lastRelative = cut.frameTime - line.base;
    if (isNew && queues) {
      auto stamp = static_cast<uint32_t>(cut.frameTime - line.base);
      if (h.type == 0) {
        queues->pushVideo(frame, size, stamp);
      } else {
        queues->pushAudio(frame, size, stamp);
        if (h.type != 1 && cut.adtsPending.load()) takeAdtsParameters(pb, frame, size);
      }
    }
    if (h.type == 1) {
      cut.frameTime += 20;
    } else if (h.type != 0) {
      cut.frameTime += pb.audioFrameTime.load();
    }
    pos += size;
  }
}

// Reads every stored packet that has at least one byte after it, then keeps
// the rest at the buffer start and stores the pending block (if any).
bool readPackets(Playback& pb, const uint8_t* block, int32_t count) {
  ReceiveBuffer& b = pb.buffer;
  LiveCut& cut = pb.liveCut;
  LivePosition& at = pb.livePosition;
  if (pb.streamStart.load() && b.writePos >= kLiveHeaderSize) {
    const uint8_t* p = b.data;
    uint16_t rate = le16(p + 6);
    pb.properties.setPictureSize(le16(p + 8), le16(p + 10));
    pb.properties.setFrameRate(rate);
    b.moveToStart(kLiveHeaderSize);
    pb.streamStart = false;
  }
  int32_t pos = 0;
  LivePacketHeader h;
  if (!pb.streamStart.load() && readLivePacketHeader(b.data, b.writePos, h)) {
    at.lastRead = h.seq;
    if (cut.firstPacketPending) {
      at.haveQueued = false;
      cut.timeBase = h.timestamp;
      cut.video = MediaTimeLine{};
      cut.audio = MediaTimeLine{};
      cut.firstPacketPending = false;
      cut.lastNewTick = tickCount();
      cut.rejoinArmed = true;
    }
    for (;;) {
      int32_t end = pos + kLiveHeaderSize + h.length;
      if (end >= b.writePos) break;  // the last one waits for a byte after it
      bool isNew = !at.haveQueued || at.lastQueued < h.seq;
      cutPacket(pb, h, b.data + pos + kLiveHeaderSize, isNew);
      if (isNew) {
        at.lastQueued = h.seq;
        at.haveQueued = true;
        cut.lastNewTick = tickCount();
      }
      pos = end;
      if (!readLivePacketHeader(b.data + pos, b.writePos - pos, h)) break;
      at.lastRead = h.seq;
    }
  }
  // Only the bytes that moved are cleared: past them nothing was written.
  const int32_t before = b.writePos;
  b.moveToStart(pos);
  if (before > b.writePos) std::memset(b.data + b.writePos, 0, static_cast<size_t>(before - b.writePos));
  return b.append(block, count);
}

// Keeps only the whole packets at the buffer start (nothing while the stream
// header is still expected): the answer that follows starts on a packet.
void dropPartialPacket(Playback& pb) {
  ReceiveBuffer& b = pb.buffer;
  int32_t pos = 0;
  if (!pb.streamStart.load()) {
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
void rejoinNow(Playback& pb) {
  pb.buffer.clear();
  LiveCut& cut = pb.liveCut;
  cut.resyncPending = false;
  cut.firstPacketPending = true;
  pb.livePosition.haveQueued = false;
  pb.livePosition.lastQueued = 0;
  cut.adtsPending = true;
  pb.streamStart = true;
  if (pb.queues) pb.queues->flush();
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

NextStep onLiveData(Playback& pb, const uint8_t* bytes, int32_t count) {
  const uint32_t generation = pb.generation.load();
  if (count < 0 || (count > 0 && !bytes)) count = 0;
  pb.stats.noteBody(count);
  ReceiveBuffer& b = pb.buffer;
  if (pb.liveCut.rejoinPending.exchange(false)) rejoinNow(pb);
  if (pb.liveCut.resyncPending.exchange(false)) dropPartialPacket(pb);

  bool stored;
  if (b.writePos + count <= kLiveReadThreshold) {
    stored = b.append(bytes, count);
  } else {
    stored = readPackets(pb, bytes, count);
  }
  if (!stored) {
    // Cannot happen below kMaxReceiveBuffer (a packet is at most 64 KB), but
    // never write past the buffer.
    pb.stream().close();
    reportFailure(kTextStreamTooLarge, generation);
    return NextStep::Nothing;
  }
  // Packets go to the queues as they arrive, not once the whole answer is
  // in: on a slow link a large batch takes seconds, and the pictures at its
  // start must not wait for its end while the buffer runs dry.
  if (b.writePos > kLiveHeaderSize) readPackets(pb, nullptr, 0);
  const StreamFigures f = pb.stream().figures();
  const bool complete = f.endOffset <= f.position;
  pb.targets.batches.block(f.requestTick, count, complete, tickCount());
  return complete ? NextStep::NextBatch : NextStep::Nothing;
}

bool liveRejoinDue(const Playback& pb) {
  // Not before the stream's first packet: until then it is asked from the start anyway.
  if (!pb.liveCut.rejoinArmed.load() || pb.livePosition.lastRead.load() == LivePosition::kNone) return false;
  return static_cast<int32_t>(tickCount() - pb.liveCut.lastNewTick.load()) >= kLiveRejoinMs;
}

void requestLiveRejoin(Playback& pb) {
  pb.livePosition.lastRead = LivePosition::kNone;  // the next request asks with startseq -1
  pb.liveCut.rejoinArmed = false;  // armed again by the new stream's first packet
  forgetLiveEdge(pb.targets);
  pb.liveCut.rejoinPending = true;
}

void requestLiveResync(Playback& pb) { pb.liveCut.resyncPending = true; }

}  // namespace lanterna
