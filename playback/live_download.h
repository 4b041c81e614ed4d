#pragma once
// The data handler of the "live" mode: each answer is a batch of numbered
// packets (12-byte header, then H.264 Annex B, AMR-NB or ADTS frames). The
// handler cuts the frames, queues each packet once with time stamps relative
// to the first packet, and says when the next batch is due.
#include <atomic>
#include <cstdint>

#include "playback/flv_download.h"
#include "playback/next_request.h"

namespace lanterna {

struct Playback;

// The handler for the live mode (receive thread).
NextStep onLiveData(Playback& playback, const uint8_t* bytes, int32_t count);

// Asks the handler to drop the partial packet left at the end of the buffer
// before it stores the next block: the stall reconnection starts a new answer
// on a packet boundary, and the two must not be read as one.
void requestLiveResync(Playback& playback);

// A live stream that brought nothing new for this long, across all its
// reconnections, is joined again as at the start: a server that restarted
// with lower sequence numbers would otherwise never answer the old one.
inline constexpr int32_t kLiveRejoinMs = 10000;
// True when that time has passed since the last new packet (never while the
// stream is asked from the start anyway).
bool liveRejoinDue(const Playback& playback);
// Asks from the start (startseq -1) with the next request; the handler then
// takes a new stream header, time base and sequence, and flushes the queues.
void requestLiveRejoin(Playback& playback);

// --- The pieces of the container, for the handler and its tests. ---

inline constexpr int32_t kLiveHeaderSize = 12;
inline constexpr int32_t kLiveReadThreshold = 65536;

struct LivePacketHeader {
  uint32_t seq = 0;
  uint16_t length = 0;   // payload bytes
  uint8_t type = 0;      // 0 video, 1 AMR, other AAC (ADTS)
  int32_t timestamp = 0; // ms, of the payload's first frame
};

// Reads a packet header; false when fewer than 12 bytes are there.
bool readLivePacketHeader(const uint8_t* p, int32_t available, LivePacketHeader& out);

// Bytes of one AMR-NB storage frame (its header byte included).
int32_t amrFrameSize(uint8_t headerByte);
// Sampling rate of an ADTS sampling frequency index; 0 for the reserved 12..15.
int32_t adtsSampleRate(int32_t index);

// Length of the frame that starts at `pos` of a payload of `length` bytes; 0
// when the bytes there do not start a frame of that media type (the caller
// skips the rest of the payload).
int32_t cutLiveFrame(uint8_t type, const uint8_t* payload, int32_t length, int32_t pos);

// Whether this H.264 NAL unit (Annex B, start code included) begins a new
// picture after `pictureSeen` (a slice of the current picture has passed).
bool nalStartsPicture(const uint8_t* nal, int32_t length, bool pictureSeen);

}  // namespace lanterna
