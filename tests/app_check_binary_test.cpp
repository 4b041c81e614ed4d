// The headless check mode of the real player binary, against the companion
// server on loopback: what a user or a script sees of `lanterna --check`.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <unistd.h>

#include "support/media_fixtures.h"
#include "support/player_binary.h"
#include "support/serve_fixtures.h"
#include "support/temp_dir.h"

using namespace lanterna;
using lanterna::testing::TempDir;
using lanterna::testing::writeFile;

namespace {

struct CheckRun {
  int status;
  std::vector<std::string> lines;
};

// The command goes through a shell, so a link with blanks in it must bring its own quotes. Home is
// both the working folder and LANTERNA_HOME, which gives each test its own settings. Standard
// error is dropped, leaving just the player's standard output in lines, and timeout ends a run
// after 60 seconds with a non-zero status.
CheckRun runCheck(const TempDir& home, const std::string& link, const std::string& extra) {
  std::string cmd = "cd " + home.path().string() + " && LANTERNA_HOME=" + home.path().string() +
                    " SDL_AUDIODRIVER=dummy timeout 60 " + test::playerBinary() + " --check " + link + " " + extra +
                    " 2>/dev/null";
  std::string out;
  int status = test::runCommand(cmd, &out);
  return CheckRun{status, test::lines(out)};
}

class CheckBinaryTest : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running, so a machine without the binary or a
  // working server reports skipped tests, not failures.
  void SetUp() override {
    if (test::playerBinary().empty()) GTEST_SKIP() << "build/lanterna is not built here";
    std::filesystem::copy_file(test::makeFlvClip(3, 160, 120, 15), media.file("clip.flv"));
    std::string why;
    if (!server.start(media.path().string(), &why)) GTEST_SKIP() << why;
  }
  TempDir media;
  TempDir home;
  // Declared last and therefore destroyed first, before the media folder it serves from.
  test::ServeProcess server;
};

// Used with regex_match, so a line must fit from start to end and a new field in the status line
// needs a change here. lag may be absent altogether; lag and first may show "-" instead of a
// number.
const std::regex kStatusLine(
    "t=[0-9]+ mode=(vod|live|flive) buffer=[0-9]+ clock=[0-9][0-9]:[0-9][0-9] video=[0-9]+ audio=[0-9]+ "
    "decoded=[0-9]+ presented=[0-9]+ dropped=[0-9]+ bytes=[0-9]+ requests=[0-9]+ reconnects=[0-9]+ seeking=[01]"
    "( lag=(-|[0-9]+\\.[0-9]))? first=(-|[0-9]+\\.[0-9]{3})");

}  // namespace

TEST_F(CheckBinaryTest, OnDemandClipPlaysToItsEndAndTheLinkFileStays) {
  std::string link = test::linkFile(home, "vod.txt", server.port(), "/vod/clip.flv", "vod");
  CheckRun r = runCheck(home, link, "--seconds 30");
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines.back(), "end reason=eos");
  // Stops the test before size() - 2 below could wrap round on a single line.
  ASSERT_GE(r.lines.size(), 2u);
  for (size_t i = 0; i + 1 < r.lines.size(); ++i) EXPECT_TRUE(std::regex_match(r.lines[i], kStatusLine)) << r.lines[i];
  // Without this the next check would also pass on a line that has no presented field at all.
  EXPECT_NE(r.lines[r.lines.size() - 2].find("presented="), std::string::npos);
  EXPECT_EQ(r.lines[r.lines.size() - 2].find("presented=0 "), std::string::npos) << "pictures were shown";
  // The first picture's time, once there is one, within the seconds played.
  const std::string& last = r.lines[r.lines.size() - 2];
  // 7 is the length of " first=", so the number starts right behind it. If the field still shows
  // "-", stod throws and the test fails.
  const double first = std::stod(last.substr(last.find(" first=") + 7));
  EXPECT_GT(first, 0.0);
  EXPECT_LT(first, static_cast<double>(r.lines.size()));
  EXPECT_TRUE(std::filesystem::exists(link)) << "the check mode reads the link file without deleting it";
}

TEST_F(CheckBinaryTest, LocalFilePlaysToItsEndByPathAndByAddressAndStays) {
  // A name that says nothing: the file is known by its bytes.
  const std::string file = home.file("my clip.lnk");
  std::filesystem::copy_file(media.file("clip.flv"), file);
  const auto size = std::filesystem::file_size(file);
  // The single quotes carry the blank in the name through the shell. In the second form the blank
  // stays as it is, not percent-encoded.
  for (const std::string& target : {"'" + file + "'", "'file://" + file + "'"}) {
    SCOPED_TRACE(target);
    CheckRun r = runCheck(home, target, "--seconds 30");
    EXPECT_EQ(r.status, 0);
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(r.lines.back(), "end reason=eos");
    EXPECT_EQ(r.lines[r.lines.size() - 2].find("presented=0 "), std::string::npos) << "pictures were shown";
    // The blanks on both sides make the number match whole: a size of 1234 is not found in
    // bytes=12345.
    EXPECT_NE(r.lines[r.lines.size() - 2].find(" bytes=" + std::to_string(size) + " "), std::string::npos)
        << "the whole file was read: " << r.lines[r.lines.size() - 2];
  }
  // Has to stop the test on failure, since file_size throws for a file that is gone.
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), size) << "the file is only read";
}

TEST_F(CheckBinaryTest, LiveStreamRunsForTheGivenSeconds) {
  std::string link = test::linkFile(home, "live.txt", server.port(), "/live/clip", "live");
  CheckRun r = runCheck(home, link, "--seconds 3");
  EXPECT_EQ(r.status, 0);
  // Three seconds give the status lines t=1 to t=3 and then the end line, so index 2 is the line
  // of the last second.
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines.back(), "end reason=seconds");
  EXPECT_EQ(r.lines[2].rfind("t=3 mode=live ", 0), 0u) << r.lines[2];
}

TEST_F(CheckBinaryTest, UnreachableServerEndsWithTheFailureText) {
  // TIMES=1 keeps the attempts few, so that the failure comes before the 30 seconds are up and end
  // the run in their own way.
  writeFile(home.file("setting.dat"), "ACESS=2 LIMIT=1024000 VOL=10 RATIO=0 TIMES=1");
  int deadPort = server.port();  // nothing listens there once the server is stopped
  server.stop();
  std::string link = test::linkFile(home, "dead.txt", deadPort, "/vod/clip.flv", "vod");
  CheckRun r = runCheck(home, link, "--seconds 30");
  EXPECT_NE(r.status, 0);
  ASSERT_FALSE(r.lines.empty());
  // The wording of the failure is left open: the reason has to be there and be neither of the two
  // ordinary ends.
  EXPECT_EQ(r.lines.back().rfind("end reason=", 0), 0u);
  EXPECT_NE(r.lines.back(), "end reason=seconds");
  EXPECT_NE(r.lines.back(), "end reason=eos");
}

// Needs no clip or server and so does without the fixture, which is why it repeats the check for
// the binary.
TEST(CheckBinary, BadArgumentsAreRefused) {
  if (test::playerBinary().empty()) GTEST_SKIP() << "build/lanterna is not built here";
  std::string out;
  EXPECT_NE(test::runCommand("timeout 20 " + test::playerBinary() + " --check 2>&1", &out), 0);
  EXPECT_NE(test::runCommand("timeout 20 " + test::playerBinary() + " --check /nonexistent/link.txt 2>&1", &out), 0);
}
