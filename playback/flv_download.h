#pragma once
// The data handler of the FLV modes ("vod", "flive"): gathers body bytes in
// the receive buffer, hands whole tags to the FLV reader in 32 KB batches,
// copies the stream properties from the metadata, finds a key frame after a
// seek and, for an on-demand file, asks for the next byte range as soon as
// the current answer is complete.
#include <atomic>
#include <cstdint>

#include "playback/download_common.h"
#include "playback/reopen.h"

namespace lanterna {

// A batch is read when appending a block would take writePos past this.
inline constexpr int32_t kBatchThreshold = 32768;

// Data handler installed by openStream for "vod" and "flive" (receive thread).
void onFlvData(const uint8_t* bytes, int32_t count);
// The receive thread's notice that the server refused a range past the end of
// an on-demand file (a seek there, sizes that claim more than the file): the
// file is complete with what has arrived. Nothing for live streams.
void onFlvEndOfFile();

// 1 once the whole on-demand file has arrived and its last batch was read.
// Nothing requests the file again until a seek clears it.
extern std::atomic<uint8_t> fileComplete;
// 1 once the last batch of the whole file has been read and queued (or
// refused): nothing more will reach the queues until a seek clears it.
extern std::atomic<uint8_t> fileQueued;

// 1 after a record too large for the receive buffer: the download stays
// stopped (no stall reconnection) until the playback is reset or sought.
extern std::atomic<uint8_t> downloadRefused;

// Back to the start values of a playback: empty buffer, streamStart 1,
// fileComplete 0. Called by resetPlayback while the receive thread is stopped.
void resetFlvDownload();

// The seek's part: empty buffer, fileComplete 0, streamStart left alone.
void clearFlvDownloadForSeek();

// Length of the next range when no waiting is involved: count 0 gives
// LIMIT / 5, a low buffer (at most 40 %, not paused) gives LIMIT; otherwise 0
// (the handler waits and picks LIMIT / 10 or LIMIT / 100 by rangeLengthAfterWait).
int32_t immediateRangeLength(int32_t count, int32_t bufferPercent, int32_t playState, int32_t limit);
// LIMIT / 10 up to 100 %, LIMIT / 100 above.
int32_t rangeLengthAfterWait(int32_t bufferPercent, int32_t limit);

// What the next range asks of reopenStream once an answer is complete (`count`:
// the bytes of the block that completed it): the connect, the length by the
// buffer fill and its waits, and the failure texts.
ReopenPlan nextRangePlan(int32_t count, uint32_t generation);

}  // namespace lanterna
