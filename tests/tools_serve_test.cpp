// lanterna-serve, tested from outside: ffprobe reads what it serves, nginx
// is the reference for byte ranges, and an independent reader checks the
// live packets. Everything runs on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/media_fixtures.h"
#include "support/net_peers.h"
#include "support/serve_fixtures.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace lanterna::test;

namespace {

// One server process and one media folder serve the whole suite, so a file that a test adds, such
// as linked.flv, is still there for the tests after it. Tests should therefore pick file names of
// their own and leave clip.flv as it is, since many checks compare against its size and first
// bytes.
class ServeTest : public ::testing::Test {
 protected:
  // Problems are stored here, not asserted: an empty clip_ or a null server_ tells SetUp what went
  // wrong. The clip's shape is relied on further down: 3 seconds, 160 by 120, 15 pictures a
  // second.
  static void SetUpTestSuite() {
    clip_ = makeFlvClip(3, 160, 120, 15);
    if (clip_.empty()) return;
    root_ = new lanterna::testing::TempDir();
    fs::create_directory(root_->path() / "media");
    fs::copy_file(clip_, root_->path() / "media" / "clip.flv");
    // Bait outside the media folder, and a link that points at it.
    fs::copy_file(clip_, root_->path() / "secret.flv");
    // The target is relative to the link's own folder, so it resolves to the bait copied just
    // above. Because that file really exists, a refusal of link.flv cannot be put down to a
    // dangling link.
    fs::create_symlink("../secret.flv", root_->path() / "media" / "link.flv");
    server_ = new ServeProcess();
    if (!server_->start(mediaDir(), &why_)) {
      delete server_;
      server_ = nullptr;
    }
  }
  // The server goes first because it serves out of the folder that root_ owns. After a set-up that
  // stopped early the pointers are null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete root_;
    root_ = nullptr;
  }
  // Runs before each test and keeps its body from running when the suite has nothing to test
  // against. A missing clip is a failure, while a server that did not start is a skip carrying its
  // reason.
  void SetUp() override {
    if (clip_.empty()) GTEST_FAIL() << "ffmpeg could not make the test clip";
    if (!server_) GTEST_SKIP() << why_;
  }

  // Dereferences root_, so it may be called only once the temporary folder exists.
  static std::string mediaDir() { return (root_->path() / "media").string(); }
  static int port() { return server_->port(); }
  // Uses EXPECT because a function that returns a value cannot use ASSERT. A failed request is
  // recorded and whatever was filled in still comes back, so callers check the status themselves.
  // Streams without a real end need a small maxBody; the default is 64 MiB.
  static HttpAnswer get(const std::string& target, std::vector<std::string> headers = {},
                        size_t maxBody = 64u << 20, const std::string& method = "GET") {
    HttpAnswer a;
    EXPECT_TRUE(httpGet(port(), target, a, headers, maxBody, 15000, method)) << target;
    return a;
  }

  // Path of the source clip outside the media folder; it stays empty when the clip could not be
  // made.
  static std::string clip_;
  static lanterna::testing::TempDir* root_;
  static ServeProcess* server_;
  // Filled by the server's start() on failure and shown as the skip message.
  static std::string why_;
};

std::string ServeTest::clip_;
lanterna::testing::TempDir* ServeTest::root_ = nullptr;
ServeProcess* ServeTest::server_ = nullptr;
std::string ServeTest::why_;

// The player's own reading of a link description: key, then up to "\r".
std::string item(const std::string& text, const std::string& key) {
  // The first occurrence anywhere in the text counts, not only one at the start of a line, so a
  // key must not appear inside an earlier value.
  size_t at = text.find(key);
  // Both marker strings differ from the values the tests expect, so a missing or cut-off item
  // shows up by name in the failed comparison.
  if (at == std::string::npos) return "<missing>";
  size_t end = text.find('\r', at);
  if (end == std::string::npos) return "<unterminated>";
  // With "port=8080\r\n" the key is 5 characters long and the "\r" stands at 9, so 4 characters
  // from offset 5 are returned: "8080".
  return text.substr(at + key.size(), end - at - key.size());
}

// Follows the chain a player takes: portal page, link description, then the stream named in the
// description. Each step uses only what the step before returned.
TEST_F(ServeTest, PortalLinksLeadToDescriptionsThatPointBackHere) {
  HttpAnswer page = get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  std::smatch m;
  std::regex href("href=\"([^\"]*)\"");
  std::vector<std::string> targets;
  for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), href); it != std::sregex_iterator(); ++it)
    targets.push_back((*it)[1]);
  EXPECT_NE(std::find(targets.begin(), targets.end(), "./page2.html"), targets.end());
  EXPECT_EQ(get("/page2.html").status, 200);
  // The search covers the whole page, so the page's own markup and text must not contain this word
  // either.
  EXPECT_EQ(page.body.find("link"), std::string::npos) << "a symbolic link was listed";

  std::string base = "http://127.0.0.1:" + std::to_string(port()) + "/";
  for (std::string mode : {"vod", "flive", "live"}) {
    SCOPED_TRACE(mode);
    std::string target;
    // Keeps the last link that names both the description path and this mode's clip; if none
    // matches, target stays empty and the assertion below stops the test.
    for (const auto& t : targets)
      if (t.find("suffix_hst") != std::string::npos && t.find("/" + mode + "/clip") != std::string::npos) target = t;
    ASSERT_FALSE(target.empty());
    ASSERT_EQ(target.find("http://"), std::string::npos) << "links are relative";
    // Resolved as the portal view does: base address + text after the first "./".
    std::string url = base + target.substr(target.find("./") + 2);
    HttpAnswer d = get(url.substr(base.size() - 1));
    ASSERT_EQ(d.status, 200);
    EXPECT_EQ(item(d.body, "server="), "127.0.0.1");
    EXPECT_EQ(item(d.body, "port="), std::to_string(port()));
    EXPECT_EQ(item(d.body, "mode="), mode);
    EXPECT_NE(item(d.body, "description=").find("clip"), std::string::npos);
    // The key has to be spelled exactly like this to match the description the server sends.
    std::string path = item(d.body, "relatvieurl=");
    ASSERT_EQ(path.rfind("/", 0), 0u);
    // The first LF must be the second half of the first CR LF pair. If the text has neither, npos
    // is compared with npos + 1, which wraps to 0, and the check still fails.
    EXPECT_EQ(d.body.find("\n"), d.body.find("\r\n") + 1) << "CR LF line ends";

    // The stream behind it answers as the player's header check wants.
    HttpAnswer s = mode == "live" ? get(path + "?startseq=-1&count=5&media=-1")
                                  : get(path, {"Range: bytes=0-1023999"}, 4096);
    EXPECT_LT(s.status, 300);
    EXPECT_EQ(s.headers.count("content-length"), 1u);
    // Vod and live answers both have to carry a Content-Range; flive has to leave it out.
    EXPECT_EQ(s.headers.count("content-range"), mode == "flive" ? 0u : 1u);
    // Searches the header as it was received, so the capital letters count here, unlike in the
    // lookups by lower-case name.
    EXPECT_NE(s.rawHeader.find(mode == "flive" ? "Content-Length: " : "Content-Range: "), std::string::npos);
  }
}

TEST_F(ServeTest, FfprobeReadsVodAndFliveAsH264AndAac) {
  for (std::string path : {"/vod/clip.flv", "/flive/clip.flv"}) {
    std::string out;
    // The compact format prints the fields of a stream on one line joined by "|", which is why the
    // checks below can match several neighbouring fields as one string. The timeout stops ffprobe
    // if a stream never lets it finish.
    int rc = runCommand("timeout 30 ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,"
                        "channels -of compact=p=0 '" + server_->url(path) + "'",
                        &out);
    EXPECT_EQ(rc, 0) << path;
    EXPECT_NE(out.find("codec_name=h264|width=160|height=120"), std::string::npos) << path << "\n" << out;
    EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << path << "\n" << out;
    EXPECT_NE(out.find("sample_rate=44100|channels=2"), std::string::npos) << path << "\n" << out;
  }
}

TEST_F(ServeTest, FliveIgnoresRangeAndLoopsWithRisingTimestamps) {
  // Thirteen bytes are enough for the 9-byte FLV header and the 4-byte size field after it;
  // without a cap the read would follow a stream that loops.
  HttpAnswer a = get("/flive/clip.flv", {"Range: bytes=100-199"}, 13);
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  // This is 2^31 - 1, the largest signed 32-bit value, sent in place of a true length because the
  // looped stream has none.
  EXPECT_EQ(a.headers["content-length"], "2147483647");
  EXPECT_EQ(a.headers.count("content-range"), 0u);
  // After the letters "FLV" come version 1 and the flag byte 5, which is 4 for audio plus 1 for
  // video.
  EXPECT_EQ(a.body.substr(0, 5), std::string("FLV\x01\x05", 5));

  // Five seconds of a three-second clip: the loop must keep time moving on.
  std::string out;
  int rc = runCommand("timeout 40 ffprobe -v error -read_intervals %+5 -select_streams v "
                      "-show_entries packet=pts_time,flags -of csv=p=0 '" + server_->url("/flive/clip.flv") + "'",
                      &out);
  EXPECT_EQ(rc, 0);
  std::istringstream lines(out);
  std::string line;
  double first = -1, last = -1;
  int packets = 0;
  bool firstKey = false;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // A line looks like "0.067000,K__"; stod stops at the comma, so only the time is read and the
    // flags are left for the key frame check.
    double t = std::stod(line);
    // A negative first means no packet has been seen yet, which works as long as the stream's time
    // stamps start at zero or above.
    if (first < 0) {
      first = t;
      firstKey = line.find(",K") != std::string::npos;
    } else {
      EXPECT_GT(t, last) << "video time stamps must rise";
    }
    last = t;
    ++packets;
  }
  EXPECT_TRUE(firstKey) << "joins at a key frame";
  // One pass of the clip holds 3 x 15 = 45 pictures, so a count above 45 shows that the second
  // pass was reached. The span below, longer than the clip's 3 seconds, shows that time did not
  // restart with it.
  EXPECT_GT(packets, 45);
  EXPECT_GT(last - first, 3.5);
}

// No expected results are written down here: each range goes to both servers, and whatever nginx
// answers is what the server under test has to answer.
TEST_F(ServeTest, RangesMatchNginx) {
  NginxPeer nginx;
  if (!nginx.start(mediaDir())) GTEST_SKIP() << "nginx did not start: " << nginx.error();
  const uint64_t size = fs::file_size(clip_);
  std::string S = std::to_string(size);
  // Covers first and last byte, open ends, suffixes, a suffix longer than the file, an end past
  // the file, starts at and beyond the end, an empty suffix and a space after the equals sign.
  std::vector<std::string> ranges = {
      "bytes=0-0", "bytes=0-99", "bytes=100-", "bytes=0-", "bytes=-500", "bytes=-" + std::to_string(size + 10),
      "bytes=1000-" + std::to_string(size + 5000), "bytes=" + std::to_string(size - 1) + "-",
      "bytes=" + S + "-", "bytes=" + std::to_string(size + 7) + "-" + std::to_string(size + 9), "bytes=-0",
      "bytes=4500-1023999", "bytes= 5-6",
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(r);
    HttpAnswer ours, ref;
    // The limit is one byte above the file size, so a body that runs too long is seen instead of
    // being trimmed to the right length. The paths differ because nginx has the media folder as
    // its root, without the /vod prefix.
    ASSERT_TRUE(httpGet(port(), "/vod/clip.flv", ours, {"Range: " + r}, size + 1, 10000));
    ASSERT_TRUE(httpGet(nginx.port(), "/clip.flv", ref, {"Range: " + r}, size + 1, 10000));
    EXPECT_EQ(ours.statusLine, ref.statusLine);
    EXPECT_EQ(ours.headers["content-range"], ref.headers["content-range"]);
    if (ref.status == 416) {
      // The player takes an answer with a content type as data; this one must not pass.
      EXPECT_EQ(ours.headers.count("content-type"), 0u);
    }
    if (ref.status == 206) {
      EXPECT_EQ(ours.headers["content-length"], ref.headers["content-length"]);
      EXPECT_EQ(ours.headers["content-type"], ref.headers["content-type"]);
      EXPECT_TRUE(ours.complete);
      // Comparing inside EXPECT_TRUE keeps two binary bodies out of the failure message.
      EXPECT_TRUE(ours.body == ref.body);
    }
  }
  // Without Range both send the whole file.
  HttpAnswer whole = get("/vod/clip.flv");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), size);
}

// ---- an independent reader of the live packet container ----

struct Packet {
  uint32_t seq;
  // 0 is video and 2 is audio; checkFraming accepts no other value.
  uint8_t media;
  // Milliseconds on the channel's own clock, which keeps rising when the clip starts over.
  int32_t time;
  // For video, a start code followed by the coded data; for audio, one whole ADTS frame with its
  // header.
  std::string payload;
};

// Reads n bytes, at most 4, with the lowest byte first. For B0 04 the loop takes 04, then 4 x 256
// + 176 = 1200. The cast to uint8_t keeps bytes above 7F from being sign-extended. The caller must
// make sure that at + n lies within the string.
uint32_t le(const std::string& s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | uint8_t(s[at + i]);
  return v;
}

// Splits an answer body into packets; fails the test on any framing fault.
std::vector<Packet> readPackets(const std::string& body, size_t from) {
  std::vector<Packet> out;
  // Pass 12 for an answer to startseq=-1, which opens with a 12-byte stream header, and 0 for
  // other answers, which begin directly with a packet.
  size_t pos = from;
  while (pos < body.size()) {
    // EXPECT only records the fault, so the break after it is needed: without it the header fields
    // would be read past the end of the body.
    EXPECT_GE(body.size() - pos, 12u) << "cut packet header";
    if (body.size() - pos < 12) break;
    // The 12 header bytes are sequence number at 0, payload length at 4, media at 6 and time at 8,
    // all little-endian. The byte at 7 is not looked at.
    Packet p{le(body, pos, 4), uint8_t(body[pos + 6]), int32_t(le(body, pos + 8, 4)), {}};
    size_t len = le(body, pos + 4, 2);
    // The subtraction cannot wrap below zero, because at least 12 bytes were found to be left.
    EXPECT_GE(body.size() - pos - 12, len) << "cut payload";
    if (body.size() - pos - 12 < len) break;
    p.payload = body.substr(pos + 12, len);
    out.push_back(p);
    pos += 12 + len;
  }
  return out;
}

// The low five bits of the byte after the 4-byte start code: 0x67 gives 7 (SPS), 0x68 gives 8
// (PPS) and 0x65 gives 5 (key frame slice). Payloads too short for that byte give -1. It means
// something only for video packets.
int nalType(const Packet& p) { return p.payload.size() > 4 ? uint8_t(p.payload[4]) & 31 : -1; }

// Expects an unfiltered run of packets as asked for with media=-1; with one medium left out, the
// sequence numbers would have gaps and fail. An ASSERT in here ends this function only, and the
// calling test goes on.
void checkFraming(const std::vector<Packet>& packets) {
  for (const Packet& p : packets) {
    SCOPED_TRACE(p.seq);
    if (p.media == 0) {
      ASSERT_GT(p.payload.size(), 4u);
      // The length is given because the literal contains zero bytes; without it the string would
      // end at the first one and be empty.
      EXPECT_EQ(p.payload.substr(0, 4), std::string("\0\0\0\1", 4));
      // One unit per parameter set; a picture holds only slices.
      if (nalType(p) == 7 || nalType(p) == 8) {
        EXPECT_EQ(p.payload.find(std::string("\0\0\0\1", 4), 4), std::string::npos);
      }
    } else {
      EXPECT_EQ(p.media, 2);
      // Seven bytes is the size of an ADTS header without a checksum, and the reads of h[2] to
      // h[5] below depend on it. The second byte, F1, is what says that no checksum follows.
      ASSERT_GE(p.payload.size(), 7u);
      EXPECT_EQ(uint8_t(p.payload[0]), 0xFF);
      EXPECT_EQ(uint8_t(p.payload[1]), 0xF1);
      const uint8_t* h = reinterpret_cast<const uint8_t*>(p.payload.data());
      // Index 4 in the ADTS table of sampling rates stands for 44100. The channel count below is
      // split over two bytes: its top bit ends h[2] and its lower two bits begin h[3].
      EXPECT_EQ((h[2] >> 2) & 15, 4) << "44100 Hz";
      EXPECT_EQ((h[2] & 1) << 2 | h[3] >> 6, 2) << "stereo";
      // The 13-bit length is spread over three bytes and counts the header too. A frame of 200
      // bytes has h[4] = 25 and zero bits on either side, and 25 << 3 is 200.
      EXPECT_EQ(size_t((h[3] & 3) << 11 | h[4] << 3 | h[5] >> 5), p.payload.size()) << "ADTS frame length";
    }
  }
  // Audio and video share one counter, so any lost or repeated packet shows up as a jump.
  for (size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(packets[i].seq, packets[i - 1].seq + 1);
  // Parameter sets carry the stamp of the key frame they precede.
  for (size_t i = 0; i + 2 < packets.size(); ++i) {
    // An SPS with fewer than two packets after it is passed over, since the answer may have ended
    // before the PPS and key frame came.
    if (packets[i].media == 0 && nalType(packets[i]) == 7) {
      EXPECT_EQ(nalType(packets[i + 1]), 8);
      EXPECT_EQ(nalType(packets[i + 2]), 5);
      EXPECT_EQ(packets[i].time, packets[i + 2].time);
      EXPECT_EQ(packets[i + 1].time, packets[i + 2].time);
    }
  }
  // INT32_MIN stands for no earlier packet of that kind, so the first one has no gap to check.
  int32_t lastVideo = INT32_MIN, lastAudio = INT32_MIN;
  for (const Packet& p : packets) {
    // Parameter sets have the same time as their key frame, so counting them as pictures would
    // give gaps of 0 and fail the spacing check.
    if (p.media == 0 && nalType(p) != 7 && nalType(p) != 8) {
      if (lastVideo != INT32_MIN) {
        // At 15 pictures a second the gap is 66.7 ms; 59 to 75 is accepted, and the same limits
        // hold where the clip starts over.
        EXPECT_NEAR(p.time - lastVideo, 67, 8) << "seq " << p.seq;
      }
      lastVideo = p.time;
    } else if (p.media != 0) {
      // 1024 samples at 44100 Hz; shorter only where the loop starts over.
      if (lastAudio != INT32_MIN) {
        EXPECT_GT(p.time - lastAudio, 0) << "seq " << p.seq;
        // 1024 / 44100 s is 23.2 ms, so whole milliseconds give 23 or 24, and 26 leaves a little
        // room.
        EXPECT_LE(p.time - lastAudio, 26) << "seq " << p.seq;
      }
      lastAudio = p.time;
    }
  }
}

TEST_F(ServeTest, LivePacketsAreFramedContinuousAndDecodable) {
  HttpAnswer first = get("/live/clip?startseq=-1&count=50&media=-1");
  ASSERT_EQ(first.status, 200);
  ASSERT_TRUE(first.complete);
  size_t L = first.body.size();
  // The live answer describes itself as a complete range: a body of 5000 bytes must say "bytes
  // 0-4999/5000".
  EXPECT_EQ(first.headers["content-range"], "bytes 0-" + std::to_string(L - 1) + "/" + std::to_string(L));
  ASSERT_GE(L, 12u);
  // These three fields of the stream header are the picture rate, the width and the height of the
  // test clip.
  EXPECT_EQ(le(first.body, 6, 2), 15u);
  EXPECT_EQ(le(first.body, 8, 2), 160u);
  EXPECT_EQ(le(first.body, 10, 2), 120u);
  std::vector<Packet> a = readPackets(first.body, 12);
  ASSERT_GE(a.size(), 3u);
  EXPECT_LE(a.size(), 50u);
  EXPECT_EQ(nalType(a[0]), 7) << "a new player joins at a key frame's SPS";
  checkFraming(a);

  // Asking again from the last packet: it comes again, then news.
  HttpAnswer next = get("/live/clip?startseq=" + std::to_string(a.back().seq) + "&count=10&media=-1");
  ASSERT_TRUE(next.complete);
  std::vector<Packet> b = readPackets(next.body, 0);
  ASSERT_GE(b.size(), 3u) << "waits for at least two new packets";
  EXPECT_LE(b.size(), 10u);
  EXPECT_EQ(b[0].seq, a.back().seq);
  EXPECT_EQ(b[0].payload, a.back().payload);
  EXPECT_EQ(b[0].time, a.back().time);
  checkFraming(b);

  // Only the media byte is checked here. With audio filtered out the sequence numbers skip, so
  // checkFraming does not fit this answer.
  HttpAnswer video = get("/live/clip?startseq=" + std::to_string(a[0].seq) + "&count=20&media=0");
  for (const Packet& p : readPackets(video.body, 0)) EXPECT_EQ(p.media, 0);

  // The pictures and the audio frames decode on their own, as Annex B and ADTS.
  lanterna::testing::TempDir tmp;
  std::string h264, aac;
  // The second answer begins with the packet that ended the first, so its loop starts at 1; adding
  // that packet twice would put a repeated frame into the file.
  for (const auto* set : {&a, &b})
    for (size_t i = set == &b ? 1 : 0; i < set->size(); ++i)
      ((*set)[i].media == 0 ? h264 : aac) += (*set)[i].payload;
  lanterna::testing::writeFile(tmp.file("v.h264"), h264);
  lanterna::testing::writeFile(tmp.file("a.aac"), aac);
  std::string out;
  EXPECT_EQ(runCommand("timeout 30 ffprobe -v error -f h264 -show_entries stream=codec_name,width,height "
                       "-count_frames -show_entries stream=nb_read_frames -of compact=p=0 " + tmp.file("v.h264"),
                       &out),
            0);
  EXPECT_NE(out.find("codec_name=h264|width=160|height=120"), std::string::npos) << out;
  EXPECT_EQ(runCommand("timeout 30 ffmpeg -v error -f aac -i " + tmp.file("a.aac") + " -f null - 2>&1", &out), 0)
      << out;
  // At this log level ffmpeg prints only errors, and stderr is sent into the captured output, so
  // any text at all means the audio did not decode properly.
  EXPECT_EQ(out, "");
}

TEST_F(ServeTest, LiveSequenceRunsOnAcrossTheLoop) {
  // Wait until the channel has played the three-second clip once.
  for (int i = 0; i < 100; ++i) {
    HttpAnswer probe = get("/live/clip?startseq=-1&count=1&media=0");
    std::vector<Packet> p = readPackets(probe.body, 12);
    if (!p.empty() && p[0].time > 3500) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Reads the channel's history from its very first packet, so the server must still hold it.
  // Three seconds are about 45 pictures and 129 audio frames, so a count of 1000 reaches well past
  // the loop point.
  HttpAnswer all = get("/live/clip?startseq=0&count=1000&media=-1");
  std::vector<Packet> packets = readPackets(all.body, 0);
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0].seq, 0u);
  checkFraming(packets);
  EXPECT_GT(packets.back().time, 3000) << "time stamps go on rising past the end of the file";
}

TEST_F(ServeTest, LiveAnswerJustAheadOfTheEdgeIsBounded) {
  // A little ahead of the live edge: after the short wait, what exists by then (perhaps nothing), not a hang.
  HttpAnswer join = get("/live/clip?startseq=-1&count=1000&media=-1");
  std::vector<Packet> p = readPackets(join.body, 12);
  ASSERT_FALSE(p.empty());
  // At roughly 58 packets a second, 20 packets ahead is about a third of a second into the future.
  std::string target = "/live/clip?startseq=" + std::to_string(p.back().seq + 20) + "&count=10&media=-1";
  HttpAnswer a;
  // Calls httpGet directly for its shorter limit of 4000, where get() uses 15000; an answer held
  // back too long fails here.
  ASSERT_TRUE(httpGet(port(), target, a, {}, 1u << 20, 4000)) << target;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.count("content-range"), 1u);
  // Passes on an empty answer, but packets older than the one asked for must not be sent as a
  // substitute.
  for (const Packet& k : readPackets(a.body, 0)) EXPECT_GE(k.seq, p.back().seq + 20);
}

TEST_F(ServeTest, BadRequestsAreRefusedAndNothingOutsideIsRead) {
  // Paths that climb out of the folder, plain and percent-encoded, come first, then links, missing
  // and hidden names, broken escapes, and live queries with absent or out-of-range numbers.
  const std::vector<std::string> targets = {
      "/vod/../secret.flv",
      "/vod/..%2Fsecret.flv",
      "/vod/%2E%2E%2Fsecret.flv",
      "/vod/link.flv",
      "/flive/..%2Fsecret.flv",
      "/live/..%2Fsecret?startseq=-1&count=5&media=-1",
      "/suffix_hst/vod/..%2Fsecret",
      "/vod/missing.flv",
      "/vod/.hidden.flv",
      "/vod/clip%00.flv",
      "/vod/clip%zz.flv",
      "/live/clip",
      "/live/clip?startseq=x&count=5&media=-1",
      "/live/clip?startseq=-2&count=5&media=-1",
      "/live/clip?startseq=0&count=0&media=-1",
      "/live/clip?startseq=99999999999&count=5&media=-1",
      "/suffix_hst/other/clip",
      "/nothing/here",
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    // The range asks for the start of the file, so if any file were served its "FLV" mark would be
    // in the body and caught below.
    HttpAnswer a = get(t, {"Range: bytes=0-99"});
    // Only 4xx will do: a 5xx would mean that the bad input made the server itself fail.
    EXPECT_GE(a.status, 400);
    EXPECT_LT(a.status, 500);
    EXPECT_EQ(a.body.find("FLV"), std::string::npos);
  }
  EXPECT_EQ(get("/vod/clip.flv", {}, 0, "POST").status, 405);
  // A method made of control characters is a malformed request and gets 400, unlike the
  // well-formed but unsupported POST above.
  EXPECT_EQ(get("/vod/clip.flv", {}, 0, "\x01\x02").status, 400);
  EXPECT_EQ(get("/vod/clip.flv", {"Range: bytes=0-3"}).body, "FLV\x01") << "still serving";
}

TEST_F(ServeTest, VodAnswersCarryValidatorsAndConditionalRequestsAreHonoured) {
  HttpAnswer plain = get("/vod/clip.flv", {"Range: bytes=0-99"});
  ASSERT_EQ(plain.status, 206);
  const std::string etag = plain.headers["etag"];
  const std::string modified = plain.headers["last-modified"];
  // Requiring a quote as the first character also rules out a weak tag, which would begin with W/.
  // The If-Range cases below need a strong one.
  ASSERT_EQ(etag.size() > 2 && etag.front() == '"' && etag.back() == '"', true) << etag;
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(plain.headers["cache-control"], "public, max-age=3600");
  EXPECT_EQ(plain.headers.count("date"), 1u);
  EXPECT_EQ(get("/vod/clip.flv").headers["etag"], etag) << "the same file, the same tag";

  // The same moment in the two older date forms a recipient must also read.
  auto otherForm = [&](const char* form) {
    std::tm tm{};
    strptime(modified.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    char buf[64];
    // "Sat, 01 Jan 2000 00:00:00 GMT" becomes "Saturday, 01-Jan-00 00:00:00 GMT" in one form and
    // "Sat Jan  1 00:00:00 2000" in the other.
    std::strftime(buf, sizeof buf, form, &tm);
    return std::string(buf);
  };
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  const std::string older = "Sat, 01 Jan 2000 00:00:00 GMT";
  // 304 means the condition says the client's copy is current. With If-Range the condition decides
  // about the range instead: a match gives the 4 bytes asked for, a mismatch the whole file.
  const std::vector<Case> cases = {
      {{"If-None-Match: " + etag}, 304},
      {{"If-None-Match: \"other\", W/" + etag}, 304},  // weak comparison
      {{"If-None-Match: *"}, 304},
      {{"If-None-Match: \"other\""}, 200},
      {{"If-Modified-Since: " + modified}, 304},
      {{"If-Modified-Since: " + older}, 200},
      {{"If-Modified-Since: not a date"}, 200},
      {{"If-Modified-Since: " + otherForm("%A, %d-%b-%y %H:%M:%S GMT")}, 304},
      {{"If-Modified-Since: " + otherForm("%a %b %e %H:%M:%S %Y")}, 304},
      {{"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}, 200},  // from the future: no date
      {{"If-None-Match: \"other\"", "If-Modified-Since: " + modified}, 200},  // the tag decides
      {{"Range: bytes=0-3", "If-Range: " + etag}, 206},
      {{"Range: bytes=0-3", "If-Range: \"other\""}, 200},
      {{"Range: bytes=0-3", "If-Range: W/" + etag}, 200},  // a weak tag never matches
      {{"Range: bytes=0-3", "If-Range: " + modified}, 206},
      {{"Range: bytes=0-3", "If-Range: " + older}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.back());
    HttpAnswer a = get("/vod/clip.flv", c.headers);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.headers["etag"], etag);
      EXPECT_EQ(a.headers["cache-control"], "public, max-age=3600");
    } else if (c.status == 206) {
      EXPECT_EQ(a.body, "FLV\x01");
    } else {
      // Holds for the If-Range cases as well: once the range is dropped, the full file has to come
      // and not a part labelled 200.
      EXPECT_EQ(a.body.size(), fs::file_size(clip_));
    }
  }
  // HEAD answers with the same validators and no body.
  HttpAnswer head = get("/vod/clip.flv", {}, 0, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["etag"], etag);
}

// The server keeps vod files open between requests: each answer must still
// be the file the name leads to at that moment.
TEST_F(ServeTest, VodFollowsAFileChangedUnderIt) {
  const fs::path file = root_->path() / "media" / "changing.flv";
  // The stream is a temporary, so it is flushed and closed when the statement ends, before the
  // next request can go out.
  auto put = [](const fs::path& p, char c, size_t n) { std::ofstream(p, std::ios::binary) << std::string(n, c); };
  // Enough requests that every worker thread has asked for the file.
  const int rounds = 2 * int(std::max(1u, std::thread::hardware_concurrency()));
  struct Step {
    const char* what;
    std::function<void()> change;
    int status;
    std::string body, range;
  };
  const fs::path fresh = root_->path() / "media" / "fresh.tmp";
  // Each step starts from the file the step before left, so the order matters: the short file
  // still begins with the C bytes, and only its length in the range changes.
  std::vector<Step> steps = {
      {"first", [&] { put(file, 'A', 1000); }, 206, "AAAA", "bytes 0-3/1000"},
      {"renamed over", [&] { put(fresh, 'B', 1000); fs::rename(fresh, file); }, 206, "BBBB", "bytes 0-3/1000"},
      {"rewritten in place",
       [&] {
         // Opening for both reading and writing does not truncate, so the file and its 1000 bytes
         // of length stay the same and only content and time differ. Moving the time on by 2
         // seconds makes it differ even if stamps are kept in whole seconds.
         std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << std::string(1000, 'C');
         fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));
       },
       206, "CCCC", "bytes 0-3/1000"},
      {"cut short in place", [&] { fs::resize_file(file, 10); }, 206, "CCCC", "bytes 0-3/10"},
      {"a link now", [&] { fs::remove(file); fs::create_symlink("../secret.flv", file); }, 403, "", ""},
      {"gone", [&] { fs::remove(file); }, 404, "", ""},
  };
  std::string lastTag;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    for (int i = 0; i < rounds; ++i) {
      HttpAnswer a = get("/vod/changing.flv", {"Range: bytes=0-3"});
      ASSERT_EQ(a.status, step.status);
      // Refusals have no file content, tag or range to compare, so their body and range entries
      // stay unused.
      if (step.status != 206) continue;
      EXPECT_EQ(a.body, step.body);
      EXPECT_EQ(a.headers["content-range"], step.range);
      // Compared on the first request after a change only; the later rounds ask for the same
      // unchanged file, and its tag would rightly equal lastTag.
      if (i == 0) EXPECT_NE(a.headers["etag"], lastTag) << "a changed file has a new tag";
      if (i == 0) lastTag = a.headers["etag"];
    }
  }
  EXPECT_EQ(get("/vod/clip.flv", {"Range: bytes=0-3"}).body, "FLV\x01") << "still serving";
}

// A write through a link in another folder changes the file without a word
// to the media folder: the server still finds it out within a moment.
TEST_F(ServeTest, VodFollowsAFileWrittenThroughALinkElsewhere) {
  const fs::path file = root_->path() / "media" / "linked.flv";
  // Lies beside the media folder under the same temporary root, because a hard link cannot cross
  // file systems.
  const fs::path other = root_->path() / "elsewhere";
  fs::create_directories(other);
  std::ofstream(file, std::ios::binary) << std::string(1000, 'A');
  fs::create_hard_link(file, other / "same.flv");
  const int rounds = 2 * int(std::max(1u, std::thread::hardware_concurrency()));
  // Gets the file opened and its length of 1000 known to the server before it changes, so the test
  // does not pass merely because the file was first opened afterwards.
  for (int i = 0; i < rounds; ++i) ASSERT_EQ(get("/vod/linked.flv", {"Range: bytes=0-3"}).body, "AAAA");
  {
    // Both names lead to the same file, so 500 bytes appended here make linked.flv 1500 bytes
    // long. The enclosing block closes the stream before polling starts.
    std::ofstream out(other / "same.flv", std::ios::binary | std::ios::app);
    out << std::string(500, 'B');
  }
  std::string range;
  for (int i = 0; i < 100 && range != "bytes 0-3/1500"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    range = get("/vod/linked.flv", {"Range: bytes=0-3"}).headers["content-range"];
  }
  EXPECT_EQ(range, "bytes 0-3/1500") << "the new length within 5 s";
}

// Sends bytes on a new connection and reads until the server closes it (at
// most 3 s): everything it answered.
std::string exchange(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // A failed connection returns an empty string, which then fails the caller's check of the status
  // line.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return got;
  }
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 200 ms lets the loop look at its deadline again even when the server
    // sends nothing and keeps the connection open.
    if (::poll(&p, 1, 200) != 1) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means that the server closed the connection, a negative value that reading failed; both
    // end the answer.
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ::close(fd);
  return got;
}

TEST_F(ServeTest, RequestsFramedAmbiguouslyAreRefusedAndTheConnectionClosed) {
  // Each is followed by a second request on the same connection, which a
  // server that misread the first one's framing would answer.
  const std::string next = "GET /vod/clip.flv HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"a coding that is not chunked", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", "400"},
      {"chunked, then another", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n", "400"},
      {"two codings", "PUT /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400"},
      {"chunked and a length", "PUT /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       "400"},
      {"a chunked body on GET", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"a body on GET", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "400"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "400"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both requests leave in one buffer, so the second is already waiting when the server decides
    // about the first.
    std::string got = exchange(port(), c.request + next);
    EXPECT_EQ(got.substr(0, 12), std::string("HTTP/1.1 ") + c.status);
    // Searching from offset 1 steps over the status line of the first answer; any later match
    // would be a second answer.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "the request after it was answered";
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
  }
  // HTTP/1.0 needs no Host; the player's own request always names one.
  EXPECT_EQ(exchange(port(), "GET /vod/clip.flv HTTP/1.0\r\nRange: bytes=0-3\r\n\r\n").substr(0, 12), "HTTP/1.1 206");
  // Asking for the connection to be closed lets exchange() return as soon as the answer is
  // complete instead of waiting out its 3 seconds.
  std::string player = exchange(port(),
                                "GET /vod/clip.flv HTTP/1.1\r\nUser-Agent: Openwave\r\nHost: 127.0.0.1:" +
                                    std::to_string(port()) +
                                    "\r\nAccept: */*\r\nRange: bytes=0-3\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(player.substr(0, 12), "HTTP/1.1 206");
}

TEST_F(ServeTest, AbsoluteFormTargetsAreAnswered) {
  std::string origin = "http://127.0.0.1:" + std::to_string(port());
  HttpAnswer vod = get(origin + "/vod/clip.flv", {"Range: bytes=0-3"});
  EXPECT_EQ(vod.status, 206);
  EXPECT_EQ(vod.body, "FLV\x01");
  // The scheme is case-insensitive, and the host named in the target need not be the server's own,
  // as happens when a request comes by way of a cache.
  HttpAnswer live = get("HTTP://cache.example" + std::string("/live/clip?startseq=-1&count=5&media=-1"));
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body.substr(0, 4), "LNTV");
  EXPECT_EQ(get(origin).status, 200) << "no path at all is the portal";
  // The path rules must apply after the scheme and host are taken off, so this form gives no way
  // round them.
  EXPECT_EQ(get(origin + "/vod/..%2Fsecret.flv").status, 403);
}

// The running maximum of packet times is when a packet is ready; segments are
// whole seconds of it.
struct SegmentTracker {
  int32_t ready = INT32_MIN;
  // Feed it every packet in stream order. Times of 2990, 3010 and 2995 give segments 2, 3 and 3,
  // because a late stamp does not lower the maximum. For the same reason a packet fed twice
  // changes nothing.
  int64_t segmentOf(const Packet& p) {
    ready = std::max(ready, p.time);
    return ready / 1000;
  }
};

TEST_F(ServeTest, LiveAnswersComeInWholeSegmentsTheSameForEveryone) {
  const std::string join = "/live/clip?startseq=-1&count=200&media=-1";
  HttpAnswer a, b;
  // Two joins on either side of a segment's end rightly differ, so up to five pairs are tried
  // before the comparison below counts.
  for (int i = 0; i < 5; ++i) {
    a = get(join);
    b = get(join);
    if (a.body == b.body) break;  // a segment ended between the two: ask again
  }
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.body == b.body) << "players joining within one segment get the same answer";
  EXPECT_EQ(a.headers["etag"], b.headers["etag"]);
  EXPECT_EQ(a.headers["cache-control"], "public, max-age=1");
  EXPECT_EQ(a.headers.count("date"), 1u);
  std::vector<Packet> joined = readPackets(a.body, 12);
  ASSERT_FALSE(joined.empty());
  EXPECT_EQ(nalType(joined[0]), 7);

  // A caught-up player asks from its last packet: each answer repeats it, then
  // brings at least the next whole segment, and stops where a segment ends.
  SegmentTracker track;
  for (const Packet& p : joined) track.segmentOf(p);
  uint32_t S = joined.back().seq;
  // The last packet was already fed in, so this only reads the segment reached so far.
  int64_t lastSegment = track.segmentOf(joined.back());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The count of 200 is well above the packets in a one-second segment, about 58, so it is the
    // segment's end and not the count that stops the answer.
    HttpAnswer n = get("/live/clip?startseq=" + std::to_string(S) + "&count=200&media=-1");
    ASSERT_EQ(n.status, 200);
    EXPECT_EQ(n.headers["cache-control"], "public, max-age=1");
    std::vector<Packet> p = readPackets(n.body, 0);
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p[0].seq, S);
    checkFraming(p);
    // p[0] is the repeat of S, so p[1] is the first new packet and must already belong to a later
    // segment.
    int64_t firstNew = track.segmentOf(p[1]);
    EXPECT_GT(firstNew, lastSegment) << "the previous answer ended on a segment boundary";
    for (size_t i = 2; i < p.size(); ++i) track.segmentOf(p[i]);
    EXPECT_GE(track.segmentOf(p.back()), lastSegment + 1) << "a whole segment after S";
    lastSegment = track.segmentOf(p.back());
    // Carrying the last number and segment into the next round makes the three answers one
    // unbroken sequence, as a player would request them.
    S = p.back().seq;
  }

  // An answer that count ends, wholly in the past, never changes.
  HttpAnswer past = get("/live/clip?startseq=" + std::to_string(joined[0].seq) + "&count=5&media=-1");
  // The five packets begin at the key frame of the join, all already sent, so the answer is final
  // and may be cached for a day instead of one second.
  EXPECT_EQ(readPackets(past.body, 0).size(), 5u);
  EXPECT_EQ(past.headers["cache-control"], "public, max-age=86400");
  HttpAnswer again = get("/live/clip?startseq=" + std::to_string(joined[0].seq) + "&count=5&media=-1",
                         {"If-None-Match: " + past.headers["etag"]});
  EXPECT_EQ(again.status, 304);
}

// Uses no fixture, so it runs even when the clip could not be made or the shared server did not
// start.
TEST(ServeProgram, AnswersHelpAndVersion) {
  std::string binary = serveBinaryPath();
  if (binary.empty()) GTEST_SKIP() << "lanterna-serve not built";
  std::string out;
  EXPECT_EQ(runCommand("'" + binary + "' --help", &out), 0);
  EXPECT_NE(out.find("--media DIR"), std::string::npos);
  EXPECT_EQ(runCommand("'" + binary + "' --version", &out), 0);
  // The pieces are joined by the compiler, so LANTERNA_VERSION has to be defined as a quoted
  // string.
  EXPECT_EQ(out, "lanterna-serve " LANTERNA_VERSION "\n");
  // An unknown option must end the program with exit code 2; its message on stderr is thrown away
  // to keep the test log short.
  EXPECT_EQ(runCommand("'" + binary + "' --bogus 2>/dev/null", &out), 2);
}

}  // namespace
