#include <algorithm>
#include <map>

#include "tools/serve/forms.h"
#include "tools/serve/http_meta.h"
#include "tools/serve/portal.h"

namespace lanterna::serve {
namespace {

constexpr int kLiveWaitMs = 2000;    // the longest wait at the live edge
constexpr int64_t kHoldMs = 120000;  // how far back a live request may start
constexpr int kPastMaxAge = 86400;   // a live answer that lies wholly in the past never changes

}  // namespace

bool parseLiveQuery(std::string_view query, LiveQuery& out) {
  std::map<std::string, std::string> q;
  size_t pos = 0;
  while (!query.empty()) {
    size_t amp = query.find('&', pos);
    std::string_view item = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    size_t eq = item.find('=');
    std::string key, value;
    if (eq == std::string_view::npos || !percentDecode(item.substr(0, eq), key) ||
        !percentDecode(item.substr(eq + 1), value)) {
      if (!item.empty()) return false;
    } else {
      q[key] = value;
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  LiveQuery r;
  if (!q.count("startseq") || !q.count("count") || !q.count("media") || !parseInt(q["startseq"], r.startSeq) ||
      !parseInt(q["count"], r.count) || !parseInt(q["media"], r.media) || r.startSeq < -1 || r.count < 1 ||
      r.media < -1)
    return false;
  r.count = std::min(r.count, kMaxLiveCount);
  out = r;
  return true;
}

Answer liveAnswer(const Request& req, const LiveQuery& q, const LiveSource& src, int64_t now, bool waited) {
  const LiveFeed& p = *src.feed;
  const int seg = src.segmentMs;
  // Answers come in whole segments of the channel clock. S = -1, an S older
  // than what is held and one ahead of the clock (numbers from before a lost
  // state file or a moved origin) join at the latest key frame before the
  // last complete segment's end: the same answer for everyone within a
  // segment. Otherwise the answer waits until a whole segment after S's own
  // is complete, so a caught-up player asks once per segment.
  bool header = q.startSeq < 0;
  int64_t held = std::max<int64_t>(p.oldest(), now > kHoldMs ? p.edge(now - kHoldMs) : 0);
  bool ahead = q.startSeq > p.edge(now + 2 * int64_t(seg));
  bool fromJoin = q.startSeq < 0 || q.startSeq < held || ahead;
  int64_t readyAt = fromJoin ? seg - 1 : (p.segmentOf(q.startSeq, seg) + 2) * seg - 1;
  if (readyAt > now && !waited) {
    Answer wait;
    wait.waitMs = int(std::min<int64_t>(readyAt - now, std::max<int64_t>(kLiveWaitMs, seg + 500)));
    return wait;
  }
  int64_t end = p.segmentEnd(liveLatestSegment(now, seg), seg);
  int64_t start = fromJoin ? p.join(end) : q.startSeq;
  // A stopped source: nothing after S. Wait for news a segment, as at the edge.
  bool nothingNew = src.outside && !fromJoin && end <= start + 1;
  if (nothingNew && !waited) {
    Answer wait;
    wait.waitMs = int(std::max<int64_t>(1, (liveLatestSegment(now, seg) + 2) * seg - 1 - now));
    return wait;
  }
  bool edgeBound = false;
  if (end <= start) {
    // Only when the wait ran out (S just ahead of the clock): what exists, as before.
    end = p.edge(now);
    edgeBound = true;
  }
  if (nothingNew && end <= start + 1) end = start;  // no packets rather than S once more
  std::vector<uint8_t> body;
  if (header) p.appendStreamHeader(body);
  int n = p.appendPackets(start, q.count, q.media, end, body);

  // Validators that are the same for everyone who gets these bytes.
  uint64_t h = src.identity;
  for (uint64_t v : {uint64_t(start), uint64_t(end), uint64_t(q.count), uint64_t(int64_t(q.media)), uint64_t(header),
                     uint64_t(n)})
    h = fnv(h, v);
  std::string etag = "\"" + hex(h, 16) + "\"";
  std::string cache;
  if (n == 0) cache = "no-cache";
  else if (n == q.count && !fromJoin && !edgeBound) cache = "public, max-age=" + std::to_string(kPastMaxAge);
  else cache = "public, max-age=" + std::to_string(std::max(1, (seg + 999) / 1000));

  Answer a;
  if (!req.ifNoneMatch.empty() && n > 0 && noneMatchHits(req.ifNoneMatch, etag)) {
    a.status = 304;
    a.fields.emplace_back("ETag", etag);
    a.fields.emplace_back("Cache-Control", cache);
    return a;
  }
  uint64_t L = body.size();
  // The player's header check wants Content-Range in this mode as well.
  std::string range = L ? "bytes 0-" + std::to_string(L - 1) + "/" + std::to_string(L) : "bytes */0";
  a.fields.emplace_back("Content-Type", "application/octet-stream");
  a.fields.emplace_back("Content-Length", std::to_string(L));
  a.fields.emplace_back("Content-Range", range);
  a.fields.emplace_back("Cache-Control", cache);
  a.fields.emplace_back("ETag", etag);
  a.kind = BodyKind::Bytes;
  a.body = std::move(body);
  return a;
}

}  // namespace lanterna::serve
