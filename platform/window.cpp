/*
 * Holds the process-wide window system and dialogs pointers; both are null until set, are not
 * owned here, and are atomic so threads can read them without a lock.
 */
#include "platform/window.h"

#include <atomic>

namespace lanterna {

namespace {
std::atomic<WindowSystem*> gWindowSystem{nullptr};
}

WindowSystem* windowSystem() { return gWindowSystem.load(); }
void setWindowSystem(WindowSystem* ws) { gWindowSystem.store(ws); }

}  // namespace lanterna

#include "platform/dialogs.h"

namespace lanterna {

namespace {
std::atomic<Dialogs*> gDialogs{nullptr};
}

Dialogs* dialogs() { return gDialogs.load(); }
void setDialogs(Dialogs* d) { gDialogs.store(d); }

}  // namespace lanterna
