/*
 * Keeps two lists of streams in memory, moves them to and from small text files, and sets the
 * player's start addresses from a one-line file. A list needs setFileName before load or save,
 * since both use the stored path. add changes memory alone, so a new order reaches the file with
 * the next save. The slots below entryCount are the valid ones; what lies behind them is ignored.
 */
#include "store/link_list.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/player_app.h"
#include "platform/text.h"
#include "platform/text_file.h"

namespace lanterna {

namespace {

// Copies a zero-terminated text into a field cleared first, cut to the field.
template <size_t N>
void copyField(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  // Copying at most N - 1 bytes leaves the last zero of the fill above in place, so the field is
  // terminated even when the text is cut.
  std::memcpy(field, text, strnlen(text, N - 1));
}

// One fgets-style read: up to the line feed (kept) or kLineLimit characters.
bool readLine(const std::string& text, size_t& pos, char* out, size_t outSize) {
  // The fill is also the terminator: out needs at least kLineLimit + 1 = 260 bytes, because the
  // loop adds none of its own.
  std::memset(out, 0, outSize);
  if (pos >= text.size()) return false;
  size_t n = 0;
  while (pos < text.size() && n < static_cast<size_t>(LinkList::kLineLimit)) {
    char c = text[pos++];
    out[n++] = c;
    if (c == '\n') break;
  }
  return true;
}

void dropFirstLineFeed(char* field) {
  if (char* lf = std::strchr(field, '\n')) *lf = '\0';
}

}  // namespace

void LinkList::setFileName(const char* path) { copyField(fileName, path); }

int LinkList::clear() {
  for (auto& r : records) r = LinkRecord{};
  entryCount = 0;
  return 1;
}

int LinkList::load() {
  std::string text;
  // An unreadable file returns before anything is touched, so the list keeps its former entries.
  if (!readTextFile(fileName, text)) return 0;
  size_t pos = 0;
  int i = 0;
  for (; i < kCapacity; ++i) {
    LinkRecord& r = records[i];
    r = LinkRecord{};
    // The end of the text at a title ends the list, and i is then the count of entries read. A
    // file that stops later, after a title, still gives an entry, with the absent fields empty.
    if (!readLine(text, pos, r.title, sizeof r.title)) break;
    dropFirstLineFeed(r.title);
    char line[260];
    if (readLine(text, pos, line, sizeof line)) {
      dropFirstLineFeed(line);
      copyField(r.url, line);
    }
    if (readLine(text, pos, line, sizeof line)) {
      dropFirstLineFeed(line);
      copyField(r.mode, line);
    }
  }
  entryCount = i;
  return 1;
}

int LinkList::save() {
  std::string out;
  for (int i = 0; i < entryCount; ++i) {
    out += records[i].title;
    out += '\n';
    out += records[i].url;
    out += '\n';
    out += records[i].mode;
    out += '\n';
  }
  return writeFileAtomically(fileName, out) ? 1 : 0;
}

void LinkList::add(const LinkRecord& record) {
  int found = -1;
  for (int i = 0; i < entryCount; ++i)
    if (std::strcmp(records[i].url, record.url) == 0) {
      found = i;
      break;
    }
  // Filled before the shift below overwrites the slots, which also keeps the result right when
  // record refers to an element of this list.
  LinkRecord front;
  int last;  // entries 0 .. last - 1 move one place back
  if (found >= 0) {
    front = records[found];  // keeps its stored title and mode
    last = found;
  } else {
    copyField(front.title, record.title);
    copyField(front.url, record.url);
    copyField(front.mode, record.mode);
    // With 3 entries last is 3 and the count grows to 4; with 20 it is 19, the count stays, and
    // the oldest entry is overwritten.
    last = entryCount < kCapacity ? entryCount : kCapacity - 1;
    if (entryCount < kCapacity) ++entryCount;
  }
  // Runs from the back so that each record is copied before it is overwritten. For an address
  // found at 2, 1 goes to 2 and 0 to 1, while the entries from 3 on stay put.
  for (int i = last; i > 0; --i) records[i] = records[i - 1];
  records[0] = front;
}

LinkList& historyList() {
  static LinkList list;
  return list;
}

LinkList& favouritesList() {
  static LinkList list;
  return list;
}

void readPortalAddress(const std::string& path) {
  PlayerApp& a = app();
  auto useDefault = [&] {
    std::memset(a.baseUrl, 0, sizeof a.baseUrl);
    std::memcpy(a.baseUrl, LANTERNA_DEFAULT_PORTAL, strnlen(LANTERNA_DEFAULT_PORTAL, sizeof a.baseUrl - 1));
    std::u16string wide = toUtf16(LANTERNA_DEFAULT_PORTAL);
    wide.resize(std::min<size_t>(wide.size(), 259));
    std::memset(a.pageUrl, 0, sizeof a.pageUrl);
    std::copy(wide.begin(), wide.end(), a.pageUrl);
  };
  std::string text;
  if (!readTextFile(path, text, 4096)) {
    useDefault();
    return;
  }
  // "url=%s": the literal first, then the item up to the first white space.
  if (text.compare(0, 4, "url=") != 0) {
    useDefault();
    return;
  }
  size_t p = 4;
  while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
  size_t end = p;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  std::string item = text.substr(p, end - p);
  // An item over 259 characters is refused whole, not cut, and both addresses fall back to the
  // default.
  if (item.empty() || item.size() > 259) {
    useDefault();
    return;
  }
  // Without "http" in the item baseUrl keeps its value, while pageUrl takes the item either way.
  if (item.find("http") != std::string::npos) {
    std::string base = item;
    size_t slash = base.rfind('/');
    // The last slash itself stays: a path ending in a/b.htm becomes a/.
    if (slash != std::string::npos) base.resize(slash + 1);
    std::memset(a.baseUrl, 0, sizeof a.baseUrl);
    std::memcpy(a.baseUrl, base.data(), base.size());
  }
  std::u16string wide = toUtf16(item);
  wide.resize(std::min<size_t>(wide.size(), 259));
  std::memset(a.pageUrl, 0, sizeof a.pageUrl);
  std::copy(wide.begin(), wide.end(), a.pageUrl);
}

}  // namespace lanterna
