#pragma once
// The time stamps of the pictures presented while it lives, in the order
// they were shown: it is the present observer meanwhile. For tests that link
// the media layer.
#include <cstdint>
#include <mutex>
#include <vector>

namespace lanterna::test {

class PresentedStamps {
 public:
  PresentedStamps();
  ~PresentedStamps();
  PresentedStamps(const PresentedStamps&) = delete;
  PresentedStamps& operator=(const PresentedStamps&) = delete;
  std::vector<uint32_t> stamps() const;
  // Each picture's stamp with the steady-clock ms at which it was presented.
  struct Shown {
    uint32_t ts;
    int64_t atMs;
  };
  std::vector<Shown> shown() const;
  // Forgets the stamps so far and answers the last of them (0: none).
  uint32_t clear();

 private:
  mutable std::mutex lock_;
  std::vector<uint32_t> stamps_;
  std::vector<int64_t> times_;
};

}  // namespace lanterna::test
