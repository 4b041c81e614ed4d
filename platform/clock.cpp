/*
 * Supplies the millisecond clock in force: the system's own, unless another was installed, which
 * the installer must keep alive.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace lanterna {

namespace {

class SystemClock : public Clock {
 public:
  uint32_t tickCount() override {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Cutting to 32 bits wraps after about 49.7 days, so measure intervals by unsigned
    // subtraction.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }
  void sleep(int ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

SystemClock gSystemClock;
std::atomic<Clock*> gClock{nullptr};

}  // namespace

Clock& clock() {
  Clock* c = gClock.load(std::memory_order_acquire);
  return c ? *c : gSystemClock;
}

void setClock(Clock* c) { gClock.store(c, std::memory_order_release); }

}  // namespace lanterna
