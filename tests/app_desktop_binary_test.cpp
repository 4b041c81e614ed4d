// The player binary as a desktop program, against the companion server on
// loopback: signals end the window and the check mode in their exit order,
// an http:// address plays in place of a link file, and every failure says
// which on stderr with its exit code (a server that never answers included).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/media_fixtures.h"
#include "support/player_binary.h"
#include "support/serve_fixtures.h"
#include "support/temp_dir.h"

using namespace lanterna;
using lanterna::testing::readFile;
using lanterna::testing::TempDir;
using lanterna::testing::writeFile;

namespace {

using Clock = std::chrono::steady_clock;

// One player process with its output in two files of its program folder.
class Player {
 public:
  // Forks and returns at once, so the caller has to wait for a sign in the output or files before
  // it relies on the player's state. The environment changes happen in the child alone and leave
  // the test process as it was.
  Player(const TempDir& home, const std::vector<std::string>& args, bool ignoreHangup = false) {
    out_ = home.file("player.out");
    err_ = home.file("player.err");
    // Emptied here, before the child starts: a wait on the output must not see an earlier run's.
    writeFile(out_, "");
    writeFile(err_, "");
    std::vector<std::string> all = {test::playerBinary()};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      setenv("LANTERNA_HOME", home.path().c_str(), 1);
      // The dummy audio driver and the offscreen platform let the player run on a machine with
      // neither sound nor a display.
      setenv("SDL_AUDIODRIVER", "dummy", 1);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      setenv("LANTERNA_WAP_GATEWAY", "127.0.0.1:9", 1);  // never the real gateway
      // Values inherited from the tester's own session must not influence the run.
      unsetenv("LANTERNA_CONNECTIONS");
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      // An ignored signal stays ignored across execv, whereas a handler would be reset to the
      // default.
      if (ignoreHangup) signal(SIGHUP, SIG_IGN);  // as nohup starts it
      const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Exit codes 126 here and 127 below tell a failed open from a failed exec. _exit leaves
      // without running the exit handlers or flushing the stdio buffers copied from the test
      // process.
      if (o < 0 || e < 0) _exit(126);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  // A test that ends early must not leave a player behind. The waitpid after the kill collects the
  // process so that no zombie remains; once waitExit has collected it, pid_ is -1 and nothing is
  // signalled.
  ~Player() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The exit code, or -1 when it has not ended within `timeoutMs` (or died by a signal).
  int waitExit(int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Polls without blocking. Collecting the child sets pid_ to -1, because its number may be
    // given to another process afterwards. A timeout leaves pid_ alone, so a later call can go on
    // waiting for the same player.
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      // The deadline is looked at after waitpid, so a child that has already ended is noticed even
      // when the time is up.
      if (Clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  void send(int s) { kill(pid_, s); }
  // Reads the file anew on each call, which lets a test poll it while the player is still writing.
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
};

// The condition is tested before the deadline, so it is evaluated at least once, and again after
// each sleep of 50 ms.
bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class DesktopBinaryTest : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running as well. The clip is copied under a fixed name
  // because the addresses and the expected history titles are built from clip.flv.
  void SetUp() override {
    if (test::playerBinary().empty()) GTEST_SKIP() << "build/lanterna is not built here";
    std::filesystem::copy_file(test::makeFlvClip(20, 160, 120, 15), media.file("clip.flv"));
    std::string why;
    if (!server.start(media.path().string(), &why)) GTEST_SKIP() << why;
  }
  std::string address(const std::string& path) const { return server.url(path); }

  // Members are destroyed in reverse order, so the server object goes before the folder it serves
  // from.
  TempDir media;
  TempDir home;
  test::ServeProcess server;
};

struct SignalCase {
  int signal;
  int exitCode;
};
// The codes follow the shell convention of 128 plus the signal number: SIGTERM is 15 and gives
// 143, SIGINT is 2 and gives 130.
const SignalCase kSignals[] = {{SIGTERM, 143}, {SIGINT, 130}};

}  // namespace

TEST_F(DesktopBinaryTest, SignalsEndTheWindowInItsExitOrderAndKeepLeavesTheFile) {
  if (!std::filesystem::exists(std::string(LANTERNA_BINARY_DIR) + "/lanterna")) GTEST_SKIP();
  for (const SignalCase& c : kSignals) {
    SCOPED_TRACE(c.signal);
    const std::string link = home.file("clip.lnk");
    writeFile(link, test::linkText(server.port(), "/vod/clip.flv", "vod"));
    // Both files serve as signs below, history.dat that playback began and setting.dat that the
    // exit ran. Leftovers from the previous signal would end the wait too soon and fail the check
    // that no settings exist yet.
    std::filesystem::remove(home.file("setting.dat"));
    std::filesystem::remove(home.file("history.dat"));
    Player p(home, {"--keep", link});
    // The history is written when the server took the first request: it plays.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(home.file("history.dat")); }, 20000)) << p.err();
    EXPECT_FALSE(std::filesystem::exists(home.file("setting.dat"))) << "written only by the exit";
    p.send(c.signal);
    // The program itself ends within 3 s; the bound here only keeps a broken build from hanging.
    EXPECT_EQ(p.waitExit(10000), c.exitCode) << p.err();
    // Read only after waitExit has returned, since the settings are written on the way out.
    EXPECT_NE(readFile(home.file("setting.dat")).find("VOL="), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(link)) << "--keep leaves the link file alone";
    EXPECT_EQ(p.err().find("lanterna: "), std::string::npos) << p.err();
  }
}

TEST_F(DesktopBinaryTest, SignalsEndTheCheckWithItsEndLine) {
  for (const SignalCase& c : kSignals) {
    SCOPED_TRACE(c.signal);
    Player p(home, {"--check", "--mode", "flive", address("/flive/clip.flv")});
    // The signal has to arrive during playback, so the test waits for the status line of the first
    // second. The space after t=1 keeps t=10 and later from matching.
    ASSERT_TRUE(waitUntil([&] { return p.out().find("t=1 ") != std::string::npos; }, 20000)) << p.err();
    p.send(c.signal);
    EXPECT_EQ(p.waitExit(10000), c.exitCode);
    const auto out = test::lines(p.out());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "end reason=signal");
  }
}

TEST_F(DesktopBinaryTest, HangupIgnoredByTheStarterStaysIgnored) {
  Player p(home, {"--check", "--mode", "flive", address("/flive/clip.flv")}, true);
  ASSERT_TRUE(waitUntil([&] { return p.out().find("t=1 ") != std::string::npos; }, 20000)) << p.err();
  p.send(SIGHUP);
  // Here -1 is the wanted result. As waitExit also returns it for a death by signal, the proof
  // that the player survived is the 143 after SIGTERM below.
  EXPECT_EQ(p.waitExit(1500), -1) << "still running";
  p.send(SIGTERM);
  EXPECT_EQ(p.waitExit(10000), 143);
}

TEST_F(DesktopBinaryTest, CheckPlaysAnAddressInEveryModeAndKeepsItInTheHistory) {
  struct Case {
    std::vector<std::string> modeArgs;
    std::string path, mode;
  } cases[] = {
      {{}, "/vod/clip.flv", "vod"},
      {{"--mode", "flive"}, "/flive/clip.flv", "flive"},
      {{"--mode", "live"}, "/live/clip", "live"},
  };
  // All rounds share one home folder, so the history grows from case to case and the newest entry
  // is expected at its front.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<std::string> args = {"--check", "--seconds", "4"};
    args.insert(args.end(), c.modeArgs.begin(), c.modeArgs.end());
    args.push_back(address(c.path));
    Player p(home, args);
    EXPECT_EQ(p.waitExit(30000), 0) << p.err();
    const auto out = test::lines(p.out());
    ASSERT_GE(out.size(), 2u) << p.out();
    EXPECT_EQ(out.back(), "end reason=seconds");
    // The line before the end line is the last status line, which describes the playback shortly
    // before it stopped.
    const std::string& last = out[out.size() - 2];
    EXPECT_EQ(last.find("mode=" + c.mode + " "), last.find("mode="));
    EXPECT_EQ(last.find("bytes=0 "), std::string::npos) << last;
    EXPECT_EQ(p.err(), "");
    // Title: the last path element; the address as the link format builds it.
    const std::string entry = "clip" + std::string(c.mode == "live" ? "" : ".flv") + "\n" + address(c.path) + "\n" +
                              c.mode + "\n";
    // rfind with position 0 tests for a prefix, as entries of earlier rounds may follow. For the
    // live case the prefix is clip, the address ending in /live/clip, and live, each on its own
    // line.
    EXPECT_EQ(readFile(home.file("history.dat")).rfind(entry, 0), 0u) << readFile(home.file("history.dat"));
  }
}

TEST_F(DesktopBinaryTest, EachFailureSaysWhichOnStderrWithItsExitCode) {
  // TIMES is the reconnect count; set to 1, it keeps the refused connection from retrying for
  // long.
  writeFile(home.file("setting.dat"), "ACESS=2 LIMIT=1024000 VOL=10 RATIO=0 TIMES=1");
  const std::string missing = home.file("missing.lnk");
  const std::string malformed = home.file("malformed.lnk");
  // The server item is the one left out, so the diagnostic has to name it.
  writeFile(malformed, "description=clip\nport=80\nrelatvieurl=/vod/clip.flv\nmode=vod\n");
  const std::string refused = home.file("refused.lnk");
  writeFile(refused, test::linkText(9, "/vod/clip.flv", "vod"));  // the discard port: nothing listens on loopback
  // Link files that cannot be used end with 3, playback that fails with 1.
  struct Case {
    std::string target, line;
    int exitCode;
  } cases[] = {
      {missing, "lanterna: cannot read link file " + missing + ": No such file or directory", 3},
      {malformed, "lanterna: " + malformed + " is not a link file (no \"server=\" item)", 3},
      {refused, "lanterna: 127.0.0.1:9: connection refused", 1},
      {address("/vod/x.flv"), "lanterna: server answered 404 Not Found for /vod/x.flv", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Reaching the 20 seconds would end the check with 0, so the expected code also shows that the
    // failure itself ended it.
    Player p(home, {"--check", "--seconds", "20", c.target});
    EXPECT_EQ(p.waitExit(30000), c.exitCode);
    const auto err = test::lines(p.err());
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.front(), c.line);
    // Other lines may follow on stderr, but just one may carry the program's prefix, and it has to
    // come first.
    EXPECT_EQ(std::count_if(err.begin(), err.end(), [](const std::string& l) { return l.rfind("lanterna: ", 0) == 0; }),
              1) << p.err();
    const auto out = test::lines(p.out());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().rfind("end reason=", 0), 0u);
  }
  EXPECT_TRUE(std::filesystem::exists(malformed)) << "the check mode deletes no link file";
}

// Nothing listens there and nothing of this playback ever came: said within
// 3 s, with the default reconnect count (whose phase is a minute).
TEST_F(DesktopBinaryTest, ARefusedPortAtTheStartEndsTheCheckWithinThreeSeconds) {
  // This home folder has no setting.dat, unlike the test above, so the default reconnect count
  // applies.
  const std::string refused = home.file("refused.lnk");
  writeFile(refused, test::linkText(9, "/vod/clip.flv", "vod"));  // the discard port: nothing listens on loopback
  // Taken before the fork, so the three seconds include starting the process.
  const auto began = Clock::now();
  Player p(home, {"--check", refused});
  EXPECT_EQ(p.waitExit(10000), 1);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(3));
  const auto err = test::lines(p.err());
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.front(), "lanterna: 127.0.0.1:9: connection refused");
  const auto out = test::lines(p.out());
  ASSERT_FALSE(out.empty());
  // The end line carries the player's own message, while stderr names the address and the cause.
  EXPECT_EQ(out.back(), "end reason=连接失败2！");
}

TEST_F(DesktopBinaryTest, ServerThatNeverAnswersEndsTheCheckAfterAMinute) {
  // The kernel completes the handshakes; nobody ever reads or answers.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one, and getsockname reads it back for the
  // address below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 128), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string hostPort = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Player p(home, {"--check", "http://" + hostPort + "/vod/clip.flv"});
  // The wait is twice the 60 s named in the message.
  EXPECT_EQ(p.waitExit(120000), 1);
  // The socket stays open until the player has ended; closing it sooner would turn the silence
  // into a refusal or reset.
  close(fd);
  EXPECT_EQ(test::lines(p.err()), std::vector<std::string>{"lanterna: no answer from " + hostPort + " after 60 s"});
  const auto out = test::lines(p.out());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "end reason=no-answer");
}

TEST(DesktopBinary, BadArgumentsExitWithTwo) {
  if (test::playerBinary().empty()) GTEST_SKIP() << "build/lanterna is not built here";
  for (const char* args : {"--check", "--mode live /tmp/x.lnk", "--mode tv http://127.0.0.1/a", "--bogus", "--"}) {
    SCOPED_TRACE(args);
    std::string out;
    // The shell splits args into words. If the player hung, timeout would return 124, so a hang
    // cannot pass for the expected 2.
    EXPECT_EQ(test::runCommand("QT_QPA_PLATFORM=offscreen timeout 20 " + test::playerBinary() + " " + args + " 2>&1", &out),
              2);
    EXPECT_EQ(out.rfind("lanterna: ", 0), 0u) << out;
  }
}

TEST(DesktopBinary, WithoutADisplayOneLineAndExitOne) {
  if (test::playerBinary().empty()) GTEST_SKIP() << "build/lanterna is not built here";
  TempDir home;
  struct Case {
    std::string env, why;
  } cases[] = {
      {"env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM", "neither DISPLAY nor WAYLAND_DISPLAY is set"},
      // a display named where no X server listens: Qt's own finding, without its abort
      {"env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb DISPLAY=:8631", "could not connect to display :8631"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    std::string out;
    EXPECT_EQ(test::runCommand(c.env + " LANTERNA_HOME=" + home.path().string() + " SDL_AUDIODRIVER=dummy timeout 20 " +
                                   test::playerBinary() + " 2>&1",
                               &out),
              1);
    // The whole output is compared, so a further line from Qt would fail the test.
    EXPECT_EQ(out, "lanterna: cannot open a display (" + c.why + "); --check plays without a window\n");
  }
}

TEST(DesktopBinary, InstallPutsAValidDesktopEntryAndTheManualPage) {
  TempDir prefix;
  std::string out;
  ASSERT_EQ(test::runCommand("cmake --install " + std::string(LANTERNA_BINARY_DIR) + " --component desktop --prefix " +
                                 prefix.path().string() + " 2>&1",
                             &out),
            0)
      << out;
  const std::string entry = prefix.file("share/applications/lanterna.desktop");
  const std::string manual = prefix.file("share/man/man1/lanterna.1");
  ASSERT_TRUE(std::filesystem::exists(entry));
  ASSERT_TRUE(std::filesystem::exists(manual));
  const std::string text = readFile(entry);
  // The newlines on both sides pin the complete line, so a longer list of types would not match.
  EXPECT_NE(text.find("\nMimeType=video/x-flv;\n"), std::string::npos) << text;
  // With --keep, opening a link file from the desktop does not consume it; %U passes addresses,
  // which the command line accepts in that place.
  EXPECT_NE(text.find("\nExec=lanterna --keep %U\n"), std::string::npos) << text;
  // The manual names what a user looks for: the options, exit codes, keys and files.
  const std::string page = readFile(manual);
  // The page is searched as roff source, where the dashes of an option are written with
  // backslashes.
  for (const char* part : {".SH OPTIONS", ".SH EXIT STATUS", ".SH KEYS", ".SH FILES", "\\-\\-check", "setting.dat"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
  // This comes last so that the checks above also run where the validator is missing.
  if (test::runCommand("command -v desktop-file-validate >/dev/null") != 0) GTEST_SKIP() << "desktop-file-validate is not installed";
  EXPECT_EQ(test::runCommand("desktop-file-validate " + entry + " 2>&1", &out), 0) << out;
}
