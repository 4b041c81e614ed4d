/*
 * Lets playback code run in tests without real waiting and against a server with controlled
 * behaviour. InstantClock registers itself as the clock, and turns each sleep into a jump of fake
 * time plus a log entry per thread. The byte builders produce live packets, ADTS frames and NAL
 * units, and StreamPeer serves either one file by ranges or a list of live packets. For each
 * request, StreamPeer records what was asked, builds the answer under its lock and sends it
 * unlocked, with the pacing or break the test has set.
 */
#include "support/playback_fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lanterna::test {

// ---- InstantClock ----

InstantClock::InstantClock() { setClock(this); }
// Withdraws the pointer that the constructor registered, which would dangle once this object is
// gone.
InstantClock::~InstantClock() { setClock(nullptr); }

uint32_t InstantClock::tickCount() { return now_.load(); }

// Time moves by the sum of all sleeps: two threads that each sleep 100 ms advance the clock by 200
// ms, even when they overlap. Zero or negative sleeps are neither logged nor added. The yield
// gives other threads a chance to run, as a real sleep would.
void InstantClock::sleep(int ms) {
  if (ms <= 0) {
    std::this_thread::yield();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    sleeps_.emplace_back(std::this_thread::get_id(), ms);
  }
  now_.fetch_add(static_cast<uint32_t>(ms));
  std::this_thread::yield();
}

int InstantClock::sleptMs(std::thread::id thread) const {
  std::lock_guard<std::mutex> lock(lock_);
  int total = 0;
  for (const auto& s : sleeps_) {
    if (s.first == thread) total += s.second;
  }
  return total;
}

// Leaves out the calling thread, so a test can ask how long the code's own threads slept without
// counting its own sleeps.
int InstantClock::sleptMsElsewhere() const {
  std::lock_guard<std::mutex> lock(lock_);
  int total = 0;
  for (const auto& s : sleeps_) {
    if (s.first != std::this_thread::get_id()) total += s.second;
  }
  return total;
}

// Forgets the logged sleeps only; the fake time keeps its value and does not jump back.
void InstantClock::clear() {
  std::lock_guard<std::mutex> lock(lock_);
  sleeps_.clear();
}

// ---- Live container bytes ----

namespace {

void putLe16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void putLe32(std::vector<uint8_t>& out, uint32_t v) {
  putLe16(out, v & 0xFFFF);
  putLe16(out, v >> 16);
}

}  // namespace

std::vector<uint8_t> liveStreamHeader(uint16_t frameRate, uint16_t width, uint16_t height) {
  std::vector<uint8_t> out;
  putLe32(out, 0x4C495645);  // not read
  putLe16(out, 0);
  putLe16(out, frameRate);
  putLe16(out, width);
  putLe16(out, height);
  return out;
}

// Twelve bytes come before the payload: sequence (4), payload size (2), type (1), a zero, and
// timestamp (4), with the numbers little-endian. The size field keeps 16 bits, so a payload may
// have at most 65535 bytes.
std::vector<uint8_t> livePacketBytes(const LivePacketSpec& p) {
  std::vector<uint8_t> out;
  putLe32(out, p.seq);
  putLe16(out, static_cast<uint32_t>(p.payload.size()));
  out.push_back(p.type);
  out.push_back(0);
  putLe32(out, static_cast<uint32_t>(p.timestamp));
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  return out;
}

// The length counts the 7 header bytes as well, so it must be at least 7, and it must fit the
// 13-bit field (at most 8191). It is spread over three bytes: 300 puts 0 in the low bits of f[3],
// 0x25 in f[4] and its last three bits, 4, at the top of f[5], which becomes 0x9F.
std::vector<uint8_t> adtsFrame(int length, int rateIndex, uint8_t fill) {
  std::vector<uint8_t> f(static_cast<size_t>(length), fill);
  f[0] = 0xFF;
  f[1] = 0xF1;
  f[2] = static_cast<uint8_t>((1 << 6) | ((rateIndex & 15) << 2));  // AAC LC, no private bit
  f[3] = static_cast<uint8_t>((2 << 6) | ((length >> 11) & 3));     // 2 channels
  f[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
  f[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
  f[6] = 0xFC;
  return f;
}

std::vector<uint8_t> annexBNal(uint8_t nalHeader, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out = {0, 0, 0, 1, nalHeader};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ---- StreamPeer ----

namespace {

// The name must be given in lower case. The search runs on a lowered copy, but the value is cut
// from the original at the same offsets, so its case is kept. The leading line break in the
// pattern keeps the request line from matching.
std::string headerValue(const std::string& request, const std::string& name) {
  std::string lower = request;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  size_t start = at + 3 + name.size();
  size_t end = request.find("\r\n", start);
  std::string v = request.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  return v;
}

// The fallback applies only when the key is absent; a key with no number after it yields 0.
// Parsing stops at the first character that is not a digit, such as the next & or the space before
// HTTP/1.1.
int32_t queryInt(const std::string& line, const std::string& key, int32_t fallback) {
  size_t at = line.find(key + "=");
  if (at == std::string::npos) return fallback;
  return static_cast<int32_t>(std::strtol(line.c_str() + at + key.size() + 1, nullptr, 10));
}

}  // namespace

StreamPeer::StreamPeer() {
  acceptor_.start([this](int fd) { serve(fd); });
}

StreamPeer::~StreamPeer() { acceptor_.stop(); }

void StreamPeer::serveFile(std::vector<uint8_t> file) {
  std::lock_guard<std::mutex> lock(lock_);
  file_ = std::move(file);
  live_ = false;
}

void StreamPeer::serveLive(std::vector<uint8_t> streamHeader, std::vector<LivePacketSpec> packets) {
  std::lock_guard<std::mutex> lock(lock_);
  liveHeader_ = std::move(streamHeader);
  packets_ = std::move(packets);
  live_ = true;
}

// The index is the 0-based number of the request over all connections, and bodyBytes counts body
// bytes without the head. A negative stallMs closes the connection at that point; otherwise
// sending resumes after the stall.
void StreamPeer::breakAnswer(int index, int64_t bodyBytes, int stallMs) {
  std::lock_guard<std::mutex> lock(lock_);
  breakIndex_ = index;
  breakBytes_ = bodyBytes;
  breakStallMs_ = stallMs;
}

void StreamPeer::pace(int chunk, int pauseMs) {
  std::lock_guard<std::mutex> lock(lock_);
  paceChunk_ = chunk;
  pauseMs_ = pauseMs;
}

void StreamPeer::keepConnections(bool keep, int answersPerConnection) {
  std::lock_guard<std::mutex> lock(lock_);
  keep_ = keep;
  answersPerConnection_ = answersPerConnection;
}

std::string StreamPeer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

bool StreamPeer::sendAll(int fd, const uint8_t* data, size_t size, size_t from, size_t to, int index) {
  int chunk, pauseMs, breakIndex, stallMs;
  int64_t breakBytes;
  {
    // The settings are copied once per answer, so a change by the test takes effect with the next
    // answer.
    std::lock_guard<std::mutex> lock(lock_);
    chunk = paceChunk_;
    pauseMs = pauseMs_;
    breakIndex = breakIndex_;
    breakBytes = breakBytes_;
    stallMs = breakStallMs_;
  }
  const std::atomic<bool>& stop = acceptor_.stopping();
  size_t pos = from;
  bool broken = false;
  while (pos < to && !stop) {
    size_t end = to;
    if (chunk > 0 && end - pos > static_cast<size_t>(chunk)) end = pos + static_cast<size_t>(chunk);
    const size_t breakAt = from + static_cast<size_t>(breakBytes);
    // Shortens the piece so that pos lands exactly on the break point, which the next check needs.
    // With chunks of 1000 and a break at 2500, the pieces end at 1000, 2000 and 2500, then the
    // break happens and the next piece ends at 3500. A break at or beyond the end of the body has
    // no effect.
    if (index == breakIndex && !broken && pos < breakAt && end > breakAt) end = breakAt;
    if (index == breakIndex && !broken && pos == breakAt) {
      broken = true;
      if (stallMs < 0) return false;  // close mid-answer
      // Sleeps in 50 ms steps so that a stop ends a long stall early.
      for (int waited = 0; waited < stallMs && !stop; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    ssize_t n = ::send(fd, data + pos, end - pos, MSG_NOSIGNAL);
    if (n <= 0) return false;
    pos += static_cast<size_t>(n);
    if (pauseMs > 0 && pos < to) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  (void)size;
  return true;
}

void StreamPeer::serve(int fd) {
  const std::atomic<bool>& stop = acceptor_.stopping();
  const int connection = connections_.fetch_add(1);
  // One request per connection unless the peer keeps them; bounded waits.
  for (int answers = 1;; ++answers) {
    bool keep;
    int most;
    {
      // Read again before each request, so a test can change the mode while a connection is open.
      std::lock_guard<std::mutex> lock(lock_);
      keep = keep_;
      most = answersPerConnection_;
    }
    if (!serveOne(fd, connection, keep)) return;
    // A limit of 0 or less means no limit. The last answer carries no Connection: close header, so
    // the client learns of the end only from the closed socket.
    if (keep && most > 0 && answers >= most) return;  // closed without a word
    if (!keep) {
      // Keep the connection until the client closes it (the player closes it
      // before the next request), bounded so that the peer always ends.
      holdUntilClientLeaves(fd, stop, 60000, 100);
      return;
    }
  }
}

bool StreamPeer::serveOne(int fd, int connection, bool keep) {
  const std::atomic<bool>& stop = acceptor_.stopping();
  std::string request;
  if (readRequestHead(fd, request, keep ? 20000 : 5000, stop, 65536, 100) != HeadRead::Complete) return false;

  PeerRequest seen;
  seen.line = request.substr(0, request.find("\r\n"));
  seen.host = headerValue(request, "host");
  seen.atMs = lanterna::tickCount();
  seen.connection = connection;
  std::string range = headerValue(request, "range");
  if (range.rfind("bytes=", 0) == 0) {
    seen.first = std::strtoll(range.c_str() + 6, nullptr, 10);
    size_t dash = range.find('-');
    if (dash != std::string::npos && dash + 1 < range.size()) seen.last = std::strtoll(range.c_str() + dash + 1, nullptr, 10);
  }
  seen.live = seen.line.find("startseq=") != std::string::npos;
  if (seen.live) {
    seen.startSeq = queryInt(seen.line, "startseq", 0);
    seen.count = queryInt(seen.line, "count", 0);
  }
  const std::string closing = keep ? "" : "Connection: close\r\n";
  int index;
  std::vector<uint8_t> body;
  std::string head;
  bool live;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The log index becomes this answer's number, which sendAll compares with the one given to
    // breakAnswer.
    index = static_cast<int>(requests_.add(seen));
    live = live_;
    if (live) {
      // A startseq of -1 gets the stream header and then packets from the start of the list; any
      // other value gets packets from that sequence on. With packets 5 to 9, startseq=7 and
      // count=2 select 7 and 8.
      if (seen.startSeq == -1) body = liveHeader_;
      int sent = 0;
      for (const auto& p : packets_) {
        if (sent >= seen.count) break;
        if (seen.startSeq != -1 && p.seq < static_cast<uint32_t>(seen.startSeq)) continue;
        auto bytes = livePacketBytes(p);
        body.insert(body.end(), bytes.begin(), bytes.end());
        ++sent;
      }
      if (sent == 0 && seen.startSeq != -1) body.clear();
    } else {
      const int64_t total = static_cast<int64_t>(file_.size());
      if (seen.first >= total) {
        const std::string page = "<html><body>416 Requested Range Not Satisfiable</body></html>";
        head = "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Type: text/html\r\nContent-Length: " +
               std::to_string(page.size()) + "\r\n" + closing + "\r\n" + page;
      } else {
        int64_t first = seen.first < 0 ? 0 : seen.first;
        // Both bounds are inclusive, and a negative one means it was not given. For a 1000-byte
        // file, bytes=900-5000 is cut to 900-999, which makes 100 bytes.
        int64_t last = seen.last < 0 || seen.last >= total ? total - 1 : seen.last;
        body.assign(file_.begin() + first, file_.begin() + last + 1);
        head = "HTTP/1.1 206 Partial Content\r\nContent-Type: video/x-flv\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
               std::to_string(last) + "/" + std::to_string(total) + "\r\n" + closing + "\r\n";
      }
    }
  }
  // Done after the lock is released, so the wait for an empty answer does not hold up other
  // connections or the test's setters.
  if (live) {
    if (body.empty()) {
      // Nothing new yet: a live server makes the player wait a moment.
      for (int waited = 0; waited < 300 && !stop; waited += 50) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const size_t n = body.size();
    head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(n) +
           "\r\nContent-Range: bytes 0-" + std::to_string(n == 0 ? 0 : n - 1) + "/" + std::to_string(n) + "\r\n" +
           closing + "\r\n";
  }
  // The head is sent apart from the body, so pacing and break points count body bytes only. The
  // 416 page travels inside the head and is touched by neither.
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return false;
  if (!body.empty() && !sendAll(fd, body.data(), body.size(), 0, body.size(), index)) return false;
  return true;
}

}  // namespace lanterna::test
