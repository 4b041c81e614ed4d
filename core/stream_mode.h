#pragma once
// The one test of a link's mode text for the live-FLV mode, which differs
// from "vod" in several places (no ranges, no duration, sizes from each SPS).
#include <cstddef>
#include <cstring>

namespace lanterna {

// True for "flive" exactly; the text need not be terminated within its buffer.
template <size_t N>
bool isFliveMode(const char (&mode)[N]) {
  return std::strncmp(mode, "flive", N) == 0;
}

}  // namespace lanterna
