/*
 * Checks how a link given as a file, as text or as a plain http address is turned into a playback
 * URL, a mode and a title. URL and mode come back through the caller's buffers, but the title
 * lands in the shared streamLink() state, so the file helper and the address table clear it before
 * each call. Buffers often start with marker words, which shows that a refused link leaves them as
 * they were. A successful file parse also deletes its file unless told not to, so the tests write
 * the file anew for each parse.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "core/player_app.h"
#include "net/stream_link.h"
#include "platform/text.h"
#include "support/temp_dir.h"

using namespace lanterna;
using lanterna::testing::TempDir;
using lanterna::testing::writeFile;

namespace {

// Holds copies as strings, so a result stays comparable after the local buffers are gone and a
// later parse has changed the shared title.
struct Parsed {
  int result;
  std::string url, mode, title;
};

// Runs one parse with marked buffers. A refused link must give back "untouched" and "none"; the
// title is emptied first so that one left by an earlier parse cannot pass for this one's.
Parsed parseFile(const std::string& path, bool deleteFile = true) {
  char url[320] = "untouched";
  // Six characters and the terminator: "flivex" just fits, while "flivexx" must be refused.
  char mode[7] = "none";
  std::memset(streamLink().title, 0, sizeof streamLink().title);
  int r = parseLinkFile(toUtf16(path), url, mode, deleteFile);
  return {r, url, mode, streamLink().title};
}

}  // namespace

// Items may come in any order, and the first match of a key wins: in "description=see port=99 now"
// the port is read as "99 now", ahead of the real port=8080 line. The title is stored even if a
// later item fails, so refused rows can still expect "News" or "T", whereas url and mode change
// only on success.
TEST(StreamLink, LinkFileTable) {
  TempDir dir;
  const std::string news = "description=News\nserver=S\nport=8080\nrelatvieurl=/a.flv\nmode=vod\n";
  struct Case {
    std::string content;
    int result;
    std::string url, mode, title;
  } cases[] = {
      {news, 1, "http://S:8080/a.flv", "vod", "News"},
      {"mode=live\nport=80\nrelatvieurl=/l?x=1\nserver=192.0.2.7\ndescription=Live one\n", 1,
       "http://192.0.2.7:80/l?x=1", "live", "Live one"},
      // CR LF line ends read as the handset's text mode read them
      {"description=News\r\nserver=S\r\nport=8080\r\nrelatvieurl=/a.flv\r\nmode=vod\r\n", 1,
       "http://S:8080/a.flv", "vod", "News"},
      {"description=News\nserver=S\nport=8080\nrelatvieurl=/a.flv\nmode=vod", 0, "untouched", "none", "News"},
      {"description=News\nserver=S\nport=8080\nrelativeurl=/a.flv\nmode=vod\n", 0, "untouched", "none", "News"},
      {"server=S\nport=8080\nrelatvieurl=/a.flv\nmode=vod\n", 0, "untouched", "none", ""},
      // keys are found anywhere, also inside another value
      {"description=see port=99 now\nserver=S\nport=8080\nrelatvieurl=/a\nmode=vod\n", 1, "http://S:99 now/a",
       "vod", "see port=99 now"},
      {"description=T\nserver=S\nport=1234567890123456\nrelatvieurl=/a\nmode=vod\n", 0, "untouched", "none", "T"},
      {"description=T\nserver=S\nport=1\nrelatvieurl=/a\nmode=flivex\n", 1, "http://S:1/a", "flivex", "T"},
      {"description=T\nserver=S\nport=1\nrelatvieurl=/a\nmode=flivexx\n", 0, "untouched", "none", "T"},
      // an address over 259 characters is refused, never cut into another one
      {"description=T\nserver=" + std::string(120, 's') + "\nport=1\nrelatvieurl=/" + std::string(100, 'p') +
           "\nmode=vod\n",
       0, "untouched", "none", "T"},
      {"description=T\nserver=S\nport=1\nrelatvieurl=/a\nmode=vod\n" + std::string(210, '#'), 0, "untouched",
       "none", "T"},  // a file over 259 bytes
  };
  for (const auto& c : cases) {
    std::string path = dir.file("link.txt");
    writeFile(path, c.content);
    Parsed p = parseFile(path);
    EXPECT_EQ(p.result, c.result) << c.content;
    EXPECT_EQ(p.url, c.url) << c.content;
    EXPECT_EQ(p.mode, c.mode) << c.content;
    // The title column counts only for content within the 259-byte file limit. The last row has 54
    // + 210 = 264 bytes, so its "T" is not compared.
    if (c.content.size() <= 259) {
      EXPECT_EQ(p.title, c.title) << c.content;
    }
    EXPECT_EQ(std::filesystem::exists(path), c.result == 0)
        << "a link file is consumed once parsed; anything else stays: " << c.content;
  }
}

TEST(StreamLink, MissingUndeletableAndKeptFiles) {
  TempDir dir;
  EXPECT_EQ(parseFile(dir.file("absent.txt")).result, 0);

  const std::string news = "description=News\nserver=S\nport=8080\nrelatvieurl=/a.flv\nmode=vod\n";
  std::string kept = dir.file("kept.txt");
  writeFile(kept, news);
  EXPECT_EQ(parseFile(kept, /*deleteFile=*/false).result, 1);
  EXPECT_TRUE(std::filesystem::exists(kept));

  if (geteuid() != 0) {  // root may delete from a read-only folder
    std::filesystem::create_directories(dir.path() / "ro");
    std::string locked = (dir.path() / "ro" / "link.txt").string();
    writeFile(locked, news);
    // Deleting a file needs write permission on its folder, not on the file. Read and execute
    // alone leave link.txt readable but impossible to remove, so this has to follow writeFile.
    std::filesystem::permissions(dir.path() / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    Parsed p = parseFile(locked);
    EXPECT_EQ(p.result, 0);  // read, but not deletable: not used
    EXPECT_EQ(p.url, "untouched");
    // Gives write permission back, since the folder's content could not be removed without it.
    std::filesystem::permissions(dir.path() / "ro", std::filesystem::perms::owner_all);
  }
}

// Unlike the file parser, which takes both line ends, the text parser accepts only CR LF. On
// success it also stores the mode in app().stream.mode.
TEST(StreamLink, LinkTextNeedsCarriageReturnsAndSetsTheMode) {
  // The mode is shared state; emptied here, it can only read "flive" later if this parse set it.
  std::memset(app().stream.mode, 0, sizeof app().stream.mode);
  char url[320] = {};
  char mode[7] = {};
  const char* crlf = "description=Clip\r\nserver=127.0.0.1\r\nport=8800\r\nrelatvieurl=/vod/a.flv\r\nmode=flive\r\n";
  ASSERT_EQ(parseLinkText(crlf, url, mode), 1);
  EXPECT_STREQ(url, "http://127.0.0.1:8800/vod/a.flv");
  EXPECT_STREQ(mode, "flive");
  EXPECT_STREQ(app().stream.mode, "flive");
  EXPECT_STREQ(streamLink().title, "Clip");

  // The same items with bare line feeds are refused, and neither the buffer nor the shared mode,
  // still "flive" from the first parse, may change.
  char url2[320] = "kept";
  const char* lf = "description=Clip\nserver=127.0.0.1\nport=8800\nrelatvieurl=/vod/a.flv\nmode=vod\n";
  EXPECT_EQ(parseLinkText(lf, url2, mode), 0);
  EXPECT_STREQ(url2, "kept");
  EXPECT_STREQ(app().stream.mode, "flive");
}

// A value runs from its key to the end mark. A missing key or end mark gives 0, but an empty
// value, as in "a=\n", is a success that writes an empty string.
TEST(StreamLink, ExtractValue) {
  char out[16] = "same";
  EXPECT_EQ(extractValue("a=1\nb=22\n", "b=", "\n", out, 15), 1);
  EXPECT_STREQ(out, "22");
  EXPECT_EQ(extractValue("a=1\nb=22", "b=", "\n", out, 15), 0);
  EXPECT_STREQ(out, "22");
  EXPECT_EQ(extractValue("a=1\n", "c=", "\n", out, 15), 0);
  EXPECT_EQ(extractValue("a=\n", "a=", "\n", out, 15), 1);
  EXPECT_STREQ(out, "");
}

TEST(StreamLink, AddressInPlaceOfALinkFile) {
  struct Case {
    std::string address, mode;
    int result;
    std::string url, title;
  } cases[] = {
      {"http://host/clip.flv", "vod", 1, "http://host:80/clip.flv", "clip.flv"},
      {"http://127.0.0.1:8800/vod/news.flv?x=1#top", "vod", 1, "http://127.0.0.1:8800/vod/news.flv?x=1", "news.flv"},
      {"http://127.0.0.1:8800/live/cam", "live", 1, "http://127.0.0.1:8800/live/cam", "cam"},
      {"http://h:81/dir/", "flive", 1, "http://h:81/dir/", "dir"},
      {"http://h", "vod", 1, "http://h:80/", "h"},
      {"http://h:0/a", "vod", 0, "untouched", ""},
      {"http://h:99999/a", "vod", 0, "untouched", ""},
      {"http://:80/a", "vod", 0, "untouched", ""},
      {"http://h/a b", "vod", 0, "untouched", ""},
      {"http://user@h/a", "vod", 0, "untouched", ""},
      {"https://h/a", "vod", 0, "untouched", ""},
      {"http://h/" + std::string(260, 'p'), "vod", 0, "untouched", ""},
      {"http://h/a", "tv", 0, "untouched", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    char url[320] = "untouched";
    char mode[7] = "none";
    std::memset(streamLink().title, 0, sizeof streamLink().title);
    std::string problem;
    EXPECT_EQ(parseLinkAddress(c.address, c.mode.c_str(), url, mode, &problem), c.result);
    EXPECT_EQ(std::string(url), c.url);
    EXPECT_EQ(std::string(streamLink().title), c.title);
    // The mode is copied out only when the whole address is accepted.
    EXPECT_EQ(std::string(mode), c.result ? c.mode : "none");
    EXPECT_EQ(problem.empty(), c.result == 1) << problem;
  }
}

// The message names the file and the first obstacle. The port in the third row has 16 digits, one
// over the limit of 15.
TEST(StreamLink, ProblemSaysWhichItemFailed) {
  TempDir dir;
  const std::string file = dir.file("l.lnk");
  struct Case {
    std::string content, problem;
  } cases[] = {
      {"description=T\nport=1\nrelatvieurl=/a\nmode=vod\n", file + " is not a link file (no \"server=\" item)"},
      {"description=T\nserver=S\nport=1\nrelatvieurl=/a\nmode=vod", file +
           " is not a link file (the \"mode=\" item does not end with a line feed)"},
      {"description=T\nserver=S\nport=1234567890123456\nrelatvieurl=/a\nmode=vod\n",
       file + " is not a link file (the \"port=\" item is longer than 15 characters)"},
      {std::string(300, 'x'), file + " is not a link file (longer than 259 bytes)"},
  };
  for (const Case& c : cases) {
    writeFile(file, c.content);
    char url[320] = {};
    char mode[7] = {};
    std::string problem;
    EXPECT_EQ(parseLinkFile(toUtf16(file), url, mode, false, &problem), 0);
    EXPECT_EQ(problem, c.problem);
  }
  std::string problem;
  char url[320] = {};
  char mode[7] = {};
  // A file that cannot be opened gets a different message, ending in the system's own error text.
  EXPECT_EQ(parseLinkFile(toUtf16(dir.file("none.lnk")), url, mode, true, &problem), 0);
  EXPECT_EQ(problem, "cannot read link file " + dir.file("none.lnk") + ": No such file or directory");
}
