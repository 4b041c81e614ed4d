// A media file as the server holds it: the FLV bytes, the tag index and the
// parts the live streams need (parameter sets, audio configuration).
// Every read is bounds-checked; a file that does not parse is refused whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lanterna::serve {

struct FlvTag {
  uint8_t type = 0;        // 8 audio, 9 video, 18 script
  uint32_t timestamp = 0;  // ms, with the extension byte
  size_t dataOffset = 0;   // into MediaFile::bytes
  uint32_t dataSize = 0;
  bool keyFrame = false;   // video tag with frame type 1
};

struct AacConfig {
  bool valid = false;
  int objectType = 0;       // 2 = AAC LC
  int frequencyIndex = 0;
  int channelConfig = 0;
};

struct MediaFile {
  std::vector<uint8_t> bytes;
  std::vector<FlvTag> tags;  // every tag in file order

  int metadataTag = -1;       // the onMetaData script tag
  int videoConfigTag = -1;    // AVC sequence header
  int audioConfigTag = -1;    // AAC sequence header
  std::vector<int> mediaTags; // coded pictures and raw AAC blocks, file order

  std::vector<std::vector<uint8_t>> sps, pps;
  int nalLengthSize = 4;
  AacConfig aac;

  int width = 0, height = 0;
  double frameRate = 0;
  double duration = 0;

  uint32_t firstTimestamp = 0;  // of the first media tag
  uint32_t loopDuration = 0;    // ms one pass of the media tags lasts, > 0

  const uint8_t* tagData(const FlvTag& t) const { return bytes.data() + t.dataOffset; }
};

// Parses FLV bytes. Returns null and sets error when the file is not an FLV
// with at least one coded H.264 picture.
std::shared_ptr<const MediaFile> parseFlv(std::vector<uint8_t> bytes, std::string& error);

// The parts of single tags that a stream read tag by tag needs as well.
// AVCDecoderConfigurationRecord: parameter sets and NAL length size into m.
bool readAvcConfig(const uint8_t* p, size_t n, MediaFile& m);
// AudioSpecificConfig (the AAC sequence header after its two tag bytes).
bool readAacConfig(const uint8_t* p, size_t n, AacConfig& out);
// An onMetaData script tag: picture size, frame rate and duration into m.
void readMetadata(const uint8_t* p, size_t n, MediaFile& m);

// Splits a length-prefixed NAL-unit payload; false when a length overruns.
struct NalView { const uint8_t* data; size_t size; };
bool splitNals(const uint8_t* p, size_t n, int lengthSize, std::vector<NalView>& out);

// The 7-byte ADTS header (no CRC) for one raw block of rawSize bytes.
bool adtsHeader(const AacConfig& cfg, size_t rawSize, uint8_t out[7]);

}  // namespace lanterna::serve
