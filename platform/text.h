#pragma once
// Conversions between the 8-bit texts (UTF-8 is this platform's code page) and
// the UTF-16 texts of windows, dialogs and the status lines.
#include <string>
#include <string_view>

namespace lanterna {

std::u16string toUtf16(std::string_view utf8);   // malformed bytes become U+FFFD
std::string toUtf8(std::u16string_view utf16);   // lone surrogates become U+FFFD

}  // namespace lanterna
