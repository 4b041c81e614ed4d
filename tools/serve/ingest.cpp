/*
 * Turns a pushed FLV stream into numbered live packets and flive tags that viewers read.
 * ChunkedDecoder strips chunked body framing; IngestSession::feed cuts bytes into tags, checks
 * their codecs and holds media until its time stamp is due. LiveChannel::addTag maps each media
 * tag onto the channel clock and files it twice under one mutex, as packets and as a whole FLV
 * tag, then trims both stores by age and size. A session must attach its channel first, since
 * addTag ignores tags while no source is on. ChannelHub shares channels by name, and the key
 * functions decide who may push.
 */
#include "tools/serve/ingest.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>

#include "tools/serve/portal.h"

namespace lanterna::serve {
namespace {

constexpr int64_t kKeepMs = 130000;              // live packets are kept this long (requests may start 120 s back)
constexpr size_t kMaxPacketBytes = 64u << 20;    // and at most this much of them
constexpr int64_t kFliveKeepMs = 10000;          // flive tags kept behind the newest
// Counts whole tags with their FLV framing, while kMaxPacketBytes counts packet payloads alone.
constexpr size_t kMaxRingBytes = 32u << 20;
constexpr int64_t kBackJumpMs = 1000;            // source time stepping back more than this starts anew
constexpr int64_t kForwardJumpMs = 10000;        // ... or leaping forward more than this
constexpr int64_t kStepMs = 40;                  // the gap left after the last time stamp at a new start
constexpr size_t kMaxEarlyBytes = 4u << 20;      // tags held until the stream shows it is H.264
constexpr int64_t kRateWindowMs = 5000;          // the ingest bitrate is measured over this

uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
// The cast comes before the shift, so a top byte of 0x80 or more does not run into the sign bit of
// an int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | be24(p + 1); }

// FNV-1a over the bytes of s, going on from h. The channel constructor seeds it with the wall
// clock as well as a constant, so the identity depends on when the channel was made and not on its
// name alone.
uint64_t fnvText(uint64_t h, const std::string& s) {
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The codec ids an onMetaData announces; -1 when absent.
struct AnnouncedCodecs {
  int video = -1, audio = -1;
};

// Finds "videocodecid" and "audiocodecid" numbers in a script tag by their
// AMF0 key bytes; a value of another type is left alone.
AnnouncedCodecs announcedCodecs(const uint8_t* p, size_t n) {
  AnnouncedCodecs c;
  auto find = [&](const char* key) -> int {
    size_t k = std::strlen(key);
    // An AMF0 key is a two-byte length and the text, here followed by type marker 0 and an 8-byte
    // big-endian double. Starting at 2 leaves room for the length, and the 9 in the bound covers
    // marker and number. For the 12-letter "videocodecid" the bytes before it must be 00 0C; a
    // number of 40 1C and six zeros reads as 7.
    for (size_t i = 2; i + k + 9 <= n; ++i) {
      if (p[i - 2] != 0 || p[i - 1] != k || std::memcmp(p + i, key, k) != 0 || p[i + k] != 0) continue;
      uint64_t bits = 0;
      for (int b = 0; b < 8; ++b) bits = bits << 8 | p[i + k + 1 + b];
      double v;
      std::memcpy(&v, &bits, sizeof v);
      // The range is tested before the cast, because converting a NaN or a too large double to int
      // is undefined. A number out of range does not end the search; a later match may still
      // count.
      if (std::isfinite(v) && v >= 0 && v < 256) return int(v);
    }
    return -1;
  };
  c.video = find("videocodecid");
  c.audio = find("audiocodecid");
  return c;
}

}  // namespace

// ---- ChunkedDecoder ----

bool ChunkedDecoder::feed(const uint8_t* p, size_t n, std::vector<uint8_t>& out) {
  // All progress sits in members, so the body may be cut between calls at any byte, even inside a
  // size or a CR LF pair. Payload decoded before a framing error has already been added to out.
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    switch (state_) {
      case State::Size: {
        int v = std::isxdigit(c) ? (std::isdigit(c) ? c - '0' : (std::tolower(c) - 'a' + 10)) : -1;
        if (v >= 0) {
          if (++digits_ > 8) return false;  // no chunk of 4 GB or more
          // For "1a" left_ goes 1, then 1 * 16 + 10 = 26. It needs no reset between chunks, since
          // Size is entered again only after Data has counted it down to 0.
          left_ = left_ << 4 | uint64_t(v);
        } else if (digits_ == 0) {
          return false;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::Extension;
        } else if (c == '\r') {
          state_ = State::SizeLf;
        } else {
          return false;
        }
        ++i;
        break;
      }
      case State::Extension:
        if (++lineBytes_ > 1024) return false;
        if (c == '\r') state_ = State::SizeLf;
        else if (c == '\n') return false;
        ++i;
        break;
      case State::SizeLf:
        if (c != '\n') return false;
        ++i;
        // Both counters start over for each size line; lineBytes_ then goes on to limit the whole
        // trailer, as nothing resets it between trailer lines.
        digits_ = 0;
        lineBytes_ = 0;
        if (left_ == 0) {
          state_ = State::Trailer;
          // An empty line ends the trailer, so the flag starts true and the first byte of a
          // trailer field clears it. "0 CR LF CR LF" thus goes straight to Done.
          trailerEmpty_ = true;
        } else {
          state_ = State::Data;
        }
        break;
      case State::Data: {
        // The comparison is made in 64 bits, and the result fits size_t because it never exceeds n
        // - i. A chunk longer than the input is taken in pieces over several calls.
        size_t take = size_t(std::min<uint64_t>(left_, n - i));
        out.insert(out.end(), p + i, p + i + take);
        i += take;
        left_ -= take;
        if (left_ == 0) state_ = State::DataCr;
        break;
      }
      case State::DataCr:
        if (c != '\r') return false;
        state_ = State::DataLf;
        ++i;
        break;
      case State::DataLf:
        if (c != '\n') return false;
        state_ = State::Size;
        ++i;
        break;
      case State::Trailer:
        if (c == '\r') {
          state_ = State::TrailerLf;
        } else {
          if (c == '\n' || ++lineBytes_ > 8192) return false;
          trailerEmpty_ = false;
        }
        ++i;
        break;
      case State::TrailerLf:
        if (c != '\n') return false;
        ++i;
        if (trailerEmpty_) {
          state_ = State::Done;
        } else {
          state_ = State::Trailer;
          trailerEmpty_ = true;
        }
        break;
      case State::Done:
        return true;  // bytes after the last chunk are another request's; the push closes anyway
    }
  }
  return true;
}

// ---- FlvTagReader ----

bool FlvTagReader::feed(const uint8_t* p, size_t n, std::vector<InTag>& out, std::string& error) {
  // Bytes are gathered until a whole tag is there, so input may be split anywhere. Each pass of
  // the loop below consumes one complete unit or stops to wait for more.
  buf_.insert(buf_.end(), p, p + n);
  for (;;) {
    size_t have = buf_.size() - pos_;
    if (!headerDone_) {
      if (have < 3) break;
      if (std::memcmp(buf_.data() + pos_, "FLV", 3) != 0) {
        error = "not an FLV stream";
        return false;
      }
      if (have < 9) break;
      // The header states its own length, at least 9, so a longer one is skipped by that number.
      // With 9 the first tag begins 13 bytes in.
      uint32_t size = be32(buf_.data() + pos_ + 5);
      if (size < 9 || size > 1024) {
        error = "bad FLV header size";
        return false;
      }
      if (have < size + 4) break;
      pos_ += size + 4;  // the header and PreviousTagSize0
      headerDone_ = true;
      continue;
    }
    if (have < 11) break;
    const uint8_t* h = buf_.data() + pos_;
    uint32_t size = be24(h + 1);
    // Checked before waiting for the body; otherwise a huge length would let buf_ grow while the
    // reader waits for the tag to complete.
    if (size > kMaxTagBytes) {
      error = "FLV tag of " + std::to_string(size) + " bytes";
      return false;
    }
    if (h[0] & 0xC0) {
      error = "bad FLV tag type " + std::to_string(h[0]);  // reserved bits: not FLV
      return false;
    }
    if (be24(h + 8) != 0) {
      error = "bad FLV stream id";
      return false;
    }
    // 11 header bytes, the body and the 4-byte size that trails each tag: a body of 100 needs 115
    // bytes. Nothing is consumed until all are present, so the same header is simply read again on
    // the next call.
    if (have < 11 + size_t(size) + 4) break;
    InTag t;
    t.type = h[0] & 0x3F;  // with the filter bit, which the session refuses
    // FLV keeps the low 24 bits first and the top 8 bits in a separate byte after them.
    t.timestamp = be24(h + 4) | uint32_t(h[7]) << 24;
    t.data.assign(h + 11, h + 11 + size);
    out.push_back(std::move(t));
    pos_ += 11 + size_t(size) + 4;
  }
  // Keep the unread rest at the front; most calls leave only a part-tag.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= 64 * 1024)) {
    // Erasing moves the unread bytes, so a part-tag is moved only once 64 KB before it have been
    // used up; a fully read buffer is cleared at once.
    buf_.erase(buf_.begin(), buf_.begin() + long(pos_));
    pos_ = 0;
  }
  return true;
}

// ---- LiveChannel ----

LiveChannel::LiveChannel(std::string name, const LiveClock& clock)
    : name_(std::move(name)),
      clock_(clock),
      identity_(fnvText(1469598103934665603ull ^ uint64_t(LiveClock::unixNowMs()), name_)),
      epoch_(clock.epoch()) {
  // Stands until a source's metadata gives a usable rate.
  params_.frameRate = 25;
}

// The clock's origin moved (its numbers would pass 2^31): everything held is
// stamped on the old timeline, so numbering and stamps begin again on the
// new one, and viewers re-join, as they do for a looped file.
void LiveChannel::restartTimeline() {
  // The caller holds lock_. Configuration, byte counts and the attached source stay as they are;
  // only what carries stamps or numbers is dropped.
  epoch_ = clock_.epoch();
  mapped_ = false;
  lastOut_ = -1;
  lastOutByType_[0] = lastOutByType_[1] = -1;
  packets_.clear();
  joins_.clear();
  firstSeq_ = -1;
  packetBytes_ = 0;
  lastReady_ = 0;
  sealed_ = -1;
  // flive indexes are never used again: with ringLo_ at 100 and 50 tags held, it becomes 150. A
  // viewer still asking for 120 is then told Behind by fliveTake instead of getting a tag of the
  // new timeline.
  ringLo_ += int64_t(ring_.size());
  ring_.clear();
  ringBytes_ = 0;
  lastKey_ = -1;
}

bool LiveChannel::attach() {
  std::lock_guard<std::mutex> g(lock_);
  if (on_) return false;
  on_ = true;
  // Makes the first media tag choose a new offset. lastOut_ is kept, which is what holds the new
  // source above the stamps of the one before.
  mapped_ = false;
  return true;
}

void LiveChannel::detach() {
  std::lock_guard<std::mutex> g(lock_);
  if (!on_) return;
  on_ = false;
  mapped_ = false;
  // Starts the kFliveHoldMs wait after which fliveStart and fliveTake give up on the source.
  downSince_ = clock_.now();
}

bool LiveChannel::sourceOn() const {
  std::lock_guard<std::mutex> g(lock_);
  return on_;
}

LiveChannel::Stats LiveChannel::stats() const {
  std::lock_guard<std::mutex> g(lock_);
  Stats s;
  s.sourceOn = on_;
  s.bytes = bytesIn_;
  // A window that has gone quiet for longer than its own length says nothing now.
  s.bitsPerSecond = on_ && windowStart_ >= 0 && clock_.now() - windowStart_ < 2 * kRateWindowMs ? bitsPerSecond_ : 0;
  return s;
}

std::shared_ptr<const MediaFile> LiveChannel::config() const {
  std::lock_guard<std::mutex> g(lock_);
  return config_;
}

// Source time stamps onto the channel clock. A new source starts at the clock
// (and never below what went out before); within one source the steps are
// kept, unless the source jumps, which is taken as a new start.
int64_t LiveChannel::mapTime(uint8_t type, uint32_t ts, int64_t now) {
  // Widened to signed 64 bits so that the differences below may go negative instead of wrapping.
  int64_t t = ts;
  if (!mapped_ || t < srcMax_ - kBackJumpMs || t > srcMax_ + kForwardJumpMs) {
    // A first tag at 0 with the clock at 50000 gets offset 50000, so 40 goes out as 50040. If the
    // source has reached 5000 (out 55000) and falls back to 0, the next goes out as 55040. Such a
    // jump follows the last stamp and not the clock; only a newly attached source or a new
    // timeline looks at now.
    int64_t base = mapped_ ? lastOut_ + kStepMs : std::max(now, lastOut_ + kStepMs);
    offset_ = base - t;
    srcMax_ = t;
    mapped_ = true;
  }
  srcMax_ = std::max(srcMax_, t);
  int i = type == 9 ? 0 : 1;
  // Audio and video may interleave slightly out of order, so each kind is held only to its own
  // last stamp. A small step back within one kind repeats that stamp instead of lowering it.
  int64_t out = std::max(t + offset_, lastOutByType_[i]);
  lastOutByType_[i] = out;
  lastOut_ = std::max(lastOut_, out);
  return out;
}

void LiveChannel::rebuildConfig() {
  // A new object is built each time because config() hands out the pointer past the lock; a reader
  // holding the earlier one must not see it change.
  auto m = std::make_shared<MediaFile>();
  m->sps = params_.sps;
  m->pps = params_.pps;
  m->nalLengthSize = params_.nalLengthSize;
  m->aac = params_.aac;
  m->width = params_.width;
  m->height = params_.height;
  m->frameRate = params_.frameRate;
  m->videoConfig = avcTag_;
  m->audioConfig = aacTag_;
  config_ = std::move(m);
}

void LiveChannel::pushFlive(int64_t now, bool key, uint8_t type, uint32_t time, const uint8_t* d, size_t n) {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  // 15 is the FLV framing: 11 header bytes and 4 for the trailing size.
  bytes->reserve(n + 15);
  appendFlvTag(*bytes, type, time, d, n);
  ringBytes_ += bytes->size();
  ring_.push_back({now, key, std::move(bytes)});
  // The index is taken after the push, so it is that of the tag just added.
  if (key) lastKey_ = ringLo_ + int64_t(ring_.size()) - 1;
}

void LiveChannel::trim(int64_t now) {
  // Keep the latest key frame on in both: that is where viewers join.
  while (!ring_.empty() && ringLo_ < lastKey_ &&
         (ring_.front().arrived < now - kFliveKeepMs || ringBytes_ > kMaxRingBytes)) {
    // Entries go from the front only, and ringLo_ rises with each, which keeps ring_[i] at index
    // ringLo_ + i. With ringLo_ 100 and lastKey_ 120, at most 100 to 119 can go, even if the ring
    // stays over its byte limit.
    ringBytes_ -= ring_.front().bytes->size();
    ring_.pop_front();
    ++ringLo_;
  }
  // The last join point plays the part of the key frame for packets: neither age nor size removes
  // it or anything after it.
  int64_t lastJoin = joins_.empty() ? -1 : joins_.back();
  while (!packets_.empty() && firstSeq_ < lastJoin &&
         (packets_.front().ready < now - kKeepMs || packetBytes_ > kMaxPacketBytes)) {
    packetBytes_ -= packets_.front().packet.payload.size();
    packets_.pop_front();
    ++firstSeq_;
  }
  while (!joins_.empty() && joins_.front() < firstSeq_) joins_.pop_front();
}

void LiveChannel::addTag(uint8_t type, uint32_t timestamp, const uint8_t* d, size_t n) {
  std::lock_guard<std::mutex> g(lock_);
  // Tags are taken only between attach and detach.
  if (!on_) return;
  if (clock_.epoch() != epoch_) restartTimeline();
  // The player reads sequence numbers signed: before they would pass 2^31, begin again from 0.
  if (firstSeq_ >= 0 && firstSeq_ + int64_t(packets_.size()) > (int64_t(1) << 31) - (int64_t(1) << 20)) {
    // The limit lies 2^20 short of 2^31, because one tag may add several packets after this check.
    // numbersFromZero_ then stays set, so later timelines also count from 0.
    restartTimeline();
    numbersFromZero_ = true;
  }
  const int64_t now = clock_.now();
  bytesIn_ += n;
  if (windowStart_ < 0 || now < windowStart_) {
    windowStart_ = now;
    windowBytes_ = 0;
  }
  windowBytes_ += n;
  if (now - windowStart_ >= kRateWindowMs) {
    // Bytes over milliseconds times 8000 is bits per second: 2,500,000 bytes in 5000 ms give
    // 4,000,000. The window is at least kRateWindowMs long here, so the divisor is not 0.
    bitsPerSecond_ = windowBytes_ * 8000 / uint64_t(now - windowStart_);
    windowStart_ = now;
    windowBytes_ = 0;
  }
  if (type == 18) {
    // Read into a scratch object, so metadata without a usable size or rate leaves the earlier
    // values standing. Width and height are taken only as a pair.
    MediaFile probe;
    readMetadata(d, n, probe);
    if (probe.width > 0 && probe.height > 0) {
      params_.width = probe.width;
      params_.height = probe.height;
    }
    if (probe.frameRate > 0 && probe.frameRate <= 240) params_.frameRate = probe.frameRate;
    // config_ exists only once an H.264 header has been stored. Until then the new values wait in
    // params_ and enter with the first rebuild.
    if (!avcTag_.empty()) rebuildConfig();
    return;  // viewers get an onMetaData of their own in the flive head
  }
  // Packet type 0 in the second byte marks the decoder configuration; it follows 5 bytes of tag
  // prefix. It is not media, so it gets no mapped time.
  if (type == 9 && n >= 5 && d[1] == 0) {
    MediaFile avc;
    if (!readAvcConfig(d + 5, n - 5, avc)) return;
    // Compared before assign overwrites the old tag. A source that repeats the same header thus
    // adds nothing to the ring.
    bool changed = avcTag_.size() != n || std::memcmp(avcTag_.data(), d, n) != 0;
    params_.sps = std::move(avc.sps);
    params_.pps = std::move(avc.pps);
    params_.nalLengthSize = avc.nalLengthSize;
    avcTag_.assign(d, d + n);
    rebuildConfig();
    // Viewers already watching need the new parameter sets in the stream.
    if (changed && !ring_.empty()) pushFlive(now, false, 9, uint32_t(std::max<int64_t>(lastOut_, 0)), d, n);
    return;
  }
  // AAC has a prefix of only 2 bytes. A header that comes before the H.264 one is kept in params_
  // and aacTag_ until a configuration can be built.
  if (type == 8 && n >= 2 && d[1] == 0) {
    AacConfig aac;
    if (!readAacConfig(d + 2, n - 2, aac)) return;
    bool changed = aacTag_.size() != n || std::memcmp(aacTag_.data(), d, n) != 0;
    params_.aac = aac;
    aacTag_.assign(d, d + n);
    if (!avcTag_.empty()) rebuildConfig();
    if (changed && !ring_.empty()) pushFlive(now, false, 8, uint32_t(std::max<int64_t>(lastOut_, 0)), d, n);
    return;
  }
  // Media needs its decoder configuration first, and must hold more than its prefix for audio.
  // Video other than packet type 1, such as an end-of-sequence mark, is dropped before it can move
  // the time mapping.
  if (!config_ || (type == 8 && (!params_.aac.valid || n <= 2)) || (type == 9 && (n < 5 || d[1] != 1))) return;
  // The high four bits are the frame type: 0x17 is a key frame, 0x27 is not.
  bool key = type == 9 && (d[0] >> 4) == 1;
  int64_t out = mapTime(type, timestamp, now);

  pushFlive(now, key, type, uint32_t(out), d, n);

  std::vector<LivePacket> made;
  std::vector<NalView> nals;
  appendTagPackets(*config_, type, d, n, key, uint32_t(out), nals, made);
  if (!made.empty()) {
    // After every time a reader has looked at: an answer about a segment
    // that was complete then never changes.
    int64_t ready = std::max({now, sealed_ + 1, lastReady_});
    lastReady_ = ready;
    // Below any rate a stream reaches, so above what the server handed out before a restart.
    if (firstSeq_ < 0) firstSeq_ = numbersFromZero_ ? 0 : now / 16;
    for (LivePacket& pk : made) {
      // Taken before the push, so the current count gives the new packet's own place. All packets
      // of one tag share one ready time and become visible together.
      int64_t seq = firstSeq_ + int64_t(packets_.size());
      if (pk.joinPoint) joins_.push_back(seq);
      packetBytes_ += pk.payload.size();
      packets_.push_back({ready, std::move(pk)});
    }
  }
  trim(now);
}

int64_t LiveChannel::sealedEdge(int64_t t) const {
  // The caller holds lock_. The mark is capped at the clock, so a question about a future time
  // does not push the ready time of coming packets out to it.
  sealed_ = std::max(sealed_, std::min(t, clock_.now()));
  if (firstSeq_ < 0) return 0;
  // Finds the first packet ready after t, so the result is an exclusive end. With firstSeq_ 100,
  // ready times 10, 20, 20, 30 and t = 20, it is 103.
  auto it = std::upper_bound(packets_.begin(), packets_.end(), t,
                             [](int64_t v, const Stored& s) { return v < s.ready; });
  return firstSeq_ + (it - packets_.begin());
}

int64_t LiveChannel::edge(int64_t nowMs) const {
  std::lock_guard<std::mutex> g(lock_);
  return sealedEdge(nowMs);
}

int64_t LiveChannel::join(int64_t edge) const {
  std::lock_guard<std::mutex> g(lock_);
  // Without a source a new viewer gets nothing: old pictures would only freeze.
  if (!on_) return edge;
  auto it = std::lower_bound(joins_.begin(), joins_.end(), edge);
  if (it == joins_.begin()) return edge;
  // The last join point strictly below edge, since edge itself is not yet readable. With joins at
  // 100 and 150, edge 150 gives 100 and 151 gives 150; with none below, the viewer starts at edge.
  return *(it - 1);
}

int64_t LiveChannel::oldest() const {
  std::lock_guard<std::mutex> g(lock_);
  return std::max<int64_t>(firstSeq_, 0);
}

int64_t LiveChannel::readyTime(int64_t seq) const {
  std::lock_guard<std::mutex> g(lock_);
  // 0 stands for a packet already let go, and also for a channel that holds no numbers yet.
  if (firstSeq_ < 0 || seq < firstSeq_) return 0;
  // For a packet still to come this is the earliest ready time addTag could give it now, a lower
  // bound and not a forecast.
  if (seq - firstSeq_ >= int64_t(packets_.size())) return std::max(sealed_ + 1, lastReady_);
  return packets_[size_t(seq - firstSeq_)].ready;
}

void LiveChannel::appendStreamHeader(std::vector<uint8_t>& out) const {
  std::lock_guard<std::mutex> g(lock_);
  // The qualifier is needed: inside the member the plain name would find the member itself. Values
  // are clamped before narrowing, as 65536 would otherwise turn into 0; a rate of 29.97 is sent as
  // 30.
  serve::appendStreamHeader(uint16_t(std::clamp<long>(std::lround(params_.frameRate), 1, 240)),
                            uint16_t(std::clamp(params_.width, 0, 65535)),
                            uint16_t(std::clamp(params_.height, 0, 65535)), out);
}

int LiveChannel::appendPackets(int64_t start, int count, int media, int64_t edge, std::vector<uint8_t>& out) const {
  std::lock_guard<std::mutex> g(lock_);
  if (firstSeq_ < 0) return 0;
  int64_t end = std::min(edge, firstSeq_ + int64_t(packets_.size()));
  // A start older than what is held moves up to the oldest packet, so the first number sent may be
  // above the one asked for.
  int64_t from = std::max(start, firstSeq_);
  // Bounded scan: a media kind the stream lacks must not walk all it holds.
  end = std::min(end, from + std::max<int64_t>(4096, int64_t(count) * 4));
  int sent = 0;
  for (int64_t seq = from; seq < end && sent < count; ++seq) {
    const LivePacket& pk = packets_[size_t(seq - firstSeq_)].packet;
    if (!liveMediaMatches(media, pk.media)) continue;
    appendLivePacket(uint32_t(seq), pk, pk.time, out);
    ++sent;
  }
  return sent;
}

bool LiveChannel::fliveStart(int64_t& g, int64_t& joinTime, std::vector<uint8_t>& head) const {
  std::lock_guard<std::mutex> lk(lock_);
  if (!config_ || (!on_ && clock_.now() - downSince_ > kFliveHoldMs)) return false;
  int64_t hi = ringLo_ + int64_t(ring_.size());
  joinTime = std::max<int64_t>(lastOut_, 0);
  if (on_ && lastKey_ >= ringLo_ && lastKey_ < hi) {
    g = lastKey_;
    // The head carries the key frame's own stamp, so the viewer's timeline begins exactly at the
    // first tag it gets.
    joinTime = flvTagTime(*ring_[size_t(lastKey_ - ringLo_)].bytes);
  } else {
    // One past the last tag. fliveTake returns Ok with nothing for this index until a tag arrives
    // or the hold time runs out.
    g = hi;
  }
  head = fliveHead(*config_, uint32_t(joinTime));
  return true;
}

LiveChannel::Take LiveChannel::fliveTake(int64_t g, size_t maxBytes, std::vector<FlvTagBytes>& out) const {
  std::lock_guard<std::mutex> lk(lock_);
  if (g < ringLo_) return Take::Behind;
  int64_t hi = ringLo_ + int64_t(ring_.size());
  size_t bytes = 0;
  for (int64_t i = g; i < hi && out.size() < 512; ++i) {
    const FlvTagBytes& t = ring_[size_t(i - ringLo_)].bytes;
    // The first tag is let through whatever its size, or a tag larger than maxBytes would stall
    // its viewer for good. This counts on out being empty at the call.
    if (!out.empty() && bytes + t->size() > maxBytes) break;
    bytes += t->size();
    out.push_back(t);
  }
  // Tested after the copy, so a viewer gets every tag still held before it is told the stream has
  // ended.
  if (out.empty() && !on_ && clock_.now() - downSince_ > kFliveHoldMs) return Take::Ended;
  return Take::Ok;
}

// ---- IngestSession ----

IngestSession::~IngestSession() {
  // A session refused with 409 never set attached_, so its end leaves the source that feeds the
  // channel running.
  if (attached_) channel_->detach();
}

int IngestSession::take(InTag& t, std::string& why) {
  const uint8_t* d = t.data.data();
  size_t n = t.data.size();
  // Looked at before the codec bytes, since the filter bit means the body is not in plain form.
  if (t.type & 0x20) {
    why = "encrypted FLV tags";
    return 415;
  }
  if (t.type != 8 && t.type != 9 && t.type != 18) return 0;  // no other tag type carries media
  // The low four bits name the video codec, the high four of an audio tag the sound format: 0x17
  // gives 7 for H.264, 0xAF gives 10 for AAC. Empty tags pass here and are dropped in addTag.
  if (t.type == 9 && n >= 1 && (d[0] & 15) != 7) {
    why = "video codec " + std::to_string(d[0] & 15) + " (only H.264 is taken)";
    return 415;
  }
  if (t.type == 8 && n >= 1 && (d[0] >> 4) != 10) {
    why = "audio codec " + std::to_string(d[0] >> 4) + " (only AAC is taken)";
    return 415;
  }
  if (t.type == 18) {
    // Lets a foreign codec be refused on its announcement, before its media comes. An absent or
    // non-numeric id reads as -1 and is not held against the stream.
    AnnouncedCodecs c = announcedCodecs(d, n);
    if (c.video >= 0 && c.video != 7) {
      why = "video codec " + std::to_string(c.video) + " announced (only H.264 is taken)";
      return 415;
    }
    if (c.audio >= 0 && c.audio != 10) {
      why = "audio codec " + std::to_string(c.audio) + " announced (only AAC is taken)";
      return 415;
    }
  }
  bool avcConfig = t.type == 9 && n >= 5 && d[1] == 0;
  if (avcConfig) {
    MediaFile probe;
    // addTag drops a bad header without a word; parsing it here first lets the source be told.
    if (!readAvcConfig(d + 5, n - 5, probe)) {
      why = "bad H.264 sequence header";
      return 400;
    }
  }
  if (!attached_) {
    // The channel is touched only once the stream has shown it is H.264.
    if (!avcConfig) {
      earlyBytes_ += n;
      // Two limits, because many tiny or empty tags would hardly move the byte count.
      if (earlyBytes_ > kMaxEarlyBytes || early_.size() >= 1024) {
        why = "no H.264 sequence header";
        return 415;
      }
      early_.push_back(std::move(t));
      return 0;
    }
    if (!channel_->attach()) {
      why = "another source feeds this channel";
      return 409;
    }
    attached_ = true;
    // Early tags go in front of the header that ended the wait, so the channel sees everything in
    // arrival order. From here on held_ is used; before attaching it is empty and release has
    // nothing to do.
    for (InTag& e : early_) held_.push_back(std::move(e));
    early_.clear();
  }
  held_.push_back(std::move(t));
  return 0;
}

int64_t IngestSession::release() {
  // Read once, so all tags of this call are measured against the same moment.
  auto now = std::chrono::steady_clock::now();
  while (!held_.empty()) {
    InTag& t = held_.front();
    bool media = (t.type == 9 && t.data.size() >= 5 && t.data[1] == 1) || (t.type == 8 && t.data.size() > 2 && t.data[1] == 1);
    if (media) {
      int64_t ts = t.timestamp;
      // A jump in the source's time starts its pace anew, as the channel starts its mapping anew.
      if (!paced_ || ts < srcMax_ - 1000 || ts > srcMax_ + 10000) {
        paced_ = true;
        srcFirst_ = srcMax_ = ts;
        wallFirst_ = now;
      }
      // With the first stamp at 0, a tag at 3000 after 1000 ms of real time is 2000 ms early: it
      // stays, and 1500 is returned. A late tag gives a negative value and goes out at once. The
      // tag stays at the front, so headers and metadata behind it wait too and order is kept.
      int64_t due = ts - srcFirst_ -
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - wallFirst_).count();
      if (due > kEarlyMs) return due - kEarlyMs;
      // Raised only when the tag really goes out; a waiting tag is judged again on the next call
      // against the same mark.
      srcMax_ = std::max(srcMax_, ts);
    }
    channel_->addTag(t.type, t.timestamp, t.data.data(), t.data.size());
    ++tagCount_;
    held_.pop_front();
  }
  return 0;
}

int64_t IngestSession::heldMs() const {
  // One above the limit, so a caller comparing with kHoldMs waits even when the stamps stand
  // still.
  if (held_.size() > 4096) return kHoldMs + 1;  // however its time stamps run
  if (held_.size() < 2) return 0;
  return std::max<int64_t>(0, int64_t(held_.back().timestamp) - int64_t(held_.front().timestamp));
}

int IngestSession::feed(const uint8_t* p, size_t n, std::string& why) {
  tags_.clear();
  // On a framing error the tags completed in this same call are dropped too, as none has been
  // taken yet.
  if (!reader_.feed(p, n, tags_, why)) return 400;
  for (InTag& t : tags_) {
    int status = take(t, why);
    if (status) return status;
  }
  release();
  return 0;
}

// ---- ChannelHub ----

std::shared_ptr<LiveChannel> ChannelHub::find(const std::string& name) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = channels_.find(name);
  return it == channels_.end() ? nullptr : it->second;
}

std::shared_ptr<LiveChannel> ChannelHub::open(const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  // The lookup inserts an empty pointer that is filled under the same lock, so two callers opening
  // one name get the same channel. Nothing here erases entries, so a returning source finds its
  // old numbering.
  auto& ch = channels_[name];
  if (!ch) ch = std::make_shared<LiveChannel>(name, clock_);
  return ch;
}

std::vector<std::shared_ptr<LiveChannel>> ChannelHub::all() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::shared_ptr<LiveChannel>> out;
  // Pointers are copied so the caller can walk the channels without holding the hub's lock.
  for (const auto& [name, ch] : channels_) out.push_back(ch);
  return out;
}

// ---- keys ----

bool IngestKeys::load(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  // Filled aside and moved in only at the end, so a failed load leaves the keys and loaded_ as
  // they were.
  std::map<std::string, std::string> keys;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos || line[a] == '#') continue;
    // a and b bound the name, c and d the key. In "cam1  abc " they are 0, 4, 6 and 9. A missing c
    // means there is no key, and text after d means a third word; both are errors.
    size_t b = line.find_first_of(" \t", a);
    size_t c = b == std::string::npos ? b : line.find_first_not_of(" \t", b);
    size_t d = c == std::string::npos ? c : line.find_first_of(" \t", c);
    bool rest = d != std::string::npos && line.find_first_not_of(" \t", d) != std::string::npos;
    if (c == std::string::npos || rest) {
      error = path + ":" + std::to_string(number) + ": not NAME KEY";
      return false;
    }
    std::string name = line.substr(a, b - a), key = line.substr(c, d == std::string::npos ? d : d - c);
    // In a URL "?", "#" and "%" would begin a query, a fragment or an escape, so such a name could
    // not stand in a path as written.
    if (!safeName(name) || name.find_first_of("?#%") != std::string::npos) {
      error = path + ":" + std::to_string(number) + ": a channel name must be one plain path segment";
      return false;
    }
    if (!keys.emplace(name, key).second) {
      error = path + ":" + std::to_string(number) + ": " + name + " is named twice";
      return false;
    }
  }
  keys_ = std::move(keys);
  loaded_ = true;
  return true;
}

bool IngestKeys::check(const std::string& name, const std::string& key) const {
  auto it = keys_.find(name);
  if (it == keys_.end()) return false;
  // Every byte of the longer one is looked at, so the time says nothing of where they differ.
  const std::string& want = it->second;
  size_t n = std::max(want.size(), key.size());
  // The length counts as well, because the shorter key is padded with 0 bytes below and a key
  // ending in a 0 byte would otherwise match one without it.
  unsigned diff = want.size() != key.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = i < want.size() ? want[i] : 0, b = i < key.size() ? key[i] : 0;
    diff |= unsigned(a ^ b);
  }
  return diff == 0;
}

std::vector<std::string> IngestKeys::names() const {
  std::vector<std::string> out;
  for (const auto& [name, key] : keys_) out.push_back(name);
  return out;
}

int admitPush(const IngestKeys& keys, bool loopbackOnly, const std::string& name, const std::string& key,
              std::string& why) {
  // Loaded is not the same as holding keys: an empty file counts as loaded, and then every push is
  // refused, loopback or not.
  if (!keys.loaded()) {
    if (loopbackOnly) return 0;
    why = "no --ingest-keys, and the server listens beyond loopback";
    return 403;
  }
  if (key.empty()) {
    why = "no key";
    return 403;
  }
  if (!keys.check(name, key)) {
    why = keys.has(name) ? "wrong key" : "no such channel in the keys file";
    return 403;
  }
  return 0;
}

std::string queryKey(const std::string& query) {
  size_t pos = 0;
  // Equality is allowed so that a trailing "&" yields one last empty item; substr at the very end
  // is valid.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string item = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // Tests the start of the item, so "monkey=1" does not match. The first "key=" decides, and one
    // that fails to decode gives an empty key, which admitPush refuses when keys are loaded.
    if (item.rfind("key=", 0) == 0) {
      std::string v;
      if (percentDecode(item.substr(4), v)) return v;
      return {};
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

std::string redactKeys(const std::string& text) {
  size_t q = text.find('?');
  if (q == std::string::npos) return text;
  std::string out = text.substr(0, q + 1);
  size_t pos = q + 1;
  while (pos <= text.size()) {
    // A space ends the query in a request line, so "GET /a?x=1&key=abc HTTP/1.1" becomes "GET
    // /a?x=1&key=- HTTP/1.1". The separator found is copied as it was, and everything after the
    // space is left untouched.
    size_t amp = text.find_first_of("& ", pos);
    std::string item = text.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    out += item.rfind("key=", 0) == 0 ? std::string("key=-") : item;
    if (amp == std::string::npos) break;
    out += text[amp];
    pos = amp + 1;
    if (text[amp] == ' ') {
      out += text.substr(pos);
      break;
    }
  }
  return out;
}

bool loopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // The digits-and-dots test keeps out host names that merely begin with "127.", which could
  // resolve to any address.
  return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace lanterna::serve
