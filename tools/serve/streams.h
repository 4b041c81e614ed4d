// The two live forms of a media file. Both loop the file's tags on one
// channel clock that starts when the server starts: loop k of the file plays
// from k * loopDuration ms, so time stamps keep rising across loops.
//  - flive: an FLV stream per connection that joins at a key frame;
//  - live: numbered packets (12-byte little-endian header each) in batches.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tools/serve/flv_file.h"

namespace lanterna::serve {

// ---- flive ----

// Index g counts the file's media tags over all loops.
int64_t fliveTime(const MediaFile& m, int64_t g);
// The last key-frame tag at or before channel time nowMs (or the first one).
int64_t fliveJoin(const MediaFile& m, int64_t nowMs);
// FLV header, onMetaData and both sequence headers stamped joinTime.
std::vector<uint8_t> fliveHead(const MediaFile& m, uint32_t joinTime);
void appendFliveTag(const MediaFile& m, int64_t g, std::vector<uint8_t>& out);

// ---- live packets ----

enum : uint8_t { kLiveVideo = 0, kLiveAmr = 1, kLiveAac = 2 };

struct LivePacket {
  uint8_t media = kLiveVideo;
  uint32_t time = 0;       // ms within one loop
  bool joinPoint = false;  // first packet of a key frame (its SPS)
  std::vector<uint8_t> payload;
};

struct LiveProgram {
  std::vector<LivePacket> packets;  // one loop, in file order
  std::vector<uint32_t> readyTime;  // running maximum of packet times
  std::vector<int> joins;           // indexes of join points
  uint32_t loopDuration = 1;
  uint16_t frameRate = 0, width = 0, height = 0;
};

std::shared_ptr<const LiveProgram> buildLiveProgram(const MediaFile& m);

// Number of packets (over all loops) whose time has come at channel time nowMs.
int64_t liveEdge(const LiveProgram& p, int64_t nowMs);
// The latest join point before the edge, or 0 when none has come yet.
int64_t liveJoin(const LiveProgram& p, int64_t edge);

// The 12-byte stream header sent before the first packet of a playback.
void appendStreamHeader(const LiveProgram& p, std::vector<uint8_t>& out);

// Appends up to count packets with sequence numbers in [start, edge) whose
// media matches (media -1: all; 0 video; 1 AMR; others AAC). Returns how many.
int appendLivePackets(const LiveProgram& p, int64_t start, int count, int media, int64_t edge,
                      std::vector<uint8_t>& out);

// ---- segments ----
// The channel clock is cut into segments of segMs: segment k holds the packets
// ready in [k * segMs, (k + 1) * segMs). Packets of one picture share a ready
// time, so a segment boundary never falls inside a picture.

// Channel time at which packet seq is ready (running maximum over the loop).
int64_t liveReadyTime(const LiveProgram& p, int64_t seq);
// The segment packet seq belongs to.
int64_t liveSegmentOf(const LiveProgram& p, int64_t seq, int segMs);
// First sequence number after segment k.
int64_t liveSegmentEnd(const LiveProgram& p, int64_t k, int segMs);
// The latest segment complete at channel time nowMs, -1 before the first.
int64_t liveLatestSegment(int64_t nowMs, int segMs);

}  // namespace lanterna::serve
