#pragma once
// The one owner of a playback's stream connection. Only the reader connects,
// sends, reconnects and closes, and it does so on its own thread: the start,
// the next range or batch, a seek and a stall reconnection are requests that
// return at once, so neither the window nor the data handler ever waits on
// the network. The receive thread that hands body bytes to the data handler
// is the reader's too.
//
// Below the reader sits a StreamTransport: the HTTP client on a socket
// (socketTransport), or anything else that can answer the same requests.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "net/http_stream.h"

namespace lanterna {

struct Playback;
class Thread;

// What one request asks for: a byte range (start, length; length 0 is open)
// or a live batch (sequence, count).
struct StreamRequest {
  bool live = false;
  int32_t start = 0;
  int32_t length = 0;
  int32_t sequence = -1;
  int32_t count = 0;
};

// Where the answer in progress stands, and how it is going.
struct StreamFigures {
  int32_t position = 0;    // offset of the next body byte
  int32_t endOffset = 0;   // just past the last body byte of this answer
  int32_t totalBytes = kStartTotalBytes;
  bool badResponse = false;
  int32_t idleRounds = 0;
  int32_t refusedAnswers = 0;
  // For telling an outage from a server that holds a request: a request is
  // out and its answer not whole yet, and the process clock of that request
  // and of the last bytes received.
  bool answerDue = false;
  uint32_t requestTick = 0;
  uint32_t dataTick = 0;
  // The answer allows the next request on the same connection.
  bool keepsConnection = false;
};

// The narrow seam below the reader. Every call comes from the reader (its
// thread, its receive thread, or its close).
class StreamTransport {
 public:
  virtual ~StreamTransport() = default;
  // Connects to the stream link; false on any failure. A close from another
  // thread ends a connect in progress.
  virtual bool connect(int timeoutMs) = 0;
  // Connects with several connects in flight (ConnectRace, net/http_stream.h).
  // This one makes them one after another, a spacing apart: for a transport
  // that has no socket to race.
  virtual bool connectRace(ConnectRace& race);
  // The last connect failed because nothing listens there.
  virtual bool connectRefused() const { return false; }
  virtual bool send(const StreamRequest& request) = 0;
  // Never blocks; wakes a connect or a receive wait on any thread.
  virtual void close() = 0;
  // The receive thread's body: hands body bytes on until the playback ends.
  virtual void receive(const ReceiverPlayback& playback) = 0;
  virtual StreamFigures figures() const = 0;
  // The next bytes begin a new answer (before every request on a reopened connection).
  virtual void expectNewAnswer() = 0;
  virtual void clearBadResponse() = 0;
  // Forgets the connection and the answer in progress, then stands at
  // `position` of a resource of `totalBytes` (negative: keeps the total).
  virtual void rewind(int32_t position, int32_t totalBytes) = 0;
};

// The process's HttpStream on a socket, to the stream link with the access in
// force, for a playback of the "live" mode or another.
std::unique_ptr<StreamTransport> socketTransport(HttpStream& stream, bool live);

// What a reopen is for. The kind decides the steps around the connect and
// the request; everything else is in the plan's data.
enum class ReopenKind : uint8_t { Start, HandOver, Stall, Seek, NextRange, NextBatch };

struct ReopenPlan {
  ReopenKind kind = ReopenKind::Start;
  uint32_t generation = 0;  // failures are reported only while it is current
  int attempts = 0;         // tries per phase; 0 or less: neither phase runs
  // 0: the connect phase is bounded by its attempts only; otherwise it also
  // ends once this many milliseconds of the process clock have passed.
  int connectBudgetMs = 0;
  int pauseAfterFailureMs = 0;  // after a failed try that is not the last one
  // 0: a connect waits up to kConnectTimeoutMs. An outage asks for short ones
  // that overlap, a new one every attemptSpacingMs (a race of connects), so a
  // fresh handshake goes out soon after the link comes back rather than one
  // deep in its retransmission back-off.
  int connectTimeoutMs = 0;
  int attemptSpacingMs = 0;  // a single connect that failed sooner waits out the rest
  // The last answer left its connection open for the next request: no
  // connect unless the request cannot go out on it.
  bool reuseConnection = false;
  StreamRequest request;        // the fields the kind does not fill in at the time
  int32_t lastBlock = 0;        // next range: the bytes of the block that completed the answer
  const char16_t* connectFailedText = nullptr;
  const char16_t* requestFailedText = nullptr;
};

// How long one connect phase may try, per unit of TIMES: 60 s at the default
// 10, however many of its attempts that leaves unused. A connect that fails
// sooner than its share of the phase (6 s / 100) waits out the rest of it.
inline constexpr int kConnectPhaseMsPerTime = 6000;
// A playback that has had no byte yet, refused outright: the server is not
// there, so that is said within 3 s rather than after the whole phase.
inline constexpr int kRefusedBeforeAnyByteMs = 1500;
// The stall reconnection's pause after a failed attempt, checked each second.
inline constexpr int kStallPauseMs = 2000;
// An outage's connects: each may wait this long (or three times what the
// last connect took, on a link slow to answer), a new one every
// kOutageConnectSpacingMs with at most kOutageConnectsInFlight pending (the
// spacing widens for longer waits), for the first kOutageQuickTriesMs of
// silence; a longer one backs off, and each of its connects may wait the
// whole kConnectTimeoutMs.
inline constexpr int kOutageConnectMs = 1000;
inline constexpr int kOutageConnectSpacingMs = 250;
inline constexpr int kOutageConnectsInFlight = 8;
inline constexpr int64_t kOutageQuickTriesMs = 30000;
// The receive buffer of a live packet connection: about 16 KB in flight,
// a second or more of a slow link, and still some 300 kbit/s over a round
// trip of 400 ms (1.3 Mbit/s over 100 ms).
inline constexpr int32_t kLiveReceiveBufferBytes = 16384;
// How long a seek waits for the old position's receive thread.
inline constexpr int kSeekReceiverGraceMs = 4000;

// The plan of `kind` for `playback` at its generation now: TIMES x 100 tries
// per phase, a connect phase of at most TIMES x 6 s, and the kind's texts.
ReopenPlan reopenPlan(ReopenKind kind, const Playback& playback);
// The stall plan for a connection that went silent: a race of connects of
// kOutageConnectMs each, kOutageConnectSpacingMs apart, within the same budget.
ReopenPlan outagePlan(const Playback& playback);

enum class ReopenOutcome {
  Sent,           // the request went out
  NotAsked,       // attempts allowed no try: connected steps ran, nothing sent
  Gone,           // the playback ended or moved on meanwhile; nothing reported
  ConnectFailed,  // reported with connectFailedText
  RequestFailed,  // reported with requestFailedText
};
// Sent or NotAsked: the caller goes on as after a sent request.
inline bool reopened(ReopenOutcome o) { return o == ReopenOutcome::Sent || o == ReopenOutcome::NotAsked; }

class StreamReader {
 public:
  StreamReader(Playback& playback, std::unique_ptr<StreamTransport> transport);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // --- Requests: each returns at once; the reader's thread does the work. ---
  // The first request of a playback (Start or HandOver): connect, start the
  // receive thread, ask from where the stream stands.
  void open(ReopenKind kind);
  // From the data handler, once an answer is complete: the connection is
  // closed now, unless the answer left it open for the next request; the
  // next range or batch follows after its pause.
  void nextRange(int32_t lastBlock);
  void nextBatch();
  // Repositions an on-demand stream at `offset` of a file of `totalBytes`:
  // the old receive thread is waited for, the buffer and queues cleared, the
  // stream reconnected there. The caller has closed the download already.
  void seekTo(int32_t offset, int32_t totalBytes);
  // Closes, resyncs and reconnects from where the stream stands; false (and
  // nothing done) while another request is still being served. `outage`: the
  // connection went silent, so the connects are short and overlap (outagePlan).
  bool reconnectAfterStall(bool outage = false);
  // Closes the connection now (stop, refusal); a request being served ends
  // at its next check.
  void close();
  // Shows a failure from the reader's thread (the message box waits there),
  // unless the playback has moved on by then.
  void report(const char16_t* text);

  bool busy() const;
  // Waits up to `timeoutMs` for the request being served; true when none is.
  bool waitIdle(int timeoutMs);
  // The stop, once the connection is closed: ends the request being served
  // and waits up to `graceMs` for the reader's thread (a thread that
  // outlives it is given up; it finds its playback gone).
  void stop(int graceMs);

  // The receive thread, for the stop's grace periods.
  std::unique_ptr<Thread> takeReceiveThread();
  bool receiving() const;
  StreamFigures figures() const;
  void clearBadResponse();

  // Runs `plan` on the calling thread: up to `attempts` connects, then up to
  // `attempts` requests, each try preceded by the kind's alive check. The
  // reader's thread runs every plan through here; tests call it directly.
  ReopenOutcome reopen(const ReopenPlan& plan);
  // Starts the receive thread unless one runs.
  void startReceiving();

 private:
  struct Job {
    ReopenKind kind = ReopenKind::Start;
    int32_t value = 0;   // next range: the last block; seek: the offset
    int32_t total = 0;   // seek: the file size
    const char16_t* report = nullptr;  // only this failure to show
  };
  void post(const Job& job);
  void serve(const Job& job, uint32_t serial);
  void threadMain();
  ReopenOutcome runPlan(const ReopenPlan& plan);
  // Whether a failure of `plan` is ridden out (ride_out.h) rather than ending it.
  bool ridesOut(const ReopenPlan& plan) const;
  bool alive(const ReopenPlan& plan) const;
  // The bound of one connect of a plan with short connects; 0: the plan's own.
  int quickConnectMs(const ReopenPlan& plan, bool riding) const;
  // The race of connects of such a plan, `quickMs` each, for at most `windowMs`.
  bool raceConnects(const ReopenPlan& plan, int quickMs, int windowMs, int maxLaunches, int& launched);
  bool pause(int ms, const ReopenPlan& plan) const;
  bool afterConnect(const ReopenPlan& plan);
  bool beforeRequest(const ReopenPlan& plan, StreamRequest& r, int step);
  void afterSent(const ReopenPlan& plan);

  Playback& playback_;
  std::shared_ptr<StreamTransport> transport_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool havePending_ = false;
  Job pending_;
  bool serving_ = false;
  bool stopping_ = false;
  // Advanced by every request (it replaces the one being served) and by the
  // stop; a plan goes on only while it equals the serial it was started with.
  std::atomic<uint32_t> latest_{0};
  uint32_t mine_ = 0;  // the reader's thread (or the caller of reopen)
  std::unique_ptr<Thread> thread_;
  std::unique_ptr<Thread> receiveThread_;
  // The pacing of a next range or batch: where its rule stands.
  int32_t pacedLength_ = 0;
  int32_t pacedCount_ = 0;
  bool paced_ = false;
  // The last request sent (reader's thread): a full live batch from the past
  // says the player is behind.
  StreamRequest lastSent_;
  int32_t lastConnectMs_ = 0;  // how long the last connect that got through took (reader's thread)
};

}  // namespace lanterna
