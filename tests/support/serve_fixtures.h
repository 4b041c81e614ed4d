// Test helpers around lanterna-serve, for any test that needs a real stream
// server on loopback.
//
//   lanterna::testing::TempDir media;                      // support/temp_dir.h
//   std::string clip = makeFlvClip(3, 160, 120, 15);       // support/media_fixtures.h
//   std::filesystem::copy_file(clip, media.file("clip.flv"));
//   ServeProcess server;
//   std::string why;
//   if (!server.start(media.path().string(), &why)) GTEST_SKIP() << why;
//   ... server.url("/vod/clip.flv"), server.url("/live/clip?startseq=-1&count=50&media=-1") ...
//   server.stop();  // also done by the destructor
//
// Copy media into the folder: the server refuses symbolic links. For nginx,
// tinyproxy and scripted peers see support/net_peers.h.
//
// The server binds 127.0.0.1 on a free port (--port 0) and prints the port it
// got; start() reads it, so tests run in parallel. Nothing here talks to any
// address but loopback, and every wait is bounded.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace lanterna::test {

// $LANTERNA_SERVE when set, else LANTERNA_BINARY_DIR "/lanterna-serve";
// empty when that file is not an executable.
std::string serveBinaryPath();

// One lanterna-serve process. Not copyable; stops its process when destroyed.
class ServeProcess {
 public:
  ServeProcess() = default;
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;
  ~ServeProcess() { stop(); }

  // Starts the server on 127.0.0.1 with --port 0 and --media mediaDir, plus
  // extraArgs, and waits (at most 10 s) until it reports its port. False when
  // the binary is missing or does not come up; error says why. Without a
  // "--state" in extraArgs the server gets a fresh state file of its own, so
  // its live clock starts at zero and nothing is left in the home folder.
  bool start(const std::string& mediaDir, std::string* error = nullptr,
             const std::vector<std::string>& extraArgs = {});
  // SIGTERM, up to 5 s to end, then SIGKILL. Safe to call twice.
  void stop();

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:PORT" followed by target.
  std::string url(const std::string& target = "/") const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string ownState_;
};

struct HttpAnswer {
  std::string statusLine;  // without CR LF, e.g. "HTTP/1.1 206 Partial Content"
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case, values trimmed
  std::string rawHeader;   // the header block as received, up to the blank line
  std::string body;
  bool complete = false;   // the whole body announced by Content-Length arrived
};

// Sends one GET (or the given method) for target to 127.0.0.1:port on a new
// connection, with "Host" and "Connection: close" and any extra header lines,
// and reads the answer: up to Content-Length body bytes, at most maxBody,
// within timeoutMs in all. False when no complete header arrived.
bool httpGet(int port, const std::string& target, HttpAnswer& out,
             const std::vector<std::string>& extraHeaders = {}, size_t maxBody = 64u << 20,
             int timeoutMs = 10000, const std::string& method = "GET");

// Runs a shell command, returns its exit status and its standard output.
// Give the command its own time limit (e.g. "timeout 20 ffprobe ...").
int runCommand(const std::string& command, std::string* output = nullptr);

}  // namespace lanterna::test
