// The Range header of a file request: one byte range, or the whole file.
#pragma once

#include <cstdint>
#include <string_view>

namespace lanterna::serve {

enum class RangeKind {
  Whole,          // no usable Range header: 200 with the whole file
  Part,           // 206 with bytes first..last
  Unsatisfiable,  // 416
};

struct ByteRange {
  RangeKind kind = RangeKind::Whole;
  uint64_t first = 0, last = 0;
};

// Follows RFC 7233 for one range: "a-b", "a-" and "-n" over a resource of
// size bytes. Headers with another unit, bad syntax (also a > b) or more
// than one range are ignored, which the RFC allows: the whole file follows.
ByteRange parseRange(std::string_view header, uint64_t size);

}  // namespace lanterna::serve
