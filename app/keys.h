#pragma once
// Keys, taps and the two one-second timers of the main window.
#include <cstdint>

#include "platform/key_codes.h"

namespace lanterna {

void onKeyDown(uint32_t virtualKey);
void onKeyUp(uint32_t virtualKey);
void onTap();
// Every timer message of the main window: keyboard focus, then the tick.
void onTimerMessage();
// The keep-alive timer's work: the screen does not blank while the program runs.
void keepAwake();
// The screensaver is held off while a stream plays and is not paused.
void updateScreenSaver();

// The key codes themselves are the platform's: platform/key_codes.h.

}  // namespace lanterna
