/*
 * Turns compressed AAC and AMR-NB frames into interleaved 16-bit PCM through libavcodec. A handle
 * owns one codec context with the packet and frame it reuses, plus a record of the last known
 * format. An AAC handle starts by expecting ADTS frames; giving it raw-block parameters or an
 * AudioSpecificConfig replaces its context with one for raw blocks, and if that open is refused an
 * ADTS context is opened again. Decoding copies the input into a packet, converts whatever frames
 * come out and refreshes the record that the last-frame queries return. Nothing here locks, so a
 * handle must not be used from two threads at once.
 */
#include "platform/aac_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lanterna {

namespace {

// The position is the index stored in ADTS headers and AudioSpecificConfig, so the order is fixed:
// 44100 is index 4.
constexpr int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};

int16_t clip16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767)); }

// Full scale is 1.0: 0.5 becomes 16384, while 1.0 would be 32768 and is held at 32767. The limits
// are tested before rounding, so infinities never reach lrintf.
int16_t floatTo16(float f) {
  if (!(f == f)) return 0;  // NaN
  float v = f * 32768.0f;
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<int16_t>(std::lrintf(v));
}

// Interleaves one decoded frame into 16-bit PCM; returns the samples written
// over all channels, never more than `capacity`.
int interleave(const AVFrame* f, int16_t* out, int capacity) {
  const int channels = f->ch_layout.nb_channels;
  if (channels <= 0 || f->nb_samples <= 0) return 0;
  // Only whole sample frames are written: with stereo and room for 5 samples, 2 frames (4 samples)
  // fit.
  const int frames = std::min(f->nb_samples, capacity / channels);
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  for (int c = 0; c < channels; ++c) {
    // Planar formats keep one array per channel; packed ones keep all channels in the first array,
    // so channel c starts at c and steps by the channel count.
    const uint8_t* plane = planar ? f->extended_data[c] : f->extended_data[0];
    const int step = planar ? 1 : channels;
    const int first = planar ? 0 : c;
    for (int i = 0; i < frames; ++i) {
      const int k = first + i * step;
      int16_t s = 0;
      switch (fmt) {
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP: s = floatTo16(reinterpret_cast<const float*>(plane)[k]); break;
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP: s = floatTo16(static_cast<float>(reinterpret_cast<const double*>(plane)[k])); break;
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P: s = reinterpret_cast<const int16_t*>(plane)[k]; break;
        case AV_SAMPLE_FMT_S32:
        // Keeps the upper half of the 32-bit sample: 0x12345678 becomes 0x1234.
        case AV_SAMPLE_FMT_S32P: s = clip16(reinterpret_cast<const int32_t*>(plane)[k] >> 16); break;
        default: s = 0; break;
      }
      out[i * channels + c] = s;
    }
  }
  return frames * channels;
}

// One libavcodec audio decoder fed one frame per call.
struct LavAudio {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;

  // Also serves to reopen: the previous context is gone even when the new open fails, so a caller
  // that wants to go on must open again.
  bool open(AVCodecID id, const uint8_t* extradata, int extradataSize, int sampleRate, int channels) {
    close();
    static const bool quiet = [] {
      av_log_set_level(AV_LOG_QUIET);  // decode errors are handled, not logged
      return true;
    }();
    (void)quiet;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) return false;
    ctx = avcodec_alloc_context3(codec);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!ctx || !packet || !frame) return fail();
    if (extradataSize > 0) {
      // The context takes ownership and frees this with av_free, so it must come from libavutil's
      // allocator. The zeroed padding is there because the bit readers may read beyond the data.
      ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradataSize + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!ctx->extradata) return fail();
      std::memcpy(ctx->extradata, extradata, extradataSize);
      ctx->extradata_size = extradataSize;
    }
    if (sampleRate > 0) ctx->sample_rate = sampleRate;
    if (channels > 0) av_channel_layout_default(&ctx->ch_layout, channels);
    if (avcodec_open2(ctx, codec, nullptr) < 0) return fail();
    return true;
  }

  bool fail() {
    close();
    return false;
  }

  void flush() {
    if (ctx) avcodec_flush_buffers(ctx);
  }

  // The free functions accept null and reset the pointers, so this also cleans up after a
  // half-finished open and may be repeated.
  void close() {
    avcodec_free_context(&ctx);
    av_packet_free(&packet);
    av_frame_free(&frame);
  }

  // Sends one frame's bytes and interleaves what comes out. Returns the
  // samples written, or -1; `rate` and `channels` describe the output.
  int decode(const uint8_t* bytes, int length, int16_t* pcm, int capacity, int& rate, int& channels) {
    if (!ctx || !bytes || length <= 0) return -1;
    av_packet_unref(packet);
    if (av_new_packet(packet, length) < 0) return -1;  // padded, so the decoder never reads past our bytes
    std::memcpy(packet->data, bytes, length);
    int r = avcodec_send_packet(ctx, packet);
    av_packet_unref(packet);
    if (r < 0) {
      // The decoder may hold a frame we have not collected; drain and retry once.
      if (r != AVERROR(EAGAIN)) return -1;
    }
    int written = 0;
    bool got = false;
    // One packet can yield no frame, one or several; they are stored back to back. Once the buffer
    // is full, later frames are still taken out of the decoder but add no samples.
    while (avcodec_receive_frame(ctx, frame) == 0) {
      got = true;
      rate = frame->sample_rate;
      channels = frame->ch_layout.nb_channels;
      written += interleave(frame, pcm + written, capacity - written);
      av_frame_unref(frame);
    }
    // An accepted packet that produced no frame also gives -1, which keeps it apart from a frame
    // that wrote 0 samples.
    return got ? written : -1;
  }
};

int rateIndex(int rate) {
  for (int i = 0; i < 13; ++i)
    if (kSampleRates[i] == rate) return i;
  return -1;
}

}  // namespace

int aacSampleRate(int index) { return index >= 0 && index < 13 ? kSampleRates[index] : 0; }

struct AacDecoderState {
  LavAudio lav;
  // Chooses how aacDecode reads its input: false means ADTS frames with headers, true means bare
  // blocks whose core rate comes from `info`.
  bool rawBlocks = false;
  AACFrameInfo info;
};

HAACDecoder aacCreateDecoder() {
  auto* d = new (std::nothrow) AacDecoderState();
  if (!d) return nullptr;
  // Without parameters the decoder reads ADTS headers itself.
  if (!d->lav.open(AV_CODEC_ID_AAC, nullptr, 0, 0, 0)) {
    delete d;
    return nullptr;
  }
  return d;
}

void aacFreeDecoder(HAACDecoder d) {
  if (!d) return;
  // LavAudio has no destructor, so its libavcodec objects must be released before the delete.
  d->lav.close();
  delete d;
}

int AACSetRawBlockParams(HAACDecoder d, int copyLast, AACFrameInfo* info) {
  if (!d || (!copyLast && !info)) return -1;
  AACFrameInfo want = copyLast ? d->info : *info;
  // 44100 Hz stereo gives index 4 and the configuration bytes 0x12 0x10: 5 bits of object type
  // (2), 4 of rate index (4), 4 of channels (2).
  const int index = rateIndex(want.sampRateCore);
  if (index < 0 || want.nChans < 1 || want.nChans > 7) return -1;
  // libavcodec takes raw blocks only with an AudioSpecificConfig: LC, the
  // rate index, the channel configuration.
  const uint8_t asc[2] = {static_cast<uint8_t>((2 << 3) | (index >> 1)),
                          static_cast<uint8_t>(((index & 1) << 7) | (want.nChans << 3))};
  if (!d->lav.open(AV_CODEC_ID_AAC, asc, 2, want.sampRateCore, want.nChans)) {
    d->lav.open(AV_CODEC_ID_AAC, nullptr, 0, 0, 0);
    d->rawBlocks = false;
    return -1;
  }
  d->rawBlocks = true;
  d->info = AACFrameInfo{};
  d->info.nChans = want.nChans;
  d->info.sampRateCore = want.sampRateCore;
  d->info.sampRateOut = want.sampRateCore;
  d->info.bitsPerSample = 16;
  // A forecast until the first decode replaces it: 1024 samples per channel, so 2048 for stereo.
  d->info.outputSamps = want.nChans * 1024;
  d->info.profile = 1;
  return 0;
}

namespace {

// MSB-first bits of a short configuration; a read past the end sets `over`.
struct ConfigBits {
  const uint8_t* p;
  int length;
  int pos = 0;
  bool over = false;
  // Once the end is passed, `over` stays set and reads give 0, so a parser may run on and test the
  // flag once at the end.
  uint32_t read(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos >= length * 8) {
        over = true;
        return 0;
      }
      v = (v << 1) | ((p[pos >> 3] >> (7 - (pos & 7))) & 1u);
      ++pos;
    }
    return v;
  }
  // 31 is an escape: 6 more bits are added to 32, so 31 followed by 2 means type 34.
  int objectType() {
    const int t = static_cast<int>(read(5));
    return t == 31 ? 32 + static_cast<int>(read(6)) : t;
  }
  // Index 15 is followed by the rate itself in 24 bits. Indexes 13 and 14 give 0, which the parser
  // rejects.
  int rate() {
    const uint32_t index = read(4);
    return index == 15 ? static_cast<int>(read(24)) : aacSampleRate(static_cast<int>(index));
  }
};

}  // namespace

// Fills a local record first, so `out` changes only on success. The bytes 0x12 0x10 read as type
// 2, rate index 4 (44100 Hz) and channel configuration 2.
bool parseAudioSpecificConfig(const uint8_t* bytes, int length, AacConfig& out) {
  if (!bytes || length < 2) return false;
  ConfigBits b{bytes, length};
  AacConfig c;
  c.objectType = b.objectType();
  c.coreRate = b.rate();
  c.channelConfig = static_cast<int>(b.read(4));
  c.outputRate = c.coreRate;
  // Here the extension type comes first, and the output rate and the core's own type follow the
  // channel configuration, so these two reads must stay in this order.
  if (c.objectType == 5 || c.objectType == 29) {
    c.sbr = true;
    c.ps = c.objectType == 29;
    c.outputRate = b.rate();
    c.objectType = b.objectType();
  } else if (length >= 5) {
    // Backward-compatible signalling: a sync extension after the core's
    // GASpecificConfig (3 bits for LC) names SBR.
    ConfigBits e = b;
    // Reading through the copy `e` leaves b.over clear when no extension follows, so the plain
    // core configuration still stands.
    e.read(3);
    if (!e.over && e.read(11) == 0x2B7 && e.objectType() == 5 && e.read(1) == 1) {
      c.sbr = true;
      const int rate = e.rate();
      if (!e.over && rate > 0) c.outputRate = rate;
      if (!e.over && e.read(11) == 0x548 && e.read(1) == 1) c.ps = true;
    }
  }
  if (b.over || c.coreRate <= 0 || c.outputRate <= 0 || c.channelConfig > 7) return false;
  out = c;
  return true;
}

int aacSetConfig(HAACDecoder d, const uint8_t* asc, int length, AACFrameInfo* info) {
  AacConfig c;
  if (!d || !info || !parseAudioSpecificConfig(asc, length, c)) return -1;
  // Parametric stereo turns a mono core into two output channels. Channel configuration 0 names no
  // layout, so the caller's count in `info` is used.
  const int channels = c.ps ? 2 : (c.channelConfig > 0 ? c.channelConfig : info->nChans);
  if (!d->lav.open(AV_CODEC_ID_AAC, asc, length, c.coreRate, channels > 0 ? channels : 0)) {
    d->lav.open(AV_CODEC_ID_AAC, nullptr, 0, 0, 0);
    d->rawBlocks = false;
    return -1;
  }
  d->rawBlocks = true;
  d->info = AACFrameInfo{};
  d->info.nChans = channels;
  d->info.sampRateCore = c.coreRate;
  d->info.sampRateOut = c.outputRate;
  d->info.bitsPerSample = 16;
  // SBR doubles the samples per channel, so a stereo frame is forecast at 4096 instead of 2048.
  d->info.outputSamps = channels * (c.sbr ? 2048 : 1024);
  d->info.profile = c.objectType == 2 ? 1 : c.objectType;
  *info = d->info;
  return 0;
}

int aacDecode(HAACDecoder d, const uint8_t** input, int* bytesLeft, int16_t* pcm, int pcmCapacity) {
  if (!d || !input || !*input || !bytesLeft || *bytesLeft <= 0 || !pcm || pcmCapacity <= 0) return -1;
  const uint8_t* bytes = *input;
  const int length = *bytesLeft;
  int core = d->rawBlocks ? d->info.sampRateCore : 0;
  int profile = 1;
  if (!d->rawBlocks) {
    // ADTS: FF Fx sync, profile in byte 2 bits 7-6, rate index in bits 5-2.
    if (length < 7 || bytes[0] != 0xFF || (bytes[1] & 0xF0) != 0xF0) return -1;
    // A third byte of 0x50 gives index 4 (44100 Hz) and profile 1.
    core = aacSampleRate((bytes[2] >> 2) & 15);
    profile = bytes[2] >> 6;  // 0 main, 1 LC, 2 SSR
    if (core == 0) return -1;
  }
  int rate = 0, channels = 0;
  // All of *bytesLeft is taken as one frame. On failure neither the pointer nor the count moves,
  // so the caller has to step past a bad frame itself.
  const int samples = d->lav.decode(bytes, length, pcm, pcmCapacity, rate, channels);
  if (samples < 0) return -1;
  *input += length;
  *bytesLeft = 0;
  d->info.nChans = channels;
  d->info.sampRateCore = core;
  // This is the rate the decoder really delivered, which can be twice the core rate with SBR.
  d->info.sampRateOut = rate;
  d->info.bitsPerSample = 16;
  d->info.outputSamps = samples;
  d->info.profile = profile;
  const int perChannel = channels > 0 ? samples / channels : 0;
  // Bits of this frame over its playing time: 371 bytes for 1024 samples at 44100 Hz give 127821
  // bit/s. The product needs 64 bits, since 6144 bytes at 48000 Hz already exceed the 32-bit
  // range.
  d->info.bitRate = perChannel > 0 ? static_cast<int32_t>(int64_t(length) * 8 * rate / perChannel) : 0;
  return 0;
}

void aacLastFrameInfo(HAACDecoder d, AACFrameInfo* info) {
  if (d && info) *info = d->info;
}

void aacFlush(HAACDecoder d) {
  if (d) d->lav.flush();
}

struct AmrDecoderState {
  LavAudio lav;
  AACFrameInfo info;
};

HAMRDecoder amrCreateDecoder() {
  auto* d = new (std::nothrow) AmrDecoderState();
  if (!d) return nullptr;
  // AMR-NB frames carry neither rate nor channel count, so both are given here.
  if (!d->lav.open(AV_CODEC_ID_AMR_NB, nullptr, 0, kAmrSampleRate, 1)) {
    delete d;
    return nullptr;
  }
  return d;
}

void amrFreeDecoder(HAMRDecoder d) {
  if (!d) return;
  d->lav.close();
  delete d;
}

int amrDecode(HAMRDecoder d, const uint8_t* frame, int length, int16_t* pcm, int pcmCapacity) {
  if (!d || !frame || length < 1 || !pcm || pcmCapacity <= 0) return -1;
  int rate = 0, channels = 0;
  const int samples = d->lav.decode(frame, length, pcm, pcmCapacity, rate, channels);
  if (samples < 0) return -1;
  d->info.nChans = channels;
  d->info.sampRateCore = rate;
  d->info.sampRateOut = rate;
  d->info.bitsPerSample = 16;
  d->info.outputSamps = samples;
  d->info.profile = 0;
  // Each frame lasts 20 ms, hence 50 per second; a 32-byte frame, header byte included, gives
  // 12800 bit/s.
  d->info.bitRate = static_cast<int32_t>(int64_t(length) * 8 * 50);
  return 0;
}

void amrLastFrameInfo(HAMRDecoder d, AACFrameInfo* info) {
  if (d && info) *info = d->info;
}

void amrFlush(HAMRDecoder d) {
  if (d) d->lav.flush();
}

}  // namespace lanterna
