// The settings, seek, help and about dialogs on the fake dialog host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/player_app.h"
#include "platform/fake/fake_platform.h"
#include "store/dialogs.h"
#include "support/temp_dir.h"

using namespace lanterna;
using lanterna::testing::TempDir;

namespace {

// Puts recorders in place of the process-wide dialog actions, so a test can count calls instead of
// reaching a device or a stream. The player state is shared by the whole process too, so SetUp
// sets it again before each test.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LANTERNA_HOME", dir.path().c_str(), 1);
    proc().programFolder = dir.folder();
    // Has to come before the assignments below. TearDown puts the saved actions back, because the
    // lambdas capture this fixture and would point to a dead object after the test.
    saved = dialogActions();
    dialogActions().selectBearerAutomatically = [this] { ++automatic; app().accessMode = 2; };
    dialogActions().setVolume = [this](int v) { volumes.push_back(v); };
    dialogActions().seekTo = [this] { ++seeks; };
    dialogActions().durationSeconds = [this] { return duration; };
    PlayerApp& a = app();
    a.ACESS = 0;
    a.RATIO = 0;
    a.VOL = 10;
    a.LIMIT = 1024000;
    a.TIMES = 10;
    a.accessMode = 2;
    a.seekMinute = 0;
  }
  void TearDown() override {
    dialogActions() = saved;
    unsetenv("LANTERNA_HOME");
  }
  // Gives an empty string when the file does not exist, so a comparison fails rather than the
  // read.
  std::string settingFile() {
    std::ifstream f(dir.folder() + "setting.dat");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  FakeDialogHost openSettings() {
    FakeDialogHost host;
    settingsDialogProc(host, DialogEvent::Init, 0);
    return host;
  }
  // The order is access, ratio, volume, times, limit, the same as the fields of Row but not that
  // of setting.dat.
  std::vector<int> selections(FakeDialogHost& h) {
    return {h.listSelection(kListAccess), h.listSelection(kListRatio), h.listSelection(kListVolume),
            h.listSelection(kListTimes), h.listSelection(kListLimit)};
  }

  TempDir dir;
  DialogActions saved;
  int automatic = 0;
  int seeks = 0;
  int duration = 0;  // seconds of the stream in play
  std::vector<int> volumes;
};

// -1 means no entry is selected. The times list begins at 1, so TIMES 10 shows index 9 and TIMES 0
// shows none. The limits are steps of 204800 bytes: 1024000 is the fifth and shows index 4, while
// 300000 lies between the first and second and shows index 0.
TEST_F(DialogTest, SettingsListsShowTheStoredValues) {
  struct Row {
    const char* name;
    int ACESS, RATIO, VOL, TIMES, LIMIT;
    std::vector<int> shown;  // 1001, 1002, 1003, 1006, 1004
  } rows[] = {
      {"defaults", 0, 0, 10, 10, 1024000, {0, 0, 10, 9, 4}},
      {"LIMIT 300000 shows 200 KB", 1, 1, 3, 4, 300000, {1, 1, 3, 3, 0}},
      {"TIMES 0 shows no reconnect count", 2, 0, 0, 0, 409600, {2, 0, 0, -1, 1}},
      {"values out of the lists", 7, 5, 11, 11, 0, {-1, -1, -1, -1, -1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    app().ACESS = r.ACESS;
    app().RATIO = r.RATIO;
    app().VOL = r.VOL;
    app().TIMES = r.TIMES;
    app().LIMIT = r.LIMIT;
    FakeDialogHost host = openSettings();
    EXPECT_EQ(selections(host), r.shown);
  }
  FakeDialogHost host = openSettings();
  EXPECT_EQ(host.lists[kListAccess], (std::vector<std::u16string>{u"自动", u"CMWAP代理服务器", u"直接连接"}));
  EXPECT_EQ(host.lists[kListRatio], (std::vector<std::u16string>{u"右手习惯", u"左手习惯"}));
  EXPECT_EQ(host.lists[kListVolume].size(), 11u);
  EXPECT_EQ(host.lists[kListVolume][10], u"10");
  EXPECT_EQ(host.lists[kListTimes].front(), u"1次");
  EXPECT_EQ(host.lists[kListTimes].back(), u"10次");
  EXPECT_EQ(host.lists[kListLimit], (std::vector<std::u16string>{u"200KB", u"400KB", u"600KB", u"800KB", u"1000KB"}));
}

TEST_F(DialogTest, OkAndBackBothApplyAndSave) {
  // LIMIT 300000: OK stores 204800. TIMES 0: OK stores 0 again.
  app().LIMIT = 300000;
  app().TIMES = 0;
  FakeDialogHost host = openSettings();
  // Command 1 is OK and command 2 below is back; both store what the lists show. That is how
  // 300000 turns into 204800, the value of the selected 200KB entry.
  settingsDialogProc(host, DialogEvent::Command, 1);
  EXPECT_TRUE(host.ended);
  EXPECT_EQ(host.endResult, 1);
  EXPECT_EQ(app().LIMIT, 204800);
  EXPECT_EQ(app().TIMES, 0);
  EXPECT_EQ(automatic, 1);  // ACESS 0: the automatic selection ran
  EXPECT_EQ(settingFile(), "ACESS=0 LIMIT=204800 VOL=10 RATIO=0 TIMES=0");

  // "CMWAP代理服务器" and back: ACESS 1, accessMode 1, no automatic selection.
  host = openSettings();
  host.selectListItem(kListAccess, 1);
  host.selectListItem(kListVolume, 4);
  // Cleared so that the check below counts this round alone.
  automatic = 0;
  settingsDialogProc(host, DialogEvent::Command, 2);
  EXPECT_EQ(host.endResult, 2);
  EXPECT_EQ(app().ACESS, 1);
  EXPECT_EQ(app().accessMode.load(), 1);
  EXPECT_EQ(automatic, 0);
  EXPECT_EQ(volumes.back(), 4);
  EXPECT_EQ(settingFile(), "ACESS=1 LIMIT=204800 VOL=4 RATIO=0 TIMES=0");

  // The close request leaves without applying.
  host = openSettings();
  host.selectListItem(kListAccess, 2);
  settingsDialogProc(host, DialogEvent::Close, 0);
  EXPECT_EQ(host.endResult, 16);
  // The list stood at 2 when the dialog closed, so the stored 1 shows that the selection was
  // dropped.
  EXPECT_EQ(app().ACESS, 1);
}

TEST_F(DialogTest, RestoreDefaultsAgreesInListsDeviceAndFile) {
  // Each value differs from its default, so each list has to move for the check to pass.
  app().ACESS = 2;
  app().RATIO = 1;
  app().VOL = 3;
  app().TIMES = 2;
  app().LIMIT = 204800;
  FakeDialogHost host = openSettings();
  settingsDialogProc(host, DialogEvent::Command, 32792);
  EXPECT_FALSE(host.ended);
  EXPECT_EQ(selections(host), (std::vector<int>{0, 0, 10, 9, 4}));
  EXPECT_EQ(volumes.back(), 10);
  EXPECT_EQ(settingFile(), "ACESS=0 LIMIT=1024000 VOL=10 RATIO=0 TIMES=10");
  // The next OK keeps them.
  settingsDialogProc(host, DialogEvent::Command, 1);
  // OK stores what the lists show, so this would bring back the old values if the restore had
  // changed only the stored settings.
  EXPECT_EQ(settingFile(), "ACESS=0 LIMIT=1024000 VOL=10 RATIO=0 TIMES=10");
}

TEST_F(DialogTest, SeekListFor125Seconds) {
  // 125 seconds hold two whole minutes, which gives the entries 2, 1 and 0 with the largest first.
  // The index is therefore 2 minus the minute.
  duration = 125;
  app().seekMinute = 1;
  FakeDialogHost host;
  seekDialogProc(host, DialogEvent::Init, 0);
  EXPECT_EQ(host.lists[kListSeek], (std::vector<std::u16string>{u"2分钟", u"1分钟", u"0分钟"}));
  // Init selects the last entry, minute 0; the selection moves to seekMinute only with Paint.
  EXPECT_EQ(host.listSelection(kListSeek), 2);
  seekDialogProc(host, DialogEvent::Paint, 0);
  EXPECT_EQ(host.listSelection(kListSeek), 1);  // the current target
  host.selectListItem(kListSeek, 0);
  // Index 0 stands for minute 2. OK stores the minute and then asks for one seek.
  seekDialogProc(host, DialogEvent::Command, 1);
  EXPECT_EQ(app().seekMinute.load(), 2);
  EXPECT_EQ(seeks, 1);
  EXPECT_EQ(host.endResult, 1);

  FakeDialogHost back;
  seekDialogProc(back, DialogEvent::Init, 0);
  seekDialogProc(back, DialogEvent::Command, 2);
  EXPECT_EQ(back.endResult, 2);
  // Still the one seek from the first dialog, so going back requests none.
  EXPECT_EQ(seeks, 1);

  duration = 40;  // under a minute: one entry
  FakeDialogHost shortOne;
  seekDialogProc(shortOne, DialogEvent::Init, 0);
  EXPECT_EQ(shortOne.lists[kListSeek], std::vector<std::u16string>{u"0分钟"});
}

TEST_F(DialogTest, HelpAndAbout) {
  FakeDialogHost help;
  helpDialogProc(help, DialogEvent::Init, 0);
  helpDialogProc(help, DialogEvent::Paint, 0);
  const std::u16string text = help.textsByControl[kHelpEdit];
  EXPECT_EQ(text.rfind(u"  播放时上下键可以调节音量大小", 0), 0u);
  EXPECT_NE(text.find(u"可以选择菜单中“全屏”选项切换到全屏；菜单中“定位”选项"), std::u16string::npos);
  // The last five characters show that the text arrives uncut.
  EXPECT_EQ(text.substr(text.size() - 5), u"时间播放。");
  helpDialogProc(help, DialogEvent::Command, 1);
  EXPECT_EQ(help.endResult, 1);
  FakeDialogHost about;
  aboutDialogProc(about, DialogEvent::Init, 0);
  // The about dialog does not handle command 2; only command 1 is shown to end it.
  EXPECT_FALSE(aboutDialogProc(about, DialogEvent::Command, 2));
  aboutDialogProc(about, DialogEvent::Command, 1);
  EXPECT_EQ(about.endResult, 1);
}

}  // namespace
