// lanterna-serve's looped programs keep only where each packet's bytes lie
// in the file and read them when they are sent. Checked from outside on
// loopback: live and flive carry exactly the file's bytes, loop after loop,
// and a file cut or rewritten under its viewers costs them their stream at
// worst, never the server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/media_fixtures.h"
#include "support/net_peers.h"
#include "support/serve_fixtures.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace lanterna::test;
using lanterna::testing::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

uint32_t be(const std::string& s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | uint8_t(s[at + size_t(i)]);
  return v;
}
uint32_t le(const std::string& s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | uint8_t(s[at + size_t(i)]);
  return v;
}

struct Tag {
  int type;
  uint32_t time;
  std::string data;
};

// The tags of an FLV file or stream from offset `from` on; a cut last tag is left out.
std::vector<Tag> flvTags(const std::string& s, size_t from) {
  std::vector<Tag> out;
  for (size_t pos = from; pos + 11 <= s.size();) {
    size_t size = be(s, pos + 1, 3);
    if (pos + 11 + size + 4 > s.size()) break;
    out.push_back({uint8_t(s[pos]) & 31, be(s, pos + 4, 3) | uint32_t(uint8_t(s[pos + 7])) << 24, s.substr(pos + 11, size)});
    pos += 11 + size + 4;
  }
  return out;
}

bool isSequenceHeader(const Tag& t) { return t.data.size() > 1 && t.data[1] == 0; }

struct Packet {
  uint32_t seq;
  uint8_t media;
  int32_t time;
  std::string payload;
};

// An answer's packets; complete is false when the framing does not add up.
std::vector<Packet> livePackets(const std::string& body, size_t from, bool* complete = nullptr) {
  std::vector<Packet> out;
  size_t pos = from;
  while (pos + 12 <= body.size()) {
    size_t len = le(body, pos + 4, 2);
    if (pos + 12 + len > body.size()) break;
    out.push_back({le(body, pos, 4), uint8_t(body[pos + 6]), int32_t(le(body, pos + 8, 4)), body.substr(pos + 12, len)});
    pos += 12 + len;
  }
  if (complete) *complete = pos == body.size();
  return out;
}

const std::string kStart("\0\0\0\1", 4);

// One loop of the file's media tags, as the server plays it: it lasts until
// the last picture has had its frame time (15 pictures/s here), and audio
// past that is left out. Also the decoder configuration's two tags.
struct Loop {
  std::vector<Tag> media;
  std::string avcConfig, aacConfig;
};

Loop loopOf(const std::string& file) {
  Loop l;
  uint32_t first = UINT32_MAX, firstVideo = UINT32_MAX, lastVideo = 0;
  for (const Tag& t : flvTags(file, 13)) {
    if (t.type != 8 && t.type != 9) continue;
    if (isSequenceHeader(t)) {
      (t.type == 9 ? l.avcConfig : l.aacConfig) = t.data;
      continue;
    }
    if (t.type == 9 && (t.data.size() < 5 || t.data[1] != 1)) continue;  // pictures only, not the end of the sequence
    first = std::min(first, t.time);
    if (t.type == 9) {
      firstVideo = std::min(firstVideo, t.time);
      lastVideo = std::max(lastVideo, t.time);
    }
    l.media.push_back(t);
  }
  const uint32_t length = lastVideo + 67 - firstVideo;
  std::erase_if(l.media, [&](const Tag& t) { return t.type == 8 && t.time - first >= length; });
  return l;
}

// What the player should get, worked out from the FLV alone: each picture's
// slices, each AAC block, and the configuration's parameter sets.
struct Expected {
  std::vector<std::string> pictures, audio, sets;
};

Expected expected(const Loop& l) {
  Expected e;
  // avcC: 5 bytes, then the SPS count and each SPS, the PPS count and each PPS.
  const std::string avcc = l.avcConfig.substr(std::min<size_t>(5, l.avcConfig.size()));
  for (size_t pos = 5, kind = 0; kind < 2 && pos < avcc.size(); ++kind) {
    int count = uint8_t(avcc[pos++]) & (kind == 0 ? 31 : 255);
    for (int i = 0; i < count && pos + 2 <= avcc.size(); ++i) {
      size_t len = be(avcc, pos, 2);
      e.sets.push_back(kStart + avcc.substr(pos + 2, len));
      pos += 2 + len;
    }
  }
  for (const Tag& t : l.media) {
    if (t.type == 8) {
      e.audio.push_back(t.data.substr(2));
      continue;
    }
    std::string picture;
    for (size_t pos = 5; pos + 4 <= t.data.size();) {
      size_t len = be(t.data, pos, 4);
      int nal = uint8_t(t.data[pos + 4]) & 31;
      if (nal >= 1 && nal <= 5) picture += kStart + t.data.substr(pos + 4, len);
      pos += 4 + len;
    }
    if (!picture.empty()) e.pictures.push_back(picture);
  }
  return e;
}

class ServeLoopedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clip_ = makeFlvClip(3, 160, 120, 15);
    if (clip_.empty()) GTEST_FAIL() << "ffmpeg could not make the test clip";
    if (serveBinaryPath().empty()) GTEST_SKIP() << "lanterna-serve not built";
    fs::copy_file(clip_, media_.file("clip.flv"));
    std::string why;
    ASSERT_TRUE(server_.start(media_.path().string(), &why)) << why;
  }
  HttpAnswer get(const std::string& target, size_t maxBody = 16u << 20, int timeoutMs = 15000) {
    HttpAnswer a;
    EXPECT_TRUE(httpGet(server_.port(), target, a, {}, maxBody, timeoutMs)) << target;
    return a;
  }
  std::string clip_;
  TempDir media_;
  ServeProcess server_;
};

TEST_F(ServeLoopedFileTest, LiveAndFliveCarryTheFilesOwnBytesLoopAfterLoop) {
  const Loop loop = loopOf(lanterna::testing::readFile(clip_));
  const Expected e = expected(loop);
  ASSERT_FALSE(e.pictures.empty());
  ASSERT_FALSE(e.audio.empty());
  ASSERT_EQ(e.sets.size(), 2u);

  // Wait until the channel has played the clip one and a half times.
  std::vector<Packet> all;
  for (auto until = Clock::now() + std::chrono::seconds(15); Clock::now() < until;) {
    all = livePackets(get("/live/clip?startseq=0&count=1000&media=-1").body, 0);
    if (all.size() > 2 * (e.pictures.size() + e.audio.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  size_t picture = 0, audio = 0, loops = 0;
  bool setsNext = false;
  for (const Packet& p : all) {
    SCOPED_TRACE(p.seq);
    if (p.media == 2) {
      ASSERT_GE(p.payload.size(), 7u);
      EXPECT_TRUE(p.payload.substr(7) == e.audio[audio % e.audio.size()]) << "audio block " << audio;
      ++audio;
      continue;
    }
    ASSERT_EQ(p.media, 0);
    int nal = p.payload.size() > 4 ? uint8_t(p.payload[4]) & 31 : -1;
    if (nal == 7 || nal == 8) {
      // This clip's key frames carry no parameter sets: the configuration's go before each.
      EXPECT_TRUE(p.payload == e.sets[nal == 7 ? 0 : 1]);
      setsNext = true;
      continue;
    }
    EXPECT_TRUE(p.payload == e.pictures[picture % e.pictures.size()]) << "picture " << picture;
    if (setsNext) EXPECT_EQ(nal, 5) << "parameter sets precede a key frame";
    setsNext = false;
    if (++picture % e.pictures.size() == 0) ++loops;
  }
  EXPECT_GE(loops, 1u) << "the second loop is the same bytes again";
  EXPECT_GT(audio, e.audio.size());

  // flive: the decoder configuration, then the file's tags from a key frame on, in order, around the loop.
  const std::vector<Tag>& media = loop.media;
  HttpAnswer f = get("/flive/clip.flv", 160 * 1024, 4500);  // more than a loop's bytes, or 4.5 s of them
  size_t body = 13;
  std::vector<Tag> got = flvTags(f.body, body);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0].type, 18);
  EXPECT_TRUE(got[1].data == loop.avcConfig);
  EXPECT_TRUE(got[2].data == loop.aacConfig);
  size_t at = 0;
  while (at < media.size() && !(media[at].type == got[3].type && media[at].data == got[3].data)) ++at;
  ASSERT_LT(at, media.size()) << "the first tag is one of the file's";
  EXPECT_EQ(uint8_t(got[3].data[0]) >> 4, 1) << "and a key frame";
  for (size_t i = 3; i < got.size(); ++i) {
    const Tag& want = media[(at + i - 3) % media.size()];
    ASSERT_EQ(got[i].type, want.type) << "tag " << i;
    ASSERT_TRUE(got[i].data == want.data) << "tag " << i;
  }
  EXPECT_GT(got.size() - 3, media.size() / 2);
}

// A flive viewer's connection: what it received within limitMs, and whether the server ended it.
struct Watched {
  std::string bytes;
  bool ended = false;
};

int startWatching(int port, const std::string& path) {
  int fd = connectLoopback(port);
  if (fd < 0) return fd;
  const std::string ask = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

Watched watch(int fd, int limitMs) {
  Watched w;
  for (auto until = Clock::now() + std::chrono::milliseconds(limitMs); Clock::now() < until;) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      w.ended = true;
      break;
    }
    if (n > 0) w.bytes.append(buf, size_t(n));
  }
  return w;
}

TEST_F(ServeLoopedFileTest, AFileCutOrRewrittenUnderItsViewersLeavesTheServerServing) {
  const std::string file = lanterna::testing::readFile(clip_);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool fliveEnds;  // the stream it was watching can no longer go on
  };
  const std::vector<Case> cases = {
      {"cut in place to a third", [&](const fs::path& p) { fs::resize_file(p, file.size() / 3); }, true},
      {"rewritten in place, size and time kept",
       [&](const fs::path& p) {
         auto stamp = fs::last_write_time(p);
         std::fstream(p, std::ios::in | std::ios::out | std::ios::binary).seekp(1024) << std::string(file.size() - 1024, '\xFF');
         fs::last_write_time(p, stamp);
       },
       false},
      {"emptied", [&](const fs::path& p) { fs::resize_file(p, 0); }, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "changing" + std::to_string(n++);
    const fs::path path = media_.path() / (name + ".flv");
    fs::copy_file(clip_, path);
    ASSERT_EQ(get("/live/" + name + "?startseq=-1&count=20&media=-1").status, 200);
    int fd = startWatching(server_.port(), "/flive/" + name + ".flv");
    ASSERT_GE(fd, 0);
    Watched before = watch(fd, 700);
    ASSERT_FALSE(before.ended);
    ASSERT_NE(before.bytes.find("FLV"), std::string::npos);

    c.change(path);
    // Within one loop of the clip every tag of it is due again.
    Watched after = watch(fd, 4500);
    ::close(fd);
    if (c.fliveEnds) EXPECT_TRUE(after.ended) << "a stream whose file was cut is ended, not left hanging";

    // What a live request gets is well framed, whatever the file holds now.
    for (const char* q : {"?startseq=0&count=1000&media=-1", "?startseq=-1&count=50&media=-1"}) {
      HttpAnswer a = get("/live/" + name + q);
      ASSERT_NE(a.status, 0);
      if (a.status != 200) continue;
      bool complete = false;
      livePackets(a.body, q[10] == '-' ? 12 : 0, &complete);
      EXPECT_TRUE(complete) << q;
    }
  }
  HttpAnswer still = get("/live/clip?startseq=-1&count=5&media=-1");
  EXPECT_EQ(still.status, 200) << "the server goes on";
}

}  // namespace
