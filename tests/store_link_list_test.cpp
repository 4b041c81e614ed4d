/*
 * Checks a bounded, newest-first list of stream links with its text file, and the parsing of
 * url.ini into a base and a page address. The list tests build entries with record() and flatten
 * the result with urls(), so order and count are compared in one string. File tests write raw
 * bytes into a TempDir, name the file on the list, then load or save. The portal test goes through
 * the shared app() object, whose buffers outlive each case.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/player_app.h"
#include "platform/text.h"
#include "store/link_list.h"
#include "support/temp_dir.h"

using namespace lanterna;
using lanterna::testing::TempDir;
using lanterna::testing::readFile;
using lanterna::testing::writeFile;

namespace {

// snprintf cuts each string to its field and still ends it with a null, so an over-long argument
// is shortened here before the list sees it.
LinkRecord record(const std::string& title, const std::string& url, const std::string& mode) {
  LinkRecord r;
  std::snprintf(r.title, sizeof r.title, "%s", title.c_str());
  std::snprintf(r.url, sizeof r.url, "%s", url.c_str());
  std::snprintf(r.mode, sizeof r.mode, "%s", mode.c_str());
  return r;
}

// Stops at entryCount, so whatever lies in unused slots never reaches the comparison.
std::string urls(const LinkList& l) {
  std::string out;
  for (int i = 0; i < l.entryCount; ++i) out += std::string(l.records[i].url) + ";";
  return out;
}

}  // namespace

TEST(LinkList, AddMovesAKnownStreamToTheFrontWithItsStoredTitle) {
  LinkList l;
  // add() puts each new entry in front, so counting down from u4 leaves u0 first.
  for (int i = 4; i >= 0; --i) l.add(record("t" + std::to_string(i), "u" + std::to_string(i), "vod"));
  ASSERT_EQ(urls(l), "u0;u1;u2;u3;u4;");
  // The address alone decides the match: u3 is found, so the new title and "live" are dropped and
  // the count stays at 5.
  l.add(record("new title", "u3", "live"));
  EXPECT_EQ(urls(l), "u3;u0;u1;u2;u4;");
  EXPECT_STREQ(l.records[0].title, "t3");
  EXPECT_STREQ(l.records[0].mode, "vod");
  EXPECT_EQ(l.entryCount, 5);
  l.add(record("same title", "u9", "flive"));  // same title, other address: a new entry
  EXPECT_EQ(l.entryCount, 6);
  EXPECT_STREQ(l.records[0].mode, "flive");
}

TEST(LinkList, FullListDropsTheOldestAndSavesSixtyLines) {
  TempDir dir;
  LinkList l;
  l.setFileName(dir.file("history.dat").c_str());
  for (int i = 0; i < 20; ++i) l.add(record("t" + std::to_string(i), "u" + std::to_string(i), "vod"));
  // Twenty entries fill the list with u19 first and u0 last. The next one pushes out u0, which
  // leaves u1 in slot 19.
  l.add(record("t20", "u20", "vod"));
  EXPECT_EQ(l.entryCount, 20);
  EXPECT_STREQ(l.records[0].url, "u20");
  EXPECT_STREQ(l.records[19].url, "u1");
  ASSERT_EQ(l.save(), 1);
  std::string bytes = readFile(dir.file("history.dat"));
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 60);
  // Three lines of four bytes each (t20, u20, vod) make 12, and byte 13 starts the next title.
  EXPECT_EQ(bytes.substr(0, 13), "t20\nu20\nvod\nt");

  LinkList back;
  back.setFileName(dir.file("history.dat").c_str());
  ASSERT_EQ(back.load(), 1);
  EXPECT_EQ(urls(back), urls(l));
}

TEST(LinkList, LoadTable) {
  TempDir dir;
  std::string longTitle(300, 'x');
  struct Case {
    std::string file;
    int count;
    std::vector<std::array<std::string, 3>> entries;
  } cases[] = {
      {"", 0, {}},
      {"a\nb\nc\nd\n", 2, {{"a", "b", "c"}, {"d", "", ""}}},  // 4 lines: the second entry has a title only
      {"A\r\nhttp://h:1/a.flv\r\nflive\r\n", 1, {{"A", "http://h:1/a.flv", "flive"}}},
      // a line longer than a field: its first 259 characters fill it, the rest is the next field
      {longTitle + "\nu\nm\n", 2, {{std::string(259, 'x'), std::string(41, 'x'), "u"}, {"m", "", ""}}},
  };
  // Each case overwrites the same file and loads it into a fresh list, so no entry carries over.
  for (const auto& c : cases) {
    writeFile(dir.file("l.dat"), c.file);
    LinkList l;
    l.setFileName(dir.file("l.dat").c_str());
    ASSERT_EQ(l.load(), 1);
    ASSERT_EQ(l.entryCount, c.count) << c.file;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(l.records[i].title, c.entries[i][0]);
      EXPECT_EQ(l.records[i].url, c.entries[i][1]);
      EXPECT_EQ(l.records[i].mode, c.entries[i][2]);
    }
  }
  // The 25 titles are equal but the addresses differ. Loading keeps file order and stops at 20
  // entries, so the last is u19, not u24.
  std::string many;
  for (int i = 0; i < 25; ++i) many += "t\nu" + std::to_string(i) + "\nvod\n";
  writeFile(dir.file("l.dat"), many);
  LinkList l;
  l.setFileName(dir.file("l.dat").c_str());
  ASSERT_EQ(l.load(), 1);
  EXPECT_EQ(l.entryCount, 20);
  EXPECT_STREQ(l.records[19].url, "u19");

  // A missing file returns 0, whereas the empty file in the table returns 1 with no entries.
  LinkList missing;
  missing.setFileName(dir.file("none.dat").c_str());
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(missing.entryCount, 0);
}

TEST(PortalAddress, UrlIniTable) {
  TempDir dir;
  const std::string portal = LANTERNA_DEFAULT_PORTAL;
  struct Case {
    const char* file;  // nullptr: no url.ini
    std::string base;
    std::string page;
  } cases[] = {
      {nullptr, portal, portal},
      {"url=http://portal.example/dir/index.html\n", "http://portal.example/dir/", "http://portal.example/dir/index.html"},
      {"url=http://host", "http://", "http://host"},
      {"url=word other", "", "word"},
      {"url=  http://h/p.html\r\n", "http://h/", "http://h/p.html"},
      {"address=http://h/", portal, portal},
      {"url=", portal, portal},
  };
  for (const auto& c : cases) {
    // Cleared for each case, or an address left by the previous one could pass for this one's
    // result.
    std::memset(app().baseUrl, 0, sizeof app().baseUrl);
    std::memset(app().pageUrl, 0, sizeof app().pageUrl);
    std::string path = dir.file(c.file ? "url.ini" : "absent.ini");
    if (c.file) writeFile(path, c.file);
    readPortalAddress(path);
    EXPECT_EQ(std::string(app().baseUrl), c.base) << (c.file ? c.file : "none");
    EXPECT_EQ(toUtf8(app().pageUrl), c.page) << (c.file ? c.file : "none");
  }
  // The address is 9 + 260 = 269 characters long.
  writeFile(dir.file("url.ini"), "url=http://h/" + std::string(260, 'a'));
  readPortalAddress(dir.file("url.ini"));
  EXPECT_EQ(std::string(app().baseUrl), portal);  // over-long: the default, never a cut address
}
