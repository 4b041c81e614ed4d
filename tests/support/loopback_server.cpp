/*
 * Runs a small TCP server on the loopback address for tests, with helpers to read a request, wait
 * for a client to leave and end a child process. The constructor opens the listening socket, so
 * the port is known before start(). acceptLoop() then hands each connection to the callback,
 * inline or on a thread of its own, and closes it afterwards. Waits are cut into short polls that
 * recheck the stop flag, which lets stop() join the threads.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lanterna::test {

// Never negative, because poll() treats a negative timeout as a wait without end.
int msLeft(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

long msSince(SteadyClock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

// `port` goes both ways: 0 lets the system choose, and the number really bound is written back. On
// failure it is left alone.
int listenLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

LoopbackAcceptor::LoopbackAcceptor(int backlog, int pollMs, Serving serving) : pollMs_(pollMs), serving_(serving) {
  listenFd_ = listenLoopback(backlog, port_);
}

bool LoopbackAcceptor::start(std::function<void(int fd)> serve) {
  // Assigning to a std::thread that is still joinable would terminate the process, so a second
  // start is refused.
  if (listenFd_ < 0 || acceptThread_.joinable()) return false;
  serve_ = std::move(serve);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

// The order matters: once the accept thread is joined no new worker can appear, and the socket it
// polls is closed last. A second call finds nothing left to join or close.
void LoopbackAcceptor::stop() {
  stop_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Taken out under the lock but joined without it.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void LoopbackAcceptor::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, pollMs_) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.fetch_add(1);
    // Here the next client waits in the backlog, and stop() waits until the callback returns.
    if (serving_ == Serving::OneAtATime) {
      serve_(fd);
      ::close(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(lock_);
    threads_.emplace_back([this, fd] {
      serve_(fd);
      ::close(fd);
    });
  }
}

HeadRead readRequestHead(int fd, std::string& request, int timeoutMs, const std::atomic<bool>& stop,
                         size_t maxBytes, int pollMs) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  // The whole text is searched each round, so a blank line split across two reads is found. Bytes
  // after the head may be in `request` as well.
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (stop) return HeadRead::Stopped;
    // Checked before reading, so the text can pass maxBytes by up to one 4096-byte read.
    if (request.size() > maxBytes) return HeadRead::TooLong;
    if (msLeft(deadline) <= 0) return HeadRead::TimedOut;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, pollMs);
    if (r == 0) continue;
    if (r < 0) return HeadRead::Closed;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return HeadRead::Closed;
    request.append(buf, static_cast<size_t>(n));
  }
  return HeadRead::Complete;
}

void holdUntilClientLeaves(int fd, const std::atomic<bool>& stop, int maxMs, int pollMs) {
  const auto start = SteadyClock::now();
  // A negative maxMs means no time limit. Incoming data is read and dropped, or poll() would
  // report it again at once.
  while (!stop && (maxMs < 0 || msSince(start) < maxMs)) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, pollMs);
    if (r == 0) continue;
    if (r < 0) return;
    char buf[2048];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;  // the client went
  }
}

void endChildProcess(pid_t pid, int graceMs) {
  // kill() takes zero and negative numbers as process groups, not as one child.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto start = SteadyClock::now();
  int status = 0;
  // Zero means the child still runs; any other result ends the wait, and a child that exited is
  // reaped by this call.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (msSince(start) > graceMs) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    ::usleep(10 * 1000);
  }
}

}  // namespace lanterna::test
