#include "app/startup.h"

namespace lanterna {

// The start-up steps that belong to other layers.
StartupHooks defaultStartupHooks() {
  StartupHooks h;
  return h;
}

}  // namespace lanterna
