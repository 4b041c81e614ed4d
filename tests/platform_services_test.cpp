/*
 * Checks the platform layer from outside: text conversion, settings read from environment
 * variables, timed waits, and HTTP fetches from a page server started by the test. The environment
 * tests change process-wide variables between calls and expect each call to see the new values.
 * The thread and fetch tests use an event or an atomic flag to fix the order of steps across
 * threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/env.h"
#include "platform/internet_get.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "support/page_server.h"

using namespace lanterna;

TEST(Text, RoundTripsChineseAndAstral) {
  std::string utf8 = "退出 Lanterna \xF0\x9F\x8E\xAC";
  std::u16string wide = toUtf16(utf8);
  EXPECT_EQ(wide.substr(0, 2), u"退出");
  // The two Chinese characters take one unit each, " Lanterna " ten with its spaces, and the emoji
  // above U+FFFF a surrogate pair: 14 units.
  EXPECT_EQ(wide.size(), 2u + 10u + 2u);
  EXPECT_EQ(toUtf8(wide), utf8);
}

TEST(Text, MalformedBytesBecomeReplacement) {
  // Bad bytes are replaced one by one, and decoding goes on at the next byte, so the b after FF
  // survives. Its literal is split because b is a hex digit and would join the escape.
  struct Case { std::string in; std::u16string out; } cases[] = {
    {"a\xC3", u"a\uFFFD"},          // cut sequence at the end
    {"\xC0\xAF", u"\uFFFD\uFFFD"},  // over-long form
    {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
    {"\xFF" "b", u"\uFFFDb"},
  };
  for (const auto& c : cases) EXPECT_EQ(toUtf16(c.in), c.out) << c.in;
  EXPECT_EQ(toUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Env, ProgramFolderOrderAndCreation) {
  auto base = std::filesystem::temp_directory_path() / ("lanterna-env-" + std::to_string(getpid()));
  std::filesystem::remove_all(base);
  setenv("LANTERNA_HOME", (base / "home").c_str(), 1);
  EXPECT_EQ(programFolder(), (base / "home").string() + "/");
  // The base folder was removed above, so the call itself must have created this one, parent
  // included.
  EXPECT_TRUE(std::filesystem::is_directory(base / "home"));
  unsetenv("LANTERNA_HOME");
  setenv("XDG_CONFIG_HOME", (base / "xdg").c_str(), 1);
  EXPECT_EQ(programFolder(), (base / "xdg" / "lanterna").string() + "/");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", (base / "user").c_str(), 1);
  EXPECT_EQ(programFolder(), (base / "user" / ".config" / "lanterna").string() + "/");
  std::filesystem::remove_all(base);
}

TEST(Env, StandInVariables) {
  setenv("LANTERNA_SCREEN", "480x640", 1);
  setenv("LANTERNA_WAP_GATEWAY", "127.0.0.1:3128", 1);
  setenv("LANTERNA_DISPLAY_ACCESS", "gapi", 1);
  StandInConfig c = readStandInConfig();
  EXPECT_EQ(c.screenWidth, 480);
  EXPECT_EQ(c.screenHeight, 640);
  EXPECT_EQ(c.gatewayHost, "127.0.0.1");
  EXPECT_EQ(c.gatewayPort, 3128);
  EXPECT_EQ(c.displayAccess, "gapi");
  // A bad value falls back as a whole: port 99999 is above 65535, so the host given with it is
  // dropped too.
  setenv("LANTERNA_SCREEN", "big", 1);
  setenv("LANTERNA_WAP_GATEWAY", "host:99999", 1);
  c = readStandInConfig();
  EXPECT_EQ(c.screenWidth, 240);
  EXPECT_EQ(c.gatewayHost, "10.0.0.172");
  EXPECT_EQ(c.gatewayPort, 80);
  unsetenv("LANTERNA_SCREEN");
  unsetenv("LANTERNA_WAP_GATEWAY");
  unsetenv("LANTERNA_DISPLAY_ACCESS");
}

TEST(ThreadCore, TimedWaitRunningAndEvent) {
  Event go;
  auto t = Thread::start("worker", [&] { go.wait(-1); return 7; });
  // The worker waits without a limit until go is set, so these 20 ms must run out.
  EXPECT_FALSE(t->wait(20));
  EXPECT_TRUE(t->running());
  go.set();
  EXPECT_TRUE(t->wait(2000));
  EXPECT_FALSE(t->running());
  EXPECT_EQ(t->exitCode(), 7);
  EXPECT_TRUE(go.isSet());  // manual reset: stays set
  go.reset();
  EXPECT_FALSE(go.wait(10));
}

TEST(InternetGet, ReportsContentTypeAndEndsWhenCancelled) {
  lanterna::test::PageServer server;
  ASSERT_GT(server.port(), 0);
  server.add("/p.html", "text/html; charset=GB2312", "x");
  server.add("/bare", "", "y");
  server.addSilent("/silent");
  InternetGetRequest request;
  request.url = server.url("/p.html");
  InternetGetResult answer = internetGet(request);
  EXPECT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.contentType, "text/html; charset=GB2312");
  request.url = server.url("/bare");
  EXPECT_EQ(internetGet(request).contentType, "");

  // A server that never answers: the request ends when its caller says so,
  // long before its own time limit.
  std::atomic<bool> stop{false};
  request.url = server.url("/silent");
  request.totalTimeoutMs = 60000;
  request.cancelled = [&] { return stop.load(); };
  std::thread caller([&] {
    // Cancelling waits until the server holds the silent connection, so it meets a request already
    // under way. After 250 x 20 ms, 5 s, it cancels regardless, and the test cannot hang here.
    for (int i = 0; i < 250 && server.silentOpen() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
  });
  answer = internetGet(request);
  // The thread refers to stop and server, so it must end before they go out of scope.
  caller.join();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "cancelled");
}
