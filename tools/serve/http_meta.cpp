/*
 * Formats and reads HTTP dates and evaluates the conditional headers built on them and on entity
 * tags. If-None-Match compares tags weakly, while If-Range needs a strong match or an equal date.
 * Header text that cannot be read counts as no match.
 */
#include "tools/serve/http_meta.h"

#include <cstring>

namespace lanterna::serve {

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

// Dropping the weak mark from both sides makes W/"a" and "a" equal.
std::string_view opaque(std::string_view tag) { return tag.rfind("W/", 0) == 0 ? tag.substr(2) : tag; }

}  // namespace

std::string httpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool parseHttpDate(std::string_view text, std::time_t& out) {
  std::string s(trimOws(text));
  if (s.size() > 64) return false;
  // IMF-fixdate, the obsolete RFC 850 form, and asctime.
  static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                       "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    // A fresh tm for each form, so fields filled by a failed attempt do not leak into the next.
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), form, &tm);
    // The form must use up the whole text; trailing characters make it fail.
    if (end && *end == '\0') {
      out = ::timegm(&tm);
      // timegm reports failure as -1, so the second before 1970 began is refused too.
      return out != std::time_t(-1);
    }
  }
  return false;
}

bool noneMatchHits(std::string_view header, std::string_view etag) {
  header = trimOws(header);
  if (header == "*") return true;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view one = trimOws(header.substr(0, comma));
    if (!one.empty() && opaque(one) == opaque(etag)) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

bool ifRangeHolds(std::string_view header, std::string_view etag, std::time_t lastModified) {
  header = trimOws(header);
  if (header.rfind("W/", 0) == 0) return false;  // a weak tag never matches here
  if (!header.empty() && header.front() == '"') return header == etag && etag.rfind("W/", 0) != 0;
  std::time_t t;
  return parseHttpDate(header, t) && t == lastModified;
}

}  // namespace lanterna::serve
