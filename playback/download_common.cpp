/*
 * Holds received bytes until they are parsed, and keeps the failure and arrival figures other
 * threads read. Bytes enter through append, which grows the storage by way of reserve, and
 * moveToStart drops the consumed front so the space is used again. A failure passes from
 * reportFailure to the diagnostic line, the stored text, the counter and finally the UI.
 */
#include "playback/download_common.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/diagnostics.h"
#include "net/stream_link.h"
#include "platform/clock.h"
#include "playback/playback.h"
#include "playback/playback_ui.h"

namespace lanterna {

// Doubles until the request fits: 200000 bytes from 65536 goes through 131072 to 262144. On false
// the old contents stay as they were. Growth frees the old block, so pointers into data must be
// taken again afterwards.
bool ReceiveBuffer::reserve(int32_t needed) {
  if (needed < 0 || needed > kMaxReceiveBuffer) return false;
  if (needed <= capacity) return true;
  int32_t grown = capacity > 0 ? capacity : kReceiveBufferSize;
  while (grown < needed) grown = grown > kMaxReceiveBuffer / 2 ? kMaxReceiveBuffer : grown * 2;
  auto* bigger = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(grown), 1));
  if (!bigger) return false;
  if (data) {
    std::memcpy(bigger, data, static_cast<size_t>(writePos));
    std::free(data);
  }
  data = bigger;
  capacity = grown;
  return true;
}

void ReceiveBuffer::clear() {
  if (data) std::memset(data, 0, static_cast<size_t>(capacity));
  readPos = 0;
  writePos = 0;
}

// Clamps `from` to the stored range, then closes the gap: with writePos 100 and from 60, 40 bytes
// move to the start and writePos becomes 40.
void ReceiveBuffer::moveToStart(int32_t from) {
  if (from < 0) from = 0;
  if (from > writePos) from = writePos;
  int32_t left = writePos - from;
  if (left > 0 && from > 0) std::memmove(data, data + from, static_cast<size_t>(left));
  readPos = 0;
  writePos = left;
}

bool ReceiveBuffer::append(const uint8_t* bytes, int32_t count) {
  if (count <= 0) return true;
  // Compared with the room left rather than as a sum, which a huge count could overflow.
  if (count > kMaxReceiveBuffer - writePos) return false;
  if (!reserve(writePos + count)) return false;
  std::memcpy(data + writePos, bytes, static_cast<size_t>(count));
  writePos += count;
  return true;
}

ReceiveBuffer::ReceiveBuffer() { reserve(kReceiveBufferSize); }
ReceiveBuffer::~ReceiveBuffer() { std::free(data); }

namespace {
std::mutex gFailureLock;
std::u16string gLastFailure;
std::atomic<int> gFailureCount{0};

// The English line beside a message box: the cause the network layer noted,
// or what the box says. An empty address is a link that did not parse, which
// was reported in its own words already.
void printFailureLine(const char16_t* text) {
  std::string cause = takeFailureCause();
  const std::string url = streamLink().url;
  if (cause.empty()) {
    if (url.empty()) return;
    // Made a string so that == compares the characters, not the pointers.
    const std::u16string t = text;
    if (t == kTextRequestFailed) cause = "cannot send the request for " + url;
    else if (t == kTextStreamTooLarge) cause = "a packet of " + url + " is too large to play";
    else cause = "cannot connect to " + url;
  }
  printDiagnostic(cause);
}

}  // namespace

void reportFailure(const char16_t* text, uint32_t generation) {
  if (!generationCurrent(generation)) return;
  printFailureLine(text);
  {
    std::lock_guard<std::mutex> lock(gFailureLock);
    gLastFailure = text;
  }
  // Raised after the text is stored, and before showFailure, which may block until the box is
  // closed.
  gFailureCount.fetch_add(1);
  playbackUi().showFailure(text);
}

std::u16string lastFailureText() {
  std::lock_guard<std::mutex> lock(gFailureLock);
  return gLastFailure;
}

int failureCount() { return gFailureCount.load(); }


void DownloadStats::noteBody(int32_t count) {
  if (count <= 0) return;
  // The time is stored before the count, so whoever sees played() turn true also finds a valid
  // time.
  lastByteAt.store(tickCount());
  bodyBytes.fetch_add(count);
}

int64_t DownloadStats::msSinceLastByte() const {
  // The signed cast survives a counter wrap and makes a byte stamped just after the clock was read
  // a small negative number, not a huge one.
  return static_cast<int32_t>(tickCount() - lastByteAt.load());
}

}  // namespace lanterna
