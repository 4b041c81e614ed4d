#include <charconv>

#include "tools/serve/forms.h"
#include "tools/serve/http_meta.h"
#include "tools/serve/media_cache.h"
#include "tools/serve/range.h"

namespace lanterna::serve {
namespace {

void addNumber(std::string& to, uint64_t v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  to.append(buf, size_t(end - buf));
}

}  // namespace

// The header lines go out as one block: a vod request is the one the server
// answers most, and each field kept apart would cost its own strings.
Answer vodAnswer(const Request& req, const std::shared_ptr<OpenFile>& file, int vodMaxAge, std::time_t now) {
  OpenFile& f = *file;
  uint64_t size = uint64_t(f.id.size);
  std::time_t modified = f.id.mtime.tv_sec;
  Answer a;
  const std::string& validators = f.validatorLines(vodMaxAge);

  // If-None-Match decides when present; If-Modified-Since only without it.
  bool notModified = false;
  std::time_t since;
  if (!req.ifNoneMatch.empty()) notModified = noneMatchHits(req.ifNoneMatch, f.etag);
  else if (!req.ifModifiedSince.empty() && parseHttpDate(req.ifModifiedSince, since) && since <= now)
    notModified = modified <= since;  // a date in the future is no date
  if (notModified) {
    a.status = 304;
    a.lines = validators;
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
    a.lines = "Content-Range: bytes */";
    addNumber(a.lines, size);
    a.lines += "\r\nContent-Length: 0\r\n";
    return a;
  }
  std::string& h = a.lines;
  h.reserve(192 + validators.size());
  h += "Content-Type: video/x-flv\r\nAccept-Ranges: bytes\r\nContent-Length: ";
  a.first = 0;
  a.length = size;
  if (r.kind == RangeKind::Part) {
    a.status = 206;
    a.first = r.first;
    a.length = r.last - r.first + 1;
    addNumber(h, a.length);
    h += "\r\nContent-Range: bytes ";
    addNumber(h, r.first);
    h += '-';
    addNumber(h, r.last);
    h += '/';
    addNumber(h, size);
  } else {
    addNumber(h, a.length);
  }
  h += "\r\n";
  h += validators;
  a.kind = BodyKind::File;
  a.file = file;
  return a;
}

}  // namespace lanterna::serve
