/*
 * Runs the lanterna-serve binary as a child process and talks to it over loopback HTTP. start()
 * forks the server on a port the system picks, reads that port from its output and keeps it for
 * url(); stop() ends the child and removes its own state file. httpGet makes one request with a
 * single deadline over all its steps, and runCommand captures a shell command's output and exit
 * code.
 */
#include "support/serve_fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/loopback_server.h"

namespace lanterna::test {
namespace {

using Clock = SteadyClock;

std::string lower(std::string s) {
  // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

}  // namespace

std::string serveBinaryPath() {
  const char* env = std::getenv("LANTERNA_SERVE");
  std::string path = env && *env ? env : LANTERNA_BINARY_DIR "/lanterna-serve";
  return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

bool ServeProcess::start(const std::string& mediaDir, std::string* error,
                         const std::vector<std::string>& extraArgs) {
  // A second start() ends the earlier server first, so one object holds one child at most.
  stop();
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  std::string binary = serveBinaryPath();
  if (binary.empty()) return fail("lanterna-serve not built (set LANTERNA_SERVE)");
  std::vector<std::string> args = {binary, "--host", "127.0.0.1", "--port", "0", "--media", mediaDir};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  bool hasState = false;
  // Both spellings count: "--state x" as two arguments and "--state=x" as one.
  for (const auto& a : extraArgs) hasState |= a == "--state" || a.rfind("--state=", 0) == 0;
  if (!hasState) {
    // The process id separates test processes running at once, and the serial separates servers
    // within one process.
    static std::atomic<int> serial{0};
    const char* tmp = std::getenv("TMPDIR");
    ownState_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/lanterna-serve-state-" + std::to_string(::getpid()) +
                "-" + std::to_string(serial.fetch_add(1));
    ::unlink(ownState_.c_str());
    args.push_back("--state");
    args.push_back(ownState_);
  }
  // argv points into the strings of args, so args must not change from here until the exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec drops both pipe ends in the server; the copy that dup2 puts on descriptor 1 does
  // not inherit the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail("pipe failed");
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return fail("fork failed");
  }
  if (pid == 0) {
    // The server must not outlive a test that crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would come; a changed parent id
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Set before the port is known, so that stop() can end the child if the wait below fails.
  pid_ = pid;

  // Read stdout until the line with the bound port, at most 10 s.
  std::string text;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  const std::string key = "listening on http://127.0.0.1:";
  while (msLeft(deadline) > 0) {
    size_t at = text.find(key);
    if (at != std::string::npos && text.find('/', at + key.size()) != std::string::npos) {
      port_ = std::atoi(text.c_str() + at + key.size());
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) break;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // Zero means the server closed its output, for instance because it exited early or the exec
    // failed.
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  ::close(out[0]);
  if (port_ <= 0) {
    stop();
    return fail("lanterna-serve did not report its port: " + text);
  }
  return true;
}

void ServeProcess::stop() {
  // Makes repeated calls harmless; port_ and ownState_ are reset below so that a later start()
  // begins afresh.
  if (pid_ <= 0) return;
  endChildProcess(pid_, 5000);
  pid_ = -1;
  port_ = 0;
  if (!ownState_.empty()) ::unlink(ownState_.c_str());
  ownState_.clear();
}

std::string ServeProcess::url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

// Returns true once a full header has arrived, even if the body was cut short; out.complete tells
// whether the body matches its Content-Length.
bool httpGet(int port, const std::string& target, HttpAnswer& out,
             const std::vector<std::string>& extraHeaders, size_t maxBody, int timeoutMs,
             const std::string& method) {
  out = HttpAnswer{};
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is non-blocking, so EINPROGRESS is the usual answer; the poll below waits for the
  // outcome and SO_ERROR tells whether the connection was made.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return false;
  }
  pollfd pw{fd, POLLOUT, 0};
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::poll(&pw, 1, msLeft(deadline)) <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 ||
      soErr != 0) {
    ::close(fd);
    return false;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& h : extraHeaders) req += h + "\r\n";
  req += "\r\n";
  size_t sent = 0;
  // send may take only part of the request, so the rest goes out in further rounds.
  while (sent < req.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) break;
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  std::string data;
  size_t headerEnd = std::string::npos;
  size_t want = std::string::npos;
  while (msLeft(deadline) > 0) {
    if (headerEnd != std::string::npos && data.size() - headerEnd >= want) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) break;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, size_t(n));
    if (headerEnd == std::string::npos) {
      size_t at = data.find("\r\n\r\n");
      // The blank line may be split between two reads, so the search covers all data so far.
      if (at == std::string::npos) continue;
      headerEnd = at + 4;
      out.rawHeader = data.substr(0, headerEnd);
      size_t lineEnd = data.find("\r\n");
      out.statusLine = data.substr(0, lineEnd);
      size_t sp = out.statusLine.find(' ');
      if (sp != std::string::npos) out.status = std::atoi(out.statusLine.c_str() + sp + 1);
      size_t pos = lineEnd + 2;
      while (pos < at) {
        size_t e = data.find("\r\n", pos);
        std::string line = data.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
          out.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        // Steps over the line's CRLF. The last header line ends at the blank line's first CRLF,
        // which puts pos past at and ends the loop.
        pos = e + 2;
      }
      // Without a Content-Length, reading goes on until the peer closes, the deadline passes or
      // maxBody is reached.
      want = maxBody;
      auto cl = out.headers.find("content-length");
      if (cl != out.headers.end()) want = std::min<size_t>(maxBody, std::strtoull(cl->second.c_str(), nullptr, 10));
      // A HEAD answer may state a length but carries no body, so there is nothing to wait for.
      if (method == "HEAD") want = 0;
    }
  }
  ::close(fd);
  if (headerEnd == std::string::npos) return false;
  out.body = data.substr(headerEnd, std::min(want, data.size() - headerEnd));
  auto cl = out.headers.find("content-length");
  // With Content-Length 1000 and maxBody 100, the body holds 100 bytes and complete is false.
  // Without the header it is false too.
  out.complete = cl != out.headers.end() &&
                 out.body.size() == std::strtoull(cl->second.c_str(), nullptr, 10);
  return true;
}

int runCommand(const std::string& command, std::string* output) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  std::string text;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = ::pclose(p);
  if (output) *output = text;
  // A command ended by a signal has no exit code and gives -1, as a failed popen does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace lanterna::test
