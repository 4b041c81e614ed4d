#include "tools/serve/forms.h"
#include "tools/serve/http_meta.h"
#include "tools/serve/media_cache.h"
#include "tools/serve/range.h"

namespace lanterna::serve {

Answer vodAnswer(const Request& req, const std::shared_ptr<OpenFile>& file, int vodMaxAge, std::time_t now) {
  const OpenFile& f = *file;
  uint64_t size = uint64_t(f.id.size);
  std::time_t modified = f.id.mtime.tv_sec;
  Answer a;
  // (Fields are added one by one: brace lists of them trip the compiler inside coroutines.)
  Fields validators;
  validators.emplace_back("ETag", f.etag);
  validators.emplace_back("Last-Modified", f.modified);
  validators.emplace_back("Cache-Control", "public, max-age=" + std::to_string(vodMaxAge));

  // If-None-Match decides when present; If-Modified-Since only without it.
  bool notModified = false;
  std::time_t since;
  if (!req.ifNoneMatch.empty()) notModified = noneMatchHits(req.ifNoneMatch, f.etag);
  else if (!req.ifModifiedSince.empty() && parseHttpDate(req.ifModifiedSince, since) && since <= now)
    notModified = modified <= since;  // a date in the future is no date
  if (notModified) {
    a.status = 304;
    a.fields = std::move(validators);
    return a;
  }

  // A range under If-Range applies only to the very file the client holds.
  bool useRange = !req.range.empty() && (req.ifRange.empty() || ifRangeHolds(req.ifRange, f.etag, modified));
  ByteRange r = useRange ? parseRange(req.range, size) : ByteRange{};
  if (r.kind == RangeKind::Unsatisfiable) {
    // The player knows the end of a file by this reason phrase, and only
    // looks for it when the header fails its check: so no Content-Type, no body.
    a.status = 416;
    a.reason = "Requested Range Not Satisfiable";
    a.fields.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    a.fields.emplace_back("Content-Length", "0");
    return a;
  }
  a.fields.reserve(8);
  a.fields.emplace_back("Content-Type", "video/x-flv");
  a.fields.emplace_back("Accept-Ranges", "bytes");
  a.first = 0;
  a.length = size;
  if (r.kind == RangeKind::Part) {
    a.status = 206;
    a.first = r.first;
    a.length = r.last - r.first + 1;
    a.fields.emplace_back("Content-Length", std::to_string(a.length));
    a.fields.emplace_back("Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                                               std::to_string(size));
  } else {
    a.fields.emplace_back("Content-Length", std::to_string(a.length));
  }
  for (auto& v : validators) a.fields.push_back(std::move(v));
  a.kind = BodyKind::File;
  a.file = file;
  return a;
}

}  // namespace lanterna::serve
