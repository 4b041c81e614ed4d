#include "core/player_app.h"

namespace lanterna {

PlayerApp& app() {
  static PlayerApp instance;
  return instance;
}

ProcessState& proc() {
  static ProcessState instance;
  return instance;
}

}  // namespace lanterna
