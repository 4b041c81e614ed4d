#include "support/presented_stamps.h"

#include "media/play_ctr.h"

namespace lanterna::test {

PresentedStamps::PresentedStamps() {
  setPresentObserver([this](const uint16_t*, int, int, uint32_t ts) {
    std::lock_guard<std::mutex> lock(lock_);
    stamps_.push_back(ts);
  });
}

PresentedStamps::~PresentedStamps() { setPresentObserver(nullptr); }

std::vector<uint32_t> PresentedStamps::stamps() const {
  std::lock_guard<std::mutex> lock(lock_);
  return stamps_;
}

uint32_t PresentedStamps::clear() {
  std::lock_guard<std::mutex> lock(lock_);
  const uint32_t last = stamps_.empty() ? 0 : stamps_.back();
  stamps_.clear();
  return last;
}

}  // namespace lanterna::test
