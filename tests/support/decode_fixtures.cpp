/*
 * Cuts media clips into the packet sequences a decoder test feeds in, and measures how much of the
 * decoded sound is one tone. loadClipPackets() lets libavformat split the container, then rewrites
 * video and audio into their queued forms. The ADTS and AMR functions obtain a generated file,
 * reusing one that exists, and walk it by the frame length found in each header. A frame cut off
 * at the end of the data is dropped.
 */
#include "support/decode_fixtures.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "support/media_fixtures.h"

namespace lanterna::test {

namespace {

// Puts a four-byte start code in front of the bare NAL unit, in place of the length field it had
// in the clip.
void pushNal(std::vector<QueuedPacket>& out, const uint8_t* nal, size_t n, uint32_t ts) {
  QueuedPacket p;
  p.bytes = {0, 0, 0, 1};
  p.bytes.insert(p.bytes.end(), nal, nal + n);
  p.timestamp = ts;
  out.push_back(std::move(p));
}

// avcC: version, profile, compat, level, 0xFC|lengthSize-1, 0xE0|numSps, (len, sps)*, numPps, (len, pps)*.
bool parameterSets(const uint8_t* x, int n, std::vector<QueuedPacket>& out) {
  // The size test comes first, so absent extradata of size 0 is refused before x[0] is read.
  if (n < 7 || x[0] != 1) return false;
  int pos = 5;
  for (int list = 0; list < 2; ++list) {
    if (pos >= n) return false;
    // The SPS count shares its byte with three reserved bits, so 0xE1 means one set; the PPS count
    // uses the whole byte.
    int count = list == 0 ? (x[pos] & 0x1F) : x[pos];
    ++pos;
    for (int i = 0; i < count; ++i) {
      if (pos + 2 > n) return false;
      int len = (x[pos] << 8) | x[pos + 1];
      pos += 2;
      if (pos + len > n) return false;
      pushNal(out, x + pos, size_t(len), 0);
      pos += len;
    }
  }
  return true;
}

}  // namespace

// Succeeds only if both streams gave at least one frame. After a failure `out` may hold part of
// the clip.
bool loadClipPackets(const std::string& path, ClipPackets& out) {
  out = ClipPackets{};
  AVFormatContext* fmt = nullptr;
  // libavformat frees the context itself when opening fails, so this early return leaks nothing.
  // Later failures only clear `ok` and fall through to the cleanup at the end.
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
  bool ok = avformat_find_stream_info(fmt, nullptr) >= 0;
  int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  int ai = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  ok = ok && vi >= 0 && ai >= 0;
  if (ok) {
    AVCodecParameters* v = fmt->streams[vi]->codecpar;
    AVCodecParameters* a = fmt->streams[ai]->codecpar;
    ok = parameterSets(v->extradata, v->extradata_size, out.video) && a->extradata_size >= 2;
    if (ok) {
      QueuedPacket config;
      config.bytes = {0};
      config.bytes.insert(config.bytes.end(), a->extradata, a->extradata + a->extradata_size);
      out.audio.push_back(config);
    }
  }
  AVPacket* pkt = av_packet_alloc();
  int64_t base = -1;
  while (ok && av_read_frame(fmt, pkt) >= 0) {
    AVStream* st = fmt->streams[pkt->stream_index];
    int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    int64_t ms = av_rescale_q(pts, st->time_base, AVRational{1, 1000});
    if (pkt->stream_index == vi) {
      // The first video packet sets the zero point. Earlier times are clamped to 0, since a
      // negative difference would wrap to a huge unsigned stamp.
      if (base < 0) base = ms;
      uint32_t ts = uint32_t(std::max<int64_t>(0, ms - base));
      int pos = 0;
      // One packet can hold several NAL units, each behind a four-byte big-endian length. All get
      // the same timestamp, while videoFrames grows by one for the whole packet.
      while (pos + 4 <= pkt->size) {
        uint32_t len = (uint32_t(pkt->data[pos]) << 24) | (pkt->data[pos + 1] << 16) | (pkt->data[pos + 2] << 8) |
                       pkt->data[pos + 3];
        pos += 4;
        // Compared as unsigned before the cast to int, so a huge length ends the walk instead of
        // turning negative.
        if (len > uint32_t(pkt->size - pos)) break;
        pushNal(out.video, pkt->data + pos, len, ts);
        pos += int(len);
      }
      ++out.videoFrames;
    } else if (pkt->stream_index == ai) {
      QueuedPacket p;
      p.bytes = {1};
      p.bytes.insert(p.bytes.end(), pkt->data, pkt->data + pkt->size);
      // Audio that arrives before any video has base -1 and keeps its own clip time.
      p.timestamp = uint32_t(std::max<int64_t>(0, ms - std::max<int64_t>(base, 0)));
      out.audio.push_back(std::move(p));
      ++out.audioFrames;
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return ok && out.videoFrames > 0 && out.audioFrames > 0;
}

std::vector<QueuedPacket> adtsTonePackets(double seconds) {
  std::ostringstream name, args;
  name << "tone440-" << seconds << "s.aac";
  args << "-f lavfi -i sine=frequency=440:sample_rate=44100 -c:a aac -ac 2 -ar 44100 -t " << seconds;
  std::vector<uint8_t> bytes = readFileBytes(cachedMedia(name.str(), args.str()));
  std::vector<QueuedPacket> out;
  size_t pos = 0;
  uint32_t ts = 0;
  // Seven bytes are the shortest ADTS header, and its first twelve bits are all ones.
  while (pos + 7 <= bytes.size() && bytes[pos] == 0xFF && (bytes[pos + 1] & 0xF0) == 0xF0) {
    // The 13-bit length, header included, spans three bytes. With low bits 0, then 0x2E and 0x7F,
    // it is 0 + 368 + 3 = 371.
    size_t len = (size_t(bytes[pos + 3] & 3) << 11) | (size_t(bytes[pos + 4]) << 3) | (bytes[pos + 5] >> 5);
    if (len < 7 || pos + len > bytes.size()) break;
    QueuedPacket p;
    p.bytes.assign(bytes.begin() + pos, bytes.begin() + pos + len);
    p.timestamp = ts;
    // A frame of 1024 samples at 44100 Hz lasts about 23.2 ms, so whole-number stamps slowly fall
    // behind the sound.
    ts += 23;
    out.push_back(std::move(p));
    pos += len;
  }
  return out;
}

std::vector<QueuedPacket> amrTonePackets(int seconds) {
  const std::string path = testMediaFolder() + "/tone440-" + std::to_string(seconds) + "s.amr";
  if (!std::filesystem::exists(path)) {
    // sox writes under a name that holds the process id, and the rename comes only after success,
    // so a half-written file never appears at `path`.
    const std::string tmp = path + "." + std::to_string(getpid()) + ".amr";
    const std::string cmd = "sox -n -r 8000 -c 1 -t amr-nb '" + tmp + "' synth " + std::to_string(seconds) +
                            " sine 440 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    std::filesystem::rename(tmp, path);
  }
  std::vector<uint8_t> bytes = readFileBytes(path);
  static const int kBody[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 0, 0, 0, 0, 0, 0, 0};
  std::vector<QueuedPacket> out;
  const std::string magic = "#!AMR\n";
  if (bytes.size() < magic.size() || std::string(bytes.begin(), bytes.begin() + 6) != magic) return out;
  size_t pos = magic.size();
  uint32_t ts = 0;
  while (pos < bytes.size()) {
    // Bits 3 to 6 of the frame's first byte index the table. For 0x3C the index is 7, the body 31
    // bytes and the whole frame 32.
    size_t len = 1 + size_t(kBody[(bytes[pos] >> 3) & 15]);
    if (pos + len > bytes.size()) break;
    QueuedPacket p;
    p.bytes.assign(bytes.begin() + pos, bytes.begin() + pos + len);
    p.timestamp = ts;
    ts += 20;
    out.push_back(std::move(p));
    pos += len;
  }
  return out;
}

double toneShare(const int16_t* samples, size_t frames, int channels, int rate, double frequency) {
  if (frames == 0 || channels <= 0 || rate <= 0) return 0;
  const double w = 2 * M_PI * frequency / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  // The filter keeps just its last two states, from which the power at `frequency` follows after
  // the loop.
  for (size_t i = 0; i < frames; ++i) {
    double x = samples[i * channels] / 32768.0;
    energy += x * x;
    double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Silence has no energy to share, and returning here avoids dividing by zero.
  if (energy <= 0) return 0;
  // With amplitude 0.5 over 1000 samples, power is 250 squared = 62500 and energy 125, so the
  // share is 62500 / (125 * 1000 / 2) = 1.
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // A pure tone of amplitude A over N samples gives power (A N / 2)^2 and energy A^2 N / 2.
  return std::min(1.0, power / (energy * frames / 2));
}

}  // namespace lanterna::test
