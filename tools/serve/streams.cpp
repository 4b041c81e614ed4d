/*
 * Turns a parsed media file into two looping outputs, FLV tags and numbered packets, whose running
 * index divided by the count per loop gives the loop and the place in it. For FLV, fliveJoin picks
 * the first index, fliveHead opens the stream and appendFliveTag adds one tag at a time. For
 * packets, buildLiveProgram runs planTagPackets over the file once and keeps offsets, which
 * appendLivePackets later reads and appendPayload frames. Edges, joins and segments are all worked
 * out from the tables built there.
 */
#include "tools/serve/streams.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace lanterna::serve {
namespace {

// The cast keeps the low 8 bits, so the writers below shift without masking: putBe24 of 0x012345
// gives 01, 23, 45.
void put8(std::vector<uint8_t>& o, uint32_t v) { o.push_back(uint8_t(v)); }
void putBe16(std::vector<uint8_t>& o, uint32_t v) { put8(o, v >> 8); put8(o, v); }
void putBe24(std::vector<uint8_t>& o, uint32_t v) { put8(o, v >> 16); putBe16(o, v); }
void putBe32(std::vector<uint8_t>& o, uint32_t v) { put8(o, v >> 24); putBe24(o, v); }
void putLe16(std::vector<uint8_t>& o, uint32_t v) { put8(o, v); put8(o, v >> 8); }
void putLe32(std::vector<uint8_t>& o, uint32_t v) { putLe16(o, v); putLe16(o, v >> 16); }

void amfString(std::vector<uint8_t>& o, const std::string& s) {
  putBe16(o, uint32_t(s.size()));
  o.insert(o.end(), s.begin(), s.end());
}

void amfNumber(std::vector<uint8_t>& o, const std::string& key, double v) {
  amfString(o, key);
  put8(o, 0);
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 7; i >= 0; --i) put8(o, uint8_t(bits >> (i * 8)));
}

void amfBool(std::vector<uint8_t>& o, const std::string& key, bool v) {
  amfString(o, key);
  put8(o, 1);
  put8(o, v ? 1 : 0);
}

const int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                              22050, 16000, 12000, 11025, 8000,  7350};

// i indexes mediaTags, not tags. The subtraction is unsigned, so it relies on no media tag being
// stamped before firstTimestamp.
uint32_t relTime(const MediaFile& m, int i) { return m.tags[m.mediaTags[i]].timestamp - m.firstTimestamp; }

int nalType(const NalView& n) { return n.data[0] & 31; }

void appendAnnexB(std::vector<uint8_t>& o, const uint8_t* p, size_t n) {
  static const uint8_t start[4] = {0, 0, 0, 1};
  o.insert(o.end(), start, start + 4);
  o.insert(o.end(), p, p + n);
}

}  // namespace

namespace {

void putTagHead(std::vector<uint8_t>& o, uint8_t type, uint32_t ts, size_t size) {
  put8(o, type);
  putBe24(o, uint32_t(size));
  // FLV puts the low 24 bits of the time first and the top 8 after them: 0x01020304 goes out as 02
  // 03 04 01.
  putBe24(o, ts & 0xFFFFFF);
  put8(o, ts >> 24);
  putBe24(o, 0);
}

}  // namespace

void appendFlvTag(std::vector<uint8_t>& o, uint8_t type, uint32_t ts, const uint8_t* data, size_t size) {
  putTagHead(o, type, ts, size);
  o.insert(o.end(), data, data + size);
  // The back pointer counts the 11 header bytes and the data, but not its own four.
  putBe32(o, uint32_t(size + 11));
}

int64_t flvTagTime(const std::vector<uint8_t>& tag) {
  if (tag.size() < 11) return 0;
  return int64_t(uint32_t(tag[4]) << 16 | uint32_t(tag[5]) << 8 | tag[6] | uint32_t(tag[7]) << 24);
}

// ---- flive ----

int64_t fliveTime(const MediaFile& m, int64_t g) {
  int64_t n = int64_t(m.mediaTags.size());
  // With 100 tags and a loop of 60000 ms, g = 250 is tag 50 of loop 2: 120000 plus that tag's own
  // time.
  return g / n * m.loopDuration + relTime(m, int(g % n));
}

int64_t fliveJoin(const MediaFile& m, int64_t nowMs) {
  int64_t n = int64_t(m.mediaTags.size());
  int64_t loop = nowMs / m.loopDuration;
  int64_t within = nowMs % m.loopDuration;
  int lastBefore = -1, lastInLoop = -1, firstKey = -1;
  // Needs at least one key frame. With key frames at 1000 and 5000 in a loop of 8000, time 16500
  // is 500 into loop 2, before its first key frame, so the join falls back to the one at 5000 in
  // loop 1.
  for (int i : m.keyFrames) {
    if (firstKey < 0) firstKey = i;
    lastInLoop = i;
    if (relTime(m, i) <= within) lastBefore = i;
  }
  if (lastBefore >= 0) return loop * n + lastBefore;
  if (loop > 0) return (loop - 1) * n + lastInLoop;
  return firstKey;  // only before the first key frame of the first loop
}

std::vector<uint8_t> fliveHead(const MediaFile& m, uint32_t joinTime) {
  // Version 1, flags 5 for audio and video, header length 9, then the zero back pointer that
  // precedes the first tag.
  std::vector<uint8_t> o = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
  // A fresh onMetaData: a live stream has no duration or size to announce.
  std::vector<uint8_t> meta;
  put8(meta, 2);
  amfString(meta, "onMetaData");
  put8(meta, 8);
  // The count is only a hint in AMF0; the empty name and the marker 9 written last are what end
  // the array.
  putBe32(meta, 0);
  amfNumber(meta, "duration", 0);
  if (m.width > 0) amfNumber(meta, "width", m.width);
  if (m.height > 0) amfNumber(meta, "height", m.height);
  amfNumber(meta, "framerate", m.frameRate);
  amfNumber(meta, "videocodecid", 7);
  if (m.aac.valid) {
    amfNumber(meta, "audiocodecid", 10);
    amfNumber(meta, "audiosamplerate", kSampleRates[m.aac.frequencyIndex]);
    amfNumber(meta, "audiosamplesize", 16);
    amfBool(meta, "stereo", m.aac.channelConfig != 1);
  }
  putBe16(meta, 0);
  put8(meta, 9);
  appendFlvTag(o, 18, 0, meta.data(), meta.size());
  appendFlvTag(o, 9, joinTime, m.videoConfig.data(), m.videoConfig.size());
  if (m.aac.valid) appendFlvTag(o, 8, joinTime, m.audioConfig.data(), m.audioConfig.size());
  return o;
}

bool appendFliveTag(const MediaFile& m, int64_t g, std::vector<uint8_t>& out) {
  int64_t n = int64_t(m.mediaTags.size());
  const FlvTag& t = m.tags[m.mediaTags[g % n]];
  size_t at = out.size();
  putTagHead(out, t.type, uint32_t(fliveTime(m, g)), t.dataSize);
  // The data is read straight into the tail of out, so a failed read must cut back to at, which
  // removes the tag header as well.
  out.resize(out.size() + t.dataSize);
  if (!m.readTagData(t, out.data() + out.size() - t.dataSize)) {
    out.resize(at);
    return false;
  }
  putBe32(out, uint32_t(t.dataSize + 11));
  return true;
}

// ---- live packets ----

void planTagPackets(const MediaFile& cfg, uint8_t type, const uint8_t* d, size_t size, bool keyFrame, uint32_t time,
                    std::vector<NalView>& nals, std::vector<PacketPlan>& out) {
  // Returns whether the packet was planned, so that a refused one leaves first set and the join
  // mark passes to the next packet.
  auto add = [&](uint8_t media, bool join, PayloadForm form, uint64_t at, size_t bytes, size_t payload) {
    if (payload == 0 || payload > 65535) return false;  // the length field has 16 bits
    out.push_back({at, uint32_t(bytes), time, uint16_t(payload), media, form, join});
    return true;
  };
  if (type == 8) {
    uint8_t adts[7];
    // Two bytes precede the raw AAC block. The header made here only proves that one can be built;
    // appendPayload makes it again. A tag of 300 bytes gives 298 to read and a payload of 305.
    if (size < 2 || !adtsHeader(cfg.aac, size - 2, adts)) return;
    add(kLiveAac, false, PayloadForm::Adts, 2, size - 2, 7 + size - 2);
    return;
  }
  if (size < 5 || !splitNals(d + 5, size - 5, cfg.nalLengthSize, nals)) return;
  // One stamp per packet: a picture's is its presentation time, the decode
  // time plus the signed composition offset (B-frames differ by it).
  const int32_t composition = int32_t(uint32_t(d[2]) << 24 | uint32_t(d[3]) << 16 | uint32_t(d[4]) << 8) >> 8;
  // Added in 64 bits and held at 0, so time 20 with offset -40 gives 0 instead of wrapping.
  time = uint32_t(std::max<int64_t>(0, int64_t(time) + composition));
  // The player cuts a video packet at every start code and gives each piece
  // its own frame time, so a packet carries only the picture's slices;
  // parameter sets travel in packets of their own with the picture's stamp.
  size_t picture = 0;
  std::vector<const NalView*> sps, pps;
  bool idr = false;
  for (const NalView& n : nals) {
    int type = nalType(n);
    if (type == 7) sps.push_back(&n);
    else if (type == 8) pps.push_back(&n);
    else if (type >= 1 && type <= 5) {
      idr |= type == 5;
      // Each slice counts with its 4-byte start code, exactly as appendPayload will write it:
      // slices of 1000 and 500 bytes make 1508.
      picture += 4 + n.size;
    }
  }
  // A tag without slices yields nothing, even if it holds parameter sets.
  if (picture == 0) return;
  bool key = keyFrame || idr;
  bool first = true;
  // Sets found in the tag win; the configured ones fill in only for a key picture that lacks that
  // kind. SPS and PPS are decided apart, so a key tag with only a PPS gets the configured SPS
  // before its own PPS.
  auto sets = [&](const std::vector<const NalView*>& inTag, const std::vector<std::vector<uint8_t>>& configured,
                  PayloadForm fromConfig) {
    if (!inTag.empty() || !key) {
      for (const NalView* n : inTag)
        if (add(kLiveVideo, first && key, PayloadForm::Unit, uint64_t(n->data - d), n->size, 4 + n->size)) first = false;
      return;
    }
    for (size_t i = 0; i < configured.size(); ++i)
      if (add(kLiveVideo, first, fromConfig, 0, i, 4 + configured[i].size())) first = false;
  };
  sets(sps, cfg.sps, PayloadForm::ConfigSps);
  sets(pps, cfg.pps, PayloadForm::ConfigPps);
  // The size covers all units after the 5-byte tag prefix, while the payload length counts the
  // slices alone.
  add(kLiveVideo, first && key, PayloadForm::Slices, 5, size - 5, picture);
}

bool appendPayload(const MediaFile& cfg, const PacketPlan& pk, const uint8_t* bytes, std::vector<NalView>& nals,
                   std::vector<uint8_t>& out) {
  switch (pk.form) {
    case PayloadForm::Unit:
      appendAnnexB(out, bytes, pk.size);
      return true;
    case PayloadForm::ConfigSps:
    case PayloadForm::ConfigPps: {
      const auto& sets = pk.form == PayloadForm::ConfigSps ? cfg.sps : cfg.pps;
      if (pk.size >= sets.size()) return false;
      appendAnnexB(out, sets[pk.size].data(), sets[pk.size].size());
      return true;
    }
    case PayloadForm::Adts: {
      uint8_t adts[7];
      if (!adtsHeader(cfg.aac, pk.size, adts)) return false;
      out.insert(out.end(), adts, adts + 7);
      out.insert(out.end(), bytes, bytes + pk.size);
      return true;
    }
    case PayloadForm::Slices: {
      if (!splitNals(bytes, pk.size, cfg.nalLengthSize, nals)) return false;
      size_t at = out.size();
      for (const NalView& n : nals) {
        int type = nalType(n);
        if (type >= 1 && type <= 5) appendAnnexB(out, n.data, n.size);
      }
      // The planned length goes into the packet header, so a payload of another length is taken
      // back out.
      if (out.size() - at == pk.payloadSize) return true;
      out.resize(at);
      return false;
    }
  }
  return false;
}

void appendTagPackets(const MediaFile& cfg, uint8_t type, const uint8_t* d, size_t size, bool keyFrame,
                      uint32_t time, std::vector<NalView>& nals, std::vector<LivePacket>& out) {
  std::vector<PacketPlan> plans;
  planTagPackets(cfg, type, d, size, keyFrame, time, nals, plans);
  // Plans hold offsets, not pointers into nals, so appendPayload may overwrite nals while the loop
  // runs.
  for (const PacketPlan& pk : plans) {
    LivePacket p{pk.media, pk.time, pk.joinPoint, {}};
    p.payload.reserve(pk.payloadSize);
    if (appendPayload(cfg, pk, d + pk.offset, nals, p.payload)) out.push_back(std::move(p));
  }
}

std::shared_ptr<const LiveProgram> buildLiveProgram(const std::shared_ptr<const MediaFile>& file) {
  const MediaFile& m = *file;
  if (!m.source) return nullptr;
  auto p = std::make_shared<LiveProgram>();
  p->file = file;
  p->loopDuration = m.loopDuration;
  p->frameRate = uint16_t(std::clamp<long>(std::lround(m.frameRate), 1, 240));
  p->width = uint16_t(std::clamp(m.width, 0, 65535));
  p->height = uint16_t(std::clamp(m.height, 0, 65535));

  // The file is read once more, front to back, to find where each packet's bytes lie.
  std::vector<uint8_t> buffer;
  FileWindow bytes(*m.source, buffer, 1 << 20);
  std::vector<NalView> nals;
  for (int i = 0; i < int(m.mediaTags.size()); ++i) {
    const FlvTag& t = m.tags[m.mediaTags[i]];
    const uint8_t* d = bytes.get(t.dataOffset, t.dataSize);
    if (!d) return nullptr;
    size_t at = p->packets.size();
    planTagPackets(m, t.type, d, t.dataSize, t.keyFrame, relTime(m, i), nals, p->packets);
    // Offsets come back relative to the tag's data; data at 4000 turns offset 5 into 4005. The
    // Config forms read no file bytes and stay as they are.
    for (size_t k = at; k < p->packets.size(); ++k)
      if (p->packets[k].form != PayloadForm::ConfigSps && p->packets[k].form != PayloadForm::ConfigPps)
        p->packets[k].offset += t.dataOffset;
  }
  p->packets.shrink_to_fit();
  uint32_t ready = 0;
  for (size_t i = 0; i < p->packets.size(); ++i) {
    // Presentation times can step back, so times 0, 80, 40 become ready at 0, 80, 80. The sorted
    // result is what liveEdge's binary search needs.
    ready = std::max(ready, p->packets[i].time);
    p->readyTime.push_back(ready);
    if (p->packets[i].joinPoint) p->joins.push_back(int(i));
  }
  // liveEdge's callers and liveJoin divide by the packet count or take the first and last join, so
  // neither list may be empty.
  if (p->packets.empty() || p->joins.empty()) return nullptr;
  return p;
}

int64_t liveEdge(const LiveProgram& p, int64_t nowMs) {
  if (nowMs < 0) return 0;
  int64_t n = int64_t(p.packets.size());
  int64_t loop = nowMs / p.loopDuration;
  uint32_t within = uint32_t(nowMs % p.loopDuration);
  // Counts ready times up to and including within: for 0, 80, 80 and within 80 that is 3, so in
  // loop 2 the edge is 9.
  auto it = std::upper_bound(p.readyTime.begin(), p.readyTime.end(), within);
  return loop * n + (it - p.readyTime.begin());
}

int64_t liveJoin(const LiveProgram& p, int64_t edge) {
  int64_t n = int64_t(p.packets.size());
  if (edge <= 0) return 0;
  // The edge is exclusive, so the search starts one before it. With 100 packets and joins at 10
  // and 40, edge 205 gives packet 204, place 4, before any join of loop 2; the answer is 140.
  int64_t last = edge - 1;
  int64_t loop = last / n;
  int within = int(last % n);
  auto it = std::upper_bound(p.joins.begin(), p.joins.end(), within);
  if (it != p.joins.begin()) return loop * n + *(it - 1);
  if (loop > 0) return (loop - 1) * n + p.joins.back();
  return p.joins.front();
}

void appendStreamHeader(uint16_t frameRate, uint16_t width, uint16_t height, std::vector<uint8_t>& out) {
  out.insert(out.end(), {'L', 'N', 'T', 'V'});
  putLe16(out, 1);  // layout version
  putLe16(out, frameRate);
  putLe16(out, width);
  putLe16(out, height);
}

void appendStreamHeader(const LiveProgram& p, std::vector<uint8_t>& out) {
  appendStreamHeader(p.frameRate, p.width, p.height, out);
}

namespace {

// Writes 4 + 2 + 1 + 1 + 4 = 12 bytes, the number appendLivePackets subtracts to check a payload.
// The sequence number wraps at 32 bits.
void putPacketHead(uint32_t seq, size_t length, uint8_t media, uint32_t time, std::vector<uint8_t>& out) {
  putLe32(out, seq);
  putLe16(out, uint32_t(length));
  put8(out, media);
  put8(out, 0);
  putLe32(out, time);
}

}  // namespace

void appendLivePacket(uint32_t seq, const LivePacket& pk, uint32_t time, std::vector<uint8_t>& out) {
  putPacketHead(seq, pk.payload.size(), pk.media, time, out);
  out.insert(out.end(), pk.payload.begin(), pk.payload.end());
}

bool liveMediaMatches(int media, uint8_t packetMedia) {
  if (media == -1) return true;
  if (media == kLiveVideo || media == kLiveAmr) return packetMedia == media;
  return packetMedia == kLiveAac;  // any other value: AAC
}

int appendLivePackets(const LiveProgram& p, int64_t start, int count, int media, int64_t edge,
                      std::vector<uint8_t>& out) {
  // Kept per thread. One answer is a second or so of the file: windows of
  // a few tens of KB read little more than it needs.
  thread_local std::vector<uint8_t> buffer;
  thread_local std::vector<NalView> nals;
  const MediaFile& m = *p.file;
  FileWindow file(*m.source, buffer, 32 * 1024);
  int64_t n = int64_t(p.packets.size());
  int sent = 0;
  // Bounded scan: a media kind the file lacks must not walk the whole history.
  int64_t end = std::min(edge, start + std::max<int64_t>(4 * n, count));
  for (int64_t seq = std::max<int64_t>(start, 0); seq < end && sent < count; ++seq) {
    const PacketPlan& pk = p.packets[seq % n];
    if (!liveMediaMatches(media, pk.media)) continue;
    const uint8_t* bytes = nullptr;
    if (pk.form != PayloadForm::ConfigSps && pk.form != PayloadForm::ConfigPps) {
      bytes = file.get(pk.offset, pk.size);
      if (!bytes) break;  // the file was cut since: what came before is the answer
    }
    // Uses the packet's own time, not its ready time, so stamps may step back between pictures.
    int64_t time = seq / n * p.loopDuration + pk.time;
    size_t at = out.size();
    putPacketHead(uint32_t(seq), pk.payloadSize, pk.media, uint32_t(time), out);
    // Bytes that no longer make this packet (the file was rewritten in place) leave it out.
    if (!appendPayload(m, pk, bytes, nals, out) || out.size() - at - 12 != pk.payloadSize) {
      out.resize(at);
      continue;
    }
    ++sent;
  }
  return sent;
}

// ---- segments ----

int64_t liveReadyTime(const LiveProgram& p, int64_t seq) {
  int64_t n = int64_t(p.packets.size());
  if (seq < 0) return 0;
  return seq / n * p.loopDuration + p.readyTime[size_t(seq % n)];
}

int64_t liveSegmentOf(const LiveProgram& p, int64_t seq, int segMs) { return liveReadyTime(p, seq) / segMs; }

int64_t liveSegmentEnd(const LiveProgram& p, int64_t k, int segMs) {
  if (k < 0) return 0;
  // Asks for the segment's last millisecond, as liveEdge includes packets ready at the time given:
  // segment 2 of 2000 ms ends with the edge at 5999.
  return liveEdge(p, (k + 1) * segMs - 1);
}

int64_t liveLatestSegment(int64_t nowMs, int segMs) {
  if (nowMs < 0) return -1;
  // A segment is complete once its last millisecond is reached: with 2000 ms, time 1998 gives -1
  // and 1999 gives 0.
  return (nowMs + 1) / segMs - 1;
}

}  // namespace lanterna::serve
