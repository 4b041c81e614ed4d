// Arbitrary first blocks of an answer through the header parse and the 416
// check, in both modes. The first byte picks the mode; the rest is the block,
// cut to the receive block size as the receive loop does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/http_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool flive = data[0] & 1;
  size_t n = size - 1;
  if (n > static_cast<size_t>(lanterna::kBlockSize)) n = lanterna::kBlockSize;
  // An exact-size copy, so any read past the received bytes is caught.
  std::vector<uint8_t> block(data + 1, data + 1 + n);
  lanterna::ParsedHeader header;
  const bool ok = lanterna::parseHeader(block.data(), static_cast<int32_t>(n), flive, header);
  if (ok) {
    if (header.headerLength < 4 || header.headerLength > static_cast<int32_t>(n)) __builtin_trap();
    if (header.contentLength < 0 || (header.hasTotal && header.total < 0)) __builtin_trap();
    if (std::memcmp(block.data() + header.headerLength - 4, "\r\n\r\n", 4) != 0) __builtin_trap();
  }
  lanterna::isRangeNotSatisfiable(block.data(), static_cast<int32_t>(n));
  return 0;
}
