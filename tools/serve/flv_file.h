// A media file as the server holds it: the tag index, the parts the live
// streams need (parameter sets, audio configuration) and the open file the
// tags' data is read from when it is sent, so a large file costs its index
// and not its bytes. Every read is bounds-checked; a file that does not
// parse is refused whole.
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
  uint64_t dataOffset = 0; // in the file
  uint32_t dataSize = 0;
  bool keyFrame = false;   // video tag with frame type 1
};

struct AacConfig {
  bool valid = false;
  int objectType = 0;       // 2 = AAC LC
  int frequencyIndex = 0;
  int channelConfig = 0;
};

// An open file, closed with its last holder.
class TagSource {
 public:
  explicit TagSource(int fd) : fd_(fd) {}
  ~TagSource();
  TagSource(const TagSource&) = delete;
  TagSource& operator=(const TagSource&) = delete;
  // Exactly n bytes from offset; false when the file ends before them (it
  // was cut since it was parsed) or cannot be read.
  bool read(uint64_t offset, size_t n, uint8_t* out) const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads a file through a window of its bytes, so walking its tags in order
// costs a read call per window and not one per tag.
class FileWindow {
 public:
  FileWindow(const TagSource& source, std::vector<uint8_t>& buffer, size_t readSize = 256 * 1024)
      : source_(source), buffer_(buffer), readSize_(readSize) {}
  // The bytes [offset, offset + n), valid until the next call; null when the
  // file ends before them or cannot be read.
  const uint8_t* get(uint64_t offset, size_t n);

 private:
  const TagSource& source_;
  std::vector<uint8_t>& buffer_;
  size_t readSize_;
  uint64_t at_ = 0;
  size_t have_ = 0;
};

struct MediaFile {
  std::shared_ptr<const TagSource> source;  // null for a stream that is not a file
  std::vector<FlvTag> tags;  // every tag in file order

  int metadataTag = -1;       // the onMetaData script tag
  int videoConfigTag = -1;    // AVC sequence header
  int audioConfigTag = -1;    // AAC sequence header
  std::vector<uint8_t> videoConfig, audioConfig;  // those two tags' data
  std::vector<int> mediaTags; // coded pictures and raw AAC blocks, file order
  std::vector<int> keyFrames; // where in mediaTags the key-frame pictures are, so a join need not walk them all

  std::vector<std::vector<uint8_t>> sps, pps;
  int nalLengthSize = 4;
  AacConfig aac;

  int width = 0, height = 0;
  double frameRate = 0;
  double duration = 0;

  uint32_t firstTimestamp = 0;  // of the first media tag
  uint32_t loopDuration = 0;    // ms one pass of the media tags lasts, > 0

  // A tag's data as the file holds it now, into out (dataSize bytes).
  bool readTagData(const FlvTag& t, uint8_t* out) const {
    return source && source->read(t.dataOffset, t.dataSize, out);
  }
};

// Parses the FLV file fd (size bytes long), which the result keeps open and
// closes; on failure fd is closed. Returns null and sets error when the file
// is not an FLV with at least one coded H.264 picture.
std::shared_ptr<const MediaFile> parseFlv(int fd, uint64_t size, std::string& error);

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
