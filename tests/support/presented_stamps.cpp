/*
 * Records each presented picture's stamp and time through the present observer, which the
 * constructor sets and the destructor removes. The observer and the readers share two parallel
 * vectors under one lock.
 */
#include "support/presented_stamps.h"

#include <chrono>

#include "media/play_ctr.h"

namespace lanterna::test {

PresentedStamps::PresentedStamps() {
  setPresentObserver([this](const uint16_t*, int, int, uint32_t ts) {
    // Read before taking the lock, so that waiting for a reader does not shift the recorded time.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::lock_guard<std::mutex> lock(lock_);
    stamps_.push_back(ts);
    times_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  });
}

PresentedStamps::~PresentedStamps() { setPresentObserver(nullptr); }

std::vector<uint32_t> PresentedStamps::stamps() const {
  std::lock_guard<std::mutex> lock(lock_);
  return stamps_;
}

std::vector<PresentedStamps::Shown> PresentedStamps::shown() const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<Shown> out;
  for (size_t i = 0; i < stamps_.size(); ++i) out.push_back({stamps_[i], times_[i]});
  return out;
}

uint32_t PresentedStamps::clear() {
  std::lock_guard<std::mutex> lock(lock_);
  const uint32_t last = stamps_.empty() ? 0 : stamps_.back();
  // Both vectors are emptied together because shown() pairs them by index.
  stamps_.clear();
  times_.clear();
  return last;
}

}  // namespace lanterna::test
