// The player's command line: what it takes, what it refuses, and the text
// the window works with and hands to a running instance.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "app/command_line.h"
#include "core/diagnostics.h"
#include "core/player_app.h"
#include "net/stream_link.h"
#include "support/temp_dir.h"

using namespace lanterna;
using lanterna::testing::TempDir;
using lanterna::testing::writeFile;

namespace {

// Builds the argument vector the way main receives it: the program name first, a null pointer
// last, and a count that leaves the null out. The pointers reach into args, which is this
// function's own copy, so the name is inserted before any pointer is taken; growing the vector
// later could move the strings. They stop being valid when the call returns.
bool parse(std::vector<std::string> args, CommandLine& out) {
  args.insert(args.begin(), "lanterna");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parseCommandLine(static_cast<int>(args.size()), argv.data(), out);
}

}  // namespace

// Each row pairs arguments with the text commandLineText makes from the parsed result. A relative
// path comes out absolute and with its dots resolved, so sub/../a.lnk becomes the current folder
// plus /a.lnk. Mode vod leaves no trace in the text, because an address without --mode gives the
// same result, while live and flive are written out.
TEST(CommandLine, AcceptedFormsAndTheTextHandedOn) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{"/tmp/a.lnk"}, "/tmp/a.lnk"},
      {{"sub/../a.lnk"}, cwd + "/a.lnk"},
      {{"--keep", "/tmp/a.lnk"}, "--keep /tmp/a.lnk"},
      {{"http://h/x.flv"}, "http://h/x.flv"},
      {{"--mode", "vod", "http://h/x.flv"}, "http://h/x.flv"},
      {{"--mode", "live", "http://h/cam"}, "--mode live http://h/cam"},
      {{"--", "/tmp/-odd.lnk"}, "/tmp/-odd.lnk"},
      {{"--check", "--seconds", "5", "--mode", "flive", "http://h/f.flv"}, "--mode flive http://h/f.flv"},
      // a launcher's %U: file addresses, --keep before any of them, the first one plays
      {{"--keep", "http://h/x.flv"}, "http://h/x.flv"},
      {{"--keep", "file:///tmp/a%20b.flv", "http://h/x.flv"}, "file:///tmp/a%20b.flv"},
      {{"/tmp/a.lnk", "/tmp/b.lnk"}, "/tmp/a.lnk"},
      {{"--", "/tmp/-a.lnk", "-b.lnk"}, "/tmp/-a.lnk"},
  };
  // A fresh CommandLine for each row keeps options of an earlier row out of the text. The ASSERT
  // ends the test at a refusal, since the text of a failed parse means nothing.
  for (const Case& c : cases) {
    CommandLine line;
    ASSERT_TRUE(parse(c.args, line)) << line.error;
    EXPECT_EQ(commandLineText(line), c.text);
  }
  // Seeks of the check, in the order given.
  CommandLine line;
  // The number before the @ is the minute to seek to, the one after it the second of the check at
  // which to do so. Minute 0 is accepted here, while RefusedForms expects second 0 in 2@0 to be
  // refused.
  ASSERT_TRUE(parse({"--check", "--seek", "2@5", "--seek", "0@12", "a.lnk"}, line)) << line.error;
  ASSERT_EQ(line.seeks.size(), 2u);
  EXPECT_EQ(line.seeks[0].minute, 2);
  EXPECT_EQ(line.seeks[0].atSecond, 5);
  EXPECT_EQ(line.seeks[1].minute, 0);
  EXPECT_EQ(line.seeks[1].atSecond, 12);
}

TEST(CommandLine, RefusedForms) {
  const std::vector<std::vector<std::string>> cases = {
      {"--check"},
      {"--mode", "live", "/tmp/a.lnk"},
      {"--mode", "tv", "http://h/a"},
      {"--mode"},
      {"--mode", "live", "file:///tmp/a.flv"},
      {"--"},
      {"--seconds", "3", "a.lnk"},  // only with --check
      {"--check", "--seconds", "0", "a.lnk"},
      {"--seek", "1@3", "a.lnk"},  // only with --check
      {"--check", "--seek", "2", "a.lnk"},
      {"--check", "--seek", "x@3", "a.lnk"},
      {"--check", "--seek", "2@0", "a.lnk"},
      {"--check", "--seek", "-1@3", "a.lnk"},
      {"--check", "a.lnk", "--seek"},
      {"--bogus"},
  };
  // A refusal needs both the false result and a message. No row is empty, so args[0] can label the
  // failure; an empty argument list belongs to the accepted forms.
  for (const auto& args : cases) {
    CommandLine line;
    EXPECT_FALSE(parse(args, line)) << args[0];
    EXPECT_FALSE(line.error.empty());
  }
}

// The steps build on each other: the kept file is loaded a second time without --keep, which
// removes it, and the last load fails because it is gone. Reordering them changes what each one
// proves.
TEST(CommandLine, LinkFileIsConsumedUnlessKeptAndAnAddressNeedsNoFile) {
  TempDir dir;
  const std::string file = dir.file("a.lnk");
  const std::string link = "description=News\nserver=S\nport=8080\nrelatvieurl=/a.flv\nmode=flive\n";
  char url[320] = {};
  char mode[7] = {};
  writeFile(file, link);
  ASSERT_EQ(loadCommandLineLink("--keep " + file, url, mode), 1);
  EXPECT_STREQ(url, "http://S:8080/a.flv");
  EXPECT_STREQ(mode, "flive");
  EXPECT_TRUE(std::filesystem::exists(file));
  ASSERT_EQ(loadCommandLineLink(file, url, mode), 1);
  EXPECT_FALSE(std::filesystem::exists(file)) << "a one-shot hand-over";
  // An address carries no description, so the title comes from its last path element, here cam.
  ASSERT_EQ(loadCommandLineLink("--mode live http://h:1/cam", url, mode), 1);
  EXPECT_STREQ(url, "http://h:1/cam");
  EXPECT_STREQ(mode, "live");
  EXPECT_STREQ(streamLink().title, "cam");
  // Both buffers still hold the result of the address load, which is how the check below can tell
  // that a failed load writes nothing to url.
  EXPECT_EQ(loadCommandLineLink(file, url, mode), 0);
  EXPECT_EQ(lastDiagnostic(), "cannot read link file " + file + ": No such file or directory");
  EXPECT_STREQ(url, "http://h:1/cam") << "untouched by a failed load";
}

// The scheme matches in either case, the host may be empty or localhost, and a query or fragment
// is cut off. Percent codes become bytes, so %E6%96%B0 yields the three UTF-8 bytes of one
// character. A %00 is refused: decoded, it would end a C string early and name /tmp/a instead.
TEST(CommandLine, FileAddressesNameLocalFilesOnly) {
  struct Case {
    std::string text;
    bool file;
    std::string path;
  } cases[] = {
      {"file:///tmp/a.flv", true, "/tmp/a.flv"},
      {"FILE://localhost/tmp/%E6%96%B0%20clip.flv", true, "/tmp/新 clip.flv"},
      {"file:///tmp/a.flv?x#y", true, "/tmp/a.flv"},
      {"file://otherhost/tmp/a.flv", false, ""},
      {"file:///tmp/a%00.lnk", false, ""},
      {"http://h/a.flv", false, ""},
      {"/tmp/a.flv", false, ""},
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(fileUrlPath(c.text, path), c.file) << c.text;
    if (c.file) EXPECT_EQ(path, c.path);
  }
  // A link file opened by its address plays and stays.
  TempDir dir;
  const std::string file = dir.file("kept.lnk");
  writeFile(file, "description=News\nserver=S\nport=8080\nrelatvieurl=/a.flv\nmode=vod\n");
  char url[320] = {};
  char mode[7] = {};
  ASSERT_EQ(loadCommandLineLink("file://" + file, url, mode), 1);
  EXPECT_STREQ(url, "http://S:8080/a.flv");
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(CommandLine, AVideoFileIsKnownByItsBytes) {
  TempDir dir;
  // The length is given because the literal holds zero bytes; without it the string would end
  // after five of the nine.
  const std::string flv("FLV\x01\x05\0\0\0\x09", 9);
  struct Case {
    std::string name, content;
    int result;
    std::string diagnostic;  // the end of the line printed on failure
  } cases[] = {
      {"holiday.lnk", flv + std::string(300, '\0'), 1, ""},
      {"a\nb.flv", flv, 0, "a file whose name holds a control character cannot be played"},
      {"notes.flv", "FLV is a container\n", 0, "is not a link file (no \"description=\" item)"},
  };
  // The content decides, not the extension: FLV bytes under a .lnk name play as a video, while
  // plain text under a .flv name is read as a link file and fails for its missing item.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    writeFile(path, c.content);
    char url[320] = "untouched";
    char mode[7] = {};
    EXPECT_EQ(loadCommandLineLink(path, url, mode), c.result);
    // A video stays on disk even without --keep, unlike a link file given by its path.
    EXPECT_TRUE(std::filesystem::exists(path));
    if (c.result) {
      EXPECT_EQ(std::string(url), "file://" + path);
      EXPECT_STREQ(mode, "vod");
      EXPECT_STREQ(streamLink().title, c.name.c_str());
    } else {
      EXPECT_STREQ(url, "untouched");
      const std::string line = lastDiagnostic();
      // Only the end is compared, since the line may start with the path. The min keeps the start
      // offset from wrapping below zero when the line is shorter than the expected text, so the
      // comparison fails instead of substr throwing.
      EXPECT_EQ(line.substr(line.size() - std::min(line.size(), c.diagnostic.size())), c.diagnostic) << line;
    }
  }
}

TEST(SilenceWatch, ReportsOncePerPlaybackWithoutAByteOrAnEarlierFailure) {
  SilenceWatch w;
  int reported = 0;
  // The byte total stands at 100 throughout, so silence means that it does not grow, not that it
  // is zero. One tick fewer than the limit must report nothing.
  for (int s = 0; s < kSilenceLimitSeconds - 1; ++s) reported += w.tick(true, 100, 0, 1);
  EXPECT_EQ(reported, 0);
  EXPECT_TRUE(w.tick(true, 100, 0, 1)) << "the limit reached without a byte since the start";
  for (int s = 0; s < 100; ++s) reported += w.tick(true, 100, 0, 1);
  EXPECT_EQ(reported, 0) << "once only";

  // A new playback counts again; a byte, a failure in its own words or a pause resets the count.
  struct Case {
    int64_t bytesAt30;
    int failuresAt30;
    bool pausedAt30;
    bool reported;
  } cases[] = {{0, 0, false, true}, {1, 0, false, false}, {0, 1, false, false}, {0, 0, true, false}};
  // Generation 1 has used up its single report above, so the cases start at 2, and each takes a
  // number of its own to begin with a clean count.
  uint32_t generation = 2;
  for (const Case& c : cases) {
    bool any = false;
    // The change comes at tick 30, after which limit + 5 - 30 ticks remain, fewer than the limit.
    // A count restarted there therefore cannot reach it, while an undisturbed one passes it.
    for (int s = 0; s < kSilenceLimitSeconds + 5; ++s) {
      const bool late = s >= 30;
      // The call stands left of the || so that it runs on every pass. The other way round, ticks
      // would stop once one had reported.
      any = w.tick(!(c.pausedAt30 && s == 30), late ? c.bytesAt30 : 0, late ? c.failuresAt30 : 0, generation) || any;
    }
    EXPECT_EQ(any, c.reported) << generation;
    ++generation;
  }
}
