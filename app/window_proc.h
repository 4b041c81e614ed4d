#pragma once
// The main window procedure: every event of the main window arrives here as a
// Message, from Qt or from the recording fake.
#include "platform/window.h"

namespace lanterna {

long mainWindowProc(const Message& message);

}  // namespace lanterna
