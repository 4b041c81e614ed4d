#pragma once
// The history and favourites: at most 20 streams, the most recent first, no
// two with the same address. File: three lines per entry (title, address,
// mode), each ended by a line feed.
#include <cstdint>
#include <string>

namespace lanterna {

struct LinkRecord {
  // Wide enough for everything a stream link carries (259-character title and
  // address, "flive"); the file format does not depend on these widths.
  char title[260] = {};
  char url[260] = {};
  char mode[7] = {};
};

class LinkList {
 public:
  static constexpr int kCapacity = 20;
  // A line is read back up to its line feed and at most this many characters.
  static constexpr int kLineLimit = 259;

  void setFileName(const char* path);
  int clear();
  int load();
  int save();
  void add(const LinkRecord& record);

  LinkRecord records[kCapacity];
  char fileName[260] = {};
  int32_t entryCount = 0;
};

LinkList& historyList();
LinkList& favouritesList();

// Reads "url.ini" into app().baseUrl and app().pageUrl; without a usable item
// both get the default portal address.
void readPortalAddress(const std::string& path);

}  // namespace lanterna
