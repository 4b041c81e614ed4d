#pragma once
// Small value types shared by the platform interfaces and the program.
#include <cstdint>

namespace lanterna {

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

}  // namespace lanterna
