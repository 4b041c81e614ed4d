#pragma once
// The one HTTP stream client: hand-built HTTP/1.1 requests over one TCP
// connection, straight to the stream server or through the WAP gateway, and a
// receive loop that strips the response header and hands body bytes on.
//
// Threads: the receive loop and the data handler run on the receive thread;
// the user-interface thread and the handler both close, reopen and send on the
// same object. Single values are atomics; the address texts sit behind a small
// lock inside the object, so callers need no lock of their own.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/thread.h"

namespace lanterna {

// Receives the body bytes of an answer, on the receive thread. `data` points
// into the stream's block buffer and is valid only during the call; `count`
// is never negative and may be 0 (a header block with no body bytes).
using DataHandler = void (*)(const uint8_t* data, int32_t count);

inline constexpr int kNoSocket = -1;
inline constexpr int32_t kStartTotalBytes = 209715200;  // 200 MiB until a server says otherwise
inline constexpr int kBlockSize = 4096;
inline constexpr int kAddressTextSize = 260;
inline constexpr int kRequestBufferSize = 1024;
inline constexpr int kConnectTimeoutMs = 10000;

struct HttpStream {
  std::atomic<int> socket{kNoSocket};
  std::atomic<bool> active{false};
  std::atomic<bool> expectHeader{true};
  char host[kAddressTextSize] = {};   // written under addressLock
  char path[kAddressTextSize] = {};   // written under addressLock
  uint8_t blockBuffer[kBlockSize] = {};  // receive thread only
  std::atomic<int32_t> port{80};
  std::atomic<int32_t> totalBytes{kStartTotalBytes};
  std::atomic<int32_t> endOffset{0};
  std::atomic<int32_t> position{0};
  std::atomic<bool> badResponse{false};
  std::atomic<int32_t> idleRounds{0};
  std::atomic<DataHandler> onData{nullptr};

  // Not part of the wire state; housekeeping of this platform.
  // 1 after a rejected header until the next header is expected: the rest of
  // that answer is not stream data and is dropped.
  std::atomic<bool> headerRejected{false};
  // Answers refused in a row (an unusable header, or an error status other
  // than 416) with no body byte accepted since; the supervision gives up on
  // the stream after TIMES of them.
  std::atomic<int32_t> refusedAnswers{0};
  // Advanced by every closeStream, so a connect in progress on another thread
  // knows its socket was taken away.
  std::atomic<uint32_t> closeCount{0};
  // The last connect was refused outright (nothing listens there), rather
  // than timed out or failed some other way.
  std::atomic<bool> lastConnectRefused{false};
  // The answer in progress allows the next request on the same connection
  // (it has a length and no "Connection: close"); cleared by every open and
  // close, and when the peer closes.
  std::atomic<bool> keepsConnection{false};
  // The socket's receive buffer for the next connects (SO_RCVBUF); 0 keeps
  // the system's. It bounds what the server can have in flight at once.
  std::atomic<int32_t> receiveBufferBytes{0};
  // A request went out and its answer has not arrived whole: bytes are due.
  std::atomic<bool> answerDue{false};
  // Process clock of the last request sent and of the last body or header
  // bytes received, for telling an outage from a server that holds a request.
  std::atomic<uint32_t> requestTick{0};
  std::atomic<uint32_t> dataTick{0};
  std::mutex addressLock;
  // The socket itself, shared by whoever is using it: a close from one thread
  // shuts it down at once (waking every wait on it) but the descriptor is
  // released only when the last user lets go, so it is never reused under a
  // poll or recv on another thread. `socket` mirrors its descriptor.
  struct SocketHandle;
  std::mutex socketLock;
  std::shared_ptr<SocketHandle> socketRef;
  // Woken by closeStream, a successful openStream and setActive, so the
  // receive loop waits for a reconnection without spinning.
  std::mutex stateLock;
  std::condition_variable stateChanged;
  uint32_t stateSerial = 0;  // under stateLock, advanced with every wake-up
};

// The process-wide object: created and initialised at start-up, destroyed at exit.
HttpStream* httpStream();            // nullptr before createHttpStream / after destroyHttpStream
HttpStream* createHttpStream();      // creates it (once) and runs initHttpStream on it
void destroyHttpStream();            // closes the connection and frees the object

void initHttpStream(HttpStream& s);
// Forgets the socket without closing it and returns the per-request state to
// its start values; totalBytes keeps its value.
void resetHttpStream(HttpStream& s);

// Splits `address` (http://host[:port]/path?query), stores `handler` and
// connects: access 1 through the gateway of LANTERNA_WAP_GATEWAY (the request
// line then carries the whole address), access 2 straight to the host's first
// IPv4 address. 1 on success, 0 on any failure (bad address, resolution,
// connection refused or 10 s without an answer, closeStream from another
// thread, any other access value).
// `timeoutMs` bounds the connect wait (at most kConnectTimeoutMs).
int openStream(HttpStream& s, const char* address, DataHandler handler, int access,
               int timeoutMs = kConnectTimeoutMs);

// Connects on a link that may be down, with several connects in flight: a
// new one every `spacingMs` while fewer than `maxInFlight` are pending, each
// with its own `timeoutMs`, so the first handshake after the link is back
// is at most one spacing away, whatever the others' retransmission back-off.
// The first to complete becomes the stream's socket; the rest are closed.
struct ConnectRace {
  int timeoutMs = kConnectTimeoutMs;  // each connect's own (at most kConnectTimeoutMs)
  int spacingMs = 250;
  int maxInFlight = 4;
  int windowMs = 0;     // no connect starts after this, and the race ends there (0: timeoutMs)
  int maxLaunches = 1;  // connects started at most
  // Asked between waits (every 50 ms or so); false ends the race.
  std::function<bool()> keepGoing;
  // What happened.
  int launched = 0;
  int connectMs = 0;  // the winner's handshake round trip (the system's measure, else its wait)
};
// openStream with a race of connects: 1 when one got through, 0 on any
// failure (as openStream, or the window over, or keepGoing false, or a
// closeStream from another thread).
int openStreamRacing(HttpStream& s, const char* address, DataHandler handler, int access, ConnectRace& race);

// Sends one request: the live sequence request when `live` is non-zero,
// otherwise a closed range (length > 0, clamped to totalBytes) or an open
// range (length 0) from `start`. position becomes start. 1 when every byte went out.
int sendRequest(HttpStream& s, int live, int32_t start, int32_t length, int32_t startSeq, int32_t count,
                int32_t media);

// Waits up to 1 s for the socket to take data and sends it in one call;
// 1 only when all `count` bytes were taken.
int sendAll(HttpStream& s, const char* data, int count);

// Clears active, shuts down and closes the socket (waking a connect or a
// receive wait on any thread). Always 1.
int closeStream(HttpStream& s);

void expectNewHeader(HttpStream& s);
void setPosition(HttpStream& s, int32_t value);
void setEndOffset(HttpStream& s, int32_t value);
void setTotalBytes(HttpStream& s, int32_t value);
void setActive(HttpStream& s, bool flag);

// What a receive thread knows of the playback it serves. `flive`: every
// answer is an endless FLV stream whose length the header gives; the mode
// cannot change within one generation.
struct ReceiverPlayback {
  bool flive = false;
  uint32_t generation = 0;                                   // the playback it started in
  const std::atomic<uint32_t>* currentGeneration = nullptr;  // the playback now; null: always its own
  const std::atomic<bool>* receiverWanted = nullptr;      // 0 (or null): a close ends the loop
  // Called on the receive thread when a 416 ends the loop: the file ends
  // before the range asked for, so the download has all there is.
  std::function<void()> endOfFile;
  // Where the body bytes go; empty: the handler openStream stored.
  std::function<void(const uint8_t* data, int32_t count)> onData;

  bool current() const { return !currentGeneration || currentGeneration->load() == generation; }
  bool wanted() const { return receiverWanted && receiverWanted->load() != 0; }
};

// The body of the receive thread. Runs while active is 1 and keeps running
// across a close and reopen made by another thread. It ends when active is 0
// and the playback no longer wants a receiver, when the playback it started
// in has passed, or after a 416 answer or an unusable answer whose block
// names "Requested Range Not Satisfiable" (end of an on-demand file: position
// becomes totalBytes).
void receiveLoop(HttpStream& s, const ReceiverPlayback& playback);

// Starts the receive thread on `s` into `thread` unless a receive thread is
// already running there (a finished one is replaced).
void startReceiveThread(HttpStream& s, std::unique_ptr<Thread>& thread, const ReceiverPlayback& playback);

// What parseHeader reads from the first block of an answer.
struct ParsedHeader {
  int32_t contentLength = 0;
  bool hasTotal = false;   // Content-Range carried "/N"
  int32_t total = 0;
  int32_t headerLength = 0;  // bytes up to and including the blank line
  // "flive" only: the body comes in chunks ("Transfer-Encoding: chunked",
  // decoded here), or with no length at all (it ends with the connection).
  bool chunked = false;
  bool hasLength = true;
  // The connection may carry the next request: a length, no "Connection:
  // close" (nor, from an HTTP/1.0 peer, a missing "Connection: keep-alive").
  bool keepsConnection = false;
};

// Parses the response header at the start of `block` (`received` bytes).
// Needs a content type that is not xml/html-like, a content length and, unless
// `flive`, a "Content-Range: " line (exact case); the whole header must be in
// the block. A "flive" answer may instead be chunked or have no length, as
// live FLV servers send it. Pure: changes nothing on the stream. True on success.
bool parseHeader(const uint8_t* block, int32_t received, bool flive, ParsedHeader& out);

// The status code of the answer's status line ("HTTP/x.y NNN ..."), or 0.
int statusCode(const uint8_t* block, int32_t received);

// True when the block starts an answer with status 416, or its header names
// "Requested Range Not Satisfiable".
bool isRangeNotSatisfiable(const uint8_t* block, int32_t received);

// The address split of openStream, exposed for tests: false for an address it
// does not cover (no "/" after the host, a "/" before the ":", a port that is
// not 1..65535, an empty host, control bytes or spaces, a part too long for
// its 260-byte field).
bool splitAddress(const char* address, char (&host)[kAddressTextSize], char (&path)[kAddressTextSize], int& port);

}  // namespace lanterna
