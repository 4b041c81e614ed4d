// One client connection: its socket, its one deadline, reading request heads
// and sending bytes without blocking the event loop. Deadlines measure
// progress: a request head must be whole within its time, a write that
// moves bytes moves the stall deadline on, and the worker's sweep closes a
// socket whose deadline has passed, which ends any wait on it.
#pragma once

#include <sys/uio.h>

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/serve/answer.h"
#include "tools/serve/media_cache.h"
#include "tools/serve/metrics.h"

namespace lanterna::serve {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr int kHeadMs = 10000;   // a whole request head must come within this
constexpr int kIdleMs = 15000;   // an idle keep-alive connection closes after this
constexpr int kStallMs = 20000;  // a reader that takes nothing for this long is dropped

struct Conn;

// Connections held per client address, so that no one address takes every
// slot. Shared by the accept loop and the workers that end connections.
class AddressCounts {
 public:
  // limit 0: no limit; addresses in unlimited are never counted against it.
  AddressCounts(int limit, std::set<std::string> unlimited) : limit_(limit), unlimited_(std::move(unlimited)) {}
  // Counts one more connection from address; false (nothing counted) when
  // that address already holds its share.
  bool enter(const std::string& address);
  void leave(const std::string& address);

 private:
  int limit_;
  std::set<std::string> unlimited_;
  std::mutex lock_;
  std::unordered_map<std::string, int> held_;
};

// Pipes a worker lends its large file answers: spliced through a pipe of
// 1 MB, a body reaches the socket in a call or two, where sendfile's own
// pipe takes 64 KB a turn (and a lock of the socket, a push, each time).
// Lent for one answer and given back empty; the number made is bounded, so
// they never take the descriptors that connections and files need.
class PipePool {
 public:
  struct Pipe {
    int r = -1, w = -1;
    size_t fill = 0;  // bytes in it, read from the file and not yet sent
    bool ok() const { return r >= 0; }
  };
  explicit PipePool(size_t most) : most_(most) {}
  ~PipePool();
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;
  // A pipe, or one that is not ok() when all are lent or none can be made.
  Pipe take();
  // Back for the next answer; closed instead when it still holds bytes.
  void give(Pipe& p);

 private:
  std::vector<Pipe> free_;
  size_t made_ = 0, most_;
};

// One event loop and the connections on it; everything here is touched only
// on that loop's thread.
struct Worker {
  Worker(size_t maxFiles, size_t maxPipes, const std::atomic<bool>& drainFlag)
      : files(maxFiles), pipes(maxPipes), draining(drainFlag) {}
  asio::io_context io{1};
  std::list<Conn*> conns;
  VodFiles files;
  PipePool pipes;
  WorkerCounters counters;
  // Set when the server stops taking requests: connections with no answer
  // in progress are closed, the others finish theirs.
  const std::atomic<bool>& draining;
};

// Runs on w's loop for as long as it runs: closes connections whose
// deadline has passed (and, while draining, those between answers) and
// lets unused vod files go.
awaitable<void> sweep(Worker& w);

struct Conn {
  Conn(tcp::socket s, std::string peerAddress, const std::atomic<bool>& stopFlag)
      : sock(std::move(s)), peer(std::move(peerAddress)), stop(stopFlag) {}
  tcp::socket sock;
  std::string peer;  // the client's address, as the log and the limits name it
  const std::atomic<bool>& stop;
  Clock::time_point deadline = Clock::time_point::max();
  std::list<Conn*>::iterator where;
  bool counted = false;  // entered in the server's AddressCounts
  bool busy = false;     // an answer is being decided or written
  std::string head;      // the head of the answer being written; its room serves the next
  std::vector<iovec> iov;  // the buffers of that answer

  int fd() { return sock.native_handle(); }
  bool open() const { return sock.is_open() && !stop.load(std::memory_order_relaxed); }
  void setDeadline(int ms) { deadline = Clock::now() + std::chrono::milliseconds(ms); }
  void clearDeadline() { deadline = Clock::time_point::max(); }
  void close();
  // Closes with a reset: what is still queued for the client is dropped.
  void abort();

  // Reads the next request head. first: the connection's first request.
  // Returns 0 with req filled in; > 0 a status to answer before closing;
  // < 0 just close (closed by the client, or no request in time).
  awaitable<int> readRequest(Request& req, bool first);

  // Body bytes after the head: those read along with it first, then the
  // socket's. 0 when the connection closed or failed.
  awaitable<size_t> readBody(char* to, size_t n);

  // What the socket takes now, without waiting: 1 all sent, 0 the rest must
  // wait for room, -1 failed. iov and i advance over what was sent.
  int sendNow(std::vector<iovec>& iov, size_t& i, bool more);
  // Writes every buffer, waiting for room as long as it must.
  awaitable<bool> sendAll(std::vector<iovec>& iov);
  // The file bytes [first + sent, first + length) by sendfile, no copy
  // through here, with the same results as sendNow.
  int sendFileNow(int fileFd, uint64_t first, uint64_t length, uint64_t& sent);
  // The same through pipe p: file to pipe, pipe to socket.
  int spliceFileNow(PipePool::Pipe& p, int fileFd, uint64_t first, uint64_t length, uint64_t& sent);
  void setCork(bool on);
  // TCP_NODELAY, set only when it changes; a new socket runs Nagle's rule.
  void setNoDelay(bool on);
  // Bytes the socket has taken from this connection so far, acknowledged or not.
  uint64_t written() const { return written_; }
  // Takes what the client has sent by now, without waiting: true when
  // bytes (or its end) came, which readRequest then reads first.
  bool readNow();
  // Sends the last part-filled segment of what was written if it still
  // waits (for an ACK, under Nagle's rule): TCP_NODELAY pushes it out.
  void pushTail();
  // Waits until the socket is ready; false when it was closed meanwhile.
  awaitable<bool> waitFor(tcp::socket::wait_type w);
  // Gives other connections on this thread a turn during a long answer.
  awaitable<void> yieldTurn();
  // The address this connection came in on, as a link description names it.
  bool localAddress(std::string& host, int& port);

 private:
  bool noDelay_ = false;
  bool peerEnded_ = false;  // readNow saw the client's end
  uint64_t written_ = 0;
  std::string in_;              // bytes read but not yet parsed
  std::array<char, 2048> buf_;  // what one read takes in; small, as thousands of viewers wait here
};

}  // namespace lanterna::serve
