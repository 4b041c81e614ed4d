// Arbitrary answer bodies through the chunked decoder, cut into blocks where
// the first byte says: whatever the cuts, the body is the same, never longer
// than what came in, and a broken framing stays broken.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/chunked_body.h"

namespace {

struct Out {
  std::string body;
  lanterna::ChunkedBody::Result last = lanterna::ChunkedBody::Result::Body;
};

Out decode(const uint8_t* data, size_t size, size_t block) {
  lanterna::ChunkedBody decoder;
  Out out;
  for (size_t pos = 0; pos < size;) {
    const size_t n = size - pos < block ? size - pos : block;
    std::vector<uint8_t> bytes(data + pos, data + pos + n);  // exact size: overreads are caught
    size_t body = 0;
    out.last = decoder.decode(bytes.data(), bytes.size(), body);
    if (body > n) __builtin_trap();
    out.body.append(reinterpret_cast<const char*>(bytes.data()), body);
    pos += n;
    if (out.last != lanterna::ChunkedBody::Result::Body) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t block = size_t(data[0] % 64) + 1;
  const Out whole = decode(data + 1, size - 1, size);
  const Out cut = decode(data + 1, size - 1, block);
  if (whole.body != cut.body || whole.last != cut.last) __builtin_trap();
  return 0;
}
