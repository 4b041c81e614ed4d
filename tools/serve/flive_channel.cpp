#include "tools/serve/flive_channel.h"

#include "tools/serve/streams.h"

#include <algorithm>

namespace lanterna::serve {

std::shared_ptr<FliveChannel> FliveChannels::get(const std::string& name,
                                                 const std::shared_ptr<const MediaFile>& file) {
  std::lock_guard<std::mutex> g(lock_);
  auto& ch = channels_[name];
  if (!ch || ch->file != file) {
    ch = std::make_shared<FliveChannel>();
    ch->file = file;
  }
  return ch;
}

int64_t FliveBacklog::behind(uint64_t received, int64_t now) {
  while (!inFlight_.empty() && inFlight_.front().end <= received) {
    at_ = inFlight_.front().time;
    inFlight_.pop_front();
  }
  // All it was sent has arrived: it is as close to live as the channel lets it be.
  if (inFlight_.empty()) at_ = std::max(at_, now - lead_);
  return std::max<int64_t>(0, now - lead_ - at_);
}

void FliveChannels::dropUnwatched() {
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = channels_.begin(); it != channels_.end();)
    it = it->second.use_count() == 1 ? channels_.erase(it) : std::next(it);
}

FliveTake takeTags(FliveChannel& ch, int64_t g, int64_t now, bool joining, size_t maxBytes, std::vector<Tag>& out) {
  const MediaFile& m = *ch.file;
  int64_t n = int64_t(m.mediaTags.size());
  std::lock_guard<std::mutex> lock(ch.lock);
  int64_t hi = ch.lo + int64_t(ch.ring.size());
  // Nobody watched for a while, or a new viewer's key frame was let go: start the ring there.
  if (ch.ring.empty() || g > hi || (joining && g < ch.lo)) {
    ch.ring.clear();
    ch.lo = hi = g;
    ch.lastKey = -1;
  }
  if (g < ch.lo) return FliveTake::Behind;
  while (fliveTime(m, hi) <= now && hi - g < 4096) {
    auto t = std::make_shared<std::vector<uint8_t>>();
    if (!appendFliveTag(m, hi, *t)) {
      if (g == hi) return FliveTake::Unreadable;
      break;  // what was built before it still goes out
    }
    const FlvTag& ft = m.tags[m.mediaTags[size_t(hi % n)]];
    if (ft.type == 9 && ft.keyFrame) ch.lastKey = hi;
    ch.ring.push_back(std::move(t));
    ++hi;
  }
  // Keep the last seconds, and always the latest key frame on, where viewers join.
  while (ch.lo < ch.lastKey && fliveTime(m, ch.lo) < now - kFliveKeepMs) {
    ch.ring.pop_front();
    ++ch.lo;
  }
  if (g < ch.lo) return FliveTake::Behind;
  size_t bytes = 0;
  for (int64_t i = g; i < hi && out.size() < 512; ++i) {
    const Tag& t = ch.ring[size_t(i - ch.lo)];
    if (!out.empty() && bytes + t->size() > maxBytes) break;
    bytes += t->size();
    out.push_back(t);
  }
  return FliveTake::Ok;
}

}  // namespace lanterna::serve
