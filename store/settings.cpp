/*
 * Writes the five settings as one line of text and scans that line back into the shared PlayerApp.
 * loadSettings either sets all the defaults or hands the file's text to scanSettings, which
 * expects the keys in the very order saveSettings prints them, so the two must change together.
 */
#include "store/settings.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "core/player_app.h"
#include "platform/text_file.h"

namespace lanterna {

namespace {

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// One "%d" of the scan: leading white space, an optional sign, digits.
bool scanInt(const std::string& s, size_t& pos, int32_t& out) {
  size_t p = pos;
  while (p < s.size() && isSpace(s[p])) ++p;
  bool negative = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
  if (p >= s.size() || !std::isdigit(static_cast<unsigned char>(s[p]))) return false;
  int64_t v = 0;
  while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
    // Once v reaches 2^40 further digits are passed over but not added, so v cannot overflow, and
    // it is already large enough to be clamped below.
    if (v < (int64_t{1} << 40)) v = v * 10 + (s[p] - '0');
    ++p;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  out = static_cast<int32_t>(v);
  pos = p;
  return true;
}

}  // namespace

std::string settingsPath() { return proc().programFolder + "setting.dat"; }

int saveSettings() {
  PlayerApp& a = app();
  char line[128];
  // The line fits: 32 characters of keys and blanks plus five numbers of at most 11 characters
  // make 87, so n is the full length.
  int n = std::snprintf(line, sizeof line, "ACESS=%d LIMIT=%d VOL=%d RATIO=%d TIMES=%d", a.ACESS, a.LIMIT,
                        a.VOL.load(), a.RATIO, a.TIMES);
  return writeFileAtomically(settingsPath(), std::string(line, static_cast<size_t>(n))) ? 1 : 0;
}

void scanSettings(const std::string& s) {
  PlayerApp& a = app();
  // VOL is scanned into a plain copy, as the table needs an int32_t pointer. Starting from the
  // present value keeps it when the scan stops early.
  int32_t vol = a.VOL.load();
  struct Item {
    const char* key;
    int32_t* field;
  } items[] = {{"ACESS=", &a.ACESS}, {"LIMIT=", &a.LIMIT}, {"VOL=", &vol}, {"RATIO=", &a.RATIO}, {"TIMES=", &a.TIMES}};
  size_t pos = 0;
  for (size_t i = 0; i < 5; ++i) {
    if (i > 0)  // the blank between items takes any run of white space, also none
      while (pos < s.size() && isSpace(s[pos])) ++pos;
    const std::string key = items[i].key;
    // The first mismatch ends the scan: "ACESS=1 VOL=5" sets ACESS alone, because LIMIT= is due
    // next.
    if (s.compare(pos, key.size(), key) != 0) break;
    pos += key.size();
    int32_t v;
    if (!scanInt(s, pos, v)) break;
    *items[i].field = v;
  }
  a.VOL = vol;
}

void loadSettings() {
  std::string text;
  if (!readTextFile(settingsPath(), text, 4096)) {
    PlayerApp& a = app();
    a.ACESS = kDefaultACESS;
    a.LIMIT = kDefaultLIMIT;
    a.VOL = kDefaultVOL;
    a.RATIO = kDefaultRATIO;
    a.TIMES = kDefaultTIMES;
    return;
  }
  scanSettings(text);
}

}  // namespace lanterna
