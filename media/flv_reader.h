#pragma once
// Turns FLV bytes into queued media packets and a few metadata values. The
// caller owns the buffer and offers only what it has; the reader parses a tag
// only when it lies whole in what was offered.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "media/time_line.h"

namespace lanterna {

struct MediaQueues;
struct StreamProperties;

// From the onMetaData script tag; each 0 until set.
struct FlvMetadata {
  int32_t durationSeconds = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t fileSize = 0;
  int32_t frameRate = 0;
};

// Where a live-FLV stream reports what its metadata leaves out: the picture
// size of each SPS and the frame rate measured over its first video tags.
// All null (the default) for the other modes, which take both from elsewhere.
struct FliveReport {
  StreamProperties* stream = nullptr;
  std::atomic<uint8_t>* measureRate = nullptr;      // 1 until the rate is measured
  std::atomic<int32_t>* rateSampleCount = nullptr;  // video tags counted so far
};

inline constexpr size_t kFlvHeaderSize = 9;
inline constexpr size_t kFlvTagOverhead = 15;  // previous-tag-size field + tag header

class FlvReader {
 public:
  // Clears the tag state, the key buffer and the metadata; leaves
  // baseTimestamp and baseArmed alone. Call at the first bytes of a stream.
  void resetReader();

  // 0 and consumed = 9 for "FLV", version 1, header size 9, whatever the
  // flags say (video-only and audio-only streams play too; declaredMedia
  // gives them); -1 otherwise (consumed untouched).
  int checkHeader(const uint8_t* bytes, size_t available, size_t& consumed);
  // The flags of the last header checkHeader accepted (video 1, audio 4).
  uint8_t headerFlags() const { return headerFlags_; }

  // Forgets the last stamp of each medium, so that the next tags are not
  // taken for a jump: the position changed on purpose (a seek).
  void forgetLastStamps();

  // `bytes` points at a previous-tag-size field. 0 with consumed set to the
  // record size (15 + data size), or to 0 when the record is not whole yet;
  // -1 for a tag type other than 8, 9, 18 (consumed = 0).
  int readTag(const uint8_t* bytes, size_t available, size_t& consumed);

  // Looks for the record of an AVC key-frame tag carrying NAL units, from
  // searchPos on. Returns the record start, or nullptr with searchPos set to
  // where the search must go on once more bytes follow those at `end`.
  static const uint8_t* findKeyFrameTag(const uint8_t* begin, const uint8_t* end,
                                        const uint8_t*& searchPos);

  // The same for a stream without pictures: the record of an AAC raw-block
  // tag whose size field is confirmed by the previous-tag-size field that
  // follows it (when that lies in the buffer).
  static const uint8_t* findAudioTag(const uint8_t* begin, const uint8_t* end, const uint8_t*& searchPos);

  // Where the packets go; nullptr (the default) drops them.
  void setQueues(MediaQueues* queues) { queues_ = queues; }
  // Set by the caller that knows the mode; reported to only when all are set.
  void setFliveReport(const FliveReport& report) { flive_ = report; }

  FlvMetadata metadata;
  // Time stamp of the first video tag since baseArmed was last set. Armed
  // when the reader is made (one per playback); a seek keeps it.
  std::atomic<int64_t> baseTimestamp{0};
  std::atomic<uint8_t> baseArmed{1};

 private:
  void readScript(const uint8_t* data, uint32_t size);
  bool readValue(const uint8_t* p, size_t extent, int depth, size_t& used);
  bool readPairs(const uint8_t* p, size_t extent, int depth, bool ecma, size_t& used);
  void keepNumber(double value);
  void measureFrameRate(int64_t tagTime);

  // Places a tag's stamp on its medium's line, held within 0 .. 2^32 - 1.
  static uint32_t relativeStamp(MediaTimeLine& line, int64_t stamp, int32_t defaultStep);

  bool reportsFlive() const { return flive_.stream && flive_.measureRate && flive_.rateSampleCount; }

  MediaQueues* queues_ = nullptr;
  FliveReport flive_;
  MediaTimeLine video_;
  MediaTimeLine audio_;
  uint8_t headerFlags_ = 5;
  bool armNoted_ = false;  // baseArmed was seen set and the media forgotten
  bool audioBased_ = false;  // sound before any picture has set its own base
  uint32_t tagDataSize_ = 0;
  int64_t tagTimestamp_ = 0;
  char key_[64] = {};
};

}  // namespace lanterna
