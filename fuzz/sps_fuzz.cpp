// parseSpsSize over arbitrary bytes: no read outside them, and any size it
// reports is a picture the 16-bit size fields can hold.
#include <cstddef>
#include <cstdint>

#include "media/avc_config.h"

using namespace lanterna;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t width = -1, height = -1;
  if (parseSpsSize(data, size, width, height)) {
    if (width < 1 || width > 65535 || height < 1 || height > 65535) __builtin_trap();
  } else if (width != -1 || height != -1) {
    __builtin_trap();
  }
  return 0;
}
