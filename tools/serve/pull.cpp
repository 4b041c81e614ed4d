/*
 * Runs one thread that opens a source with libavformat, rewraps its H.264 video and AAC audio as
 * FLV and feeds the bytes to an IngestSession on the channel. run repeats pullOnce with a growing
 * wait between attempts. Within one attempt, packets go from av_read_frame through the FLV muxer
 * to takeBytes, which hands them to the session. stop_ is the shared signal: it ends the loops,
 * wakes pause and makes blocking reads return through interrupted. Without libavformat, pullOnce
 * only logs and ends the thread.
 */
#include "tools/serve/pull.h"

#include <algorithm>
#include <chrono>

#include "tools/serve/portal.h"

#if LANTERNA_SERVE_PULL
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}
#endif

namespace lanterna::serve {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kOpenMs = 15000;   // opening and probing a source may take this long
constexpr int64_t kQuietMs = 10000;  // a source that sends nothing for this long is opened again
constexpr int64_t kMaxBackOffMs = 30000;

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

bool parsePullSpec(const std::string& text, PullSpec& out, std::string& error) {
  // The first = splits, so the URL may hold more of them: a=b=c gives name a and url b=c. out can
  // be partly filled on false.
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
    error = "--pull takes NAME=URL";
    return false;
  }
  out.name = text.substr(0, eq);
  out.url = text.substr(eq + 1);
  if (!safeName(out.name) || out.name.find_first_of("?#%") != std::string::npos) {
    error = "--pull: " + out.name + " is no channel name";
    return false;
  }
  return true;
}

struct Puller::Guard {
  const std::atomic<bool>* stop;
  Clock::time_point progress;
  int64_t limitMs;
};

Puller::Puller(PullSpec spec, std::shared_ptr<LiveChannel> channel, Log log)
    : spec_(std::move(spec)), channel_(std::move(channel)), log_(std::move(log)) {}

Puller::~Puller() { stop(); }

// stop_ is never cleared, so a Puller runs once: a start after stop makes a thread that ends at
// once.
void Puller::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void Puller::stop() {
  {
    // stop_ is atomic, yet set under the lock: otherwise it could change between pause's test and
    // its sleep, the wake-up would be lost and join would wait out the pause.
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Puller::pause(int64_t ms) {
  std::unique_lock<std::mutex> g(lock_);
  wake_.wait_for(g, std::chrono::milliseconds(ms), [&] { return stop_.load(); });
  return !stop_;
}

void Puller::run() {
  int failures = 0;
  // Attempts without media are followed by waits of 1, 2, 4, 8, 16, then 30 s each. One that
  // brought media sets the wait back to 1 s and the count to 0.
  int64_t backOff = 1000;
  while (!stop_) {
    bool media = pullOnce();
    if (stop_) break;
    if (media) {
      failures = 0;
      backOff = 1000;
    } else if (++failures >= kMaxFailures) {
      log_("pull " + spec_.name + ": giving up after " + std::to_string(failures) + " attempts");
      break;
    }
    if (!pause(backOff)) break;
    backOff = std::min(backOff * 2, kMaxBackOffMs);
  }
}

#if LANTERNA_SERVE_PULL

bool pullSupported() { return true; }

namespace {

int interrupted(void* opaque) {
  auto* g = static_cast<Puller::Guard*>(opaque);
  return g->stop->load() || msSince(g->progress) > g->limitMs;
}

struct Wrap {
  IngestSession* session;
  int status = 0;
  std::string why;
};

int takeBytes(void* opaque, uint8_t* buf, int size) {  // FFmpeg 5 has no const here
  auto* w = static_cast<Wrap*>(opaque);
  // Once the session has refused, status stays set and later bytes do not reach it.
  if (w->status) return AVERROR_EXIT;
  w->status = w->session->feed(buf, size_t(size), w->why);
  return w->status ? AVERROR_EXIT : size;
}

std::string avError(int e) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(e, buf, sizeof buf);
  return buf;
}

}  // namespace

bool Puller::pullOnce() {
  av_log_set_level(AV_LOG_ERROR);
  // One 15 s limit covers opening and probing together, since progress is not renewed until the
  // read loop. guard must outlive in, which finish closes.
  Guard guard{&stop_, Clock::now(), kOpenMs};
  AVFormatContext* in = avformat_alloc_context();
  if (!in) return false;
  in->interrupt_callback = {interrupted, &guard};
  AVDictionary* opts = nullptr;
  // rw_timeout is in microseconds: 10000 ms * 1000 is 10 s.
  av_dict_set(&opts, "rw_timeout", std::to_string(kQuietMs * 1000).c_str(), 0);
  int r = avformat_open_input(&in, spec_.url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (r < 0) {
    log_("pull " + spec_.name + ": cannot open the source: " + avError(r));
    return false;  // avformat_open_input freed in
  }
  AVFormatContext* out = nullptr;
  AVIOContext* io = nullptr;
  IngestSession session(channel_);
  Wrap wrap{&session, 0, {}};
  bool media = false;
  int map[64];
  std::fill(std::begin(map), std::end(map), -1);
  auto finish = [&] {
    if (out) {
      if (io) {
        // libavformat may have replaced the buffer, so the one io holds now is freed, not the one
        // first allocated. avio_context_free does not free it.
        av_freep(&io->buffer);
        avio_context_free(&io);
      }
      avformat_free_context(out);
    }
    avformat_close_input(&in);
    return media;
  };
  if ((r = avformat_find_stream_info(in, nullptr)) < 0) {
    log_("pull " + spec_.name + ": no streams found: " + avError(r));
    return finish();
  }
  int video = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  int audio = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
  if (video < 0 || in->streams[video]->codecpar->codec_id != AV_CODEC_ID_H264) {
    log_("pull " + spec_.name + ": refused: " +
         (video < 0 ? std::string("no video") : "video codec " + std::string(avcodec_get_name(in->streams[video]->codecpar->codec_id))) +
         " (only H.264 is taken)");
    return finish();
  }
  if (audio >= 0 && in->streams[audio]->codecpar->codec_id != AV_CODEC_ID_AAC) {
    log_("pull " + spec_.name + ": audio codec " + avcodec_get_name(in->streams[audio]->codecpar->codec_id) +
         " left out (only AAC is taken)");
    audio = -1;
  }
  if (avformat_alloc_output_context2(&out, nullptr, "flv", nullptr) < 0 || !out) return finish();
  for (int s : {video, audio}) {
    if (s < 0 || s >= 64) continue;
    AVStream* o = avformat_new_stream(out, nullptr);
    if (!o || avcodec_parameters_copy(o->codecpar, in->streams[s]->codecpar) < 0) return finish();
    // The source container's tag may not be valid in FLV; 0 lets the muxer choose.
    o->codecpar->codec_tag = 0;
    o->time_base = in->streams[s]->time_base;
    map[s] = o->index;
  }
  constexpr int kIoBytes = 64 * 1024;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBytes));
  if (!buffer) return finish();
  io = avio_alloc_context(buffer, kIoBytes, 1, &wrap, nullptr, takeBytes, nullptr);
  if (!io) {
    av_free(buffer);
    return finish();
  }
  out->pb = io;
  // Flushing after each packet hands its bytes to the session without waiting for 64 KiB to
  // gather.
  out->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;
  AVDictionary* muxOpts = nullptr;
  // io cannot seek, so the muxer is told not to go back and fill in duration and file size.
  av_dict_set(&muxOpts, "flvflags", "no_duration_filesize", 0);
  r = avformat_write_header(out, &muxOpts);
  av_dict_free(&muxOpts);
  if (r < 0) {
    log_("pull " + spec_.name + ": cannot rewrap the source: " + avError(r));
    return finish();
  }
  log_("pull " + spec_.name + ": source open");
  guard.limitMs = kQuietMs;
  AVPacket* pkt = av_packet_alloc();
  while (pkt && !stop_) {
    // Renewed before each read, so time spent pausing below does not count as the source being
    // quiet.
    guard.progress = Clock::now();
    r = av_read_frame(in, pkt);
    if (r < 0) break;
    int s = pkt->stream_index;
    if (s < 0 || s >= 64 || map[s] < 0 || pkt->dts == AV_NOPTS_VALUE) {
      av_packet_unref(pkt);
      continue;
    }
    // Writing the header may have changed the output time base, so it is read from the stream
    // here: with 1/90000 in and 1/1000 out, 180000 becomes 2000.
    av_packet_rescale_ts(pkt, in->streams[s]->time_base, out->streams[map[s]]->time_base);
    pkt->stream_index = map[s];
    pkt->pos = -1;
    r = av_interleaved_write_frame(out, pkt);  // takes the packet
    // Checked before r, so the log gives the session's own reason and not just a general write
    // error.
    if (wrap.status) {
      log_("pull " + spec_.name + ": refused (" + std::to_string(wrap.status) + "): " + wrap.why);
      break;
    }
    if (r < 0) break;
    media = media || session.tags() > 0;
    // A source read faster than real time (a file) waits for its pace.
    while (session.heldMs() > IngestSession::kHoldMs) {
      int64_t due = session.release();
      if (due == 0 || !pause(due)) break;
    }
  }
  // What the end of a file left held still goes out in time.
  for (int64_t due; !stop_ && (due = session.release()) > 0;)
    if (!pause(due)) break;
  av_packet_free(&pkt);
  if (!stop_) log_("pull " + spec_.name + ": source ended" + (r < 0 && r != AVERROR_EOF ? ": " + avError(r) : ""));
  return finish();
}

#else

bool pullSupported() { return false; }

bool Puller::pullOnce() {
  log_("pull " + spec_.name + ": this build has no libavformat");
  // Ends run after this one attempt; otherwise it would retry until kMaxFailures.
  stop_ = true;
  return false;
}

#endif

}  // namespace lanterna::serve
