#pragma once
// A live FLV origin on loopback as the common HTTP-FLV servers behave: each
// connection gets an FLV header, the file's configuration tags, then its
// media tags in real time, looped, framed with a Content-Length, chunked or
// with no length at all. A connection can end after a while, break its chunk
// framing, or start its time stamps elsewhere (a source that restarted).
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace lanterna::test {

class HttpFlvPeer {
 public:
  enum class Framing { ContentLength, Chunked, NoLength };
  struct Connection {
    Framing framing = Framing::Chunked;
    int64_t stampOffset = 0;   // added to every media tag's time stamp
    int endAfterMs = -1;       // close the connection after this much stream (-1: never)
    int malformAfterMs = -1;   // send a size line that is not hex after this much stream
  };

  // `flv` is a whole FLV file; `plan` says how connection number i (0-based) goes.
  HttpFlvPeer(std::vector<uint8_t> flv, std::function<Connection(int)> plan);
  ~HttpFlvPeer();
  HttpFlvPeer(const HttpFlvPeer&) = delete;
  HttpFlvPeer& operator=(const HttpFlvPeer&) = delete;

  bool ok() const { return ok_; }
  int port() const { return acceptor_.port(); }
  std::string url(const std::string& path) const;
  // Connections served so far, and the steady-clock ms at which each one
  // sent its first media tag (0 until then).
  int connections() const { return served_.load(); }
  std::vector<int64_t> firstMediaAtMs() const;

 private:
  struct Tag {
    uint8_t type;
    uint32_t stamp;
    std::vector<uint8_t> data;
  };
  void serve(int fd);
  std::vector<uint8_t> header_;
  std::vector<Tag> config_;
  std::vector<Tag> media_;
  uint32_t loopMs_ = 1;
  bool ok_ = false;
  std::function<Connection(int)> plan_;
  std::atomic<int> served_{0};
  mutable std::mutex lock_;
  std::vector<int64_t> firstMedia_;
  LoopbackAcceptor acceptor_{8, 50, LoopbackAcceptor::Serving::ThreadPerConnection};
};

}  // namespace lanterna::test
