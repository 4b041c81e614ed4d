/*
 * Serves canned pages over loopback HTTP, with one thread and one request per connection. Tests
 * register routes by path; serve() reads the request head, counts it, copies the matching route
 * and then sends a plain, silent or endless answer, or a 404. Routes and hit counts are shared
 * between the test and the connection threads under one mutex, while the counters that change
 * during an answer are atomics. Waits and sends watch the acceptor's stop flag, so the destructor
 * can join the threads.
 */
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

// Waits for room at most 100 ms at a time, so a client that stops reading cannot hide a stop for
// long. Returns true only when every byte was handed to the socket.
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
  acceptor_.start([this](int fd) { serve(fd); });
}

PageServer::~PageServer() { acceptor_.stop(); }

std::string PageServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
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

void PageServer::serve(int fd) {
  const std::atomic<bool>& stop = acceptor_.stopping();
  // One request per connection, read up to its blank line (bounded in size and
  // time); an over-long head is answered by what its first line asks.
  std::string request;
  const HeadRead read = readRequestHead(fd, request, 5000, stop, 16383);
  if (read != HeadRead::Complete && read != HeadRead::TooLong) return;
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
    // Unknown paths are counted too. The route is copied so that the lock is not held during a
    // slow or silent answer, which would block the other threads and the test.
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
    sendAll(fd, answer.data(), answer.size(), stop);
    return;
  }
  if (route.kind == Route::Silent) {
    ++silentOpen_;
    holdUntilClientLeaves(fd, stop, -1);
    --silentOpen_;
    return;
  }
  if (route.kind == Route::Plain) {
    const std::string answer = head("200 OK", route.contentType, static_cast<int64_t>(route.body.size())) + route.body;
    sendAll(fd, answer.data(), answer.size(), stop);
    return;
  }
  const std::string h = head("200 OK", route.contentType, route.totalBytes);
  if (!sendAll(fd, h.data(), h.size(), stop) || !sendAll(fd, route.body.data(), route.body.size(), stop)) return;
  // The announced total includes the head bytes. A total of 200000 with a 10-byte head leaves
  // 199990 zeros, sent as three pieces of 65536 and one of 3382.
  int64_t left = route.totalBytes - static_cast<int64_t>(route.body.size());
  static const std::string zeros(65536, '\0');
  while (left > 0 && !stop) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
    if (!sendAll(fd, zeros.data(), n, stop)) return;
    // Counts only filler pieces that went out whole, not the head or a piece that was cut off.
    endlessSent_ += static_cast<int64_t>(n);
    left -= static_cast<int64_t>(n);
  }
}

}  // namespace lanterna::test
