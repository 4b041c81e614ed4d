#include "support/page_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace lanterna::test {

namespace {

bool sendAll(int fd, const char* data, size_t n, const std::atomic<bool>& stop) {
  while (n > 0 && !stop) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return n == 0;
}

}  // namespace

PageServer::PageServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

PageServer::~PageServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (std::thread& t : connections_) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string PageServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void PageServer::add(const std::string& path, const std::string& contentType, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = Route{Route::Plain, contentType, body, 0};
}

void PageServer::addSilent(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = Route{Route::Silent, "", "", 0};
}

void PageServer::addEndless(const std::string& path, const std::string& contentType, const std::string& head,
                            int64_t totalBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = Route{Route::Endless, contentType, head, totalBytes};
}

int PageServer::hits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

int PageServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void PageServer::run() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void PageServer::serve(int fd) {
  // One request per connection, read up to its blank line (bounded in size and time).
  std::string request;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    if (stop_ || std::chrono::steady_clock::now() > end) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  // "GET /path HTTP/1.1" (or the whole address, through a proxy).
  const size_t sp1 = request.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return;
  std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
  if (path.rfind("http://", 0) == 0) {
    const size_t slash = path.find('/', 7);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  Route route;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_;
    ++hits_[path];
    auto it = routes_.find(path);
    if (it != routes_.end()) {
      route = it->second;
      found = true;
    }
  }
  auto head = [](const std::string& status, const std::string& type, int64_t length) {
    std::string h = "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: " + std::to_string(length) + "\r\n";
    if (!type.empty()) h += "Content-Type: " + type + "\r\n";
    return h + "\r\n";
  };
  if (!found) {
    const std::string answer = head("404 Not Found", "text/plain", 9) + "not found";
    sendAll(fd, answer.data(), answer.size(), stop_);
    return;
  }
  if (route.kind == Route::Silent) {
    ++silentOpen_;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;  // the client went
    }
    --silentOpen_;
    return;
  }
  if (route.kind == Route::Plain) {
    const std::string answer = head("200 OK", route.contentType, static_cast<int64_t>(route.body.size())) + route.body;
    sendAll(fd, answer.data(), answer.size(), stop_);
    return;
  }
  const std::string h = head("200 OK", route.contentType, route.totalBytes);
  if (!sendAll(fd, h.data(), h.size(), stop_) || !sendAll(fd, route.body.data(), route.body.size(), stop_)) return;
  int64_t left = route.totalBytes - static_cast<int64_t>(route.body.size());
  static const std::string zeros(65536, '\0');
  while (left > 0 && !stop_) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
    if (!sendAll(fd, zeros.data(), n, stop_)) return;
    endlessSent_ += static_cast<int64_t>(n);
    left -= static_cast<int64_t>(n);
  }
}

}  // namespace lanterna::test
