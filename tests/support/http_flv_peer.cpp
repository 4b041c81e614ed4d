/*
 * Plays an FLV file as an endless HTTP stream to any number of clients. The constructor splits the
 * file into header, configuration tags and media tags, moves the media stamps to start at zero,
 * and only then starts the acceptor. serve() runs on one thread per connection: it reads the
 * request, asks the plan how to behave, sends the head and configuration, then paces the media by
 * the steady clock. The parsed tags stay unchanged while threads read them; firstMedia_ is guarded
 * by lock_.
 */
#include "support/http_flv_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace lanterna::test {

namespace {

uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

void put24(std::vector<uint8_t>& o, uint32_t v) {
  o.push_back(uint8_t(v >> 16));
  o.push_back(uint8_t(v >> 8));
  o.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& o, uint32_t v) {
  put24(o, v >> 8);
  o.push_back(uint8_t(v));
}

// One tag followed by its previous-tag-size field.
void appendTag(std::vector<uint8_t>& o, uint8_t type, uint32_t stamp, const std::vector<uint8_t>& data) {
  o.push_back(type);
  put24(o, uint32_t(data.size()));
  put24(o, stamp & 0xFFFFFF);
  // FLV stores the top stamp byte after the lower three, so 0x01020304 goes out as 02 03 04 01.
  o.push_back(uint8_t(stamp >> 24));
  put24(o, 0);
  o.insert(o.end(), data.begin(), data.end());
  // The size field counts the 11 header bytes too: 100 bytes of data give 111.
  put32(o, uint32_t(data.size() + 11));
}

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client into
// a false return instead of a SIGPIPE that would end the test process.
bool sendBytes(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t sent = ::send(fd, c, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    c += sent;
    n -= size_t(sent);
  }
  return true;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

HttpFlvPeer::HttpFlvPeer(std::vector<uint8_t> flv, std::function<Connection(int)> plan) : plan_(std::move(plan)) {
  // The 13 bytes are the 9-byte FLV header and the first previous-tag-size field. Returning here
  // leaves ok() false with no thread started.
  if (flv.size() < 13 || flv[0] != 'F' || flv[1] != 'L' || flv[2] != 'V') return;
  header_.assign(flv.begin(), flv.begin() + 13);
  size_t pos = 13;
  uint32_t first = UINT32_MAX, last = 0;
  while (pos + 11 <= flv.size()) {
    Tag t;
    t.type = flv[pos];
    const uint32_t size = be24(&flv[pos + 1]);
    t.stamp = be24(&flv[pos + 4]) | uint32_t(flv[pos + 7]) << 24;
    if (pos + 11 + size + 4 > flv.size()) break;
    t.data.assign(flv.begin() + long(pos + 11), flv.begin() + long(pos + 11 + size));
    pos += 11 + size + 4;
    // Script data and sequence headers go out once per connection.
    const bool config = t.type == 18 || (t.type == 9 && t.data.size() > 1 && t.data[1] == 0) ||
                        (t.type == 8 && t.data.size() > 1 && t.data[1] == 0);
    // Configuration tags stay out of first and last, so their stamps do not affect the loop
    // length.
    if (config) {
      config_.push_back(std::move(t));
    } else if (t.type == 8 || t.type == 9) {
      first = std::min(first, t.stamp);
      last = std::max(last, t.stamp);
      media_.push_back(std::move(t));
    }
  }
  // serve() takes a remainder by media_.size(), so it must not run with no media tags.
  if (media_.empty()) return;
  for (Tag& t : media_) t.stamp -= first;
  // The extra 40 ms keep the last tag and the first of the next round apart: stamps 1000 to 5960
  // become 0 to 4960, and the loop lasts 5000.
  loopMs_ = last - first + 40;
  ok_ = acceptor_.start([this](int fd) { serve(fd); });
}

// Joins the serving threads while the tags and the plan they use still exist.
HttpFlvPeer::~HttpFlvPeer() { acceptor_.stop(); }

std::string HttpFlvPeer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<int64_t> HttpFlvPeer::firstMediaAtMs() const {
  std::lock_guard<std::mutex> lock(lock_);
  return firstMedia_;
}

void HttpFlvPeer::serve(int fd) {
  std::string request;
  // An incomplete request returns before the counter, so it uses up no connection number of the
  // plan.
  if (readRequestHead(fd, request, 5000, acceptor_.stopping()) != HeadRead::Complete) return;
  const int index = served_.fetch_add(1);
  const Connection c = plan_(index);
  size_t slot;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A position is kept rather than a pointer, because another connection's push_back can move
    // the vector's storage.
    slot = firstMedia_.size();
    firstMedia_.push_back(0);
  }
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n";
  if (c.framing == Framing::Chunked) head += "Transfer-Encoding: chunked\r\n";
  if (c.framing == Framing::ContentLength) head += "Content-Length: 2147483647\r\n";
  head += "Connection: close\r\n\r\n";
  if (!sendBytes(fd, head.data(), head.size())) return;

  std::vector<uint8_t> pending(header_);
  for (const Tag& t : config_) appendTag(pending, t.type, uint32_t(c.stampOffset), t.data);
  // Sends `pending` as one chunk or as plain bytes. A chunk of 300 bytes starts with "12c;ext=1".
  // The malformed line exists only in chunked framing, and false tells the caller to stop.
  auto flush = [&](bool malformed) {
    // An empty chunk would have size 0, which ends a chunked body.
    if (pending.empty() && !malformed) return true;
    if (c.framing == Framing::Chunked) {
      char line[32];
      const int n = std::snprintf(line, sizeof line, malformed ? "zz\r\n" : "%zx;ext=1\r\n", pending.size());
      if (!sendBytes(fd, line, size_t(n))) return false;
      if (malformed) return false;
      if (!sendBytes(fd, pending.data(), pending.size()) || !sendBytes(fd, "\r\n", 2)) return false;
    } else if (!sendBytes(fd, pending.data(), pending.size())) {
      return false;
    }
    pending.clear();
    return true;
  };
  if (!flush(false)) return;

  const int64_t start = nowMs();
  for (uint64_t n = 0; !acceptor_.stopping().load(); ++n) {
    const Tag& t = media_[n % media_.size()];
    // Time on an endless timeline: with 100 tags and a 5000 ms loop, n = 250 is tag 50 of the
    // third round, at 10000 plus its stamp.
    const int64_t at = int64_t(n / media_.size()) * loopMs_ + t.stamp;
    // A little ahead of real time, as an origin's send buffer lets it run.
    for (;;) {
      // Tags leave up to 300 ms early. Sleeping at most 50 ms at a time lets a stop request be
      // noticed soon.
      const int64_t wait = at - (nowMs() - start) - 300;
      if (wait <= 0 || acceptor_.stopping().load()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(wait, 50)));
    }
    // Measured in stream time, not wall time. Chunked bodies get their closing chunk; the other
    // framings just end with the connection.
    if (c.endAfterMs >= 0 && at >= c.endAfterMs) {
      if (c.framing == Framing::Chunked) sendBytes(fd, "0\r\n\r\n", 5);
      return;
    }
    if (c.malformAfterMs >= 0 && at >= c.malformAfterMs) {
      flush(true);
      // The socket stays open for up to 5 seconds, so the client meets the bad size line and not a
      // disconnect.
      holdUntilClientLeaves(fd, acceptor_.stopping(), 5000);
      return;
    }
    appendTag(pending, t.type, uint32_t(at + c.stampOffset), t.data);
    if (!flush(false)) return;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (firstMedia_[slot] == 0) firstMedia_[slot] = nowMs();
    }
  }
}

}  // namespace lanterna::test
