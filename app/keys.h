#pragma once
// Keys, taps and the two one-second timers of the main window.
#include <cstdint>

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

// Desktop keys that players share, next to the handset keys: Space and P
// pause or resume, F is full screen as key 5, Q exits (Ctrl+Q arrives as Q).
inline constexpr uint32_t kKeySpace = 0x20;
inline constexpr uint32_t kKeyF = 0x46;
inline constexpr uint32_t kKeyP = 0x50;
inline constexpr uint32_t kKeyQ = 0x51;

// The handset's virtual-key codes, as the platform's key map delivers them.
inline constexpr uint32_t kKeyLeft = 0x25;
inline constexpr uint32_t kKeyUp = 0x26;
inline constexpr uint32_t kKeyRight = 0x27;
inline constexpr uint32_t kKeyDown = 0x28;
inline constexpr uint32_t kKeyBack = 0x1B;
inline constexpr uint32_t kKeyHome = 0x5B;
inline constexpr uint32_t kKeySoftLeft = 0x70;   // then soft right, talk
inline constexpr uint32_t kKeyEnd = 0x73;
inline constexpr uint32_t kKeySideVolumeUp = 0x75;
inline constexpr uint32_t kKeySideVolumeDown = 0x76;
inline constexpr uint32_t kKeyAppFirst = 0xC1;   // the application buttons
inline constexpr uint32_t kKeyAppLast = 0xC6;

}  // namespace lanterna
