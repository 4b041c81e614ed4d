// The client against real servers on loopback: nginx answering a chain of
// ranges and the 416 past the end, tinyproxy carrying requests as the gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/player_app.h"
#include "net/bearer.h"
#include "net/http_stream.h"
#include "platform/text.h"
#include "support/net_peers.h"

namespace lanterna {
namespace {

using Ms = std::chrono::milliseconds;

// A vod playback's receive loop in the process's current generation, ended
// by the process flags as the player's own is.
std::atomic<bool> gReceiverWanted{false};
// The generation the loop compares between blocks, as a playback's counter.
std::atomic<uint32_t> gGeneration{0};

ReceiverPlayback currentPlayback() {
  ReceiverPlayback p;
  p.generation = gGeneration.load();
  p.currentGeneration = &gGeneration;
  p.receiverWanted = &gReceiverWanted;
  return p;
}

std::mutex gMutex;
std::string gBytes;
HttpStream* gStream = nullptr;
std::string gAddress;
int gAccess = 2;
int32_t gRange = 4000;

void keep(const uint8_t* data, int32_t count) {
  std::lock_guard<std::mutex> lock(gMutex);
  gBytes.append(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
}
std::string kept() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gBytes;
}

// Asks for the next range as soon as an answer is complete, past the end too.
void chain(const uint8_t* data, int32_t count) {
  keep(data, count);
  HttpStream& s = *gStream;
  if (s.position.load() < s.endOffset.load()) return;
  closeStream(s);
  expectNewHeader(s);
  if (openStream(s, gAddress.c_str(), chain, gAccess)) sendRequest(s, 0, s.position.load(), gRange, -1, 50, -1);
}

template <typename Pred>
bool eventually(Pred pred, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + Ms(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(Ms(10));
  }
  return pred();
}

class RealPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 131 + 7) & 0xff);
    www.write("a.flv", file);
    www.write("link1023.txt", "server=127.0.0.1\n" + std::string(1023 - 17, 'k'));
    www.write("link1024.txt", "server=127.0.0.1\n" + std::string(1024 - 17, 'k'));
    ASSERT_TRUE(nginx.start(www.path())) << nginx.error();
    {
      std::lock_guard<std::mutex> lock(gMutex);
      gBytes.clear();
    }
    initHttpStream(stream);
    gStream = &stream;
    std::memset(app().stream.mode, 0, sizeof app().stream.mode);
    std::strcpy(app().stream.mode, "vod");
    gReceiverWanted = true;
  }
  void TearDown() override {
    gReceiverWanted = false;
    closeStream(stream);
    if (loop.joinable()) loop.join();
    ::unsetenv("LANTERNA_WAP_GATEWAY");
    app().accessMode = 0;
  }
  std::string accessLog() const { return nginx.accessLog(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(nginx.port()); }
  void useGateway(const test::TinyproxyPeer& proxy) {
    ::setenv("LANTERNA_WAP_GATEWAY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  }
  // Runs the chain from byte 0 until the receive loop ends by itself.
  void runChain(int access) {
    gAddress = origin() + "/a.flv";
    gAccess = access;
    loop = std::thread([this, playback = currentPlayback()] { receiveLoop(stream, playback); });
    ASSERT_EQ(openStream(stream, gAddress.c_str(), chain, access), 1);
    ASSERT_EQ(sendRequest(stream, 0, 0, gRange, -1, 50, -1), 1);
    ASSERT_TRUE(eventually([&] { return !stream.active.load() && stream.position.load() == stream.totalBytes.load(); }))
        << "position " << stream.position.load() << " of " << stream.totalBytes.load() << ", bad response "
        << stream.badResponse.load() << "\n" << nginx.log() << accessLog();
    loop.join();
  }

  std::string file = std::string(10000, 0);
  test::TempFolder www;
  test::NginxPeer nginx;
  HttpStream stream;
  std::thread loop;
};

TEST_F(RealPeers, NginxAnswersTheRangeChainAndItsEndOfFile) {
  runChain(2);
  // The 416 page past the end never reaches the handler.
  EXPECT_TRUE(kept() == file) << kept().size() << " bytes kept";
  EXPECT_EQ(stream.totalBytes.load(), 10000);
  EXPECT_EQ(stream.position.load(), 10000);
  EXPECT_FALSE(stream.badResponse.load());
}

TEST_F(RealPeers, TinyproxyAsTheGatewayCarriesRangesAndLinkDocuments) {
  test::TinyproxyPeer proxy;
  ASSERT_TRUE(proxy.start()) << proxy.error();
  useGateway(proxy);
  const std::string address = origin() + "/a.flv";
  loop = std::thread([this, playback = currentPlayback()] { receiveLoop(stream, playback); });
  // The proxy writes the status line and the header lines in pieces; they
  // still make one header block.
  ASSERT_EQ(openStream(stream, address.c_str(), keep, 1), 1);
  ASSERT_EQ(sendRequest(stream, 0, 2000, 1000, -1, 50, -1), 1);
  ASSERT_TRUE(eventually([&] { return stream.badResponse.load() || stream.position.load() == 3000; }));
  EXPECT_FALSE(stream.badResponse.load()) << proxy.log();
  EXPECT_TRUE(kept() == file.substr(2000, 1000)) << kept().size() << " bytes kept";
  EXPECT_EQ(stream.totalBytes.load(), 10000);
  EXPECT_EQ(stream.endOffset.load(), 3000);
  EXPECT_NE(proxy.log().find("GET " + address + " HTTP/1.1"), std::string::npos) << proxy.log();
  EXPECT_NE(accessLog().find("\"GET /a.flv HTTP/1.1\" 206 1000"), std::string::npos) << accessLog();

  app().accessMode = 1;
  char buffer[kLinkDocumentSize] = {};
  EXPECT_EQ(fetchLinkDocument(toUtf16(origin() + "/link1023.txt").c_str(), buffer, app().accessMode.load()), 1);
  EXPECT_EQ(std::string(buffer, 17), "server=127.0.0.1\n");
  EXPECT_EQ(fetchLinkDocument(toUtf16(origin() + "/link1024.txt").c_str(), buffer, app().accessMode.load()), 0);
  EXPECT_NE(proxy.log().find("GET " + origin() + "/link1023.txt"), std::string::npos) << proxy.log();
}

TEST_F(RealPeers, LinkDocumentsDirectFromNginx) {
  app().accessMode = 2;
  char buffer[kLinkDocumentSize] = {};
  EXPECT_EQ(fetchLinkDocument(toUtf16(origin() + "/link1023.txt").c_str(), buffer, app().accessMode.load()), 1);
  EXPECT_EQ(fetchLinkDocument(toUtf16(origin() + "/link1024.txt").c_str(), buffer, app().accessMode.load()), 0);
}

}  // namespace
}  // namespace lanterna
