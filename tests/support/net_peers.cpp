/*
 * Runs the far end of network tests on loopback: real nginx and tinyproxy processes, an in-process
 * server with scripted answers, and a listener that leaves clients waiting. The two process peers
 * find their program, then share startOnFreePort, which picks a port, has the peer write its
 * config for it, spawns the child and probes until it accepts. Config and logs live in each peer's
 * TempFolder, and the logs are read back for error messages. The scripted server runs on the
 * acceptor's thread, so its replies are guarded by a mutex that tests share with it.
 */
#include "support/net_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace lanterna::test {

namespace {

using Clock = SteadyClock;

std::string readWhole(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One send may take only part of the bytes, so this loops until all are handed over. MSG_NOSIGNAL
// turns a client that has gone into a false return instead of a SIGPIPE that would kill the test
// process.
bool sendEverything(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Starts a server program on a free port, retrying when another process took
// the port between the probe and the bind.
template <typename WriteConfig>
bool startOnFreePort(ChildProcess& process, int& port, std::string& error, const std::string& logFile,
                     WriteConfig writeConfig) {
  // Each attempt takes a new port and calls writeConfig again, because the port is part of the
  // config. A failed spawn ends the search at once, since another port would not help.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = freeLoopbackPort();
    if (port <= 0) continue;
    const std::vector<std::string> argv = writeConfig(port);
    if (!process.spawn(argv, logFile)) {
      error = "could not start " + argv[0];
      return false;
    }
    const auto start = Clock::now();
    while (msSince(start) < 5000) {
      if (waitForLoopbackPort(port, 100)) return true;
      // A child that has exited, for instance because its port was taken, will not come up any
      // more, so the rest of the 5 s is skipped and the next port is tried.
      if (!process.running()) break;
    }
    process.stop();
  }
  // The log is opened for appending by each spawn, so this text covers all attempts.
  error = "server did not come up; log:\n" + readWhole(logFile);
  return false;
}

}  // namespace

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lanterna-net-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  // mkdtemp replaces the X characters in place and needs a writable, null-terminated buffer. When
  // it fails, path_ stays empty, and the destructor then removes nothing.
  buf.push_back(0);
  if (::mkdtemp(buf.data())) path_ = buf.data();
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempFolder::write(const std::string& name, const std::string& bytes) const {
  const std::string file = path_ + "/" + name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

std::string findProgram(const std::string& program) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
      if (!dir.empty()) dirs.push_back(dir);
    }
  }
  // Server programs often live in these folders, which an ordinary user's PATH may lack. They come
  // last, so a match in PATH wins.
  dirs.push_back("/usr/sbin");
  dirs.push_back("/sbin");
  for (const auto& dir : dirs) {
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

int connectLoopback(int port, int from, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (from > 0) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + uint32_t(from));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}


// The listener is closed before the return, so another process can take the port before the caller
// binds it; startOnFreePort retries for that reason. Returns 0 when no listener could be opened.
int freeLoopbackPort() {
  int port = 0;
  const int fd = listenLoopback(1, port);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

bool waitForLoopbackPort(int port, int timeoutMs) {
  const auto start = Clock::now();
  // The check comes after the attempt, so even a timeout of 0 probes once. Each successful probe
  // is a real connection that the server sees open and close without a request.
  do {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    ::usleep(20 * 1000);
  } while (msSince(start) < timeoutMs);
  return false;
}

// Stops any earlier child first, so one object owns at most one process. argv must not be empty,
// and argv[0] must be a path, because posix_spawn does not search PATH.
bool ChildProcess::spawn(const std::vector<std::string>& argv, const std::string& logFile) {
  stop();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in order: descriptor 1 must already be the log when it is copied to 2, so
  // that both outputs share one file and offset.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;
  return true;
}

// Asking also reaps: once waitpid has collected the child, the system may give its number to
// another process, so pid_ is cleared and no later signal can go to it.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::stop() {
  endChildProcess(pid_, 2000);
  pid_ = -1;
}

bool NginxPeer::start(const std::string& root) {
  const std::string nginx = findProgram("nginx");
  if (nginx.empty()) {
    error_ = "nginx is not installed (scripts/install-deps installs nginx-light)";
    return false;
  }
  const std::string dir = folder_.path();
  // With the daemon and master process off, the spawned pid is the server itself, which running()
  // and stop() rely on. The temp paths are redirected into the folder because nginx's default ones
  // may not be writable for the test's user.
  return startOnFreePort(process_, port_, error_, dir + "/output.log", [&](int port) {
    std::ostringstream conf;
    // One process, no user switch: it runs as whoever runs the test.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log info;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log " << dir << "/access.log;\n"
         << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/scgi;\n"
         << "  types { video/x-flv flv; text/html html; text/plain txt; }\n"
         << "  default_type application/octet-stream;\n"
         << "  server { listen 127.0.0.1:" << port << "; root " << root << "; }\n}\n";
    folder_.write("nginx.conf", conf.str());
    return std::vector<std::string>{nginx, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"};
  });
}

std::string NginxPeer::log() const { return readWhole(folder_.path() + "/error.log") + readWhole(folder_.path() + "/output.log"); }

std::string NginxPeer::accessLog() const { return readWhole(folder_.path() + "/access.log"); }

bool TinyproxyPeer::start() {
  const std::string tinyproxy = findProgram("tinyproxy");
  if (tinyproxy.empty()) {
    error_ = "tinyproxy is not installed (scripts/install-deps installs it)";
    return false;
  }
  const std::string dir = folder_.path();
  return startOnFreePort(process_, port_, error_, dir + "/output.log", [&](int port) {
    std::ostringstream conf;
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
         << "PidFile \"" << dir << "/tinyproxy.pid\"\nLogFile \"" << dir << "/tinyproxy.log\"\nLogLevel Info\n"
         << "Allow 127.0.0.1\nAllow ::1\n";
    folder_.write("tinyproxy.conf", conf.str());
    // Kept for crashAndRestart, which runs the same command on the same config and so gets the
    // same port. The -d option keeps tinyproxy in the foreground as our direct child.
    argv_ = {tinyproxy, "-d", "-c", dir + "/tinyproxy.conf"};
    return argv_;
  });
}

bool TinyproxyPeer::crashAndRestart(int downMs) {
  // SIGKILL leaves the proxy no time for an orderly end; stop() then reaps it. The guard matters
  // because kill with pid -1 would signal every process the user may signal.
  if (process_.pid() > 0) ::kill(process_.pid(), SIGKILL);
  process_.stop();
  ::usleep(static_cast<useconds_t>(downMs) * 1000);
  if (argv_.empty() || !process_.spawn(argv_, folder_.path() + "/output.log")) return false;
  const auto start = Clock::now();
  while (msSince(start) < 5000) {
    if (waitForLoopbackPort(port_, 100)) return true;
    if (!process_.running()) return false;
  }
  return false;
}

std::string TinyproxyPeer::log() const {
  return readWhole(folder_.path() + "/tinyproxy.log") + readWhole(folder_.path() + "/output.log");
}

ScriptedHttpServer::ScriptedHttpServer() {
  acceptor_.start([this](int fd) { serve(fd); });
}

ScriptedHttpServer::~ScriptedHttpServer() { acceptor_.stop(); }

void ScriptedHttpServer::addReply(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.push_back(std::move(reply));
}

void ScriptedHttpServer::serve(int fd) {
  const std::atomic<bool>& stop = acceptor_.stopping();
  bool keptOpen = false;
  for (;;) {
    // One request up to its blank line (bounded in size and time). A kept-open
    // connection may idle until the client leaves; a request once begun must finish.
    std::string request;
    HeadRead read;
    do {
      read = readRequestHead(fd, request, 5000, stop);
    } while (read == HeadRead::TimedOut && request.empty() && keptOpen);
    if (read != HeadRead::Complete) return;
    ScriptedReply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!replies_.empty()) {
        // The position is shared by all connections. With two replies, three requests get the
        // first, the second and the second again; with none, nothing is sent and the connection
        // closes.
        reply = replies_[nextReply_ < replies_.size() ? nextReply_ : replies_.size() - 1];
        ++nextReply_;
      }
    }
    // Recorded before the first chunk goes out, so a client that has seen an answer finds its
    // request in the log.
    requests_.add(request);
    for (size_t i = 0; i < reply.chunks.size(); ++i) {
      if (i > 0 && reply.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.pauseMs));
      if (!sendEverything(fd, reply.chunks[i])) return;
    }
    if (!reply.keepOpen) return;
    keptOpen = true;
    // Kept open: serve further requests on it until the client goes or the server stops.
  }
}

SilentListener::SilentListener() {
  listenFd_ = listenLoopback(0, port_);
  if (listenFd_ < 0) return;
  // One connection that is never accepted fills the queue of a backlog-0 listener.
  fillerFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  ::connect(fillerFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

SilentListener::~SilentListener() {
  if (fillerFd_ >= 0) ::close(fillerFd_);
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string httpAnswer(const std::string& statusLine, const std::vector<std::string>& headers,
                       const std::string& body) {
  // No Content-Length is added: the caller lists it in the headers, or lets closing the connection
  // mark the end of the body.
  std::string out = statusLine + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace lanterna::test
