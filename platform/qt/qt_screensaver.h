#pragma once
// Holds the desktop's screensaver off through the session bus's
// org.freedesktop.ScreenSaver service (Inhibit / UnInhibit). Where there is
// no session bus, or no such service on it, it does nothing and says nothing.
// User-interface thread only.
#include <cstdint>
#include <memory>

namespace lanterna::qt {

class ScreenSaverInhibitor {
 public:
  ScreenSaverInhibitor();
  ~ScreenSaverInhibitor();
  // Asks for the inhibition or gives it back; repeated calls with the same
  // value send nothing. The calls do not wait for the bus.
  void setInhibited(bool on);
  // Gives the inhibition back and waits (briefly) for the bus to take the
  // call, so it is not lost when the process ends right after.
  void releaseNow();
  // True while the service holds an inhibition for this program (tests).
  bool held() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lanterna::qt
