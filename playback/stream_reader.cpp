#include "playback/stream_reader.h"

#include <algorithm>
#include <cstring>

#include "core/player_app.h"
#include "core/stream_mode.h"
#include "media/packet_queue.h"
#include "net/stream_link.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "playback/download_common.h"
#include "playback/flv_download.h"
#include "playback/live_download.h"
#include "playback/next_request.h"
#include "playback/playback.h"
#include "playback/playback_stop.h"
#include "playback/ride_out.h"
#include "store/link_list.h"

namespace lanterna {

namespace {

class SocketTransport final : public StreamTransport {
 public:
  SocketTransport(HttpStream& s, bool live) : s_(s), live_(live) {}
  bool connect(int timeoutMs) override {
    sizeReceiveBuffer();
    return openStream(s_, streamLink().url, nullptr, app().accessMode.load(), timeoutMs) != 0;
  }
  bool connectRace(ConnectRace& race) override {
    sizeReceiveBuffer();
    return openStreamRacing(s_, streamLink().url, nullptr, app().accessMode.load(), race) != 0;
  }
  bool connectRefused() const override { return s_.lastConnectRefused.load(); }
  bool send(const StreamRequest& r) override {
    return sendRequest(s_, r.live ? 1 : 0, r.start, r.length, r.sequence, r.count, -1) != 0;
  }
  void close() override { closeStream(s_); }
  void receive(const ReceiverPlayback& playback) override { receiveLoop(s_, playback); }
  StreamFigures figures() const override {
    StreamFigures f;
    f.position = s_.position.load();
    f.endOffset = s_.endOffset.load();
    f.totalBytes = s_.totalBytes.load();
    f.badResponse = s_.badResponse.load();
    f.idleRounds = s_.idleRounds.load();
    f.refusedAnswers = s_.refusedAnswers.load();
    f.answerDue = s_.answerDue.load();
    f.requestTick = s_.requestTick.load();
    f.dataTick = s_.dataTick.load();
    f.keepsConnection = s_.keepsConnection.load();
    return f;
  }
  void expectNewAnswer() override { expectNewHeader(s_); }
  void clearBadResponse() override { s_.badResponse = false; }
  void rewind(int32_t position, int32_t totalBytes) override {
    resetHttpStream(s_);
    setEndOffset(s_, 0);
    setPosition(s_, position);
    if (totalBytes >= 0) setTotalBytes(s_, totalBytes);
  }

 private:
  // A live batch asked from the past comes as one burst as fast as the
  // server's side allows. A slow link's queue drops the tail of a burst
  // that outgrows it, and a lost tail waits seconds for its resend (the
  // queue inflates the round trip): a small window keeps the burst inside
  // the queue while still more than filling such a link.
  void sizeReceiveBuffer() { s_.receiveBufferBytes = live_ ? kLiveReceiveBufferBytes : 0; }

  HttpStream& s_;
  const bool live_;  // its playback's mode is "live"
};

// Copies at most size - 1 bytes and terminates.
void copyText(char* out, size_t size, const char* text) {
  size_t n = strnlen(text, size - 1);
  std::memcpy(out, text, n);
  out[n] = 0;
}

void addToHistory(const Playback& playback) {
  LinkRecord record;
  copyText(record.title, sizeof record.title, streamLink().title);
  copyText(record.url, sizeof record.url, streamLink().url);
  copyText(record.mode, sizeof record.mode, playback.mode);
  historyList().add(record);
  historyList().save();
}

}  // namespace

bool StreamTransport::connectRace(ConnectRace& race) {
  race.launched = 0;
  race.connectMs = 0;
  const int32_t windowMs = race.windowMs > 0 ? race.windowMs : race.timeoutMs;
  const uint32_t start = tickCount();
  while (race.launched < race.maxLaunches) {
    if (race.keepGoing && !race.keepGoing()) return false;
    const auto elapsed = static_cast<int32_t>(tickCount() - start);
    if (elapsed >= windowMs) return false;
    const uint32_t at = tickCount();
    ++race.launched;
    if (connect(std::min(race.timeoutMs, windowMs - elapsed))) {
      race.connectMs = static_cast<int>(tickCount() - at);
      return true;
    }
    const auto took = static_cast<int32_t>(tickCount() - at);
    const int32_t left = windowMs - static_cast<int32_t>(tickCount() - start);
    const int32_t wait = std::min(race.spacingMs - took, left);
    if (wait > 0 && race.launched < race.maxLaunches) sleepMs(wait);
  }
  return false;
}

std::unique_ptr<StreamTransport> socketTransport(HttpStream& stream, bool live) {
  return std::make_unique<SocketTransport>(stream, live);
}

ReopenPlan reopenPlan(ReopenKind kind, const Playback& playback) {
  const PlayerApp& a = app();
  ReopenPlan plan;
  plan.kind = kind;
  plan.generation = playback.generation.load();
  plan.attempts = a.TIMES * 100;
  plan.connectBudgetMs = a.TIMES * kConnectPhaseMsPerTime;
  plan.requestFailedText = kTextRequestFailed;
  plan.request.live = playback.live;
  plan.request.length = a.LIMIT;
  plan.request.count = 50;
  switch (kind) {
    case ReopenKind::Start:
      plan.connectFailedText = kTextConnectFailed2;
      break;
    case ReopenKind::HandOver:
      plan.connectFailedText = kTextConnectFailed1;
      break;
    case ReopenKind::Stall:
      plan.connectFailedText = kTextConnectFailed3;
      plan.pauseAfterFailureMs = kStallPauseMs;
      break;
    case ReopenKind::Seek:
      plan.connectFailedText = kTextConnectFailed;
      plan.request.live = false;
      break;
    case ReopenKind::NextRange:
      plan.connectFailedText = kTextConnectFailed;
      plan.request.live = false;
      plan.request.sequence = 0;
      break;
    case ReopenKind::NextBatch:
      plan.connectFailedText = kTextConnectFailed;
      plan.request.live = true;
      break;
  }
  return plan;
}

ReopenPlan outagePlan(const Playback& playback) {
  ReopenPlan plan = reopenPlan(ReopenKind::Stall, playback);
  plan.connectTimeoutMs = kOutageConnectMs;
  plan.attemptSpacingMs = kOutageConnectSpacingMs;
  plan.pauseAfterFailureMs = 0;
  return plan;
}

StreamReader::StreamReader(Playback& playback, std::unique_ptr<StreamTransport> transport)
    : playback_(playback), transport_(std::move(transport)) {}

StreamReader::~StreamReader() {
  bool running;
  {
    std::lock_guard<std::mutex> lock(lock_);
    running = thread_ || receiveThread_;
  }
  if (running) close();  // wakes a connect or a receive wait in progress
  stop(kControlWorkerGraceMs);
  std::unique_ptr<Thread> receiver = takeReceiveThread();
  retireThread(receiver, kGraceSingleMs);
}

void StreamReader::post(const Job& job) {
  std::lock_guard<std::mutex> lock(lock_);
  if (stopping_) return;
  pending_ = job;
  havePending_ = true;
  // A new request replaces the one being served: that one ends at its next check.
  latest_.fetch_add(1);
  if (!thread_) {
    std::shared_ptr<Playback> keep = playback_.weak_from_this().lock();
    thread_ = Thread::start("reader", [this, keep]() mutable {
      threadMain();
      keep.reset();
      return 0;
    });
  }
  wake_.notify_all();
}

void StreamReader::threadMain() {
  for (;;) {
    Job job;
    uint32_t serial;
    {
      std::unique_lock<std::mutex> lock(lock_);
      wake_.wait(lock, [this] { return stopping_ || havePending_; });
      if (stopping_) {
        serving_ = false;
        wake_.notify_all();
        return;
      }
      job = pending_;
      havePending_ = false;
      serial = latest_.load();
      serving_ = true;
    }
    serve(job, serial);
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (!havePending_) serving_ = false;
    }
    wake_.notify_all();
  }
}

void StreamReader::serve(const Job& job, uint32_t serial) {
  if (!transport_) return;
  Playback& pb = playback_;
  const uint32_t generation = pb.generation.load();
  if (job.report) {
    reportFailure(job.report, generation);
    return;
  }
  ReopenPlan plan = reopenPlan(job.kind, pb);
  mine_ = serial;
  auto mine = [&] { return latest_.load() == serial; };
  switch (job.kind) {
    case ReopenKind::Start:
      runPlan(plan);
      return;
    case ReopenKind::HandOver:
      if (reopened(runPlan(plan)) && pb.current(generation) && mine()) pb.playbackOpen = true;
      return;
    case ReopenKind::Stall:
      // Answers that were no stream, once it has played: asked again after a
      // back-off, until the ride-out's budget is spent.
      if (const int refused = figures().refusedAnswers; refused > 0 && ridesOut(plan)) {
        const RideOutDecision d = decideRideOut(refused, pb.stats.msSinceLastByte());
        if (d.giveUp) {
          pb.refused = true;
          close();
          reportFailure(plan.requestFailedText, generation);
          return;
        }
        if (!pause(d.pauseMs, plan)) return;
      }
      if (job.value) plan = outagePlan(pb);
      runPlan(plan);
      return;
    case ReopenKind::NextRange:
      plan.lastBlock = job.value;
      plan.reuseConnection = job.total != 0;
      if (!pause(kRangeReconnectPauseMs, plan)) return;
      transport_->expectNewAnswer();
      runPlan(plan);
      return;
    case ReopenKind::NextBatch:
      plan.reuseConnection = job.total != 0;
      sleepMs(kBatchReconnectPauseMs);
      transport_->expectNewAnswer();
      runPlan(plan);
      return;
    case ReopenKind::Seek: {
      // The old position's receive thread must be gone before its buffer is cleared.
      std::unique_ptr<Thread> receiver = takeReceiveThread();
      retireThread(receiver, kSeekReceiverGraceMs);
      if (!pb.current(generation) || !mine()) return;
      clearFlvDownloadForSeek(pb);
      if (pb.queues) pb.queues->flush();
      transport_->rewind(job.value, job.total);
      plan.request.start = job.value;
      if (reopened(runPlan(plan)) && pb.current(generation) && mine()) pb.seek = SeekState::Refilling;
      return;
    }
  }
}

bool StreamReader::alive(const ReopenPlan& plan) const {
  const Playback& pb = playback_;
  if (latest_.load() != mine_ || !pb.current(plan.generation)) return false;
  switch (plan.kind) {
    case ReopenKind::Start:
      // A back-to-portal (or exit) during the loops ends them: nothing may be started for it.
      return pb.playbackOpen.load();
    case ReopenKind::HandOver:
    case ReopenKind::Seek:
      return true;
    case ReopenKind::Stall:
    case ReopenKind::NextRange:
    case ReopenKind::NextBatch:
      return pb.downloading.load();
  }
  return false;
}

bool StreamReader::pause(int ms, const ReopenPlan& plan) const {
  while (ms > 0) {
    const int step = ms > 1000 ? 1000 : ms;
    sleepMs(step);
    ms -= step;
    if (!alive(plan)) return false;
  }
  return alive(plan);
}

bool StreamReader::afterConnect(const ReopenPlan& plan) {
  Playback& pb = playback_;
  const PlayerApp& a = app();
  RequestInputs in;
  in.live = plan.kind == ReopenKind::NextBatch;
  in.lastBlock = plan.lastBlock;
  in.limit = a.LIMIT;
  switch (plan.kind) {
    case ReopenKind::Seek:
      pb.needKeyFrame = true;
      [[fallthrough]];
    case ReopenKind::Start:
      pb.downloading = true;
      startReceiving();
      return true;
    case ReopenKind::HandOver:
      if (!pb.downloading.load()) {
        pb.downloading = true;
        startReceiving();
      }
      return true;
    case ReopenKind::Stall:
      return true;
    case ReopenKind::NextBatch:
      // Held after a stall and far behind the edge by now: join it again and
      // skip the gap rather than replay it.
      if (liveRejoinDue(pb) || (pb.targets.heldByStall.load() && liveFarBehind(pb.targets))) requestLiveRejoin(pb);
      // A batch filled to its count from what the server already had: the
      // player is behind the edge and asks again at once.
      in.behind = lastSent_.live && lastSent_.sequence >= 0 && lastSent_.count > 0 &&
                  pb.livePosition.lastRead.load() != LivePosition::kNone &&
                  static_cast<int64_t>(pb.livePosition.lastRead.load()) >=
                      static_cast<int64_t>(lastSent_.sequence) + lastSent_.count - 1;
      in.lastCount = lastSent_.live ? lastSent_.count : 0;
      [[fallthrough]];
    case ReopenKind::NextRange: {
      // The fill when the answer ended decides whether to wait at all.
      in.bufferPercent = pb.bufferPercent.load();
      in.playState = pb.playState.load();
      const RequestDecision d = decideNextRequest(in);
      paced_ = !d.send;
      pacedLength_ = d.length;
      pacedCount_ = d.count;
      return pause(d.waitMs, plan);
    }
  }
  return true;
}

bool StreamReader::beforeRequest(const ReopenPlan& plan, StreamRequest& r, int) {
  Playback& pb = playback_;
  const PlayerApp& a = app();
  switch (plan.kind) {
    case ReopenKind::Stall:
      // Far behind the edge after the stall or outage: join it again and skip the gap.
      if (pb.live && (liveRejoinDue(pb) || liveFarBehind(pb.targets))) requestLiveRejoin(pb);
      // As many packets as the batches before it asked: 50 would cut a join
      // short of its last whole segment, and the picture would wait a
      // segment more for the rest of its refill.
      if (r.live) r.count = liveCatchUpCount(r.count, lastSent_.live ? lastSent_.count : 0, false);
      [[fallthrough]];
    case ReopenKind::Start:
      r.start = figures().position;
      r.sequence = pb.livePosition.startSeq();
      return true;
    case ReopenKind::HandOver:
      r.start = figures().position;
      r.sequence = -1;
      return true;
    case ReopenKind::Seek:
      r.sequence = pb.livePosition.startSeq();
      return true;
    case ReopenKind::NextRange:
    case ReopenKind::NextBatch: {
      const bool live = plan.kind == ReopenKind::NextBatch;
      r.start = figures().position;
      if (live) r.sequence = pb.livePosition.startSeq();
      if (!paced_) {
        if (live) r.count = pacedCount_;
        else r.length = pacedLength_;
        return true;
      }
      // A well-filled buffer: the rule by the fill read before every try.
      RequestInputs in;
      in.live = live;
      in.step = RequestStep::Paced;
      in.limit = a.LIMIT;
      for (;;) {
        in.bufferPercent = pb.bufferPercent.load();
        in.playState = pb.playState.load();
        const RequestDecision d = decideNextRequest(in);
        if (!pause(d.waitMs, plan)) return false;
        if (d.send) {
          if (live) r.count = d.count;
          else r.length = d.length;
          return true;
        }
        in.step = d.next;
      }
    }
  }
  return true;
}

void StreamReader::afterSent(const ReopenPlan& plan) {
  if (plan.kind != ReopenKind::Start && plan.kind != ReopenKind::HandOver) return;
  playback_.requestOk = true;
  addToHistory(playback_);
}

ReopenOutcome StreamReader::reopen(const ReopenPlan& plan) {
  mine_ = latest_.load();
  return runPlan(plan);
}

bool StreamReader::ridesOut(const ReopenPlan& plan) const {
  // A reconnection of a stream that has played; the start and a seek keep their bounds.
  const bool reconnection =
      plan.kind == ReopenKind::Stall || plan.kind == ReopenKind::NextRange || plan.kind == ReopenKind::NextBatch;
  return reconnection && plan.attempts > 0 && playback_.stats.played();
}

int StreamReader::quickConnectMs(const ReopenPlan& plan, bool riding) const {
  if (plan.connectTimeoutMs <= 0) return 0;
  // A dead zone past its quick tries is tried seldom, and each try may wait
  // the whole time: a link whose answers come late must get through at last.
  if (riding && playback_.stats.msSinceLastByte() >= kOutageQuickTriesMs) return 0;
  // Never much shorter than the last connect took, or a link slow to answer
  // would time out every try.
  const int64_t bySpeed = static_cast<int64_t>(lastConnectMs_) * 3;
  return bySpeed > plan.connectTimeoutMs ? static_cast<int>(std::min<int64_t>(bySpeed, kConnectTimeoutMs))
                                         : plan.connectTimeoutMs;
}

bool StreamReader::raceConnects(const ReopenPlan& plan, int quickMs, int windowMs, int maxLaunches, int& launched) {
  ConnectRace race;
  race.timeoutMs = quickMs;
  // At most so many pending: a longer wait for each spaces them wider.
  race.spacingMs = std::max(plan.attemptSpacingMs, (quickMs + kOutageConnectsInFlight - 1) / kOutageConnectsInFlight);
  race.maxInFlight = kOutageConnectsInFlight;
  race.windowMs = windowMs;
  race.maxLaunches = maxLaunches;
  race.keepGoing = [this, &plan] { return alive(plan); };
  const bool connected = transport_->connectRace(race);
  launched = race.launched;
  if (connected) lastConnectMs_ = race.connectMs;
  return connected;
}

ReopenOutcome StreamReader::runPlan(const ReopenPlan& bounded) {
  if (!transport_) return ReopenOutcome::Gone;
  // Riding out, the tries are bounded by the ride-out's budget and spaced by
  // its back-off instead of TIMES and the connect phase.
  const bool riding = ridesOut(bounded);
  ReopenPlan plan = bounded;
  if (riding) {
    plan.attempts = kRideOutMaxTries;
    plan.connectBudgetMs = 0;
  }
  const bool tries = plan.attempts > 0;
  int failures = 0;
  bool spent = false;  // riding out: the budget ran out
  // After a failed try; false ends the phase (gone, or the budget spent).
  auto pauseBetween = [&](int attempt) {
    if (riding) {
      const int64_t silent = playback_.stats.msSinceLastByte();
      const RideOutDecision d = decideRideOut(++failures, silent);
      if (d.giveUp) return !(spent = true);
      // A young outage is tried by the race of connects, which spaces them
      // itself; a dead zone that lasts then backs off.
      if (plan.attemptSpacingMs > 0 && silent < kOutageQuickTriesMs) return alive(plan);
      return pause(d.pauseMs, plan);
    }
    if (attempt + 1 >= plan.attempts || plan.pauseAfterFailureMs <= 0) return true;
    return pause(plan.pauseAfterFailureMs, plan);
  };
  // The connect phase; Sent here means connected.
  auto connectPhase = [&]() -> ReopenOutcome {
    const uint32_t startedAt = tickCount();
    // Each attempt has its share of the phase: a refused connect returns at
    // once, and a server restarting for a second must not use up every try.
    const int slotMs = plan.connectBudgetMs > 0 ? plan.connectBudgetMs / plan.attempts : 0;
    bool connected = false;
    for (int i = 0; i < plan.attempts; ++i) {
      if (!alive(plan)) return ReopenOutcome::Gone;
      // A connect that waits for its time-out takes no more than the phase has left.
      int timeoutMs = kConnectTimeoutMs;
      int64_t left = 0;
      if (plan.connectBudgetMs > 0) {
        left = plan.connectBudgetMs - static_cast<int64_t>(tickCount() - startedAt);
        if (left <= 0) break;
        if (left < timeoutMs) timeoutMs = static_cast<int>(left);
      }
      const int quick = quickConnectMs(plan, riding);
      if (quick > 0) {
        // Short connects that overlap, for the rest of the phase (or of the
        // quick tries, riding out): one race is one try of the ride-out.
        int64_t windowMs = left;
        if (windowMs <= 0) windowMs = riding ? kOutageQuickTriesMs - playback_.stats.msSinceLastByte() : quick;
        windowMs = std::clamp<int64_t>(windowMs, plan.attemptSpacingMs, kOutageQuickTriesMs);
        int launched = 0;
        if (raceConnects(plan, quick, static_cast<int>(windowMs), plan.attempts - i, launched)) {
          connected = true;
          break;
        }
        i += std::max(launched, 1) - 1;
        if (!pauseBetween(i)) {
          if (spent) break;
          return ReopenOutcome::Gone;
        }
        continue;
      }
      const uint32_t triedAt = tickCount();
      if (transport_->connect(timeoutMs)) {
        lastConnectMs_ = static_cast<int32_t>(tickCount() - triedAt);
        connected = true;
        break;
      }
      // Refused before this playback had a single byte: nobody is there, and
      // the user hears so soon; once the stream has answered, the whole phase
      // is for finding it again.
      if (transport_->connectRefused() && playback_.stats.bodyBytes.load() == 0 &&
          static_cast<int64_t>(tickCount() - startedAt) >= kRefusedBeforeAnyByteMs)
        break;
      const auto took = static_cast<int32_t>(tickCount() - triedAt);
      const int waitFor = slotMs > plan.attemptSpacingMs ? slotMs : plan.attemptSpacingMs;
      if (took >= 0 && took < waitFor && i + 1 < plan.attempts) {
        if (!alive(plan)) return ReopenOutcome::Gone;
        sleepMs(waitFor - took);
      }
      if (!pauseBetween(i)) {
        if (spent) break;
        return ReopenOutcome::Gone;
      }
    }
    if (!connected) {
      reportFailure(plan.connectFailedText, plan.generation);
      return ReopenOutcome::ConnectFailed;
    }
    return ReopenOutcome::Sent;
  };
  bool reuse = plan.reuseConnection && tries;
  if (tries && !reuse) {
    const ReopenOutcome c = connectPhase();
    if (c != ReopenOutcome::Sent) return c;
  }
  if (!alive(plan)) return ReopenOutcome::Gone;
  if (!afterConnect(plan)) return ReopenOutcome::Gone;
  if (!tries) return ReopenOutcome::NotAsked;

  for (int i = 0; i < plan.attempts; ++i) {
    if (!alive(plan)) return ReopenOutcome::Gone;
    StreamRequest r = plan.request;
    if (!beforeRequest(plan, r, i)) return ReopenOutcome::Gone;
    // Every "flive" answer is a new FLV stream with its own file header.
    if (!r.live && playback_.flive) playback_.streamStart = true;
    // On a kept connection only while the server has not closed it meanwhile.
    const bool sendable = !reuse || transport_->figures().keepsConnection;
    if (sendable && transport_->send(r)) {
      lastSent_ = r;
      playback_.stats.requests.fetch_add(1);
      afterSent(plan);
      return ReopenOutcome::Sent;
    }
    if (reuse) {
      // The kept connection is gone or would not take it: a new one, and the
      // same request.
      reuse = false;
      transport_->close();
      transport_->expectNewAnswer();
      const ReopenOutcome c = connectPhase();
      if (c != ReopenOutcome::Sent) return c;
      --i;
      continue;
    }
    if (!pauseBetween(i)) {
      if (spent) break;
      return ReopenOutcome::Gone;
    }
  }
  reportFailure(plan.requestFailedText, plan.generation);
  return ReopenOutcome::RequestFailed;
}

void StreamReader::open(ReopenKind kind) { post(Job{kind, 0, 0}); }

void StreamReader::nextRange(int32_t lastBlock) {
  // An answer with a length and no "Connection: close" leaves its connection
  // for the next request; any other is closed now, as it always was.
  const bool keep = figures().keepsConnection;
  if (!keep) close();
  post(Job{ReopenKind::NextRange, lastBlock, keep ? 1 : 0});
}

void StreamReader::nextBatch() {
  const bool keep = figures().keepsConnection;
  if (!keep) close();
  post(Job{ReopenKind::NextBatch, 0, keep ? 1 : 0});
}

void StreamReader::seekTo(int32_t offset, int32_t totalBytes) {
  close();
  post(Job{ReopenKind::Seek, offset, totalBytes});
}

bool StreamReader::reconnectAfterStall(bool outage) {
  if (busy() || !transport_) return false;
  transport_->clearBadResponse();
  close();
  transport_->expectNewAnswer();
  if (playback_.live) requestLiveResync(playback_);
  playback_.stats.reconnects.fetch_add(1);
  post(Job{ReopenKind::Stall, outage ? 1 : 0, 0});
  return true;
}

void StreamReader::report(const char16_t* text) { post(Job{ReopenKind::Start, 0, 0, text}); }

void StreamReader::close() {
  if (transport_) transport_->close();
}

bool StreamReader::busy() const {
  std::lock_guard<std::mutex> lock(lock_);
  return serving_ || havePending_;
}

bool StreamReader::waitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> lock(lock_);
  return wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !serving_ && !havePending_; });
}

void StreamReader::stop(int graceMs) {
  std::unique_ptr<Thread> thread;
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
    havePending_ = false;
    latest_.fetch_add(1);
    thread = std::move(thread_);
  }
  wake_.notify_all();
  retireThread(thread, graceMs);
}

std::unique_ptr<Thread> StreamReader::takeReceiveThread() {
  std::lock_guard<std::mutex> lock(lock_);
  return std::move(receiveThread_);
}

bool StreamReader::receiving() const {
  std::lock_guard<std::mutex> lock(lock_);
  return receiveThread_ && receiveThread_->running();
}

StreamFigures StreamReader::figures() const { return transport_ ? transport_->figures() : StreamFigures{}; }

void StreamReader::clearBadResponse() {
  if (transport_) transport_->clearBadResponse();
}

void StreamReader::startReceiving() {
  std::lock_guard<std::mutex> lock(lock_);
  if (stopping_ || !transport_) return;
  if (receiveThread_ && receiveThread_->running()) return;
  receiveThread_.reset();  // ended: joined by its destructor
  Playback* pb = &playback_;
  ReceiverPlayback rp;
  rp.flive = pb->flive;
  rp.generation = pb->generation.load();
  rp.currentGeneration = &playbackGenerationCounter();
  rp.receiverWanted = &pb->downloading;
  rp.onData = [pb](const uint8_t* data, int32_t count) { deliverBlock(*pb, data, count); };
  rp.endOfFile = [pb] { onFlvEndOfFile(*pb); };
  std::shared_ptr<Playback> keep = pb->weak_from_this().lock();
  std::shared_ptr<StreamTransport> transport = transport_;
  receiveThread_ = Thread::start("receive", [keep, transport, rp]() mutable {
    transport->receive(rp);
    keep.reset();
    return 0;
  });
}

}  // namespace lanterna
