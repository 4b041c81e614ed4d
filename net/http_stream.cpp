#include "net/http_stream.h"

#include "net/chunked_body.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/thread.h"

namespace lanterna {

struct HttpStream::SocketHandle {
  explicit SocketHandle(int d) : fd(d) {}
  ~SocketHandle() { ::close(fd); }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  const int fd;
};

namespace {

std::atomic<HttpStream*> gStream{nullptr};

// A peer that has closed keeps its socket readable; a short pause between the
// idle passes keeps the loop from burning a core until the tick reconnects.
constexpr int kClosedPeerPauseMs = 10;
constexpr int kWaitMs = 1000;
constexpr int kLowerCopySize = 2048;
constexpr int kHeaderGatherMs = 200;
constexpr const char* kRangeNotSatisfiable = "Requested Range Not Satisfiable";

// Finds `needle` in [hay, hay + len); -1 when absent.
long findBytes(const char* hay, long len, const char* needle) {
  const long n = static_cast<long>(std::strlen(needle));
  if (n == 0 || len < n) return -1;
  for (long i = 0; i + n <= len; ++i) {
    if (hay[i] == needle[0] && std::memcmp(hay + i, needle, n) == 0) return i;
  }
  return -1;
}

// A decimal value between `begin` and `end` (blanks around it allowed) that
// fits a signed 32-bit field.
bool parseCount(const char* begin, const char* end, int32_t& out) {
  while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
  if (begin == end) return false;
  int64_t value = 0;
  for (const char* p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) return false;
  }
  out = static_cast<int32_t>(value);
  return true;
}

int32_t clampToInt32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

uint32_t currentSerial(HttpStream& s) {
  std::lock_guard<std::mutex> lock(s.stateLock);
  return s.stateSerial;
}

void notifyState(HttpStream& s) {
  {
    std::lock_guard<std::mutex> lock(s.stateLock);
    ++s.stateSerial;
  }
  s.stateChanged.notify_all();
}

// Waits up to `ms` for a close, a reopen or a change of active since `seen`.
void waitForState(HttpStream& s, uint32_t seen, int ms) {
  std::unique_lock<std::mutex> lock(s.stateLock);
  s.stateChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s.stateSerial != seen; });
}

using SocketRef = std::shared_ptr<HttpStream::SocketHandle>;

// Installs a new socket; the one it replaces is shut down.
SocketRef adoptSocket(HttpStream& s, int fd) {
  SocketRef fresh = std::make_shared<HttpStream::SocketHandle>(fd);
  SocketRef old;
  {
    std::lock_guard<std::mutex> lock(s.socketLock);
    old = std::move(s.socketRef);
    s.socketRef = fresh;
    s.socket = fd;
  }
  if (old) ::shutdown(old->fd, SHUT_RDWR);
  return fresh;
}

// Takes the socket away (only `expected` when given) and shuts it down.
bool dropSocket(HttpStream& s, const HttpStream::SocketHandle* expected = nullptr) {
  SocketRef old;
  {
    std::lock_guard<std::mutex> lock(s.socketLock);
    if (!s.socketRef || (expected && s.socketRef.get() != expected)) return false;
    old = std::move(s.socketRef);
    s.socket = kNoSocket;
  }
  ::shutdown(old->fd, SHUT_RDWR);
  return true;
}

SocketRef currentSocket(HttpStream& s) {
  std::lock_guard<std::mutex> lock(s.socketLock);
  return s.socketRef;
}

// The first IPv4 address of `host`, with `port`.
bool resolveIpv4(const char* host, int port, sockaddr_in& out) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host, "80", &hints, &list) != 0 || !list) return false;
  bool found = false;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(&out, ai->ai_addr, sizeof(sockaddr_in));
      out.sin_port = htons(static_cast<uint16_t>(port));
      found = true;
      break;
    }
  }
  ::freeaddrinfo(list);
  return found;
}

// Whether the non-blocking connect on `fd` that poll says is writable got
// through; `error` says why not.
bool connectCompleted(int fd, int& error) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    error = err;
    return false;
  }
  // A shut-down socket can look writable without an error; a peer address proves the connection.
  sockaddr_in peer{};
  socklen_t peerLen = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0;
}

// A connect's own bound: `timeoutMs`, or kConnectTimeoutMs when it is none or longer.
int boundedConnectMs(int timeoutMs) {
  return timeoutMs <= 0 || timeoutMs > kConnectTimeoutMs ? kConnectTimeoutMs : timeoutMs;
}

// A non-blocking connect polled for at most kConnectTimeoutMs. closeStream on
// another thread shuts the socket down, which wakes the poll; closeCount then
// tells that the socket is no longer ours.
bool connectBounded(HttpStream& s, int fd, const sockaddr_in& addr, uint32_t closeSeen, int timeoutMs, int& error) {
  error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) {
    error = errno;
    return false;
  }
  timeoutMs = boundedConnectMs(timeoutMs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (s.closeCount.load() != closeSeen) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      error = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left < kWaitMs ? left : kWaitMs));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      error = errno;
      return false;
    }
    if (r == 0) continue;
    if (s.closeCount.load() != closeSeen || (p.revents & POLLNVAL)) return false;
    return connectCompleted(fd, error);
  }
}

// Steady-clock ms at which the first of the connects that have timed out in
// a row began (0: the last connect did not time out), so that the report
// names the time the user waited, not the last attempt's share of it.
std::atomic<int64_t> gTimingOutSince{0};

int64_t steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The time waited in connects that timed out in a row, this one (begun at
// `attemptStart`) included; other outcomes start the count again.
int noteConnectOutcome(int error, int64_t attemptStart) {
  if (error != ETIMEDOUT) {
    gTimingOutSince = 0;
    return 0;
  }
  int64_t since = gTimingOutSince.load();
  if (since == 0) {
    since = attemptStart;
    gTimingOutSince = since;
  }
  const int64_t waited = steadyNowMs() - since;
  return waited > INT32_MAX ? INT32_MAX : static_cast<int>(waited);
}

// "127.0.0.1:9: connection refused", for the failure report that follows.
void noteConnectFailure(const char* host, int port, int error, bool gateway, int waitedMs) {
  std::string text = gateway ? "gateway " : "";
  text += std::string(host) + ":" + std::to_string(port) + ": ";
  if (error == ETIMEDOUT) {
    text += "no answer to the connection after " + std::to_string((waitedMs + 500) / 1000) + " s";
  } else {
    std::string reason = std::strerror(error);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    text += reason;
  }
  noteFailureCause(text);
}

// The status line of an error answer, "server answered 404 Not Found for /x".
void noteErrorAnswer(HttpStream& s, const uint8_t* block, int32_t received) {
  const char* text = reinterpret_cast<const char*>(block);
  if (received < 12 || std::strncmp(text, "HTTP/", 5) != 0) return;
  const char* space = static_cast<const char*>(std::memchr(text, ' ', static_cast<size_t>(received)));
  if (!space || space + 4 > text + received) return;
  const int status = std::atoi(space + 1);
  if (status < 300) return;  // a redirect is not followed, so it ends the stream as well
  const long lineEnd = findBytes(text, received, "\r\n");
  std::string statusText(space + 1, lineEnd > 0 ? static_cast<size_t>(text + lineEnd - space - 1) : 3);
  if (statusText.size() > 80) statusText.resize(80);
  for (char& c : statusText)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  std::string path;
  {
    std::lock_guard<std::mutex> lock(s.addressLock);
    path.assign(s.path, ::strnlen(s.path, sizeof s.path));
  }
  noteServerRefusal("server answered " + statusText + " for " + path);
}

bool hasControlBytes(const char* text, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Proxies write the status line and the header lines in separate pieces that
// arrive a moment apart; the pieces that follow within kHeaderGatherMs still
// belong to the first block. A header that takes longer stays split.
int32_t completeHeaderBlock(HttpStream& s, int fd, int32_t received) {
  const char* text = reinterpret_cast<const char*>(s.blockBuffer);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeaderGatherMs);
  while (received < kBlockSize && findBytes(text, received, "\r\n\r\n") < 0 && s.active.load()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || !(p.revents & POLLIN)) break;
    const ssize_t more = ::recv(fd, s.blockBuffer + received, static_cast<size_t>(kBlockSize - received), 0);
    if (more <= 0) break;
    received += static_cast<int32_t>(more);
  }
  return received;
}

}  // namespace

HttpStream* httpStream() { return gStream.load(); }

HttpStream* createHttpStream() {
  HttpStream* s = gStream.load();
  if (s) return s;
  s = new HttpStream();
  initHttpStream(*s);
  gStream.store(s);
  return s;
}

void destroyHttpStream() {
  HttpStream* s = gStream.exchange(nullptr);
  if (!s) return;
  closeStream(*s);
  delete s;
}

void initHttpStream(HttpStream& s) {
  dropSocket(s);
  s.active = false;
  s.expectHeader = true;
  {
    std::lock_guard<std::mutex> lock(s.addressLock);
    std::memset(s.host, 0, sizeof s.host);
    std::memset(s.path, 0, sizeof s.path);
  }
  std::memset(s.blockBuffer, 0, sizeof s.blockBuffer);
  s.port = 80;
  s.totalBytes = kStartTotalBytes;
  s.endOffset = 0;
  s.position = 0;
  s.badResponse = false;
  s.idleRounds = 0;
  s.onData = nullptr;
  s.headerRejected = false;
  s.refusedAnswers = 0;
  notifyState(s);
}

void resetHttpStream(HttpStream& s) {
  // The socket is forgotten here; one still held would be unreachable from
  // now on, so it is closed rather than leaked.
  s.closeCount.fetch_add(1);
  dropSocket(s);
  s.active = false;
  s.expectHeader = true;
  s.headerRejected = false;
  s.refusedAnswers = 0;
  s.badResponse = false;
  s.onData = nullptr;
  s.endOffset = 0;
  s.position = 0;
  s.idleRounds = 0;
  notifyState(s);
}

bool splitAddress(const char* address, char (&host)[kAddressTextSize], char (&path)[kAddressTextSize], int& port) {
  if (!address) return false;
  const size_t total = ::strnlen(address, 4096);
  if (total >= 4096 || hasControlBytes(address, total)) return false;
  const char* rest = address;
  if (std::strncmp(rest, "http://", 7) == 0) {
    rest += 7;
  } else if (std::strncmp(rest, "https://", 8) == 0) {
    rest += 8;
  }
  const char* colon = std::strchr(rest, ':');
  const char* slash = std::strchr(rest, '/');
  if (!slash) return false;
  if (colon && colon > slash) return false;
  const char* hostEnd = colon ? colon : slash;
  int newPort = 80;
  if (colon) {
    const char* digits = colon + 1;
    if (digits == slash || slash - digits > 5) return false;
    int value = 0;
    for (const char* p = digits; p < slash; ++p) {
      if (*p < '0' || *p > '9') return false;
      value = value * 10 + (*p - '0');
    }
    if (value < 1 || value > 65535) return false;
    newPort = value;
  }
  const size_t hostLen = static_cast<size_t>(hostEnd - rest);
  const size_t pathLen = std::strlen(slash);
  if (hostLen == 0 || hostLen >= sizeof host || pathLen >= sizeof path) return false;
  std::memcpy(host, rest, hostLen);
  host[hostLen] = 0;
  std::memcpy(path, slash, pathLen + 1);
  port = newPort;
  return true;
}

namespace {

// What every open does before its connect: stores the handler and the
// address parts, sets active and resolves where to connect. False: there is
// nothing to connect to (the cause is noted).
bool prepareOpen(HttpStream& s, const char* address, DataHandler handler, int access,
                 char (&host)[kAddressTextSize], int& port, sockaddr_in& target) {
  if (!address) return false;
  s.onData = handler;
  char path[kAddressTextSize] = {};
  port = 80;
  {
    std::lock_guard<std::mutex> lock(s.addressLock);
    std::memset(s.host, 0, sizeof s.host);
    std::memset(s.path, 0, sizeof s.path);
  }
  if (!splitAddress(address, host, path, port)) {
    if (address[0]) noteFailureCause(std::string(address) + ": not a usable stream address");
    return false;
  }
  // Through the gateway the request line carries the whole address, so it
  // must fit the path field as well.
  if (access == 1 && std::strlen(address) >= sizeof path) return false;
  {
    std::lock_guard<std::mutex> lock(s.addressLock);
    std::memcpy(s.host, host, sizeof host);
    std::memcpy(s.path, path, sizeof path);
    s.port = port;
  }
  s.active = true;
  notifyState(s);

  if (access == 1) {
    const StandInConfig config = readStandInConfig();
    if (!resolveIpv4(config.gatewayHost.c_str(), config.gatewayPort, target)) {
      noteFailureCause("gateway " + config.gatewayHost + ": cannot resolve the host name");
      return false;
    }
    return true;
  }
  if (access == 2) {
    if (!resolveIpv4(host, port, target)) {
      noteFailureCause(std::string(host) + ": cannot resolve the host name");
      return false;
    }
    return true;
  }
  return false;
}

// A non-blocking TCP socket set up for the stream; -1 on failure.
int streamSocket(HttpStream& s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return -1;
  // Closing resets the connection at once instead of lingering.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // Before the connect, so that the window offered in the handshake follows it.
  if (const int rcv = s.receiveBufferBytes.load(); rcv > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  return fd;
}

// A connect that did not get through: the cause for the report, by the time
// waited in connects that timed out in a row (since `attemptStart`).
void noteOpenFailure(HttpStream& s, int access, const char* host, int port, int error, int64_t attemptStart) {
  const int waitedMs = noteConnectOutcome(error, attemptStart);
  s.lastConnectRefused = error == ECONNREFUSED;
  if (error == 0) return;
  if (access == 1) {
    const StandInConfig config = readStandInConfig();
    noteConnectFailure(config.gatewayHost.c_str(), config.gatewayPort, error, true, waitedMs);
  } else {
    noteConnectFailure(host, port, error, false, waitedMs);
  }
}

// What every open does once connected.
void finishOpen(HttpStream& s, const char* address, int access) {
  noteConnectOutcome(0, 0);
  s.lastConnectRefused = false;
  if (access == 1) {
    std::lock_guard<std::mutex> lock(s.addressLock);
    std::memset(s.path, 0, sizeof s.path);
    std::memcpy(s.path, address, std::strlen(address));
  }
  takeFailureCause();  // an earlier attempt's cause is no longer the story
  s.keepsConnection = false;
  s.answerDue = false;
  s.dataTick = tickCount();
  s.active = true;
  notifyState(s);
}

// The handshake's round trip as the system measured it (from the copy of
// the SYN that was answered), else `fallbackMs`.
int handshakeMs(int fd, int fallbackMs) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_rtt > 0) {
    const int ms = static_cast<int>((info.tcpi_rtt + 999) / 1000);
    return ms < fallbackMs ? ms : fallbackMs;
  }
  return fallbackMs;
}

}  // namespace

int openStream(HttpStream& s, const char* address, DataHandler handler, int access, int timeoutMs) {
  char host[kAddressTextSize] = {};
  int port = 80;
  sockaddr_in target{};
  if (!prepareOpen(s, address, handler, access, host, port, target)) return 0;

  const int fd = streamSocket(s);
  if (fd < 0) return 0;
  const uint32_t closeSeen = s.closeCount.load();
  const SocketRef mine = adoptSocket(s, fd);

  int error = 0;
  const int64_t attemptStart = steadyNowMs();
  const bool connected = connectBounded(s, fd, target, closeSeen, timeoutMs, error) && currentSocket(s) == mine &&
                         s.closeCount.load() == closeSeen;
  if (!connected) {
    noteOpenFailure(s, access, host, port, error, attemptStart);
    dropSocket(s, mine.get());  // unless another thread has replaced it already
    notifyState(s);
    return 0;
  }
  finishOpen(s, address, access);
  return 1;
}

int openStreamRacing(HttpStream& s, const char* address, DataHandler handler, int access, ConnectRace& race) {
  race.launched = 0;
  race.connectMs = 0;
  const int timeoutMs = boundedConnectMs(race.timeoutMs);
  const int spacingMs = race.spacingMs > 0 ? race.spacingMs : timeoutMs;
  constexpr size_t kMostInFlight = 16;
  const size_t inFlight = std::clamp<size_t>(race.maxInFlight > 0 ? race.maxInFlight : 1, 1, kMostInFlight);
  char host[kAddressTextSize] = {};
  int port = 80;
  sockaddr_in target{};
  if (!prepareOpen(s, address, handler, access, host, port, target)) return 0;

  struct Pending {
    int fd;
    int64_t startedMs;
  };
  std::vector<Pending> pending;
  pending.reserve(inFlight);
  const uint32_t closeSeen = s.closeCount.load();
  const int64_t startMs = steadyNowMs();
  const int64_t windowEndMs = startMs + (race.windowMs > 0 ? race.windowMs : timeoutMs);
  int64_t nextLaunchMs = startMs;
  int lastError = 0;
  int winner = -1;
  int64_t winnerStartedMs = 0;
  bool calledOff = false;
  auto drop = [&](size_t i, int error) {
    ::close(pending[i].fd);
    pending.erase(pending.begin() + static_cast<long>(i));
    if (error) lastError = error;
  };
  while (winner < 0) {
    if (s.closeCount.load() != closeSeen || (race.keepGoing && !race.keepGoing())) {
      calledOff = true;
      break;
    }
    const int64_t now = steadyNowMs();
    if (now >= windowEndMs) {
      if (!pending.empty()) lastError = ETIMEDOUT;
      break;
    }
    for (size_t i = pending.size(); i-- > 0;) {
      if (now - pending[i].startedMs >= timeoutMs) drop(i, ETIMEDOUT);
    }
    const bool mayLaunch = race.launched < race.maxLaunches && pending.size() < inFlight;
    if (mayLaunch && now >= nextLaunchMs) {
      ++race.launched;
      nextLaunchMs = now + spacingMs;
      const int fd = streamSocket(s);
      if (fd < 0) {
        lastError = errno;
      } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
        winner = fd;
        winnerStartedMs = now;
        break;
      } else if (errno == EINPROGRESS || errno == EINTR) {
        pending.push_back({fd, now});
      } else {
        lastError = errno;
        ::close(fd);
      }
    }
    if (pending.empty() && race.launched >= race.maxLaunches) break;
    // Until the next launch, the next time-out or the window's end, and
    // never long, so a close or the caller's check is seen soon.
    int64_t waitUntil = windowEndMs;
    if (race.launched < race.maxLaunches && pending.size() < inFlight) waitUntil = std::min(waitUntil, nextLaunchMs);
    for (const Pending& p : pending) waitUntil = std::min(waitUntil, p.startedMs + timeoutMs);
    const int64_t waitMs = std::clamp<int64_t>(waitUntil - steadyNowMs(), 0, 50);
    pollfd polls[kMostInFlight];
    const size_t watched = pending.size();
    for (size_t i = 0; i < watched; ++i) polls[i] = pollfd{pending[i].fd, POLLOUT, 0};
    const int ready = ::poll(polls, static_cast<nfds_t>(watched), static_cast<int>(waitMs));
    if (ready <= 0) continue;
    for (size_t i = watched; i-- > 0 && winner < 0;) {
      if (!polls[i].revents) continue;
      int error = 0;
      if (connectCompleted(polls[i].fd, error)) {
        winner = pending[i].fd;
        winnerStartedMs = pending[i].startedMs;
        pending.erase(pending.begin() + static_cast<long>(i));
      } else {
        drop(i, error);
      }
    }
  }
  for (const Pending& p : pending) ::close(p.fd);
  if (winner >= 0) {
    const SocketRef mine = adoptSocket(s, winner);
    // A close that came meanwhile takes this socket too.
    if (s.closeCount.load() != closeSeen) {
      dropSocket(s, mine.get());
      notifyState(s);
      return 0;
    }
    race.connectMs = handshakeMs(winner, static_cast<int>(steadyNowMs() - winnerStartedMs));
    finishOpen(s, address, access);
    return 1;
  }
  // Called off, as a connect a close ended: no failure of the link to name,
  // and no run of time-outs for the next connect to count on from.
  noteOpenFailure(s, access, host, port, calledOff ? 0 : lastError, startMs);
  notifyState(s);
  return 0;
}

int sendRequest(HttpStream& s, int live, int32_t start, int32_t length, int32_t startSeq, int32_t count,
                int32_t media) {
  s.position = start;
  char host[kAddressTextSize];
  char path[kAddressTextSize];
  int32_t port;
  {
    std::lock_guard<std::mutex> lock(s.addressLock);
    std::memcpy(host, s.host, sizeof host);
    std::memcpy(path, s.path, sizeof path);
    port = s.port;
  }
  host[sizeof host - 1] = 0;
  path[sizeof path - 1] = 0;
  char request[kRequestBufferSize];
  int n;
  if (live) {
    n = std::snprintf(request, sizeof request,
                      "GET %s?startseq=%d&count=%d&media=%d HTTP/1.1\r\nUser-Agent: Openwave\r\nHost: %s:%d\r\n"
                      "Accept: */*\r\nConnection: Keep-Alive\r\n\r\n",
                      path, startSeq, count, media, host, port);
  } else if (length != 0) {
    const int64_t end = static_cast<int64_t>(start) + length;
    const int64_t total = s.totalBytes.load();
    const int32_t last = clampToInt32(end > total ? total - 1 : end - 1);
    n = std::snprintf(request, sizeof request,
                      "GET %s HTTP/1.1\r\nUser-Agent: Openwave\r\nHost: %s:%d\r\nAccept: */*\r\n"
                      "Range: bytes=%d-%d\r\nConnection: Keep-Alive\r\n\r\n",
                      path, host, port, start, last);
  } else {
    n = std::snprintf(request, sizeof request,
                      "GET %s HTTP/1.1\r\nUser-Agent: Openwave\r\nHost: %s:%d\r\nAccept: */*\r\n"
                      "Range: bytes=%d-\r\nConnection: Keep-Alive\r\n\r\n",
                      path, host, port, start);
  }
  if (n <= 0 || n >= static_cast<int>(sizeof request)) return 0;
  if (!sendAll(s, request, n)) return 0;
  s.requestTick = tickCount();
  s.answerDue = true;
  return 1;
}

int sendAll(HttpStream& s, const char* data, int count) {
  const SocketRef sock = currentSocket(s);
  if (!sock || count <= 0 || !data) return 0;
  const int fd = sock->fd;
  pollfd p{fd, POLLOUT, 0};
  int r;
  do {
    r = ::poll(&p, 1, kWaitMs);
  } while (r < 0 && errno == EINTR);
  if (r <= 0 || !(p.revents & POLLOUT)) return 0;
  const ssize_t sent = ::send(fd, data, static_cast<size_t>(count), MSG_NOSIGNAL);
  return sent == count ? 1 : 0;
}

int closeStream(HttpStream& s) {
  s.closeCount.fetch_add(1);
  s.active = false;
  s.keepsConnection = false;
  s.answerDue = false;
  dropSocket(s);
  notifyState(s);
  return 1;
}

void expectNewHeader(HttpStream& s) {
  s.expectHeader = true;
  s.headerRejected = false;
}

void setPosition(HttpStream& s, int32_t value) { s.position = value; }
void setEndOffset(HttpStream& s, int32_t value) { s.endOffset = value; }
void setTotalBytes(HttpStream& s, int32_t value) { s.totalBytes = value; }
void setActive(HttpStream& s, bool flag) {
  s.active = flag;
  notifyState(s);
}

int statusCode(const uint8_t* block, int32_t received) {
  if (!block || received < 12 || std::memcmp(block, "HTTP/", 5) != 0) return 0;
  const char* text = reinterpret_cast<const char*>(block);
  const long lineEnd = findBytes(text, received, "\r\n");
  const long limit = lineEnd >= 0 ? lineEnd : received;
  const char* space = static_cast<const char*>(std::memchr(text, ' ', static_cast<size_t>(limit)));
  if (!space) return 0;
  const long at = (space - text) + 1;
  if (at + 3 > limit) return 0;
  int code = 0;
  for (long i = at; i < at + 3; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    code = code * 10 + (text[i] - '0');
  }
  if (at + 3 < limit && text[at + 3] != ' ' && text[at + 3] != '\r') return 0;
  return code;
}

bool isRangeNotSatisfiable(const uint8_t* block, int32_t received) {
  if (!block || received <= 0) return false;
  const char* text = reinterpret_cast<const char*>(block);
  const long terminator = findBytes(text, received, "\r\n\r\n");
  const long headerEnd = terminator >= 0 ? terminator + 4 : received;
  if (received >= 5 && std::memcmp(text, "HTTP/", 5) == 0) {
    const long lineEnd = findBytes(text, headerEnd, "\r\n");
    const long limit = lineEnd >= 0 ? lineEnd : headerEnd;
    const char* space = static_cast<const char*>(std::memchr(text, ' ', static_cast<size_t>(limit)));
    if (space) {
      const long code = (space - text) + 1;
      if (code + 3 <= limit && std::memcmp(text + code, "416", 3) == 0 &&
          (code + 3 == limit || text[code + 3] == ' ' || text[code + 3] == '\r')) {
        return true;
      }
    }
  }
  return findBytes(text, headerEnd, kRangeNotSatisfiable) >= 0;
}

bool parseHeader(const uint8_t* block, int32_t received, bool flive, ParsedHeader& out) {
  if (!block || received <= 0) return false;
  const char* text = reinterpret_cast<const char*>(block);
  // The whole header must be in this block; every search below stays inside it.
  const long terminator = findBytes(text, received, "\r\n\r\n");
  if (terminator < 0) return false;
  const long headerLength = terminator + 4;

  char lower[kLowerCopySize];
  const long lowerLen = headerLength < kLowerCopySize ? headerLength : kLowerCopySize;
  for (long i = 0; i < lowerLen; ++i) {
    const char c = text[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }

  const long type = findBytes(lower, lowerLen, "content-type: ");
  if (type < 0) return false;
  const long typeStart = type + 14;
  const long typeEnd = findBytes(lower + typeStart, lowerLen - typeStart, "\r\n");
  if (typeEnd < 0) return false;
  // Error pages come as xml or html; an empty type is no better.
  const size_t typeLen = static_cast<size_t>(typeEnd);
  if (typeLen <= 3 && std::memcmp(lower + typeStart, "xml", typeLen) == 0) return false;
  if (typeLen <= 4 && std::memcmp(lower + typeStart, "html", typeLen) == 0) return false;

  // An endless live answer is often chunked, or has no length and ends
  // with the connection; a chunked one's length header, if any, is void.
  bool chunked = false;
  if (flive) {
    const long coding = findBytes(lower, lowerLen, "transfer-encoding:");
    if (coding >= 0) {
      const long valueStart = coding + 18;
      const long valueEnd = findBytes(lower + valueStart, lowerLen - valueStart, "\r\n");
      chunked = valueEnd >= 0 && findBytes(lower + valueStart, valueEnd, "chunked") >= 0;
    }
  }
  const long length = chunked ? -1 : findBytes(lower, lowerLen, "content-length: ");
  int32_t contentLength = 0;
  if (length >= 0) {
    const long lengthStart = length + 16;
    const long lengthEnd = findBytes(lower + lengthStart, lowerLen - lengthStart, "\r\n");
    if (lengthEnd < 0) return false;
    if (!parseCount(lower + lengthStart, lower + lengthStart + lengthEnd, contentLength)) return false;
  } else if (!flive) {
    return false;
  }

  bool hasTotal = false;
  int32_t total = 0;
  if (!flive) {
    const long range = findBytes(text, headerLength, "Content-Range: ");
    if (range < 0) return false;
    const long rangeStart = range + 15;
    const long rangeEnd = findBytes(text + rangeStart, headerLength - rangeStart, "\r\n");
    if (rangeEnd < 0) return false;
    const char* value = text + rangeStart;
    const char* slash = static_cast<const char*>(std::memchr(value, '/', static_cast<size_t>(rangeEnd)));
    if (slash) {
      if (!parseCount(slash + 1, value + rangeEnd, total)) return false;
      hasTotal = true;
    }
  }
  // The length is known (it is required above); what remains is whether the
  // peer or a gateway on the way says it will close.
  const bool http10 = headerLength >= 8 && std::memcmp(text, "HTTP/1.0", 8) == 0;
  bool keeps = findBytes(lower, lowerLen, "connection: close") < 0;
  if (http10 && findBytes(lower, lowerLen, "connection: keep-alive") < 0) keeps = false;
  out.keepsConnection = keeps;
  out.contentLength = contentLength;
  out.chunked = chunked;
  out.hasLength = length >= 0;
  out.hasTotal = hasTotal;
  out.total = total;
  out.headerLength = static_cast<int32_t>(headerLength);
  return true;
}

namespace {

void deliver(HttpStream& s, const ReceiverPlayback& playback, const uint8_t* data, int32_t count) {
  if (playback.onData) {
    playback.onData(data, count);
  } else if (DataHandler handler = s.onData.load()) {
    handler(data, count);
  }
}

}  // namespace

void receiveLoop(HttpStream& s, const ReceiverPlayback& playback) {
  const bool flive = playback.flive;
  // A chunked "flive" answer is decoded here, block by block, before the
  // handler sees it; a framing fault breaks the answer and the supervision
  // reconnects, as for any broken answer.
  ChunkedBody chunks;
  bool chunked = false;
  bool chunksOver = false;
  auto unchunk = [&](uint8_t* body, int32_t count, const SocketRef& sock) {
    if (!chunked || count <= 0) return count;
    if (chunksOver) return 0;
    size_t kept = 0;
    const ChunkedBody::Result r = chunks.decode(body, static_cast<size_t>(count), kept);
    if (r != ChunkedBody::Result::Body) {
      chunksOver = true;
      if (r == ChunkedBody::Result::Malformed) {
        dropSocket(s, sock.get());
        s.badResponse = true;
        notifyState(s);
      }
    }
    return static_cast<int32_t>(kept);
  };
  for (;;) {
    // A receive thread that outlived its stop must leave the next playback alone.
    if (!playback.current()) return;
    const uint32_t serial = currentSerial(s);
    if (!s.active.load()) {
      // A close from a stop or a seek ends the loop; a close that is the first
      // half of a reconnection is waited out.
      if (!playback.wanted()) return;
      waitForState(s, serial, kWaitMs);
      continue;
    }
    const SocketRef sock = currentSocket(s);
    if (!sock) {
      waitForState(s, serial, kWaitMs);
      continue;
    }
    const int fd = sock->fd;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kWaitMs);
    if (ready < 0) {
      if (errno != EINTR) waitForState(s, serial, kClosedPeerPauseMs);
      continue;
    }
    if (!s.active.load()) continue;
    if (ready == 0) {
      s.idleRounds.fetch_add(1);
      continue;
    }
    if (p.revents & POLLNVAL) {
      // The socket was closed under the wait: same as a failed wait.
      waitForState(s, serial, kClosedPeerPauseMs);
      continue;
    }
    std::memset(s.blockBuffer, 0, sizeof s.blockBuffer);
    const ssize_t got = ::recv(fd, s.blockBuffer, sizeof s.blockBuffer, 0);
    if (got == 0 && s.keepsConnection.load() && !s.answerDue.load()) {
      // A kept connection closed by the peer between answers: nothing was
      // due on it, so nothing stalled; the next request connects anew.
      s.keepsConnection = false;
      dropSocket(s, sock.get());
      notifyState(s);
      continue;
    }
    if (got <= 0) {
      s.idleRounds.fetch_add(1);
      if (got == 0) s.keepsConnection = false;  // the peer closed: nothing more comes on it
      if (!(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
        waitForState(s, serial, kClosedPeerPauseMs);
      }
      continue;
    }
    s.idleRounds = 0;
    s.dataTick = tickCount();
    int32_t received = static_cast<int32_t>(got);
    if (s.expectHeader.load()) received = completeHeaderBlock(s, fd, received);
    const uint8_t* block = s.blockBuffer;

    if (s.expectHeader.load()) {
      // 416: the download asked beyond the end of the file. Its error page is
      // not stream data, whatever headers it carries. An unusable answer whose
      // page names it (a gateway's own page) means the same.
      ParsedHeader header;
      const bool is416 = isRangeNotSatisfiable(block, received);
      const bool parsed = !is416 && parseHeader(block, received, flive, header);
      if (!parsed && (is416 || findBytes(reinterpret_cast<const char*>(block), received, kRangeNotSatisfiable) >= 0)) {
        s.active = false;
        s.position = s.totalBytes.load();
        s.expectHeader = false;
        notifyState(s);
        if (playback.endOfFile && playback.current()) playback.endOfFile();
        return;
      }
      // An error status is refused like a header without the stream's
      // headers, whatever headers it carries (416 is the end of the file).
      const int code = statusCode(block, received);
      if (!parsed || code >= 400) {
        noteErrorAnswer(s, block, received);
        // Not a stream answer: the connection is closed at once rather than
        // read to its end; the supervision reconnects, or gives up.
        s.refusedAnswers.fetch_add(1);
        s.keepsConnection = false;
        s.headerRejected = true;
        s.expectHeader = false;
        dropSocket(s, sock.get());
        s.badResponse = true;
        notifyState(s);
        continue;
      }
      if (flive) {
        s.totalBytes = header.hasLength ? header.contentLength : INT32_MAX;
        chunked = header.chunked;
        chunksOver = false;
        chunks.reset();
      } else if (header.hasTotal) {
        s.totalBytes = header.total;
      }
      // An endless live answer leaves nothing of its connection to reuse.
      s.keepsConnection = header.keepsConnection && !flive;
      const int32_t position = s.position.load();
      s.endOffset = position > 0 ? clampToInt32(static_cast<int64_t>(header.contentLength) + position)
                                 : header.contentLength;
      int32_t count = received - header.headerLength;
      // A first block that runs past the answer carries bytes of something else.
      if (!flive && count > header.contentLength) count = header.contentLength;
      s.position = clampToInt32(static_cast<int64_t>(position) + count);
      if (!flive && s.position.load() >= s.endOffset.load()) s.answerDue = false;
      // Cleared before the handler runs: it may reconnect and expect the next
      // answer's header from inside the call.
      s.expectHeader = false;
      count = unchunk(s.blockBuffer + header.headerLength, count, sock);
      if (count > 0) s.refusedAnswers = 0;
      deliver(s, playback, block + header.headerLength, count);
      continue;
    }
    if (s.headerRejected.load()) continue;  // the rest of an unusable answer
    if (flive) {
      received = unchunk(s.blockBuffer, received, sock);
      if (received > 0) s.refusedAnswers = 0;
      if (received > 0) deliver(s, playback, block, received);
      continue;
    }
    const int32_t position = s.position.load();
    const int32_t end = s.endOffset.load();
    int32_t count = received;
    if (static_cast<int64_t>(position) + received > end) {
      // Bytes past the end of the answer are dropped.
      count = end > position ? end - position : 0;
    }
    s.position = position + count;
    if (position + count >= end) s.answerDue = false;
    if (count > 0) s.refusedAnswers = 0;
    deliver(s, playback, block, count);
  }
}

void startReceiveThread(HttpStream& s, std::unique_ptr<Thread>& thread, const ReceiverPlayback& playback) {
  if (thread && thread->running()) return;
  if (thread) thread.reset();  // ended: joined by its destructor
  HttpStream* stream = &s;
  thread = Thread::start("receive", [stream, playback] {
    receiveLoop(*stream, playback);
    return 0;
  });
}

}  // namespace lanterna
