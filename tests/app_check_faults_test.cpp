// The player binary in check mode against streams that used to leave it
// stuck: seeks at the end of a clip, a clip without a duration, sound it
// cannot decode, and a picture size claim far beyond the real pictures.
// Every peer is on loopback; every run has its own time limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/media_fixtures.h"
#include "support/net_peers.h"
#include "support/player_binary.h"
#include "support/serve_fixtures.h"
#include "support/temp_dir.h"

using namespace lanterna;
using lanterna::testing::TempDir;
using lanterna::testing::writeFile;

namespace {

struct CheckRun {
  int exitCode = -1;
  std::vector<std::string> lines;
  long peakRssKb = 0;  // of the player process itself
  double seconds = 0;  // wall time of the run

  const std::string& last() const {
    static const std::string none;
    return lines.empty() ? none : lines.back();
  }
  // The status line before the end line.
  std::string lastStatus() const { return lines.size() >= 2 ? lines[lines.size() - 2] : std::string(); }
};

// Runs `lanterna --check link args...` as a child of this process (no shell
// in between, so its peak RSS is its own), killed after `limitSeconds`.
CheckRun runCheck(const TempDir& home, const std::string& link, const std::vector<std::string>& args,
                  int limitSeconds = 90) {
  CheckRun run;
  int out[2];
  if (pipe(out) != 0) return run;
  std::vector<std::string> argv = {test::playerBinary(), "--check", link};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, 2);
    close(out[0]);
    close(out[1]);
    setenv("LANTERNA_HOME", home.path().c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    if (chdir(home.path().c_str()) != 0) _exit(127);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  const auto deadline = started + std::chrono::seconds(limitSeconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000))) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) == pid) {
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakRssKb = usage.ru_maxrss;
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.lines = test::lines(text);
  return run;
}

// The value of `key=` in a status line, or -1.
long field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return -1;
  return std::strtol(line.c_str() + at + key.size() + 2, nullptr, 10);
}

// --- FLV surgery on a real clip ----------------------------------------------

using Bytes = std::vector<uint8_t>;

// Calls `visit(type, data, size)` for every tag of the file.
template <class Visit>
void forEachTag(Bytes& flv, Visit visit) {
  size_t pos = 9 + 4;
  while (pos + 11 <= flv.size()) {
    const uint8_t type = flv[pos];
    const size_t size = (size_t(flv[pos + 1]) << 16) | (size_t(flv[pos + 2]) << 8) | flv[pos + 3];
    if (pos + 11 + size > flv.size()) return;
    visit(type, flv.data() + pos + 11, size);
    pos += 11 + size + 4;
  }
}

// Rewrites the number stored under `key` in the metadata.
bool setMetadataNumber(Bytes& flv, const std::string& key, double value) {
  bool done = false;
  forEachTag(flv, [&](uint8_t type, uint8_t* data, size_t size) {
    if (type != 18 || done) return;
    std::string needle;
    needle += char(key.size() >> 8);
    needle += char(key.size() & 0xFF);
    needle += key;
    needle += '\0';  // AMF number
    const std::string text(reinterpret_cast<char*>(data), size);
    const size_t at = text.find(needle);
    if (at == std::string::npos || at + needle.size() + 8 > size) return;
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    for (int i = 0; i < 8; ++i) data[at + needle.size() + i] = uint8_t(bits >> (56 - 8 * i));
    done = true;
  });
  return done;
}

// Replaces the two bytes of the AAC audio specific configuration.
bool setAacConfig(Bytes& flv, uint8_t b1, uint8_t b2) {
  bool done = false;
  forEachTag(flv, [&](uint8_t type, uint8_t* data, size_t size) {
    if (type != 8 || done || size < 4 || (data[0] >> 4) != 10 || data[1] != 0) return;
    data[2] = b1;
    data[3] = b2;
    done = true;
  });
  return done;
}

void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class CheckFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::playerBinary().empty()) GTEST_SKIP() << "build/lanterna is not built here";
  }
  // Puts `bytes` in the media folder as NAME.flv (before serve()).
  void addClip(const std::string& name, const Bytes& bytes) { writeBytes(media.file(name + ".flv"), bytes); }
  void serve() {
    std::string why;
    if (!server.start(media.path().string(), &why)) GTEST_SKIP() << why;
  }
  std::string vodLink(const std::string& name) {
    return test::linkFile(home, name + ".txt", server.port(), "/vod/" + name + ".flv", "vod");
  }
  TempDir media;
  TempDir home;
  test::ServeProcess server;
};

}  // namespace

// A seek into the last minute starts past the last key frame: the playback
// ends as at its end. Any other seek lands and plays on from its minute.
TEST_F(CheckFaults, SeeksIntoTheLastMinuteEndAndOthersLand) {
  const std::string clip = test::makeFlvClip(120, 64, 48, 10);
  ASSERT_FALSE(clip.empty());
  const Bytes bytes = test::readFileBytes(clip);
  addClip("two", bytes);
  // Metadata that claims twice the file: minute 2 starts far past its last
  // byte, and the server refuses the range.
  Bytes claim = bytes;
  ASSERT_TRUE(setMetadataNumber(claim, "filesize", 2.0 * double(bytes.size())));
  addClip("claim", claim);
  serve();
  const std::string link = vodLink("two");

  for (const char* name : {"two", "claim"}) {
    SCOPED_TRACE(name);
    CheckRun end = runCheck(home, vodLink(name), {"--seek", "2@3", "--seconds", "60"});
    EXPECT_EQ(end.last(), "end reason=eos");
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_LT(end.lines.size(), 20u) << "ended well before the clip's own end";
  }

  CheckRun lands = runCheck(home, link, {"--seek", "1@3", "--seconds", "9"});
  EXPECT_EQ(lands.last(), "end reason=seconds");
  const std::string status = lands.lastStatus();
  EXPECT_EQ(field(status, "seeking"), 0) << status;
  EXPECT_NE(status.find(" clock=01:0"), std::string::npos) << status;
}

// Without a duration a seek has nowhere to go; the status line must not keep
// showing a seek in progress.
TEST_F(CheckFaults, SeekWithoutADurationLeavesNoSeekShowing) {
  const std::string clip = test::makeFlvClip(12, 64, 48, 10);
  ASSERT_FALSE(clip.empty());
  Bytes bytes = test::readFileBytes(clip);
  ASSERT_TRUE(setMetadataNumber(bytes, "duration", 0));
  addClip("nodur", bytes);
  serve();
  CheckRun r = runCheck(home, vodLink("nodur"), {"--seek", "1@2", "--seconds", "5"});
  ASSERT_EQ(r.last(), "end reason=seconds");
  ASSERT_GE(r.lines.size(), 5u);
  for (size_t i = 1; i + 1 < r.lines.size(); ++i) EXPECT_EQ(field(r.lines[i], "seeking"), 0) << r.lines[i];
  EXPECT_GT(field(r.lastStatus(), "presented"), 0);
}

// The stated duration drives the status line and the seek grid, never the
// end: a clip ends when its last picture and sound are out, whether its
// metadata claims longer, shorter or nothing at all.
TEST_F(CheckFaults, StatedDurationDoesNotDecideTheEnd) {
  const std::string clip = test::makeFlvClip(3, 160, 120, 15);
  ASSERT_FALSE(clip.empty());
  const struct {
    const char* name;
    double duration;
  } cases[] = {{"longer", 60}, {"shorter", 1}, {"none", 0}};
  for (const auto& c : cases) {
    Bytes bytes = test::readFileBytes(clip);
    ASSERT_TRUE(setMetadataNumber(bytes, "duration", c.duration));
    addClip(c.name, bytes);
  }
  serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckRun r = runCheck(home, vodLink(c.name), {"--seconds", "40"});
    EXPECT_EQ(r.last(), "end reason=eos");
    EXPECT_GE(field(r.lastStatus(), "presented"), 40) << r.lastStatus();  // of 45
    EXPECT_LT(r.lines.size(), 15u) << "waited past the end of the data";
  }
}

// Sound the decoder cannot take: the pictures keep their own time, and the
// playback still ends at the end of the file.
TEST_F(CheckFaults, BrokenAacConfigurationsStillShowThePicturesAndEnd) {
  const std::string clip = test::makeFlvClip(3, 160, 120, 15);
  ASSERT_FALSE(clip.empty());
  const struct {
    const char* name;
    uint8_t b1, b2;
  } cases[] = {
      {"channels0", 0x12, 0x00},   // channel configuration 0, no channel count known
      {"index15", 0x17, 0x90},     // escape sampling index
      {"type31", 0xF8, 0x10},      // escape object type
      {"he", 0x2A, 0x10},          // object type 5, not AAC LC
  };
  for (const auto& c : cases) {
    Bytes bytes = test::readFileBytes(clip);
    ASSERT_TRUE(setAacConfig(bytes, c.b1, c.b2));
    addClip(c.name, bytes);
  }
  serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckRun r = runCheck(home, vodLink(c.name), {"--seconds", "30"});
    EXPECT_EQ(r.last(), "end reason=eos");
    const std::string status = r.lastStatus();
    EXPECT_GE(field(status, "presented"), 40) << status;  // of 45
    EXPECT_GE(r.lines.size(), 4u) << "the pictures took their time";
  }
}

// A size claim is not an allocation: 65535 x 65535 in the metadata in front
// of a 320 x 240 stream costs what the stream costs, and its pictures show.
TEST_F(CheckFaults, HugeSizeClaimCostsNoMoreThanTheRealPictures) {
  const std::string clip = test::makeFlvClip(3, 320, 240, 15);
  ASSERT_FALSE(clip.empty());
  Bytes plain = test::readFileBytes(clip);
  Bytes claim = plain;
  ASSERT_TRUE(setMetadataNumber(claim, "width", 65535));
  ASSERT_TRUE(setMetadataNumber(claim, "height", 65535));
  addClip("plain", plain);
  addClip("claim", claim);
  serve();
  CheckRun a = runCheck(home, vodLink("plain"), {"--seconds", "30"});
  CheckRun b = runCheck(home, vodLink("claim"), {"--seconds", "30"});
  EXPECT_EQ(a.last(), "end reason=eos");
  EXPECT_EQ(b.last(), "end reason=eos");
  ASSERT_GT(a.peakRssKb, 0);
  RecordProperty("peak_rss_kb_plain", std::to_string(a.peakRssKb));
  RecordProperty("peak_rss_kb_claim", std::to_string(b.peakRssKb));
  EXPECT_LE(b.peakRssKb, a.peakRssKb + 20 * 1024) << "plain " << a.peakRssKb << " KB, claim " << b.peakRssKb << " KB";
  EXPECT_GE(field(b.lastStatus(), "presented"), 40) << b.lastStatus();
}

// A live server restarted with a fresh clock numbers its packets from zero
// again: the sequence the player asks for will not come for many minutes.
// The player joins the stream again and shows its pictures within 20 s of
// the server's return.
TEST_F(CheckFaults, LiveServerRestartedWithLowerNumbersShowsPicturesAgain) {
  const std::string clip = test::makeFlvClip(20, 160, 120, 15);
  ASSERT_FALSE(clip.empty());
  addClip("clip", test::readFileBytes(clip));
  // A clock that started ten minutes ago: its numbers are far above a new one's.
  const std::string oldState = media.file("old.state");
  const auto unixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  writeFile(oldState, "lanterna-serve state 1\norigin-ms=" + std::to_string(unixMs - 600000) + "\n");
  std::string why;
  if (!server.start(media.path().string(), &why, {"--state", oldState})) GTEST_SKIP() << why;
  const int port = server.port();
  const std::string link = test::linkFile(home, "live.txt", port, "/live/clip", "live");

  const auto started = std::chrono::steady_clock::now();
  CheckRun run;
  std::thread player([&] { run = runCheck(home, link, {"--seconds", "30"}, 60); });
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  server.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The same port, so the link still leads here; a state file of its own.
  bool up = false;
  for (int i = 0; i < 20 && !up; ++i) {
    up = server.start(media.path().string(), &why, {"--port", std::to_string(port)});
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double restartAt = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  player.join();
  ASSERT_TRUE(up) << why;
  ASSERT_EQ(run.last(), "end reason=seconds");

  // Line t-1 is second t of the check.
  auto at = [&](int t, const char* key) { return t >= 1 && size_t(t) <= run.lines.size() ? field(run.lines[t - 1], key) : -1; };
  const int tr = static_cast<int>(restartAt + 0.999);
  ASSERT_GT(at(tr - 1, "presented"), 0) << "nothing shown before the restart";
  int news = 0;  // the first second with bytes from the restarted server
  for (int t = tr; t <= 30 && news == 0; ++t)
    if (at(t, "bytes") > at(tr, "bytes")) news = t;
  ASSERT_NE(news, 0) << "nothing came after the restart";
  int shown = 0;  // the first second with a second's worth of its pictures shown
  for (int t = news; t <= 30 && shown == 0; ++t)
    if (at(t, "presented") >= at(news, "presented") + 15) shown = t;
  ASSERT_NE(shown, 0) << "no pictures after the restart";
  RecordProperty("seconds_to_pictures_after_restart", std::to_string(shown - restartAt));
  EXPECT_LE(shown - restartAt, 20.0) << "restart at " << restartAt << " s, news at " << news << " s, pictures at "
                                     << shown << " s";
}

// The origin or the gateway killed in the middle of the download and back three
// seconds later: the chain of ranges goes on from the first byte the player
// lacks, nothing lost and nothing read twice, and the clip plays to its end.
TEST_F(CheckFaults, ServerOrGatewayKilledAndBackIsResumedFromTheNextByte) {
  const std::string clip = test::makeFlvClip(20, 160, 120, 15);
  ASSERT_FALSE(clip.empty());
  const Bytes bytes = test::readFileBytes(clip);
  addClip("v", bytes);
  serve();
  const int port = server.port();
  const std::string link = vodLink("v");
  // Small ranges, so the download lasts beyond the crash.
  const int32_t limit = static_cast<int32_t>(bytes.size() / 12);
  for (const bool gateway : {false, true}) {
    SCOPED_TRACE(gateway ? "gateway" : "server");
    test::TinyproxyPeer proxy;
    if (gateway) {
      if (!proxy.start()) GTEST_SKIP() << "tinyproxy: " << proxy.error();
      setenv("LANTERNA_WAP_GATEWAY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    }
    writeFile(home.file("setting.dat"), std::string("ACESS=") + (gateway ? "1" : "2") +
                                            " LIMIT=" + std::to_string(limit) + " VOL=10 RATIO=0 TIMES=10");
    CheckRun run;
    std::thread player([&] { run = runCheck(home, link, {"--seconds", "60"}, 70); });
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    bool back = false;
    if (gateway) {
      back = proxy.crashAndRestart(3000);
    } else {
      ::kill(server.pid(), SIGKILL);
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(3000));
      std::string why;
      back = server.start(media.path().string(), &why, {"--port", std::to_string(port)});
    }
    player.join();
    unsetenv("LANTERNA_WAP_GATEWAY");
    ASSERT_TRUE(back) << "the peer did not come back";
    ASSERT_GE(run.lines.size(), 6u);
    EXPECT_LT(field(run.lines[3], "bytes"), long(bytes.size())) << "the download was over before the crash";
    EXPECT_EQ(run.last(), "end reason=eos");
    EXPECT_EQ(run.exitCode, 0);
    const std::string status = run.lastStatus();
    // Every body byte once: a gap or an overlap would show in the sum.
    EXPECT_EQ(field(status, "bytes"), long(bytes.size())) << status;
    EXPECT_GE(field(status, "decoded"), 299) << status;  // of 300
    if (gateway) EXPECT_NE(proxy.log().find("/vod/v.flv"), std::string::npos) << "not through the gateway";
  }
}

// --- dead ends: a host that never answers, answers that are no stream ------

class CheckDeadEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::playerBinary().empty()) GTEST_SKIP() << "build/lanterna is not built here";
  }
  void setTimes(int times) {
    writeFile(home.file("setting.dat"), "ACESS=2 LIMIT=1024000 VOL=10 RATIO=0 TIMES=" + std::to_string(times));
  }
  TempDir home;
};

// A connect that is never answered ends the start after TIMES x 6 s, not
// after TIMES x 100 connects of 10 s each.
TEST_F(CheckDeadEnds, HostThatNeverAnswersEndsAfterTheConnectBudget) {
  setTimes(1);
  test::SilentListener silent;
  const std::string link = test::linkFile(home, "silent.txt", silent.port(), "/vod/clip.flv", "vod");
  CheckRun r = runCheck(home, link, {"--seconds", "120"}, 60);
  EXPECT_EQ(r.last(), "end reason=连接失败2！");
  EXPECT_EQ(r.exitCode, 1);
  RecordProperty("seconds_to_end", std::to_string(r.seconds));
  EXPECT_GE(r.seconds, 5.0);
  EXPECT_LT(r.seconds, 20.0);
}

// Answers that are not a stream: after TIMES of them in a row the check ends
// with the request failure instead of asking once a second for ever.
TEST_F(CheckDeadEnds, AnswersThatAreNoStreamEndWithTheRequestFailure) {
  const std::string flvRange = "Content-Range: bytes 0-99/100";
  const struct {
    const char* what;
    std::string answer;
    int times;
  } cases[] = {
      {"404 page", test::httpAnswer("HTTP/1.1 404 Not Found", {"Content-Type: text/html", "Content-Length: 9"},
                                    "not found"), 1},
      {"404 page, TIMES 3", test::httpAnswer("HTTP/1.1 404 Not Found",
                                             {"Content-Type: text/html", "Content-Length: 9"}, "not found"), 3},
      {"no Content-Length", test::httpAnswer("HTTP/1.1 206 Partial Content",
                                             {"Content-Type: video/x-flv", flvRange}, std::string(100, 'F')), 1},
      {"no Content-Range", test::httpAnswer("HTTP/1.1 200 OK",
                                            {"Content-Type: video/x-flv", "Content-Length: 100"},
                                            std::string(100, 'F')), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setTimes(c.times);
    test::ScriptedHttpServer peer;
    peer.addReply(c.answer);
    const std::string link = test::linkFile(home, "refused.txt", peer.port(), "/vod/clip.flv", "vod");
    CheckRun r = runCheck(home, link, {"--seconds", "60"}, 70);
    EXPECT_EQ(r.last(), "end reason=申请播放失败！");
    EXPECT_EQ(r.exitCode, 1);
    // One request, then one reconnection per refusal until TIMES of them.
    EXPECT_EQ(peer.requests().size(), size_t(c.times));
    EXPECT_LT(r.seconds, 10.0 + 2 * c.times);
  }
}
