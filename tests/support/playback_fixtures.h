#pragma once
// Peers and clocks for the download and playback-control tests: a loopback
// stream server that answers byte ranges of a file or batches of live
// packets, records every request and can close or stall an answer on cue;
// a clock whose sleeps return at once; and the live container's bytes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/loopback_server.h"

namespace lanterna::test {

// Sleeps return at once and advance a virtual tick count; every sleep is
// recorded with the thread that made it. Installed while it lives.
class InstantClock : public Clock {
 public:
  InstantClock();
  ~InstantClock() override;
  uint32_t tickCount() override;
  void sleep(int ms) override;
  // Sum of the sleeps made by `thread` (default: the calling thread).
  int sleptMs(std::thread::id thread = std::this_thread::get_id()) const;
  // Sum of the sleeps made by every thread but the calling one (a stream reader's, say).
  int sleptMsElsewhere() const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::atomic<uint32_t> now_{1000};
  std::vector<std::pair<std::thread::id, int>> sleeps_;
};

struct LivePacketSpec {
  uint32_t seq = 0;
  uint8_t type = 0;     // 0 video, 1 AMR, 2 AAC
  int32_t timestamp = 0;
  std::vector<uint8_t> payload;
};

// 12-byte stream header and one packet, little-endian as the container has them.
std::vector<uint8_t> liveStreamHeader(uint16_t frameRate, uint16_t width, uint16_t height);
std::vector<uint8_t> livePacketBytes(const LivePacketSpec& packet);
// An ADTS frame of `length` bytes (7-byte header included) with sampling index `rateIndex`.
std::vector<uint8_t> adtsFrame(int length, int rateIndex, uint8_t fill = 0x11);
// A NAL unit behind 00 00 00 01: header byte `nalHeader`, then `body`.
std::vector<uint8_t> annexBNal(uint8_t nalHeader, const std::vector<uint8_t>& body);

// One request as the server saw it.
struct PeerRequest {
  std::string line;            // the request line
  std::string host;            // Host header value
  int64_t first = -1;          // Range: bytes=first-last (-1: none)
  int64_t last = -1;
  bool live = false;           // a startseq request
  int32_t startSeq = 0;
  int32_t count = 0;
  uint32_t atMs = 0;           // tickCount() of the process clock when it arrived
  int connection = 0;          // which connection it came on, counted from 0
};

// A loopback HTTP server on an ephemeral port, one thread per connection.
class StreamPeer {
 public:
  StreamPeer();
  ~StreamPeer();
  StreamPeer(const StreamPeer&) = delete;
  StreamPeer& operator=(const StreamPeer&) = delete;

  // Serves `file` by closed byte ranges at any path; 416 beyond its end.
  void serveFile(std::vector<uint8_t> file);
  // Serves live batches: startseq -1 gives the stream header and the first
  // packets, otherwise packets from that sequence number on, `count` at most.
  // An answer with no packet is delayed 300 ms (nothing new yet).
  void serveLive(std::vector<uint8_t> streamHeader, std::vector<LivePacketSpec> packets);
  // Answer number `index` (0-based) sends `bodyBytes` body bytes, then closes
  // (closeMs < 0) or stalls for closeMs before sending the rest.
  void breakAnswer(int index, int64_t bodyBytes, int stallMs);
  // Every answer sends its body in chunks of `chunk` bytes with `pauseMs` between.
  void pace(int chunk, int pauseMs);
  // Keeps each connection for further requests (answers without "Connection:
  // close"); by default every answer says "Connection: close" and the peer
  // serves one request per connection. `answersPerConnection` > 0: after
  // that many answers the peer closes a kept connection without a word, as
  // a server whose idle time ran out.
  void keepConnections(bool keep, int answersPerConnection = 0);

  int port() const { return acceptor_.port(); }
  std::string url(const std::string& path) const;
  std::vector<PeerRequest> requests() const { return requests_.all(); }
  bool waitForRequests(size_t count, int timeoutMs) const { return requests_.waitFor(count, timeoutMs); }

 private:
  void serve(int fd);
  // One request and its answer; false when the connection is done with.
  bool serveOne(int fd, int connection, bool keep);
  bool sendAll(int fd, const uint8_t* data, size_t size, size_t from, size_t to, int index);

  std::mutex lock_;
  std::vector<uint8_t> file_;
  bool live_ = false;
  std::vector<uint8_t> liveHeader_;
  std::vector<LivePacketSpec> packets_;
  int breakIndex_ = -1;
  int64_t breakBytes_ = 0;
  int breakStallMs_ = -1;
  int paceChunk_ = 0;
  int pauseMs_ = 0;
  bool keep_ = false;
  int answersPerConnection_ = 0;
  std::atomic<int> connections_{0};
  RequestLog<PeerRequest> requests_;
  LoopbackAcceptor acceptor_{32, 100, LoopbackAcceptor::Serving::ThreadPerConnection};
};

}  // namespace lanterna::test
