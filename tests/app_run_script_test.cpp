// ./run, the demo command of the README, with the programs already built and
// a stand-in player that only records how it was started: it learns the
// address its own server reports, and starts no player when the port is
// taken by another program.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "support/serve_fixtures.h"
#include "support/temp_dir.h"

using namespace lanterna;
using lanterna::testing::readFile;
using lanterna::testing::TempDir;
using lanterna::testing::writeFile;

namespace {

// A listener on a free loopback port that is not lanterna-serve.
class Stranger {
 public:
  Stranger() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~Stranger() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class RunScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string serve = test::serveBinaryPath();
    if (serve.empty()) GTEST_SKIP() << "lanterna-serve is not built here";
    // The programs ./run starts: the real server, and a player that writes
    // down its arguments and the portal address of its program folder.
    std::filesystem::create_symlink(serve, bin.file("lanterna-serve"));
    writeFile(bin.file("lanterna"),
              "#!/bin/sh\nprintf '%s\\n' \"$*\" \"$(cat \"$LANTERNA_HOME/url.ini\")\" > \"$PLAYER_RECORD\"\n");
    std::filesystem::permissions(bin.file("lanterna"), std::filesystem::perms::owner_all);
    // Demo clips already made, so the script does not encode them.
    std::filesystem::create_directories(cache.file("lanterna-demo"));
    for (const char* name : {"demo-320x240.flv", "demo-176x144.flv"})
      writeFile(cache.file(std::string("lanterna-demo/") + name), "FLV\x01\x05");
  }

  int run(int port, std::string* output, const std::string& args = "") {
    const std::string cmd = "cd " + std::string(LANTERNA_SOURCE_DIR) + " && PLAYER_RECORD=" + record +
                            " XDG_CACHE_HOME=" + cache.path().string() + " QT_QPA_PLATFORM=offscreen" +
                            " LANTERNA_RUN_PREBUILT=" + bin.path().string() +
                            " LANTERNA_DEMO_PORT=" + std::to_string(port) + " timeout 60 ./run " + args + " 2>&1";
    return test::runCommand(cmd, output);
  }

  TempDir bin;
  TempDir cache;
  TempDir scratch;
  std::string record = scratch.file("player.txt");
};

}  // namespace

TEST_F(RunScriptTest, PortTakenByAnotherProgramIsReportedAndNoPlayerStarts) {
  Stranger stranger;
  ASSERT_GT(stranger.port(), 0);
  std::string out;
  EXPECT_EQ(run(stranger.port(), &out), 1);
  EXPECT_NE(out.find("port " + std::to_string(stranger.port()) + " on 127.0.0.1 is taken by another program"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("LANTERNA_DEMO_PORT=0 ./run"), std::string::npos) << out;
  EXPECT_EQ(out.find("demo portal at"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(record)) << "no player was started";
}

TEST_F(RunScriptTest, FreePortFormStartsThePlayerOnTheAddressTheServerGot) {
  std::string out;
  EXPECT_EQ(run(0, &out, "--keep x.lnk"), 0) << out;
  ASSERT_TRUE(std::filesystem::exists(record)) << out;
  const std::string text = readFile(record);
  const size_t at = out.find("demo portal at http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string url = out.substr(at + 15, out.find(' ', at + 15) - (at + 15));
  EXPECT_NE(url, "http://127.0.0.1:0/");
  EXPECT_EQ(text, "--keep x.lnk\nurl=" + url + "\n");
}
