#pragma once
// The handset's virtual-key codes, as the platform's key map delivers them to
// the window procedure (app/keys.h acts on them).
#include <cstdint>

namespace lanterna {

// Desktop keys that players share, next to the handset keys: Space and P
// pause or resume, F is full screen as key 5, Q exits (Ctrl+Q arrives as Q).
inline constexpr uint32_t kKeySpace = 0x20;
inline constexpr uint32_t kKey5 = 0x35;      // full screen, through the accelerator table
inline constexpr uint32_t kKeyF = 0x46;
inline constexpr uint32_t kKeyP = 0x50;
inline constexpr uint32_t kKeyQ = 0x51;

inline constexpr uint32_t kKeyLeft = 0x25;
inline constexpr uint32_t kKeyUp = 0x26;
inline constexpr uint32_t kKeyRight = 0x27;
inline constexpr uint32_t kKeyDown = 0x28;
inline constexpr uint32_t kKeyBack = 0x1B;
inline constexpr uint32_t kKeyHome = 0x5B;
inline constexpr uint32_t kKeySoftLeft = 0x70;
inline constexpr uint32_t kKeySoftRight = 0x71;
inline constexpr uint32_t kKeyTalk = 0x72;
inline constexpr uint32_t kKeyEnd = 0x73;
inline constexpr uint32_t kKeySideVolumeUp = 0x75;
inline constexpr uint32_t kKeySideVolumeDown = 0x76;
inline constexpr uint32_t kKeyAppFirst = 0xC1;   // the application buttons
inline constexpr uint32_t kKeyAppLast = 0xC6;

}  // namespace lanterna
