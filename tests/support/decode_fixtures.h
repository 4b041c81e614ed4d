#pragma once
// Packets as the demultiplexers queue them, cut from clips that ffmpeg and
// sox make at test time: Annex B NAL units, FLV AAC packets (type byte 0 with
// the AudioSpecificConfig, then type 1 raw blocks), ADTS frames and AMR-NB
// storage-format frames. Plus a tone detector for the PCM that comes out.
#include <cstdint>
#include <string>
#include <vector>

namespace lanterna::test {

struct QueuedPacket {
  std::vector<uint8_t> bytes;
  uint32_t timestamp = 0;  // ms from the first video packet
};

struct ClipPackets {
  std::vector<QueuedPacket> video;  // parameter sets first, then one NAL unit per packet
  std::vector<QueuedPacket> audio;  // the configuration packet first
  int videoFrames = 0;              // pictures in the clip
  int audioFrames = 0;              // raw blocks in the clip
};

// Reads an FLV (or any libavformat) clip with H.264 + AAC into packets.
bool loadClipPackets(const std::string& path, ClipPackets& out);

// 440 Hz stereo AAC at 44100 Hz in ADTS frames, `seconds` long.
std::vector<QueuedPacket> adtsTonePackets(double seconds);

// A 440 Hz AMR-NB tone made by sox, one storage-format frame per packet,
// stamped 20 ms apart. Empty when sox cannot write AMR-NB.
std::vector<QueuedPacket> amrTonePackets(int seconds);

// Share of the signal's energy (channel 0 of interleaved 16-bit PCM) that
// lies at `frequency`, 0 to 1, from a Goertzel filter over the whole span.
double toneShare(const int16_t* samples, size_t frames, int channels, int rate, double frequency);

}  // namespace lanterna::test
