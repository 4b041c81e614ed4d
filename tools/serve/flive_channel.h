// One flive stream's timeline, shared by all its viewers: each tag is built
// once, when its time comes, and handed to every connection.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/serve/flv_file.h"

namespace lanterna::serve {

using Tag = std::shared_ptr<const std::vector<uint8_t>>;

constexpr int64_t kFliveKeepMs = 10000;  // a flive viewer further behind than this is dropped

struct FliveChannel {
  std::shared_ptr<const MediaFile> file;
  std::mutex lock;
  int64_t lo = 0;         // tag index of ring.front()
  int64_t lastKey = -1;   // the latest key-frame tag in the ring
  std::deque<Tag> ring;
};

enum class FliveTake {
  Ok,
  Behind,      // g lies before what the channel keeps: that viewer has fallen too far behind
  Unreadable,  // the file no longer holds the next tag (it was cut since it was loaded)
};
// Tags from index g on whose time has come at channel time now, at most
// maxBytes of them (but at least one).
FliveTake takeTags(FliveChannel& ch, int64_t g, int64_t now, bool joining, size_t maxBytes, std::vector<Tag>& out);

// How far a viewer is behind, by what it has received rather than what the
// socket took: each tag handed to the socket is noted with its end in the
// body and its time; received says how much of the body the viewer's side
// has acknowledged. The lead it joined with (its key frame lies before the
// live edge) is not counted against it.
class FliveBacklog {
 public:
  FliveBacklog(int64_t joinTime, int64_t joinLeadMs) : lead_(joinLeadMs), at_(joinTime) {}
  void sent(uint64_t end, int64_t time) { inFlight_.push_back({end, time}); }
  int64_t behind(uint64_t received, int64_t now);

 private:
  struct Sent {
    uint64_t end;
    int64_t time;
  };
  int64_t lead_;
  int64_t at_;  // channel time of the last tag received
  std::deque<Sent> inFlight_;
};

// The channels by name. A changed file starts a new timeline; viewers of the
// old one keep theirs.
class FliveChannels {
 public:
  std::shared_ptr<FliveChannel> get(const std::string& name, const std::shared_ptr<const MediaFile>& file);
  // Lets go of channels nobody watches, and with them their file.
  void dropUnwatched();

 private:
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<FliveChannel>> channels_;
};

}  // namespace lanterna::serve
