#pragma once
// The millisecond tick count and sleep. Tests may install their own clock so
// that the timed rules run without waiting in real time.
#include <cstdint>

namespace lanterna {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint32_t tickCount() = 0;  // milliseconds, wraps like the handset's
  virtual void sleep(int ms) = 0;
};

Clock& clock();              // the one in force
void setClock(Clock* clock);  // nullptr restores the real clock

inline uint32_t tickCount() { return clock().tickCount(); }
inline void sleepMs(int ms) { clock().sleep(ms); }

}  // namespace lanterna
