#pragma once
// The AAC-LC decoder the audio thread is written against: create, set the
// raw-block parameters, decode one frame into interleaved 16-bit PCM, read
// the last frame's information, free. Backed by libavcodec's "aac" decoder.
// Live streams may also carry AMR-NB frames; a small decoder of the same
// shape (libavcodec's "amrnb") handles those.
#include <cstdint>

namespace lanterna {

struct AACFrameInfo {
  int32_t bitRate = 0;
  int32_t nChans = 0;
  int32_t sampRateCore = 0;
  int32_t sampRateOut = 0;   // core rate, doubled with spectral band replication
  int32_t bitsPerSample = 0;
  int32_t outputSamps = 0;   // samples of one frame over all channels
  int32_t profile = 0;       // 1 = AAC LC
  int32_t tnsUsed = 0;
  int32_t pnsUsed = 0;
};

struct AacDecoderState;
using HAACDecoder = AacDecoderState*;

// nullptr on failure.
HAACDecoder aacCreateDecoder();
void aacFreeDecoder(HAACDecoder decoder);
// From now on the decoder expects raw data blocks of this format (channels,
// core sample rate, profile); 0 on success. `copyLast` is accepted for the
// interface's sake: 0 takes the given record.
int AACSetRawBlockParams(HAACDecoder decoder, int copyLast, AACFrameInfo* info);
// What an AudioSpecificConfig (ISO/IEC 14496-3) says of the sound.
struct AacConfig {
  int objectType = 0;  // of the core coder: 2 for AAC LC, also under SBR and PS
  bool sbr = false;    // spectral band replication signalled (object type 5, 29 or a sync extension)
  bool ps = false;     // parametric stereo signalled (object type 29)
  int coreRate = 0;    // Hz
  int outputRate = 0;  // Hz: twice the core with SBR, as signalled; the decoder's frames tell the truth
  int channelConfig = 0;
};
// Reads the fields above; false when the bytes are too short or name a rate
// outside the table (escape rates are taken as written).
bool parseAudioSpecificConfig(const uint8_t* bytes, int length, AacConfig& out);
// From now on the decoder expects raw data blocks of the stream this whole
// AudioSpecificConfig describes (AAC LC, HE-AAC, HE-AAC v2). `info` receives
// the channels and rates the configuration signals; 0 on success.
int aacSetConfig(HAACDecoder decoder, const uint8_t* asc, int length, AACFrameInfo* info);
// Decodes one frame from *input (a raw data block once parameters are set,
// otherwise an ADTS frame). Advances *input and lowers *bytesLeft by what it
// used. Writes at most `pcmCapacity` samples. 0 on success, negative on error.
int aacDecode(HAACDecoder decoder, const uint8_t** input, int* bytesLeft, int16_t* pcm, int pcmCapacity);
// The last decoded frame, or what the raw-block parameters set.
void aacLastFrameInfo(HAACDecoder decoder, AACFrameInfo* info);
// Forgets what the decoder carries from one frame to the next (the parameters
// stay), for a stream that goes on at another position. Null is ignored.
void aacFlush(HAACDecoder decoder);

// The sampling-frequency table of ISO/IEC 14496-3 (indexes 0 to 12).
int aacSampleRate(int index);  // 0 for indexes outside the table

// AMR-NB frames in the storage format (one header byte, then the body).
struct AmrDecoderState;
using HAMRDecoder = AmrDecoderState*;
inline constexpr int kAmrSampleRate = 8000;
inline constexpr int kAmrFrameSamples = 160;  // 20 ms
HAMRDecoder amrCreateDecoder();
void amrFreeDecoder(HAMRDecoder decoder);
// One frame; 0 on success, negative on error. Info: 1 channel, 8000 Hz.
int amrDecode(HAMRDecoder decoder, const uint8_t* frame, int length, int16_t* pcm, int pcmCapacity);
void amrLastFrameInfo(HAMRDecoder decoder, AACFrameInfo* info);
void amrFlush(HAMRDecoder decoder);  // as aacFlush

}  // namespace lanterna
