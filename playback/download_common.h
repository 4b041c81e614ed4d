#pragma once
// What the FLV and the live data handlers share with each other and with the
// playback control: the receive buffer, the failure messages, the checks a
// waiting loop makes, and the counters the check mode prints.
#include <atomic>
#include <cstdint>
#include <string>

namespace lanterna {

inline constexpr int32_t kReceiveBufferSize = 65536;
// A tag record or live packet may grow the buffer up to this; a bigger one is
// refused, since no sane stream of this player's size has one.
inline constexpr int32_t kMaxReceiveBuffer = 4 * 1024 * 1024;

// The bytes received but not yet handed on. It starts at 64 KB and grows only
// when one record needs more; it is never shrunk, so a block never allocates.
// Receive thread only, or the reader's thread while that one is stopped.
struct ReceiveBuffer {
  ReceiveBuffer();
  ~ReceiveBuffer();
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

  uint8_t* data = nullptr;
  int32_t capacity = 0;
  int32_t readPos = 0;
  int32_t writePos = 0;

  // Makes room for `needed` bytes from the start; false above kMaxReceiveBuffer.
  bool reserve(int32_t needed);
  // Zeroes the buffer and puts both positions at its start.
  void clear();
  // Moves [from, writePos) to the start; readPos becomes the start.
  void moveToStart(int32_t from);
  // Appends; false when the bytes cannot be held.
  bool append(const uint8_t* bytes, int32_t count);
};

// Texts of the failures this layer reports.
inline constexpr const char16_t* kTextConnectFailed = u"连接失败！";
inline constexpr const char16_t* kTextConnectFailed1 = u"连接失败1！";
inline constexpr const char16_t* kTextConnectFailed2 = u"连接失败2！";
inline constexpr const char16_t* kTextConnectFailed3 = u"连接失败3！";
inline constexpr const char16_t* kTextRequestFailed = u"申请播放失败！";
// A record larger than kMaxReceiveBuffer: the stream cannot be played.
inline constexpr const char16_t* kTextStreamTooLarge = u"数据包过大，无法播放！";

// Shows a failure on the main window (blocking this thread until it is
// closed) unless the playback of `generation` is gone. Also remembered for the
// check mode and the tests.
void reportFailure(const char16_t* text, uint32_t generation);
// The text of the last failure reported, and how many so far.
std::u16string lastFailureText();
int failureCount();

// A playback's download figures, for the status line of the check mode and for tests.
struct DownloadStats {
  std::atomic<int64_t> bodyBytes{0};     // body bytes handed to the data handlers
  std::atomic<uint32_t> lastByteAt{0};   // tickCount() when the last of them came
  std::atomic<int32_t> requests{0};      // requests sent
  std::atomic<int32_t> reconnects{0};    // stall reconnections started by the tick
  // Counts `count` body bytes that have just arrived.
  void noteBody(int32_t count);
  // Once a body byte has come, a failure is ridden out (ride_out.h); ms since the last one.
  bool played() const { return bodyBytes.load() > 0; }
  int64_t msSinceLastByte() const;
};

}  // namespace lanterna
