#pragma once
// The one test of a link's mode text for each mode. The live-FLV mode differs
// from "vod" in several places (no ranges, no duration, sizes from each SPS).
#include <cstddef>
#include <cstring>

namespace lanterna {

// True for "flive" exactly; the text need not be terminated within its buffer.
template <size_t N>
bool isFliveMode(const char (&mode)[N]) {
  return std::strncmp(mode, "flive", N) == 0;
}

// True for "live" exactly: numbered batches of the program's own packets.
template <size_t N>
bool isLiveMode(const char (&mode)[N]) {
  return std::strncmp(mode, "live", N) == 0;
}

// True for "vod" exactly: an on-demand file fetched as byte ranges.
template <size_t N>
bool isVodMode(const char (&mode)[N]) {
  return std::strncmp(mode, "vod", N) == 0;
}

}  // namespace lanterna
