#pragma once
// The five user settings in "setting.dat" in the program folder: one line
// "ACESS=%d LIMIT=%d VOL=%d RATIO=%d TIMES=%d" without a line end.
#include <string>

namespace lanterna {

inline constexpr int kDefaultACESS = 0;
inline constexpr int kDefaultLIMIT = 1024000;
inline constexpr int kDefaultVOL = 10;
inline constexpr int kDefaultRATIO = 0;
inline constexpr int kDefaultTIMES = 10;

// The file's path: the program folder followed by "setting.dat".
std::string settingsPath();
// 1 written, 0 when it cannot be written (the settings stay in memory).
int saveSettings();
// Without a file: the defaults. Otherwise the scan: keys exact, any white
// space between items, values unvalidated; fields not reached keep their value.
void loadSettings();
// The scan on given text, for loadSettings and its tests.
void scanSettings(const std::string& text);

}  // namespace lanterna
