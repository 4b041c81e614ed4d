/*
 * Reads an FLV file once from front to back and turns it into an index: where each served tag
 * lies, which of them are media, which are key frames, and how long one loop lasts. Tag bodies
 * other than the configurations stay on disk and are read later by offset. The parser walks the
 * tags through a sliding window, passes metadata and codec configurations to small bounded
 * readers, then drops audio that cannot be served and works out the timing. The remaining helpers
 * split pictures into NAL units and frame raw AAC blocks.
 */
#include "tools/serve/flv_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace lanterna::serve {
namespace {

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | be24(p + 1); }

// Small AMF0 reader: keeps the numbers found directly inside the top-level
// object or ECMA array, skips everything else, never reads past the end.
struct Amf {
  const uint8_t* p;
  size_t n;
  size_t pos = 0;
  MediaFile* out;

  // pos never passes n, so the subtraction cannot wrap; pos + k >= n could overflow for a large k.
  bool need(size_t k) const { return n - pos >= k; }

  bool skipString(std::string* s = nullptr) {
    if (!need(2)) return false;
    size_t len = be16(p + pos);
    pos += 2;
    if (!need(len)) return false;
    if (s) s->assign(reinterpret_cast<const char*>(p + pos), len);
    pos += len;
    return true;
  }

  bool pairs(int depth) {
    for (;;) {
      std::string key;
      if (!skipString(&key)) return false;
      // An empty key followed by the byte 9 ends the object. An empty key before anything else is
      // an ordinary pair, and its value is read below.
      if (key.empty()) {
        if (!need(1)) return false;
        if (p[pos] == 9) { ++pos; return true; }
      }
      if (!value(depth + 1, key)) return false;
    }
  }

  bool value(int depth, const std::string& key) {
    // The top-level value has depth 0 and its direct members depth 1, the only depth whose numbers
    // are kept. The limit bounds the recursion on deeply nested data.
    if (depth > 16 || !need(1)) return false;
    uint8_t type = p[pos++];
    switch (type) {
      case 0: {
        if (!need(8)) return false;
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = bits << 8 | p[pos + i];
        pos += 8;
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (depth == 1 && std::isfinite(v)) keep(key, v);
        return true;
      }
      case 1: if (!need(1)) return false; ++pos; return true;
      case 2: return skipString();
      case 3: return pairs(depth);
      case 5: case 6: return true;
      case 7: if (!need(2)) return false; pos += 2; return true;
      // The count ahead of an ECMA array is skipped, since the end marker decides where it stops.
      case 8: if (!need(4)) return false; pos += 4; return pairs(depth);
      case 10: {
        if (!need(4)) return false;
        uint32_t count = be32(p + pos);
        pos += 4;
        // A huge count does no harm to the bounds: each element uses up at least its type byte, so
        // the loop fails once the data runs out.
        for (uint32_t i = 0; i < count; ++i)
          if (!value(depth + 1, std::string())) return false;
        return true;
      }
      case 11: if (!need(10)) return false; pos += 10; return true;
      case 12: {
        if (!need(4)) return false;
        size_t len = be32(p + pos);
        pos += 4;
        if (!need(len)) return false;
        pos += len;
        return true;
      }
      default: return false;
    }
  }

  void keep(const std::string& key, double v) {
    // A picture size outside what the stream header can carry is no size: 0, unknown.
    auto size = [](double x) { return x >= 0 && x <= 65535 ? int(x) : 0; };
    if (key == "width") out->width = size(v);
    else if (key == "height") out->height = size(v);
    else if (key == "framerate") out->frameRate = v;
    else if (key == "duration") out->duration = v;
  }
};

}  // namespace

void readMetadata(const uint8_t* p, size_t n, MediaFile& m) {
  Amf amf{p, n, 0, &m};
  std::string name;
  if (!amf.need(1) || p[0] != 2) return;
  amf.pos = 1;
  if (!amf.skipString(&name) || name != "onMetaData") return;
  amf.value(0, std::string());  // whatever it kept before a fault stays
}

bool readAvcConfig(const uint8_t* p, size_t n, MediaFile& m) {
  // p: AVCDecoderConfigurationRecord
  if (n < 6) return false;
  // The low two bits hold the size less one, so 0xFF gives 4-byte lengths.
  m.nalLengthSize = (p[4] & 3) + 1;
  size_t pos = 5;
  // Only the low five bits are the count: 0xE1 means one parameter set.
  int spsCount = p[pos++] & 31;
  std::vector<std::vector<uint8_t>> sps, pps;
  for (int i = 0; i < spsCount; ++i) {
    if (n - pos < 2) return false;
    size_t len = be16(p + pos);
    pos += 2;
    if (n - pos < len) return false;
    sps.emplace_back(p + pos, p + pos + len);
    pos += len;
  }
  if (n - pos < 1) return false;
  int ppsCount = p[pos++];
  for (int i = 0; i < ppsCount; ++i) {
    if (n - pos < 2) return false;
    size_t len = be16(p + pos);
    pos += 2;
    if (n - pos < len) return false;
    pps.emplace_back(p + pos, p + pos + len);
    pos += len;
  }
  if (sps.empty() || pps.empty()) return false;
  // The lists move in only once the whole record has been read, so a record cut short never leaves
  // half of them in m.
  m.sps = std::move(sps);
  m.pps = std::move(pps);
  return true;
}

bool readAacConfig(const uint8_t* p, size_t n, AacConfig& out) {
  if (n < 2) return false;
  AacConfig c;
  // The bytes 0x12 0x10 give object type 2, frequency index 4 (two from the first byte shifted up,
  // plus a zero bit from the second) and channel configuration 2.
  c.objectType = p[0] >> 3;
  c.frequencyIndex = (p[0] & 7) << 1 | p[1] >> 7;
  c.channelConfig = p[1] >> 3 & 15;
  // These are the values an ADTS header can express: two bits for the type less one, three for the
  // channels, and a frequency index that stands for a rate in the table.
  c.valid = c.objectType >= 1 && c.objectType <= 4 && c.frequencyIndex < 13 && c.channelConfig <= 7;
  out = c;
  return c.valid;
}

// The views point into p, so they last only as long as its bytes do. On false, out still holds the
// units found before the fault.
bool splitNals(const uint8_t* p, size_t n, int lengthSize, std::vector<NalView>& out) {
  out.clear();
  size_t pos = 0;
  while (pos < n) {
    if (n - pos < size_t(lengthSize)) return false;
    size_t len = 0;
    for (int i = 0; i < lengthSize; ++i) len = len << 8 | p[pos + i];
    pos += lengthSize;
    if (n - pos < len) return false;
    // Zero-length units are passed over, so callers never meet a view without a header byte.
    if (len > 0) out.push_back({p + pos, len});
    pos += len;
  }
  return true;
}

bool adtsHeader(const AacConfig& cfg, size_t rawSize, uint8_t out[7]) {
  size_t frameLength = rawSize + 7;
  // The length field has 13 bits and counts the header too, so the largest raw block is 8184
  // bytes.
  if (!cfg.valid || frameLength > 0x1FFF) return false;
  int profile = cfg.objectType - 1;
  out[0] = 0xFF;
  out[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  out[2] = uint8_t((profile & 3) << 6 | (cfg.frequencyIndex & 15) << 2 | (cfg.channelConfig >> 2 & 1));
  // The length is spread over three bytes. For 300 raw bytes it is 307: the top two bits are 0,
  // the middle byte is 38, and the low three bits, 3, make out[5] 0x7F.
  out[3] = uint8_t((cfg.channelConfig & 3) << 6 | (frameLength >> 11 & 3));
  out[4] = uint8_t(frameLength >> 3 & 0xFF);
  out[5] = uint8_t((frameLength & 7) << 5 | 0x1F);  // buffer fullness 0x7FF: variable rate
  // The upper six bits finish the buffer fullness, and the lower two, zero, mean one raw block in
  // the frame.
  out[6] = 0xFC;
  return true;
}

TagSource::~TagSource() {
  if (fd_ >= 0) ::close(fd_);
}

bool TagSource::read(uint64_t offset, size_t n, uint8_t* out) const {
  size_t got = 0;
  while (got < n) {
    // pread takes its offset with each call, so readers sharing the descriptor do not move each
    // other's position. A short read is continued; an end before n bytes is a failure, with out
    // perhaps partly filled.
    ssize_t r = ::pread(fd_, out + got, n - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// The pointer holds only until the next call, which may overwrite or reallocate the buffer.
const uint8_t* FileWindow::get(uint64_t offset, size_t n) {
  // With 500 bytes held from offset 1000, a request for 300 at 1200 is served from the buffer,
  // while 301 at 1200 reads anew from there.
  if (offset >= at_ && offset - at_ <= have_ && have_ - (offset - at_) >= n) return buffer_.data() + (offset - at_);
  // A tag larger than the window enlarges the buffer instead of failing.
  size_t want = std::max(n, readSize_);
  if (buffer_.size() < want) buffer_.resize(want);
  at_ = offset;
  have_ = 0;
  while (have_ < want) {
    ssize_t r = ::pread(source_.fd(), buffer_.data() + have_, want - have_, off_t(offset + have_));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // the end, or an error: what came so far may still do
    have_ += size_t(r);
  }
  return have_ >= n ? buffer_.data() : nullptr;
}

std::shared_ptr<const MediaFile> parseFlv(int fd, uint64_t n, std::string& error) {
  auto m = std::make_shared<MediaFile>();
  // The source owns fd from here on, so each early return closes it along with m.
  m->source = std::make_shared<TagSource>(fd);
  // Read once front to back, a window at a time: the file never has to fit in memory.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<uint8_t> buffer;
  FileWindow file(*m->source, buffer, 1 << 20);
  // 13 bytes are the 9-byte header and the 4-byte size field after it.
  const uint8_t* b = n >= 13 ? file.get(0, 13) : nullptr;
  if (!b || std::memcmp(b, "FLV", 3) != 0) {
    error = "not an FLV file";
    return nullptr;
  }
  uint64_t headerSize = be32(b + 5);
  // With n at least 13 the subtraction cannot wrap, and the bound keeps pos within the file, which
  // the loop's own n - pos relies on.
  if (headerSize < 9 || headerSize > n - 4) {
    error = "bad FLV header size";
    return nullptr;
  }
  uint64_t pos = headerSize + 4;  // past PreviousTagSize0
  while (n - pos >= 11) {
    const uint8_t* h = file.get(pos, 11);
    if (!h) {
      error = "read error";
      return nullptr;
    }
    FlvTag t;
    const uint8_t flags = h[0];
    t.type = flags & 0x1F;
    t.dataSize = be24(h + 1);
    // The fourth byte extends the timestamp at the top: 0x000010 with extension 1 is 0x01000010.
    t.timestamp = be24(h + 4) | uint32_t(h[7]) << 24;
    t.dataOffset = pos + 11;
    if (n - t.dataOffset < t.dataSize) break;  // a cut-off last tag is left out
    pos = t.dataOffset + t.dataSize;
    // The last tag may lack its trailing size field; taking at most what is left keeps pos from
    // passing n.
    pos += std::min<uint64_t>(4, n - pos);
    if (flags & 0x20) continue;  // encrypted/filtered tags: not ours to serve
    // This may replace the window, so h must not be used after it; what is needed was copied into
    // t and flags.
    const uint8_t* d = file.get(t.dataOffset, t.dataSize);
    if (!d) {
      error = "read error";
      return nullptr;
    }
    // The place t will have if it is pushed at the end of this pass. Skipped tags use up no index.
    int index = int(m->tags.size());
    // The low four bits name the codec and the high four the frame type: 0x17 is an H.264 key
    // frame, 0x27 a predicted picture. Five bytes cover this, the packet type and the composition
    // time.
    if (t.type == 9 && t.dataSize >= 5 && (d[0] & 15) == 7) {
      t.keyFrame = (d[0] >> 4) == 1;
      if (d[1] == 0) {
        // The first readable configuration wins. Later ones are still listed in tags but never
        // become media.
        if (m->videoConfigTag < 0 && readAvcConfig(d + 5, t.dataSize - 5, *m)) {
          m->videoConfigTag = index;
          m->videoConfig.assign(d, d + t.dataSize);
        }
      } else if (d[1] == 1) {
        m->mediaTags.push_back(index);
      }
    } else if (t.type == 8 && t.dataSize >= 2 && (d[0] >> 4) == 10) {
      if (d[1] == 0) {
        if (m->audioConfigTag < 0 && t.dataSize >= 4) {
          readAacConfig(d + 2, t.dataSize - 2, m->aac);
          // Set even when the configuration is unusable, so a later one is not tried; aac.valid
          // then decides whether the audio stays.
          m->audioConfigTag = index;
          m->audioConfig.assign(d, d + t.dataSize);
        }
      } else if (t.dataSize > 2) {
        m->mediaTags.push_back(index);
      }
    } else if (t.type == 18) {
      if (m->metadataTag < 0) {
        MediaFile probe;
        readMetadata(d, t.dataSize, probe);
        if (probe.width || probe.height || probe.frameRate || probe.duration) {
          m->width = probe.width;
          m->height = probe.height;
          m->frameRate = probe.frameRate;
          m->duration = probe.duration;
        }
        m->metadataTag = index;
      }
    } else {
      continue;  // other codecs are not served
    }
    m->tags.push_back(t);
  }
  if (m->videoConfigTag < 0) {
    error = "no H.264 sequence header";
    return nullptr;
  }
  bool anyKey = false;
  for (int i : m->mediaTags) anyKey |= m->tags[i].type == 9 && m->tags[i].keyFrame;
  if (!anyKey) {
    error = "no H.264 key frame";
    return nullptr;
  }
  if (!m->aac.valid) {
    // Without a usable configuration the raw blocks cannot be framed; drop them.
    std::erase_if(m->mediaTags, [&](int i) { return m->tags[i].type == 8; });
  }

  uint32_t first = UINT32_MAX, firstVideo = UINT32_MAX, lastVideo = 0;
  int videoCount = 0;
  for (int i : m->mediaTags) {
    const FlvTag& t = m->tags[i];
    first = std::min(first, t.timestamp);
    if (t.type == 9) {
      firstVideo = std::min(firstVideo, t.timestamp);
      lastVideo = std::max(lastVideo, t.timestamp);
      ++videoCount;
    }
  }
  m->firstTimestamp = first;
  if (m->frameRate <= 0 && videoCount > 1 && lastVideo > firstVideo)
    m->frameRate = (videoCount - 1) * 1000.0 / (lastVideo - firstVideo);
  // Also keeps the frame time from rounding to zero: at the highest rate allowed, 240, it is 4 ms.
  if (m->frameRate <= 0 || m->frameRate > 240) m->frameRate = 25;
  // One loop lasts until the last picture has had its frame time, so the next
  // loop's first picture follows at the usual step. Audio past that point
  // would overlap the next loop and is left out.
  uint32_t frame = uint32_t(std::lround(1000.0 / m->frameRate));
  // Pictures from 0 to 10000 ms at 25 a second give 10000 + 40 = 10040 ms. The minimum of 1 keeps
  // the duration usable as a divisor.
  m->loopDuration = std::max<uint32_t>(lastVideo + frame - firstVideo, 1);
  std::erase_if(m->mediaTags, [&](int i) {
    return m->tags[i].type == 8 && m->tags[i].timestamp - first >= m->loopDuration;
  });
  // keyFrames holds positions in mediaTags, not in tags, so it is filled only after both removals,
  // which shift those positions.
  for (int i = 0; i < int(m->mediaTags.size()); ++i)
    if (m->tags[m->mediaTags[i]].type == 9 && m->tags[m->mediaTags[i]].keyFrame) m->keyFrames.push_back(i);
  return m;
}

}  // namespace lanterna::serve
