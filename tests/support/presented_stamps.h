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
  // Forgets the stamps so far and answers the last of them (0: none).
  uint32_t clear();

 private:
  mutable std::mutex lock_;
  std::vector<uint32_t> stamps_;
};

}  // namespace lanterna::test
