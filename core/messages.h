#pragma once
// The caption every message box of the program is shown under.

namespace lanterna {

inline constexpr const char16_t* kCaption = u"Lanterna";

}  // namespace lanterna
