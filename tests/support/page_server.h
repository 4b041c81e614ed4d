#pragma once
// A loopback HTTP server for portal pages and their pictures: every
// connection is served on its own thread, by path. Besides plain answers it
// has a path that never answers and a path whose answer is far too long, and
// it counts what it was asked and what it sent. Stopped by its destructor.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "support/loopback_server.h"

namespace lanterna::test {

class PageServer {
 public:
  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return acceptor_.port(); }
  std::string url(const std::string& path) const;
  // `contentType` empty: the answer has no Content-Type header.
  void add(const std::string& path, const std::string& contentType, const std::string& body);
  // Reads the request and then says nothing until the client goes or the server stops.
  void addSilent(const std::string& path);
  // Announces `totalBytes` and sends `head` followed by zeros until done or the client goes.
  void addEndless(const std::string& path, const std::string& contentType, const std::string& head,
                  int64_t totalBytes);

  int hits(const std::string& path) const;
  int requests() const;
  int silentOpen() const { return silentOpen_.load(); }  // silent answers whose client is still there
  int64_t endlessSent() const { return endlessSent_.load(); }

 private:
  struct Route {
    enum Kind { Plain, Silent, Endless } kind = Plain;
    std::string contentType;
    std::string body;
    int64_t totalBytes = 0;
  };
  void serve(int fd);

  std::atomic<int> silentOpen_{0};
  std::atomic<int64_t> endlessSent_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  int requests_ = 0;
  LoopbackAcceptor acceptor_{64, 50, LoopbackAcceptor::Serving::ThreadPerConnection};
};

}  // namespace lanterna::test
