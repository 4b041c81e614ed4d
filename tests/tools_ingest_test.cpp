// lanterna-serve as a live origin fed from outside: ffmpeg pushing FLV over
// HTTP, OBS's path through nginx-rtmp that the origin pulls from, and the
// keys and checks that keep anyone else out. Real peers, all on loopback;
// the player itself (`lanterna --check`) watches.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/media_fixtures.h"
#include "support/net_peers.h"
#include "support/player_binary.h"
#include "support/serve_fixtures.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace lanterna::test;
using lanterna::testing::readFile;
using lanterna::testing::TempDir;
using lanterna::testing::writeFile;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

uint32_t le(const std::string& s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | uint8_t(s[at + i]);
  return v;
}

// The last packet's sequence number and time stamp of a join answer (after its stream header).
struct Last {
  int count = 0;
  uint32_t seq = 0, time = 0;
};
Last lastPacket(int port, const std::string& name) {
  HttpAnswer a;
  Last l;
  if (!httpGet(port, "/live/" + name + "?startseq=-1&count=1000&media=-1", a) || a.status != 200) return l;
  for (size_t pos = 12; pos + 12 <= a.body.size();) {
    size_t len = le(a.body, pos + 4, 2);
    if (pos + 12 + len > a.body.size()) break;
    l.seq = le(a.body, pos, 4);
    l.time = le(a.body, pos + 8, 4);
    ++l.count;
    pos += 12 + len;
  }
  return l;
}

// Polls until the channel answers a join with packets; bounded by timeoutMs.
bool waitForPackets(int port, const std::string& name, int timeoutMs) {
  auto begin = Clock::now();
  while (secondsSince(begin) * 1000 < timeoutMs) {
    if (lastPacket(port, name).count > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// ffmpeg sends clip as a live source in real time; returns its exit status.
int ffmpegPush(const std::string& clip, const std::string& url, const std::string& extra = "") {
  return runCommand("timeout 40 ffmpeg -nostdin -loglevel error -re -i " + clip + " -c copy " + extra + " -f flv '" +
                    url + "' 2>/dev/null");
}

// `lanterna --check` on a link for `seconds`, its output into outFile.
void runPlayer(const TempDir& home, int port, const std::string& path, const std::string& mode, int seconds,
               const std::string& outFile) {
  std::string link = linkFile(home, mode + ".txt", port, path, mode);
  runCommand("cd " + home.path().string() + " && LANTERNA_HOME=" + home.path().string() +
             " SDL_AUDIODRIVER=dummy timeout 60 " + playerBinary() + " --check " + link + " --seconds " +
             std::to_string(seconds) + " >" + outFile + " 2>/dev/null");
}

// One request with a body on a fresh connection; the answer's status, 0 when none came.
int rawPush(int port, const std::string& target, const std::string& body, const std::string& headers = "") {
  int fd = connectLoopback(port);
  if (fd < 0) return 0;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  ssize_t n;
  while (in.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, size_t(n));
  ::close(fd);
  int status = 0;
  std::sscanf(in.c_str(), "HTTP/1.%*d %d", &status);
  return status;
}

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (serveBinaryPath().empty()) GTEST_SKIP() << "lanterna-serve not built";
    clip = makeFlvClip(5, 160, 120, 15);
    ASSERT_FALSE(clip.empty()) << "ffmpeg could not make the test clip";
  }
  std::string clip;
  TempDir media, work;
};

}  // namespace

TEST_F(IngestTest, APushedChannelPlaysInBothLiveFormsAndGoesOnWhenItsSourceReturns) {
  if (playerBinary().empty()) GTEST_SKIP() << "build/lanterna is not built here";
  ServeProcess server;
  std::string why;
  ASSERT_TRUE(server.start(media.path().string(), &why)) << why;  // loopback only: pushes need no key
  const int port = server.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ingest/cam";
  auto push = [&](ChildProcess& p, const std::string& extra) {
    return p.spawn({findProgram("ffmpeg"), "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip, "-c", "copy",
                    "-f", "flv", "-method", extra, url},
                   work.file("ffmpeg-" + extra + ".log"));
  };
  ChildProcess first, second;
  ASSERT_TRUE(push(first, "POST"));  // chunked, time stamps from 0
  ASSERT_TRUE(waitForPackets(port, "cam", 5000)) << "the pushed channel never answered with packets";

  const auto playersAt = Clock::now();
  constexpr int kSeconds = 22;
  TempDir liveHome, fliveHome;
  const std::string liveOut = work.file("live.out"), fliveOut = work.file("flive.out");
  std::thread live([&] { runPlayer(liveHome, port, "/live/cam", "live", kSeconds, liveOut); });
  std::thread flive([&] { runPlayer(fliveHome, port, "/flive/cam.flv", "flive", kSeconds, fliveOut); });
  // The source stops once both players show its pictures...
  bool watching = false;
  while (!watching && secondsSince(playersAt) < 14) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto l = checkLines(readFile(liveOut)), f = checkLines(readFile(fliveOut));
    watching = !l.empty() && l.rbegin()->second.presented > 0 && !f.empty() && f.rbegin()->second.presented > 0;
  }
  const Last before = lastPacket(port, "cam");
  first.stop();
  // ... and comes back 3 s later with time stamps from 0 again.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int resumed = int(secondsSince(playersAt));  // on the players' seconds
  ASSERT_TRUE(push(second, "PUT"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Last after = lastPacket(port, "cam");
  live.join();
  flive.join();
  second.stop();

  ASSERT_TRUE(watching) << "the players never showed the first source's pictures\n"
                        << readFile(liveOut) << readFile(fliveOut);
  ASSERT_GT(before.count, 0);
  ASSERT_GT(after.count, 0);
  EXPECT_GT(after.seq, before.seq) << "sequence numbers go on rising";
  EXPECT_GT(int64_t(after.time), int64_t(before.time)) << "time stamps go on rising";
  for (const auto& [mode, outFile] : {std::pair{"live", liveOut}, std::pair{"flive", fliveOut}}) {
    const std::string out = readFile(outFile);
    std::map<int, CheckLine> lines = checkLines(out);
    ASSERT_TRUE(lines.count(resumed) && lines.count(resumed + 5) && lines.count(kSeconds)) << mode << "\n" << out;
    long sound = 0;
    for (const auto& [t, c] : lines) sound = std::max(sound, c.audioQueued);
    EXPECT_GT(sound, 0) << mode << ": sound\n" << out;
    // Within 5 s of the new data the player takes in the new pictures (about
    // 15 a second) and goes on showing them.
    EXPECT_GE(lines[resumed + 5].takenIn() - lines[resumed].takenIn(), 15) << mode << "\n" << out;
    EXPECT_GE(lines[kSeconds].presented - lines[resumed + 5].presented, 15) << mode << "\n" << out;
    EXPECT_NE(out.find("end reason=seconds"), std::string::npos) << mode << "\n" << out;
  }
}

TEST_F(IngestTest, KeysGuardEveryChannelAndBadStreamsAreRefusedWhileOthersGoOn) {
  const std::string keys = work.file("keys"), log = work.file("access.log");
  writeFile(keys, "# channel key\ncam s3cret-cam\nother s3cret-other\n");
  ServeProcess server;
  std::string why;
  ASSERT_TRUE(server.start(media.path().string(), &why, {"--ingest-keys", keys, "--log", log})) << why;
  const int port = server.port();
  const std::string flv = readFile(clip);

  // Wrong or missing keys: 403, and the channel is as untouched as before (no source yet).
  struct Refused {
    const char* target;
    const char* headers;
  };
  for (const Refused& r : {Refused{"/ingest/cam", ""}, Refused{"/ingest/cam?key=wrong", ""},
                           Refused{"/ingest/cam?key=s3cret-other", ""}, Refused{"/ingest/cam", "X-Ingest-Key: s3cret\r\n"},
                           Refused{"/ingest/cam?key=s3cret-cam-", ""}, Refused{"/ingest/stranger?key=s3cret-cam", ""}}) {
    EXPECT_EQ(rawPush(port, r.target, flv, r.headers), 403) << r.target << " " << r.headers;
    HttpAnswer a;
    EXPECT_TRUE(httpGet(port, "/live/cam?startseq=-1&count=10&media=-1", a));
    EXPECT_EQ(a.status, 503) << "no source has fed the channel: " << r.target;
  }

  // The right key in a header, the whole file at once with its length: the
  // server takes it in at the clip's own pace.
  std::thread source([&] {
    runCommand("timeout 30 curl -s -o /dev/null -T " + clip + " -H 'X-Ingest-Key: s3cret-cam' http://127.0.0.1:" +
               std::to_string(port) + "/ingest/cam");
  });
  ASSERT_TRUE(waitForPackets(port, "cam", 5000));
  const Last first = lastPacket(port, "cam");

  // While it runs: a second source for it, garbage, and other codecs for the
  // other channel are refused, each with its own status.
  EXPECT_EQ(rawPush(port, "/ingest/cam?key=s3cret-cam", flv), 409);
  EXPECT_EQ(rawPush(port, "/ingest/other?key=s3cret-other", std::string(4096, 'x')), 400);
  const char header[] = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9};
  EXPECT_EQ(rawPush(port, "/ingest/other?key=s3cret-other", std::string(header, 9) + "garbage after the header"), 400);
  EXPECT_EQ(rawPush(port, "/ingest/other?key=s3cret-other", "FL"), 400);
  std::string other = "http://127.0.0.1:" + std::to_string(port) + "/ingest/other?key=s3cret-other";
  ffmpegPush(clip, other, "-c:v flv1 -an");      // Sorenson H.263
  ffmpegPush(clip, other, "-c:v copy -c:a libmp3lame");  // MP3 sound
  HttpAnswer a;
  EXPECT_TRUE(httpGet(port, "/live/other?startseq=-1&count=10&media=-1", a));
  EXPECT_EQ(a.status, 503) << "nothing of the refused streams was taken";
  EXPECT_TRUE(httpGet(port, "/ingest/cam", a));
  EXPECT_EQ(a.status, 405);

  // The channels are in the portal and have link descriptions, for the live forms only.
  EXPECT_TRUE(httpGet(port, "/", a));
  EXPECT_NE(a.body.find("suffix_hst/flive/cam"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("suffix_hst/vod/cam"), std::string::npos) << a.body;
  EXPECT_TRUE(httpGet(port, "/suffix_hst/live/cam", a));
  EXPECT_NE(a.body.find("relatvieurl=/live/cam\r\n"), std::string::npos) << a.body;
  EXPECT_TRUE(httpGet(port, "/suffix_hst/vod/cam", a));
  EXPECT_EQ(a.status, 404);

  // cam went on throughout.
  const Last later = lastPacket(port, "cam");
  EXPECT_GT(later.seq, first.seq);
  // The metrics say the same: cam's source on and bringing bytes, other untouched.
  HttpAnswer m;
  ASSERT_TRUE(httpGet(port, "/metrics", m));
  EXPECT_NE(m.body.find("lanterna_ingest_source{channel=\"cam\"} 1\n"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("lanterna_ingest_source{channel=\"other\"} 0\n"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("lanterna_ingest_bytes_total{channel=\"other\"} 0\n"), std::string::npos) << m.body;
  EXPECT_EQ(m.body.find("lanterna_ingest_bytes_total{channel=\"cam\"} 0\n"), std::string::npos) << m.body;
  source.join();

  const std::string text = readFile(log);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << "keys are never logged\n" << text;
  EXPECT_NE(text.find("\"PUT /ingest/cam?key=-\" 403"), std::string::npos) << text;
  int refusedCodecs = 0;
  for (size_t at = 0; (at = text.find("/ingest/other?key=-\" 415", at)) != std::string::npos; ++at) ++refusedCodecs;
  EXPECT_EQ(refusedCodecs, 2) << text;
}

TEST_F(IngestTest, WithoutAKeysFileOnlyALoopbackServerTakesPushes) {
  // Listening on every address: no keys, no pushes.
  const int port = freeLoopbackPort();
  ChildProcess server;
  ASSERT_TRUE(server.spawn({serveBinaryPath(), "--host", "0.0.0.0", "--port", std::to_string(port), "--media",
                            media.path().string(), "--state", work.file("state")},
                           work.file("serve.log")));
  ASSERT_TRUE(waitForLoopbackPort(port, 5000)) << readFile(work.file("serve.log"));
  EXPECT_EQ(rawPush(port, "/ingest/cam", readFile(clip)), 403);
}

// A source that stops: viewers are told there is nothing new (and no cache
// keeps that), flive viewers wait 30 s for it to come back and are then
// closed. While it runs, every viewer starts at a key frame.
TEST_F(IngestTest, AStoppedSourceLeavesLiveAnswersEmptyAndUncachedAndHoldsFliveViewersThirtySeconds) {
  ServeProcess server;
  std::string why;
  ASSERT_TRUE(server.start(media.path().string(), &why)) << why;
  const int port = server.port();
  ChildProcess source;  // the 5 s clip once, in real time
  ASSERT_TRUE(source.spawn({findProgram("ffmpeg"), "-nostdin", "-loglevel", "error", "-re", "-i", clip, "-c", "copy",
                            "-f", "flv", "http://127.0.0.1:" + std::to_string(port) + "/ingest/cam"},
                           work.file("ffmpeg.log")));
  ASSERT_TRUE(waitForPackets(port, "cam", 5000)) << "the pushed channel never answered with packets";

  // A live join: after the parameter sets, the first picture is an IDR picture.
  HttpAnswer a;
  ASSERT_TRUE(httpGet(port, "/live/cam?startseq=-1&count=50&media=-1", a));
  int firstPicture = -1;
  uint32_t lastSeq = 0;
  for (size_t pos = 12; pos + 12 <= a.body.size();) {
    size_t len = le(a.body, pos + 4, 2);
    ASSERT_LE(pos + 12 + len, a.body.size());
    lastSeq = le(a.body, pos, 4);
    if (a.body[pos + 6] == 0 && len > 4 && firstPicture < 0) {
      int type = uint8_t(a.body[pos + 12 + 4]) & 0x1f;
      if (type != 6 && type != 7 && type != 8 && type != 9) firstPicture = type;
    }
    pos += 12 + len;
  }
  EXPECT_EQ(firstPicture, 5) << "a live viewer joins at a key frame";

  // An flive viewer: after the FLV header and the sequence headers, the first
  // picture tag is a key frame.
  int flive = connectLoopback(port);
  ASSERT_GE(flive, 0);
  const std::string ask = "GET /flive/cam.flv HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(flive, ask.data(), ask.size(), MSG_NOSIGNAL);
  std::string got;
  int firstFrameType = -1;
  char buf[65536];
  for (auto until = Clock::now() + std::chrono::seconds(5); firstFrameType < 0 && Clock::now() < until;) {
    pollfd p{flive, POLLIN, 0};
    if (::poll(&p, 1, 500) != 1) continue;
    ssize_t n = ::recv(flive, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
    size_t body = got.find("\r\n\r\n");
    if (body == std::string::npos) continue;
    for (size_t pos = body + 4 + 9 + 4; pos + 11 <= got.size();) {
      size_t size = size_t(uint8_t(got[pos + 1])) << 16 | size_t(uint8_t(got[pos + 2])) << 8 | uint8_t(got[pos + 3]);
      if (pos + 11 + size + 4 > got.size()) break;
      if (got[pos] == 9 && size >= 2 && got[pos + 12] == 1) {  // a picture, not the decoder configuration
        firstFrameType = uint8_t(got[pos + 11]) >> 4;
        break;
      }
      pos += 11 + size + 4;
    }
  }
  EXPECT_EQ(firstFrameType, 1) << "an flive viewer joins at a key frame";

  // The clip ends and with it the source.
  for (auto until = Clock::now() + std::chrono::seconds(15); source.running() && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(source.running());
  const auto stopped = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(httpGet(port, "/live/cam?startseq=-1&count=50&media=-1", a));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), 12u) << "a join now has the stream header and no packets";
  EXPECT_EQ(a.headers["cache-control"], "no-cache");
  // Batches from the last packet there is: the rest of what came, then nothing.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(httpGet(port, "/live/cam?startseq=" + std::to_string(lastSeq) + "&count=1000&media=-1", a));
    ASSERT_EQ(a.status, 200);
    uint32_t last = lastSeq;
    for (size_t pos = 0; pos + 12 <= a.body.size(); pos += 12 + le(a.body, pos + 4, 2)) last = le(a.body, pos, 4);
    if (last == lastSeq) break;
    lastSeq = last;
  }
  EXPECT_EQ(a.body.size(), 0u) << "after the last packet a batch has no packets, not that one again";
  EXPECT_EQ(a.headers["cache-control"], "no-cache");

  // The flive viewer is held (nothing more comes) for 30 s, then closed.
  auto openFor = [&](std::chrono::seconds limit) {
    while (Clock::now() - stopped < limit) {
      pollfd p{flive, POLLIN, 0};
      if (::poll(&p, 1, 200) == 1 && ::recv(flive, buf, sizeof buf, 0) <= 0) return false;
    }
    return true;
  };
  EXPECT_TRUE(openFor(std::chrono::seconds(25))) << "closed before its 30 s were up";
  EXPECT_FALSE(openFor(std::chrono::seconds(40))) << "still open 40 s after the source stopped";
  ::close(flive);
  ASSERT_TRUE(httpGet(port, "/flive/cam.flv", a, {}, 1u << 20, 3000));
  EXPECT_EQ(a.status, 503) << "no source, no new flive viewers";
}

// OBS's way in: an RTMP publisher to nginx-rtmp (the shipped deploy file),
// and the origin pulling from there.
TEST_F(IngestTest, AStreamPublishedToNginxRtmpIsPulledIntoAChannelThePlayerPlays) {
  if (playerBinary().empty()) GTEST_SKIP() << "build/lanterna is not built here";
  const std::string module = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
  const std::string nginx = findProgram("nginx");
  ASSERT_FALSE(nginx.empty() || !fs::exists(module)) << "scripts/install-deps installs nginx and libnginx-mod-rtmp";
  TempFolder dir;
  std::string conf = readFile(std::string(LANTERNA_SOURCE_DIR) + "/deploy/nginx-rtmp.conf");
  const int rtmpPort = freeLoopbackPort();
  size_t at = conf.find("listen 1935;");
  ASSERT_NE(at, std::string::npos) << "deploy/nginx-rtmp.conf no longer has the listen line this test changes";
  conf.replace(at, 12, "listen 127.0.0.1:" + std::to_string(rtmpPort) + ";");
  dir.write("rtmp.conf", conf);
  dir.write("nginx.conf", "load_module " + module + ";\ndaemon off;\nmaster_process off;\nworker_processes 1;\npid " +
                              dir.path() + "/nginx.pid;\nerror_log " + dir.path() +
                              "/error.log info;\nevents { worker_connections 64; }\ninclude " + dir.path() +
                              "/rtmp.conf;\n");
  ChildProcess rtmp;
  ASSERT_TRUE(rtmp.spawn({nginx, "-p", dir.path(), "-c", dir.path() + "/nginx.conf", "-e", dir.path() + "/error.log"},
                         dir.path() + "/output.log"));
  ASSERT_TRUE(waitForLoopbackPort(rtmpPort, 5000)) << readFile(dir.path() + "/error.log");

  const std::string rtmpUrl = "rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/live/cam";
  const std::string longClip = makeFlvClip(20, 160, 120, 15);
  std::thread publisher([&] { ffmpegPush(longClip, rtmpUrl); });
  ServeProcess server;
  std::string why;
  ASSERT_TRUE(server.start(media.path().string(), &why, {"--pull", "cam=" + rtmpUrl})) << why;
  EXPECT_TRUE(waitForPackets(server.port(), "cam", 8000)) << "the pull brought no packets";
  const std::string out = work.file("live.out");
  runPlayer(work, server.port(), "/live/cam", "live", 12, out);
  std::map<int, CheckLine> lines = checkLines(readFile(out));
  ASSERT_TRUE(lines.count(12)) << readFile(out);
  long sound = 0;
  for (const auto& [t, c] : lines) sound = std::max(sound, c.audioQueued);
  EXPECT_GT(lines[12].presented, 0) << readFile(out);
  EXPECT_GT(sound, 0) << readFile(out);
  server.stop();
  publisher.join();
}

// A pulled MPEG-TS file: its Annex B pictures and ADTS sound come out as the
// same packets, at the file's own pace, and when the file ends the pull opens
// it again and the numbers go on rising.
TEST_F(IngestTest, APulledTransportStreamFileIsPacedAndOpenedAgainWhenItEnds) {
  const std::string ts = cachedMedia("clip-2s-160x120.ts",
                                     "-f lavfi -i testsrc=size=160x120:rate=15 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                                     "-c:v libx264 -profile:v baseline -pix_fmt yuv420p -bf 0 -g 15 -c:a aac -ac 2 -t 2");
  ASSERT_FALSE(ts.empty());
  ServeProcess server;
  std::string why;
  ASSERT_TRUE(server.start(media.path().string(), &why, {"--pull", "cam=" + ts})) << why;
  ASSERT_TRUE(waitForPackets(server.port(), "cam", 5000)) << "the pull brought no packets";
  const auto begin = Clock::now();
  HttpAnswer a;
  ASSERT_TRUE(httpGet(server.port(), "/live/cam?startseq=-1&count=1000&media=-1", a));
  ASSERT_GE(a.body.size(), 12u);
  int video = 0, sound = 0;
  for (size_t pos = 12; pos + 12 <= a.body.size();) {
    size_t len = le(a.body, pos + 4, 2);
    ASSERT_LE(pos + 12 + len, a.body.size());
    const std::string payload = a.body.substr(pos + 12, len);
    if (a.body[pos + 6] == 0) {
      EXPECT_EQ(payload.substr(0, 4), std::string("\0\0\0\1", 4)) << "video in Annex B";
      ++video;
    } else {
      EXPECT_EQ(uint8_t(payload[0]), 0xFF);
      EXPECT_EQ(uint8_t(payload[1]) & 0xF6, 0xF0) << "sound in ADTS frames";
      ++sound;
    }
    pos += 12 + len;
  }
  EXPECT_GT(video, 0);
  EXPECT_GT(sound, 0);
  const Last early = lastPacket(server.port(), "cam");
  // The file ends after 2 s, the pull opens it again 1 s later.
  Last later;
  while (secondsSince(begin) < 10 && later.seq <= early.seq + 100) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    later = lastPacket(server.port(), "cam");
  }
  EXPECT_GT(later.seq, early.seq + 100) << "the file was opened again and its packets went on from where they were";
  EXPECT_GT(int64_t(later.time), int64_t(early.time) + 2000);
  // Paced: a file read at once and opened again every second would run ahead
  // of the wall clock by a second each time.
  EXPECT_LE(int64_t(later.time) - int64_t(early.time), int64_t(secondsSince(begin) * 1000) + 1500);
}
