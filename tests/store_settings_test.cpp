/*
 * Checks how five integer settings are written to and scanned from setting.dat, a text of
 * KEY=number items in fixed order. The values live in the shared app() object: a test presets them
 * with setAll(), calls loadSettings() or saveSettings(), and reads them back through current().
 * The fixture first points proc().programFolder at its own temporary folder, which is where the
 * file is looked for.
 */
#include <gtest/gtest.h>

#include "core/player_app.h"
#include "store/settings.h"
#include "support/temp_dir.h"

using namespace lanterna;
using lanterna::testing::TempDir;

namespace {

struct Values {
  int ACESS, LIMIT, VOL, RATIO, TIMES;
};

void setAll(int v) {
  PlayerApp& a = app();
  a.ACESS = a.LIMIT = a.RATIO = a.TIMES = v;
  a.VOL = v;
}

// Returns a copy, so later changes to app() leave a snapshot untouched.
Values current() {
  PlayerApp& a = app();
  return {a.ACESS, a.LIMIT, a.VOL.load(), a.RATIO, a.TIMES};
}

class SettingsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so none finds a setting.dat left by another.
  void SetUp() override { proc().programFolder = dir.folder(); }
  TempDir dir;
};

}  // namespace

TEST_F(SettingsTest, NoFileGivesDefaultsAndSavingThemWritesThe45Bytes) {
  // Zero differs from the defaults of LIMIT, VOL and TIMES, so their values must come from
  // loadSettings().
  setAll(0);
  loadSettings();
  Values v = current();
  EXPECT_EQ(v.ACESS, 0);
  EXPECT_EQ(v.LIMIT, 1024000);
  EXPECT_EQ(v.VOL, 10);
  EXPECT_EQ(v.RATIO, 0);
  EXPECT_EQ(v.TIMES, 10);
  ASSERT_EQ(saveSettings(), 1);
  std::string bytes = lanterna::testing::readFile(dir.file("setting.dat"));
  EXPECT_EQ(bytes, "ACESS=0 LIMIT=1024000 VOL=10 RATIO=0 TIMES=10");
  EXPECT_EQ(bytes.size(), 45u);
}

// Items before the first mismatch are kept and later ones stay as they were. In "ACESS=1 VOL=3"
// the scan reads 1, meets VOL where LIMIT is due, and leaves VOL at 0.
TEST_F(SettingsTest, ScanTable) {
  struct Case {
    const char* file;
    Values expected;  // fields start at 0, as at start-up
  } cases[] = {
      {"ACESS=2 LIMIT=409600 VOL=3 RATIO=1 TIMES=4", {2, 409600, 3, 1, 4}},
      {"ACESS=1", {1, 0, 0, 0, 0}},
      {"ACESS=1 LIMIT=204800 VOL=", {1, 204800, 0, 0, 0}},
      {"ACESS=0\r\n  LIMIT=614400\n\n\tVOL=7 RATIO=0\nTIMES=2\n", {0, 614400, 7, 0, 2}},
      {"ACESS=0LIMIT=1VOL=2RATIO=3TIMES=4", {0, 1, 2, 3, 4}},    // an empty run of white space
      {"acess=2 LIMIT=409600 VOL=3 RATIO=1 TIMES=4", {0, 0, 0, 0, 0}},  // keys are case-sensitive
      {"ACESS=-5 LIMIT=+7 VOL=99 RATIO=-1 TIMES=0", {-5, 7, 99, -1, 0}},  // unvalidated
      {"ACESS= 2 LIMIT=x", {2, 0, 0, 0, 0}},
      {" ACESS=2", {0, 0, 0, 0, 0}},  // the format starts with the key itself
      {"ACESS=1 VOL=3", {1, 0, 0, 0, 0}},  // a missing item stops the scan
  };
  for (const auto& c : cases) {
    setAll(0);
    lanterna::testing::writeFile(dir.file("setting.dat"), c.file);
    loadSettings();
    Values v = current();
    EXPECT_EQ(v.ACESS, c.expected.ACESS) << c.file;
    EXPECT_EQ(v.LIMIT, c.expected.LIMIT) << c.file;
    EXPECT_EQ(v.VOL, c.expected.VOL) << c.file;
    EXPECT_EQ(v.RATIO, c.expected.RATIO) << c.file;
    EXPECT_EQ(v.TIMES, c.expected.TIMES) << c.file;
  }
}

TEST_F(SettingsTest, SaveRoundTripsAndFailsCleanlyWhenTheFolderIsGone) {
  PlayerApp& a = app();
  a.ACESS = 2; a.LIMIT = 409600; a.VOL = 3; a.RATIO = 1; a.TIMES = 4;
  ASSERT_EQ(saveSettings(), 1);
  EXPECT_EQ(lanterna::testing::readFile(dir.file("setting.dat")), "ACESS=2 LIMIT=409600 VOL=3 RATIO=1 TIMES=4");
  // Wiped first, so 409600 can only come from the file.
  setAll(0);
  loadSettings();
  EXPECT_EQ(current().LIMIT, 409600);

  // This folder is never created, so the file cannot be opened for writing.
  proc().programFolder = dir.folder() + "missing/";
  EXPECT_EQ(saveSettings(), 0);
  EXPECT_EQ(current().LIMIT, 409600);  // still in memory
}
