// Live channels fed by a stream that comes in: an FLV pushed over HTTP or a
// source pulled through libavformat (pull.h). A channel keeps the last two
// minutes of live packets and the last seconds of flive tags, stamped on the
// channel clock, so its time stamps and sequence numbers only ever rise,
// whatever the source does: a source that stops and comes back with time
// stamps from 0 goes on above everything handed out before.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/serve/flv_file.h"
#include "tools/serve/live_clock.h"
#include "tools/serve/streams.h"

namespace lanterna::serve {

// ---- body framing ----

// Decodes a chunked request body (RFC 9112, section 7.1) as it arrives.
class ChunkedDecoder {
 public:
  // Appends the payload of p[0, n) to out. False on bad framing.
  bool feed(const uint8_t* p, size_t n, std::vector<uint8_t>& out);
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Size, Extension, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf, Done };
  State state_ = State::Size;
  uint64_t left_ = 0;
  int digits_ = 0;
  size_t lineBytes_ = 0;
  bool trailerEmpty_ = true;
};

// ---- FLV tags as they come ----

struct InTag {
  uint8_t type = 0;
  uint32_t timestamp = 0;
  std::vector<uint8_t> data;
};

// Cuts an FLV byte stream into tags. Every length is checked before use.
class FlvTagReader {
 public:
  static constexpr size_t kMaxTagBytes = 8u << 20;
  // Appends the tags completed by p[0, n) to out. False with error set when
  // the bytes are not FLV (the stream is then refused as a whole).
  bool feed(const uint8_t* p, size_t n, std::vector<InTag>& out, std::string& error);
  bool headerSeen() const { return headerDone_; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  bool headerDone_ = false;
};

// ---- one channel ----

class LiveChannel : public LiveFeed {
 public:
  static constexpr int64_t kFliveHoldMs = 30000;  // flive viewers wait this long for a source to return

  LiveChannel(std::string name, const LiveClock& clock);
  const std::string& name() const { return name_; }

  // The source side. attach is false when another source feeds the channel.
  bool attach();
  void detach();
  // One tag of the attached source (its codecs already checked).
  void addTag(uint8_t type, uint32_t timestamp, const uint8_t* d, size_t n);

  bool sourceOn() const;
  struct Stats {
    bool sourceOn = false;
    uint64_t bytes = 0;          // media tag bytes taken in, over the channel's life
    uint64_t bitsPerSecond = 0;  // over the last few seconds; 0 without a source
  };
  Stats stats() const;
  // The picture parameters and sequence headers, once the source sent them.
  std::shared_ptr<const MediaFile> config() const;

  // LiveFeed: the numbered packets.
  int64_t edge(int64_t nowMs) const override;
  int64_t join(int64_t edge) const override;
  int64_t oldest() const override;
  int64_t readyTime(int64_t seq) const override;
  void appendStreamHeader(std::vector<uint8_t>& out) const override;
  int appendPackets(int64_t start, int count, int media, int64_t edge, std::vector<uint8_t>& out) const override;
  uint64_t identity() const override { return identity_; }

  // flive: a viewer starts at tag g, the latest key frame (or, while no
  // source is on, the next tag to come), after the FLV head stamped joinTime;
  // false without a config or when the source has been gone too long.
  bool fliveStart(int64_t& g, int64_t& joinTime, std::vector<uint8_t>& head) const;
  enum class Take { Ok, Behind, Ended };
  // Tags from index g on, at most maxBytes of them (but at least one).
  // Behind: g was let go (more than 10 s behind); Ended: no source for 30 s.
  Take fliveTake(int64_t g, size_t maxBytes, std::vector<FlvTagBytes>& out) const;

 private:
  struct Stored {
    int64_t ready;  // channel time at which it may be answered
    LivePacket packet;
  };
  struct FliveEntry {
    int64_t arrived;
    bool keyFrame;
    FlvTagBytes bytes;
  };

  int64_t mapTime(uint8_t type, uint32_t ts, int64_t now);
  void rebuildConfig();
  void pushFlive(int64_t now, bool key, uint8_t type, uint32_t time, const uint8_t* d, size_t n);
  void trim(int64_t now);
  int64_t sealedEdge(int64_t t) const;
  void restartTimeline();

  const std::string name_;
  const LiveClock& clock_;
  const uint64_t identity_;

  mutable std::mutex lock_;
  unsigned epoch_;  // the clock's, when this timeline began
  bool on_ = false;
  int64_t downSince_ = 0;
  uint64_t bytesIn_ = 0, windowBytes_ = 0, bitsPerSecond_ = 0;
  int64_t windowStart_ = -1;

  // Source time to channel time: out = ts + offset_.
  bool mapped_ = false;
  int64_t offset_ = 0, srcMax_ = 0;
  int64_t lastOut_ = -1;
  int64_t lastOutByType_[2] = {-1, -1};

  // Configuration as the source last sent it.
  std::vector<uint8_t> avcTag_, aacTag_;
  MediaFile params_;  // sps, pps, nal length size, aac, width, height, frame rate
  std::shared_ptr<const MediaFile> config_;

  // Live packets: packets_[i] has sequence number firstSeq_ + i.
  std::deque<Stored> packets_;
  std::deque<int64_t> joins_;
  int64_t firstSeq_ = -1;
  bool numbersFromZero_ = false;  // after running out of numbers
  size_t packetBytes_ = 0;
  int64_t lastReady_ = 0;
  mutable int64_t sealed_ = -1;  // latest channel time a reader has looked at

  // flive tags: ring_[i] has index ringLo_ + i.
  std::deque<FliveEntry> ring_;
  int64_t ringLo_ = 0, lastKey_ = -1;
  size_t ringBytes_ = 0;
};

// Reads one source's FLV bytes into a channel: checks the codecs, attaches
// the channel once it knows the stream is H.264, and detaches when destroyed.
// Tags go on to the channel when their time comes: a source faster than real
// time (a file sent whole) is held here, and its reader waits while more
// than kHoldMs of it is held.
class IngestSession {
 public:
  static constexpr int64_t kEarlyMs = 500;  // how far ahead of its own pace a tag may go out
  static constexpr int64_t kHoldMs = 2000;

  explicit IngestSession(std::shared_ptr<LiveChannel> channel) : channel_(std::move(channel)) {}
  ~IngestSession();
  IngestSession(const IngestSession&) = delete;
  IngestSession& operator=(const IngestSession&) = delete;

  // 0 while the bytes are taken; otherwise the status that refuses the
  // stream (400 not FLV, 409 another source, 415 another codec), why says more.
  int feed(const uint8_t* p, size_t n, std::string& why);
  // Hands the tags whose time has come to the channel. Returns the ms until
  // the next held one is due, 0 when none is held.
  int64_t release();
  // Media time held back, in ms.
  int64_t heldMs() const;
  bool attached() const { return attached_; }
  bool flvSeen() const { return reader_.headerSeen(); }
  uint64_t tags() const { return tagCount_; }

 private:
  int take(InTag& t, std::string& why);

  std::shared_ptr<LiveChannel> channel_;
  FlvTagReader reader_;
  std::vector<InTag> tags_, early_;
  std::deque<InTag> held_;
  size_t earlyBytes_ = 0;
  bool attached_ = false;
  uint64_t tagCount_ = 0;
  // The source's own pace: its time stamps against this process's clock.
  bool paced_ = false;
  int64_t srcFirst_ = 0, srcMax_ = 0;
  std::chrono::steady_clock::time_point wallFirst_;
};

// Every live channel fed from outside, by name.
class ChannelHub {
 public:
  explicit ChannelHub(const LiveClock& clock) : clock_(clock) {}
  std::shared_ptr<LiveChannel> find(const std::string& name) const;
  std::shared_ptr<LiveChannel> open(const std::string& name);
  std::vector<std::shared_ptr<LiveChannel>> all() const;

 private:
  const LiveClock& clock_;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<LiveChannel>> channels_;
};

// ---- ingest keys ----

// The keys file: one "NAME KEY" a line; blank lines and lines starting with
// "#" are skipped. Keys are compared in constant time and never logged.
class IngestKeys {
 public:
  bool load(const std::string& path, std::string& error);
  bool loaded() const { return loaded_; }
  bool has(const std::string& name) const { return keys_.count(name) > 0; }
  bool check(const std::string& name, const std::string& key) const;
  std::vector<std::string> names() const;

 private:
  bool loaded_ = false;
  std::map<std::string, std::string> keys_;
};

// Whether a push to name with key may go on: 0, or 403 with why set. Without
// a keys file only a server that listens on loopback alone takes pushes.
int admitPush(const IngestKeys& keys, bool loopbackOnly, const std::string& name, const std::string& key,
              std::string& why);

// The value of "key" in a query string, percent-decoded; empty when absent.
std::string queryKey(const std::string& query);
// A request line or target with every key value replaced by "-", for logs.
std::string redactKeys(const std::string& text);
// Whether host names only loopback addresses (127.0.0.0/8, ::1, localhost).
bool loopbackHost(const std::string& host);

}  // namespace lanterna::serve
