#include "playback/flv_download.h"

#include <cstring>

#include "core/player_app.h"
#include "media/flv_reader.h"
#include "media/play_ctr.h"
#include "media/stream_content.h"
#include "platform/clock.h"
#include "playback/live_download.h"
#include "playback/playback.h"
#include "playback/stream_reader.h"

namespace lanterna {

namespace {

uint32_t tagTime(const uint8_t* record) {
  return (static_cast<uint32_t>(record[11]) << 24) | (static_cast<uint32_t>(record[8]) << 16) |
         (static_cast<uint32_t>(record[9]) << 8) | record[10];
}

// An on-demand file whose metadata names no frame rate measures it over its
// first 22 video tags, as the reader does for "flive".
void noteVodVideoTag(Playback& pb, const uint8_t* record, size_t size) {
  if (pb.vodRateDone || size < kFlvTagOverhead || record[4] != 9) return;
  if (!pb.vod) return;
  FlvReader& reader = pb.reader;
  if (static_cast<uint16_t>(reader.metadata.frameRate) != 0) return;
  if (pb.vodRateCount <= 20) {
    ++pb.vodRateCount;
    return;
  }
  pb.vodRateDone = true;
  int64_t elapsed = static_cast<int64_t>(tagTime(record)) - reader.baseTimestamp.load();
  if (elapsed <= 0) return;  // no usable interval: leave the rate as it is
  auto rate = static_cast<uint16_t>(static_cast<int64_t>(pb.vodRateCount) * 1000 / elapsed);
  if (rate == 0) return;
  pb.properties.setFrameRate(rate);
}

enum class Batch { Done, Stop, KeyFrameMissing };

// True while the download of the playback as it was at `generation` may run.
bool alive(const Playback& pb, uint32_t generation) { return pb.downloading.load() && pb.current(generation); }

// The reader's packets go to the playback's queues; a live-FLV stream also
// reports its picture size and measured rate.
void bindReader(Playback& pb) {
  pb.reader.setQueues(pb.queues);
  pb.reader.setFliveReport(pb.flive ? FliveReport{&pb.properties, &pb.measureRate, &pb.rateSampleCount}
                                    : FliveReport{});
}

// Offers the stored bytes from readPos to the reader, tag after tag. Stop when
// the download was stopped or a tag of an unknown type was met.
Batch tagLoop(Playback& pb, uint32_t generation, bool& badTag) {
  ReceiveBuffer& b = pb.buffer;
  FlvReader& reader = pb.reader;
  bindReader(pb);
  for (;;) {
    if (!alive(pb, generation)) return Batch::Stop;
    sleepMs(1);  // lets the decoding threads run while a batch is read
    const uint8_t* record = b.data + b.readPos;
    size_t consumed = 0;
    if (reader.readTag(record, static_cast<size_t>(b.writePos - b.readPos), consumed) < 0) {
      badTag = true;
      return Batch::Stop;
    }
    if (consumed == 0) return Batch::Done;
    noteVodVideoTag(pb, record, consumed);
    b.readPos += static_cast<int32_t>(consumed);
  }
}

void copyStreamProperties(Playback& pb) {
  FlvMetadata& m = pb.reader.metadata;
  pb.properties.setPictureSize(static_cast<uint16_t>(m.width), static_cast<uint16_t>(m.height));
  auto rate = static_cast<uint16_t>(m.frameRate);
  if (rate != 0) pb.properties.setFrameRate(rate);
  // Without a rate the measurement of noteVodVideoTag sets both.
  if (m.fileSize == 0) m.fileSize = pb.stream().figures().totalBytes;
  pb.properties.fileSize = m.fileSize;
  int32_t d = m.durationSeconds;
  pb.properties.durationSeconds = d;
  int32_t h = d / 3600;
  int32_t min = (d - h * 3600) / 60;
  int32_t sec = d - (h * 60 + min) * 60;
  pb.durationClock.set(h, min, sec);
}

// A live FLV stream measures its frame rate over its first pictures; the rate
// its metadata names serves until then, so that decoding need not wait for
// a second and a half of pictures to be measured first.
void takeFliveFrameRate(Playback& pb) {
  const auto rate = static_cast<uint16_t>(pb.reader.metadata.frameRate);
  if (rate != 0 && pb.properties.frameInterval.load() == 0) pb.properties.setFrameRate(rate);
}

// The batch that begins a stream: file header, tags, stream properties.
// False when the handling of this block ends here.
bool readFirstBatch(Playback& pb, uint32_t generation) {
  ReceiveBuffer& b = pb.buffer;
  FlvReader& reader = pb.reader;
  reader.resetReader();
  size_t consumed = 0;
  if (reader.checkHeader(b.data, static_cast<size_t>(b.writePos), consumed) != 0) return false;
  setDeclaredMedia(reader.headerFlags());
  b.readPos = static_cast<int32_t>(kFlvHeaderSize);
  bool badTag = false;
  Batch r = tagLoop(pb, generation, badTag);
  if (r == Batch::Stop && !badTag) return false;
  if (!pb.flive) copyStreamProperties(pb);
  else takeFliveFrameRate(pb);
  // Even when an unknown tag stopped the reading, the header is behind us and
  // the tags before it were queued: keep neither for a second reading.
  b.moveToStart(b.readPos);
  pb.streamStart = false;
  return !badTag;
}

// A later batch, from the buffer start: the key-frame search after a seek,
// otherwise the tag loop; then the compaction.
Batch readLaterBatch(Playback& pb, uint32_t generation) {
  ReceiveBuffer& b = pb.buffer;
  b.readPos = 0;
  if (pb.needKeyFrame.load()) {
    const uint8_t* searchPos = b.data + b.readPos;
    // A file without pictures has no key frame to find: it goes on at a
    // sound tag.
    const uint8_t* record = (declaredMedia() & kFlvHasVideo) == 0 && (declaredMedia() & kFlvHasAudio) != 0
                                ? FlvReader::findAudioTag(b.data, b.data + b.writePos, searchPos)
                                : FlvReader::findKeyFrameTag(b.data, b.data + b.writePos, searchPos);
    if (!record) {
      b.moveToStart(static_cast<int32_t>(searchPos - b.data));
      return Batch::KeyFrameMissing;
    }
    pb.needKeyFrame = false;
    b.moveToStart(static_cast<int32_t>(record - b.data));
  }
  bool badTag = false;
  Batch r = tagLoop(pb, generation, badTag);
  if (r == Batch::Stop && !badTag) return Batch::Stop;
  b.moveToStart(b.readPos);  // an unknown tag stays at the start
  return r;
}

// The file header and the whole first tag (the metadata, where there is any)
// are stored: a first batch read now sees the stream's properties.
bool firstTagStored(const ReceiveBuffer& b) {
  const int32_t record = static_cast<int32_t>(kFlvHeaderSize);
  if (b.writePos < record + static_cast<int32_t>(kFlvTagOverhead)) return false;
  const uint8_t* size = b.data + record + 5;
  const int32_t dataSize = (size[0] << 16) | (size[1] << 8) | size[2];
  return b.writePos >= record + static_cast<int32_t>(kFlvTagOverhead) + dataSize;
}

// While the queues hold little (readTagsAsTheyCome) the tags stored are read
// at once rather than when a 32 KB batch has gathered. False when the
// handling of this block ends here.
bool readAsTheyCome(Playback& pb, uint32_t generation) {
  if (!pb.targets.readAsTheyCome.load()) return true;
  if (pb.streamStart.load()) return !firstTagStored(pb.buffer) || readFirstBatch(pb, generation);
  return readLaterBatch(pb, generation) != Batch::Stop;
}

bool storeBlock(Playback& pb, const uint8_t* bytes, int32_t count, uint32_t generation) {
  if (pb.buffer.append(bytes, count)) return true;
  // One record larger than kMaxReceiveBuffer: give the stream up.
  pb.refused = true;
  pb.stream().close();
  reportFailure(kTextStreamTooLarge, generation);
  return false;
}

// The whole file is in: what is left in the buffer is read. Whatever of the
// file could be queued now is; once the decoders have played it out, the
// playback is over. False when the handling of this block ends here.
bool completeFile(Playback& pb, uint32_t generation) {
  pb.fileComplete = true;
  pb.buffer.readPos = 0;
  bool goOn = true;
  if (pb.streamStart.load()) {
    goOn = readFirstBatch(pb, generation);
  } else {
    goOn = readLaterBatch(pb, generation) != Batch::Stop;
  }
  if (alive(pb, generation)) {
    pb.fileQueued = true;
    // Nothing more comes: the decoder gives up the pictures it holds back.
    avClock().endOfData = 1;
  }
  return goOn;
}

}  // namespace

NextStep onFlvData(Playback& pb, const uint8_t* bytes, int32_t count) {
  if (!pb.downloading.load()) return NextStep::Nothing;
  const uint32_t generation = pb.generation.load();
  if (count < 0 || (count > 0 && !bytes)) count = 0;
  pb.stats.noteBody(count);
  if (pb.refused.load()) return NextStep::Nothing;

  ReceiveBuffer& b = pb.buffer;
  if (pb.streamStart.load() && count >= 3 && std::memcmp(bytes, "FLV", 3) == 0) b.clear();

  if (b.writePos + count <= kBatchThreshold || count == 0) {
    if (!storeBlock(pb, bytes, count, generation)) return NextStep::Nothing;
    if (count > 0 && !readAsTheyCome(pb, generation)) return NextStep::Nothing;
  } else if (pb.streamStart.load()) {
    if (!readFirstBatch(pb, generation)) return NextStep::Nothing;
    if (!storeBlock(pb, bytes, count, generation)) return NextStep::Nothing;
  } else {
    // A search that runs out still goes on to the completion check and the
    // next range, or a seek near the end would wait for the stall reconnection.
    if (readLaterBatch(pb, generation) == Batch::Stop) return NextStep::Nothing;
    if (!storeBlock(pb, bytes, count, generation)) return NextStep::Nothing;
  }

  const StreamFigures f = pb.stream().figures();
  if (!pb.fileComplete.load() && !pb.live && f.position >= f.totalBytes) {
    if (!completeFile(pb, generation)) return NextStep::Nothing;
  }
  // "flive" is one endless answer: no further ranges.
  if (pb.flive) return NextStep::Nothing;
  if (f.endOffset > f.position) return NextStep::Nothing;  // the answer is still arriving
  if (f.position >= f.totalBytes) return NextStep::Nothing;  // the file is complete
  if (!alive(pb, generation)) return NextStep::Nothing;
  return NextStep::NextRange;
}

void onFlvEndOfFile(Playback& pb) {
  if (!pb.downloading.load() || pb.fileComplete.load() || !pb.vod) return;
  completeFile(pb, pb.generation.load());
}

void deliverBlock(Playback& pb, const uint8_t* bytes, int32_t count) {
  const NextStep next = pb.live ? onLiveData(pb, bytes, count) : onFlvData(pb, bytes, count);
  if (next == NextStep::NextRange) pb.stream().nextRange(count);
  if (next == NextStep::NextBatch) pb.stream().nextBatch();
}

void clearFlvDownloadForSeek(Playback& pb) {
  pb.buffer.clear();
  pb.fileComplete = false;
  pb.fileQueued = false;
  pb.refused = false;
  avClock().endOfData = 0;
  // The position moves on purpose: no jump in the time stamps.
  pb.reader.forgetLastStamps();
}

}  // namespace lanterna
