#pragma once
// The data handler of the FLV modes ("vod", "flive"): gathers body bytes in
// the playback's receive buffer, hands whole tags to its FLV reader in 32 KB
// batches, copies the stream properties from the metadata, finds a key frame
// after a seek and, for an on-demand file, says when the next byte range is
// due. It never touches the connection: the stream reader asks for the range.
#include <cstdint>

#include "playback/download_common.h"

namespace lanterna {

struct Playback;

// A batch is read when appending a block would take writePos past this.
inline constexpr int32_t kBatchThreshold = 32768;

// What a data handler needs once it has taken a block.
enum class NextStep : uint8_t {
  Nothing,    // the answer goes on (or the stream is done or stopped)
  NextRange,  // the on-demand answer is complete: the next range is due
  NextBatch,  // the live answer is complete: the next batch is due
};

// The handler for "vod" and "flive" (receive thread).
NextStep onFlvData(Playback& playback, const uint8_t* bytes, int32_t count);
// The receive thread's notice that the server refused a range past the end of
// an on-demand file (a seek there, sizes that claim more than the file): the
// file is complete with what has arrived. Nothing for the other modes.
void onFlvEndOfFile(Playback& playback);

// The handler of the playback's mode, and what it needs next done by the
// playback's stream reader (receive thread).
void deliverBlock(Playback& playback, const uint8_t* bytes, int32_t count);

// The seek's part: empty buffer, the file no longer complete, streamStart left alone.
void clearFlvDownloadForSeek(Playback& playback);

}  // namespace lanterna
