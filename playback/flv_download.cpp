#include "playback/flv_download.h"

#include <cstring>
#include <memory>

#include "core/player_app.h"
#include "core/stream_mode.h"
#include "media/flv_reader.h"
#include "media/play_ctr.h"
#include "media/stream_content.h"
#include "net/http_stream.h"
#include "net/stream_link.h"
#include "platform/clock.h"
#include "playback/reopen.h"

namespace lanterna {

std::atomic<uint8_t> fileComplete{0};
std::atomic<uint8_t> fileQueued{0};
std::atomic<uint8_t> downloadRefused{0};

namespace {

// An on-demand file whose metadata names no frame rate measures it over its
// first 22 video tags, as the reader does for "flive" (receive thread only).
int32_t gVodRateCount = 0;
bool gVodRateDone = false;

uint32_t tagTime(const uint8_t* record) {
  return (static_cast<uint32_t>(record[11]) << 24) | (static_cast<uint32_t>(record[8]) << 16) |
         (static_cast<uint32_t>(record[9]) << 8) | record[10];
}

void noteVodVideoTag(const uint8_t* record, size_t size) {
  if (gVodRateDone || size < kFlvTagOverhead || record[4] != 9) return;
  if (!isVodMode(app().stream.mode)) return;
  FlvReader& reader = flvReader();
  if (static_cast<uint16_t>(reader.metadata.frameRate) != 0) return;
  if (gVodRateCount <= 20) {
    ++gVodRateCount;
    return;
  }
  gVodRateDone = true;
  int64_t elapsed = static_cast<int64_t>(tagTime(record)) - reader.baseTimestamp.load();
  if (elapsed <= 0) return;  // no usable interval: leave the rate as it is
  auto rate = static_cast<uint16_t>(static_cast<int64_t>(gVodRateCount) * 1000 / elapsed);
  if (rate == 0) return;
  app().stream.setFrameRate(rate);
}

enum class Batch { Done, Stop, KeyFrameMissing };

// The reader's packets go to the playback's queues; a live-FLV stream also
// reports its picture size and measured rate. The mode holds for the playback.
void bindReader(FlvReader& reader) {
  PlayerApp& a = app();
  reader.setQueues(a.packetQueues);
  reader.setFliveReport(isFliveMode(a.stream.mode) ? FliveReport{&a.stream, &a.measureRate, &a.rateSampleCount}
                                                   : FliveReport{});
}

// Offers the stored bytes from readPos to the reader, tag after tag. Stop when
// the download was stopped or a tag of an unknown type was met.
Batch tagLoop(uint32_t generation, bool& badTag) {
  ReceiveBuffer& b = receiveBuffer();
  FlvReader& reader = flvReader();
  bindReader(reader);
  for (;;) {
    if (!downloadAlive(generation)) return Batch::Stop;
    sleepMs(1);  // lets the decoding threads run while a batch is read
    const uint8_t* record = b.data + b.readPos;
    size_t consumed = 0;
    if (reader.readTag(record, static_cast<size_t>(b.writePos - b.readPos), consumed) < 0) {
      badTag = true;
      return Batch::Stop;
    }
    if (consumed == 0) return Batch::Done;
    noteVodVideoTag(record, consumed);
    b.readPos += static_cast<int32_t>(consumed);
  }
}

void copyStreamProperties() {
  PlayerApp& a = app();
  FlvMetadata& m = flvReader().metadata;
  a.stream.setPictureSize(static_cast<uint16_t>(m.width), static_cast<uint16_t>(m.height));
  auto rate = static_cast<uint16_t>(m.frameRate);
  if (rate != 0) {
    a.stream.setFrameRate(rate);
  }
  // Without a rate the measurement of noteVodVideoTag sets both.
  if (m.fileSize == 0) {
    HttpStream* s = httpStream();
    m.fileSize = s ? s->totalBytes.load() : 0;
  }
  a.stream.fileSize = m.fileSize;
  int32_t d = m.durationSeconds;
  a.stream.durationSeconds = d;
  int32_t h = d / 3600;
  int32_t min = (d - h * 3600) / 60;
  int32_t sec = d - (h * 60 + min) * 60;
  a.durationClock.set(h, min, sec);
}

// The batch that begins a stream: file header, tags, stream properties.
// False when the handling of this block ends here.
bool readFirstBatch(uint32_t generation) {
  ReceiveBuffer& b = receiveBuffer();
  FlvReader& reader = flvReader();
  reader.resetReader();
  size_t consumed = 0;
  if (reader.checkHeader(b.data, static_cast<size_t>(b.writePos), consumed) != 0) return false;
  setDeclaredMedia(reader.headerFlags());
  b.readPos = static_cast<int32_t>(kFlvHeaderSize);
  bool badTag = false;
  Batch r = tagLoop(generation, badTag);
  if (r == Batch::Stop && !badTag) return false;
  if (!isFliveMode(app().stream.mode)) copyStreamProperties();
  // Even when an unknown tag stopped the reading, the header is behind us and
  // the tags before it were queued: keep neither for a second reading.
  b.moveToStart(b.readPos);
  streamStart = 0;
  return !badTag;
}

// A later batch, from the buffer start: the key-frame search after a seek,
// otherwise the tag loop; then the compaction.
Batch readLaterBatch(uint32_t generation) {
  ReceiveBuffer& b = receiveBuffer();
  b.readPos = 0;
  if (app().needKeyFrame.load() == 1) {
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
    app().needKeyFrame = 0;
    b.moveToStart(static_cast<int32_t>(record - b.data));
  }
  bool badTag = false;
  Batch r = tagLoop(generation, badTag);
  if (r == Batch::Stop && !badTag) return Batch::Stop;
  b.moveToStart(b.readPos);  // an unknown tag stays at the start
  return r;
}

bool storeBlock(const uint8_t* bytes, int32_t count, uint32_t generation) {
  if (receiveBuffer().append(bytes, count)) return true;
  // One record larger than kMaxReceiveBuffer: give the stream up.
  downloadRefused = 1;
  if (HttpStream* s = httpStream()) closeStream(*s);
  reportFailure(kTextStreamTooLarge, generation);
  return false;
}

// The whole file is in: what is left in the buffer is read. Whatever of the
// file could be queued now is; once the decoders have played it out, the
// playback is over. False when the handling of this block ends here.
bool completeFile(uint32_t generation) {
  fileComplete = 1;
  receiveBuffer().readPos = 0;
  bool goOn = true;
  if (streamStart.load() == 1) {
    goOn = readFirstBatch(generation);
  } else {
    goOn = readLaterBatch(generation) != Batch::Stop;
  }
  if (downloadAlive(generation)) {
    fileQueued = 1;
    // Nothing more comes: the decoder gives up the pictures it holds back.
    avClock().endOfData = 1;
  }
  return goOn;
}

void requestNextRange(HttpStream& s, int32_t count, uint32_t generation) {
  if (s.endOffset.load() > s.position.load()) return;  // the answer is still arriving
  if (s.position.load() >= s.totalBytes.load()) return;  // file complete
  if (!downloadAlive(generation)) return;

  closeStream(s);
  sleepMs(1000);
  if (!downloadAlive(generation)) return;
  expectNewHeader(s);

  reopenStream(nextRangePlan(count, generation));
}

}  // namespace

int32_t immediateRangeLength(int32_t count, int32_t bufferPercent, int32_t playState, int32_t limit) {
  if (count == 0) return limit / 5;
  if (bufferPercent <= 40 && playState != 1) return limit;
  return 0;
}

int32_t rangeLengthAfterWait(int32_t bufferPercent, int32_t limit) {
  return bufferPercent <= 100 ? limit / 10 : limit / 100;
}

ReopenPlan nextRangePlan(int32_t count, uint32_t generation) {
  ReopenPlan plan = reopenPlanFor(generation);
  plan.alive = [generation] { return downloadAlive(generation); };
  plan.handler = onFlvData;
  plan.connectFailedText = kTextConnectFailed;
  plan.request.sequence = 0;
  // The length is settled once connected: at once for the first range or a
  // starved buffer; otherwise after 3 s, and again by the fill of each try.
  struct Range {
    int32_t length = 0;
    bool paced = false;
  };
  auto range = std::make_shared<Range>();
  plan.afterConnect = [count, generation, range] {
    range->length = immediateRangeLength(count, app().bufferPercent.load(), app().playState.load(), app().LIMIT);
    range->paced = range->length == 0;
    return !range->paced || sleepWhileAlive(3000, generation);
  };
  plan.beforeRequest = [generation, range](ReopenRequest& r) {
    const int32_t limit = app().LIMIT;
    if (range->paced) {
      if (app().bufferPercent.load() <= 100) {
        range->length = rangeLengthAfterWait(app().bufferPercent.load(), limit);
      } else {
        if (!sleepWhileAlive(2000, generation)) return false;
        if (app().bufferPercent.load() >= 100 && !sleepWhileAlive(2000, generation)) return false;
        if (app().playState.load() == 1 && !sleepWhileAlive(2000, generation)) return false;
        range->length = limit / 100;
      }
    }
    r.start = streamPosition();
    r.length = range->length;
    return true;
  };
  return plan;
}

void onFlvData(const uint8_t* bytes, int32_t count) {
  if (proc().receiverStarted.load() == 0) return;
  const uint32_t generation = proc().playbackGeneration.load();
  HttpStream* stream = httpStream();
  if (!stream) return;
  if (count < 0 || (count > 0 && !bytes)) count = 0;
  downloadStats().bodyBytes.fetch_add(count);
  if (downloadRefused.load()) return;

  ReceiveBuffer& b = receiveBuffer();
  if (streamStart.load() == 1 && count >= 3 && std::memcmp(bytes, "FLV", 3) == 0) b.clear();

  if (b.writePos + count <= kBatchThreshold || count == 0) {
    if (!storeBlock(bytes, count, generation)) return;
  } else if (streamStart.load() == 1) {
    if (!readFirstBatch(generation)) return;
    if (!storeBlock(bytes, count, generation)) return;
  } else {
    // A search that runs out still goes on to the completion check and the
    // next range, or a seek near the end would wait for the stall reconnection.
    if (readLaterBatch(generation) == Batch::Stop) return;
    if (!storeBlock(bytes, count, generation)) return;
  }

  if (fileComplete.load() == 0 && !isLiveMode(app().stream.mode) &&
      stream->position.load() >= stream->totalBytes.load()) {
    if (!completeFile(generation)) return;
  }

  if (!isFliveMode(app().stream.mode)) requestNextRange(*stream, count, generation);
}

void onFlvEndOfFile() {
  if (proc().receiverStarted.load() == 0 || fileComplete.load() != 0) return;
  if (!isVodMode(app().stream.mode)) return;
  completeFile(proc().playbackGeneration.load());
}

void resetFlvDownload() {
  receiveBuffer().clear();
  fileComplete = 0;
  fileQueued = 0;
  downloadRefused = 0;
  streamStart = 1;
  gVodRateCount = 0;
  gVodRateDone = false;
  avClock().endOfData = 0;
  setDeclaredMedia(kDeclaresBoth);
  flvReader().forgetLastStamps();
}

void clearFlvDownloadForSeek() {
  receiveBuffer().clear();
  fileComplete = 0;
  fileQueued = 0;
  downloadRefused = 0;
  avClock().endOfData = 0;
  // The position moves on purpose: no jump in the time stamps.
  flvReader().forgetLastStamps();
}

}  // namespace lanterna
