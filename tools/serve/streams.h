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

// One FLV tag as it goes out, built once and shared by every viewer.
using FlvTagBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Appends one FLV tag (11-byte header, data, back pointer) stamped ts.
void appendFlvTag(std::vector<uint8_t>& out, uint8_t type, uint32_t ts, const uint8_t* data, size_t size);
// The time stamp of a tag so built (0 when it is too short to be one).
int64_t flvTagTime(const std::vector<uint8_t>& tag);

// ---- flive ----

// Index g counts the file's media tags over all loops.
int64_t fliveTime(const MediaFile& m, int64_t g);
// The last key-frame tag at or before channel time nowMs (or the first one).
int64_t fliveJoin(const MediaFile& m, int64_t nowMs);
// FLV header, onMetaData and both sequence headers stamped joinTime.
std::vector<uint8_t> fliveHead(const MediaFile& m, uint32_t joinTime);
// Tag g as it goes out, its data read from the file; false (out unchanged)
// when the file no longer holds it.
bool appendFliveTag(const MediaFile& m, int64_t g, std::vector<uint8_t>& out);

// ---- live packets ----

enum : uint8_t { kLiveVideo = 0, kLiveAmr = 1, kLiveAac = 2 };

struct LivePacket {
  uint8_t media = kLiveVideo;
  uint32_t time = 0;       // ms within one loop
  bool joinPoint = false;  // first packet of a key frame (its SPS)
  std::vector<uint8_t> payload;
};

// How a packet's payload is made from the bytes it comes from.
enum class PayloadForm : uint8_t {
  Unit,       // a start code, then the bytes: one NAL unit
  Slices,     // a tag's length-prefixed NAL units: each slice of the picture after a start code
  Adts,       // the ADTS header, then the bytes: one raw AAC block
  ConfigSps,  // a start code, then the configuration's parameter set of that index
  ConfigPps,
};

// A packet as where its bytes lie: a file's program keeps only this, a few
// bytes a packet, and makes each payload when it is sent.
struct PacketPlan {
  uint64_t offset = 0;  // where the bytes start: in the tag's data, or in the file
  uint32_t size = 0;    // how many; for the Config forms, the parameter set's index
  uint32_t time = 0;    // ms within one loop
  uint16_t payloadSize = 0;
  uint8_t media = kLiveVideo;
  PayloadForm form = PayloadForm::Unit;
  bool joinPoint = false;
};

// The packets of one FLV media tag (type 8 or 9, its data d[0, size)),
// framed with cfg's parameter sets and AAC configuration, stamped time;
// offsets are into d. nals is scratch space.
void planTagPackets(const MediaFile& cfg, uint8_t type, const uint8_t* d, size_t size, bool keyFrame, uint32_t time,
                    std::vector<NalView>& nals, std::vector<PacketPlan>& out);
// Appends the payload of pk made from bytes (pk.size of them; unused by the
// Config forms). False, out unchanged, when the bytes no longer make one:
// the file changed since it was planned.
bool appendPayload(const MediaFile& cfg, const PacketPlan& pk, const uint8_t* bytes, std::vector<NalView>& nals,
                   std::vector<uint8_t>& out);

struct LiveProgram {
  std::shared_ptr<const MediaFile> file;  // the packets' bytes and their configuration
  std::vector<PacketPlan> packets;  // one loop, in file order, offsets in the file
  std::vector<uint32_t> readyTime;  // running maximum of packet times
  std::vector<int> joins;           // indexes of join points
  uint32_t loopDuration = 1;
  uint16_t frameRate = 0, width = 0, height = 0;
};

std::shared_ptr<const LiveProgram> buildLiveProgram(const std::shared_ptr<const MediaFile>& m);

// The live packets of one FLV media tag, payloads and all (see planTagPackets).
void appendTagPackets(const MediaFile& cfg, uint8_t type, const uint8_t* d, size_t size, bool keyFrame,
                      uint32_t time, std::vector<NalView>& nals, std::vector<LivePacket>& out);

// Number of packets (over all loops) whose time has come at channel time nowMs.
int64_t liveEdge(const LiveProgram& p, int64_t nowMs);
// The latest join point before the edge, or 0 when none has come yet.
int64_t liveJoin(const LiveProgram& p, int64_t edge);

// The 12-byte stream header sent before the first packet of a playback.
void appendStreamHeader(const LiveProgram& p, std::vector<uint8_t>& out);
void appendStreamHeader(uint16_t frameRate, uint16_t width, uint16_t height, std::vector<uint8_t>& out);
// One packet: its 12-byte header, then the payload.
void appendLivePacket(uint32_t seq, const LivePacket& pk, uint32_t time, std::vector<uint8_t>& out);
// Whether a packet of kind packetMedia is asked for by the media argument.
bool liveMediaMatches(int media, uint8_t packetMedia);

// Appends up to count packets with sequence numbers in [start, edge) whose
// media matches (media -1: all; 0 video; 1 AMR; others AAC), their payloads
// read from the file. Returns how many; fewer when the file was cut since.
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

// ---- what the live answers ask of a channel ----

// The numbered packets of one live channel, whatever feeds it: a file on a
// loop or a stream coming in. Sequence numbers are over the channel's whole
// life; "ready" times are on the channel clock and never fall inside a picture.
class LiveFeed {
 public:
  virtual ~LiveFeed() = default;
  // Number of packets (first sequence number not yet ready) at channel time nowMs.
  virtual int64_t edge(int64_t nowMs) const = 0;
  // Where a new viewer starts for an answer that ends at edge.
  virtual int64_t join(int64_t edge) const = 0;
  // The first sequence number still kept.
  virtual int64_t oldest() const = 0;
  virtual int64_t readyTime(int64_t seq) const = 0;
  virtual void appendStreamHeader(std::vector<uint8_t>& out) const = 0;
  virtual int appendPackets(int64_t start, int count, int media, int64_t edge,
                            std::vector<uint8_t>& out) const = 0;
  // Tells this channel's numbers from any other's, for validators.
  virtual uint64_t identity() const = 0;

  int64_t segmentOf(int64_t seq, int segMs) const { return readyTime(seq) / segMs; }
  int64_t segmentEnd(int64_t k, int segMs) const { return k < 0 ? 0 : edge((k + 1) * segMs - 1); }
};

// A file's packets on a loop, as a LiveFeed.
class LoopedFeed : public LiveFeed {
 public:
  LoopedFeed(const LiveProgram& p, uint64_t identity) : p_(p), identity_(identity) {}
  int64_t edge(int64_t nowMs) const override { return liveEdge(p_, nowMs); }
  int64_t join(int64_t edge) const override { return liveJoin(p_, edge); }
  int64_t oldest() const override { return 0; }
  int64_t readyTime(int64_t seq) const override { return liveReadyTime(p_, seq); }
  void appendStreamHeader(std::vector<uint8_t>& out) const override { serve::appendStreamHeader(p_, out); }
  int appendPackets(int64_t start, int count, int media, int64_t edge, std::vector<uint8_t>& out) const override {
    return appendLivePackets(p_, start, count, media, edge, out);
  }
  uint64_t identity() const override { return identity_; }

 private:
  const LiveProgram& p_;
  uint64_t identity_;
};

}  // namespace lanterna::serve
