/*
 * Runs start-up against a fake platform and a temporary program folder, then checks the state it
 * leaves in the process-wide objects. The fixture swaps four start-up hooks for lambdas that
 * append to one string, so a single comparison covers which steps ran, their order and the
 * settings in force at each. The last two tests need no start-up and call the channel naming and
 * key translation directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/player_app.h"
#include "app/startup.h"
#include "media/packet_queue.h"
#include "net/stream_link.h"
#include "platform/fake/fake_platform.h"
#include "platform/text.h"
#include "store/link_list.h"
#include "support/temp_dir.h"

using namespace lanterna;
using lanterna::testing::TempDir;
using lanterna::testing::writeFile;

namespace {

// Start-up with the other layers' steps recorded instead of run, so the order
// and the fields are what is looked at here.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LANTERNA_HOME", dir.path().c_str(), 1);
    platform.install();
    saved = startupHooks();
    StartupHooks& h = startupHooks();
    h.chooseAccess = [this] { steps += "access ACESS=" + std::to_string(app().ACESS) + ";"; };
    h.createHttpStream = [this] { steps += "http;"; };
    h.openAudio = [this] { steps += "audio VOL=" + std::to_string(app().VOL.load()) + ";"; };
    h.startCommandLinePlayback = [this] { steps += "start " + std::string(streamLink().url) + ";"; };
  }
  // The hooks outlive each test and their lambdas capture this fixture, so left in place they
  // would call into a destroyed object.
  void TearDown() override {
    startupHooks() = saved;
    unsetenv("LANTERNA_HOME");
  }
  TempDir dir;
  FakePlatform platform;
  StartupHooks saved;
  std::string steps;
};

}  // namespace

TEST_F(StartupTest, WithoutSettingDatTheDefaultsApplyAndAutomaticAccessRuns) {
  // A leftover value that start-up must overwrite: the access step already sees 0.
  app().ACESS = 7;
  ASSERT_EQ(initPlayerApp(u""), 1);
  EXPECT_EQ(steps, "access ACESS=0;http;audio VOL=10;");
  EXPECT_EQ(app().LIMIT, 1024000);
  EXPECT_EQ(app().TIMES, 10);
  EXPECT_EQ(proc().programFolder, dir.folder());
  EXPECT_STREQ(app().baseUrl, LANTERNA_DEFAULT_PORTAL);
  ASSERT_NE(app().packetQueues, nullptr);
  EXPECT_EQ(app().packetQueues->videoQueue.count(), 0);
  EXPECT_STREQ(historyList().fileName, (dir.folder() + "history.dat").c_str());
  EXPECT_STREQ(favouritesList().fileName, (dir.folder() + "favorate.dat").c_str());
}

TEST_F(StartupTest, SettingDatUrlIniAndListsAreRead) {
  writeFile(dir.file("setting.dat"), "ACESS=2 LIMIT=409600 VOL=3 RATIO=1 TIMES=4");
  writeFile(dir.file("url.ini"), "url=http://127.0.0.1:9/portal/index.html\n");
  writeFile(dir.file("history.dat"), "A\nhttp://h:1/a.flv\nvod\n");
  ASSERT_EQ(initPlayerApp(u""), 1);
  EXPECT_EQ(steps, "access ACESS=2;http;audio VOL=3;");
  EXPECT_EQ(app().RATIO, 1);
  // baseUrl ends at the last slash of the address, while pageUrl keeps the file name.
  EXPECT_STREQ(app().baseUrl, "http://127.0.0.1:9/portal/");
  EXPECT_EQ(toUtf8(app().pageUrl), "http://127.0.0.1:9/portal/index.html");
  // Title, address and mode lines make one entry; the absent favourites file gives an empty list.
  EXPECT_EQ(historyList().entryCount, 1);
  EXPECT_EQ(favouritesList().entryCount, 0);
}

TEST_F(StartupTest, SecondInstanceHandsItsLinkToTheFirstAndEnds) {
  ASSERT_EQ(initPlayerApp(u"/tmp/some link.txt"), 1);
  // The name depends on programFolder, which initPlayerApp has just set, so this must come after
  // it. A taken channel makes this process the second instance.
  platform.takenChannels.push_back(instanceChannelName(proc().programFolder));
  EXPECT_EQ(createMainWindow(u"/tmp/some link.txt"), 0);
  ASSERT_EQ(platform.handOvers.size(), 1u);
  EXPECT_EQ(platform.handOvers[0].tag, 40003u);
  EXPECT_EQ(platform.handOvers[0].data, "/tmp/some link.txt");
  EXPECT_FALSE(platform.called("create window"));
  EXPECT_EQ(playerMain(u"/tmp/some link.txt"), 0);
}

TEST(InstanceChannel, NameIsAHashOfTheFolder) {
  std::string a = instanceChannelName("/home/u/.config/lanterna/");
  EXPECT_EQ(a, instanceChannelName("/home/u/.config/lanterna/"));
  EXPECT_NE(a, instanceChannelName("/home/u/other/"));
  EXPECT_EQ(a.find("home"), std::string::npos);
  EXPECT_EQ(a.find('/'), std::string::npos);
}

TEST(Accelerator, KeyFiveIsTheFullScreenCommand) {
  // The message is rewritten in place: KeyDown with 0x35 becomes Command with 32810.
  Message m;
  m.kind = MessageKind::KeyDown;
  m.wParam = 0x35;
  EXPECT_TRUE(translateAccelerator(m));
  EXPECT_EQ(m.kind, MessageKind::Command);
  EXPECT_EQ(m.wParam, 32810u);
  Message other;
  other.kind = MessageKind::KeyDown;
  other.wParam = 0x26;
  EXPECT_FALSE(translateAccelerator(other));
}
