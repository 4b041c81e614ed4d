/*
 * Turns a Range header into the bytes to send: it checks the unit, picks out the single range in
 * the list and cuts it to the file's size. A header it cannot use gives the whole file.
 */
#include "tools/serve/range.h"

#include "tools/serve/http_meta.h"

#include <cctype>
#include <limits>

namespace lanterna::serve {
namespace {

// Decimal digits only; saturates instead of overflowing.
bool number(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    // The test comes before the multiplication, so v never wraps: 1844674407370955161 followed by
    // 5 still fits, followed by 6 it stays at the maximum.
    v = v > (std::numeric_limits<uint64_t>::max() - d) / 10 ? std::numeric_limits<uint64_t>::max()
                                                            : v * 10 + d;
  }
  return true;
}

}  // namespace

ByteRange parseRange(std::string_view h, uint64_t size) {
  ByteRange whole;
  h = trimOws(h);
  size_t eq = h.find('=');
  if (eq == std::string_view::npos) return whole;
  std::string_view unit = trimOws(h.substr(0, eq));
  if (unit.size() != 5) return whole;
  for (size_t i = 0; i < 5; ++i)
    if (std::tolower(static_cast<unsigned char>(unit[i])) != "bytes"[i]) return whole;

  std::string_view spec;
  int specs = 0;
  std::string_view rest = h.substr(eq + 1);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = trimOws(rest.substr(0, comma));
    if (!item.empty()) {  // the list rule lets empty elements stand
      spec = item;
      ++specs;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (specs != 1) return whole;

  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  ByteRange r;
  uint64_t first = 0, last = 0;
  if (a.empty()) {
    if (!number(b, last)) return whole;
    // An empty file leaves here, or size - 1 below would wrap. Of 1000 bytes, -200 gives 800 to
    // 999 and -5000 gives 0 to 999.
    if (last == 0 || size == 0) return {RangeKind::Unsatisfiable, 0, 0};
    r.kind = RangeKind::Part;
    r.first = size - (last < size ? last : size);
    r.last = size - 1;
    return r;
  }
  if (!number(a, first)) return whole;
  if (b.empty()) {
    last = std::numeric_limits<uint64_t>::max();
  } else if (!number(b, last) || last < first) {
    return whole;
  }
  // This also catches size 0 before size - 1 is taken. Of 1000 bytes, 900-2000 gives 900 to 999,
  // and 1000- is unsatisfiable.
  if (first >= size) return {RangeKind::Unsatisfiable, 0, 0};
  r.kind = RangeKind::Part;
  r.first = first;
  r.last = last < size - 1 ? last : size - 1;
  return r;
}

}  // namespace lanterna::serve
