// Video decoding as the video thread does it (queue, access-unit gathering,
// libavcodec H.264, RGB565 conversion, the pacing bookkeeping) against bare
// libavcodec decoding of the same pictures. Both run over the 320x240 15 fps
// test clip; the ratio is printed last.
#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/player_app.h"
#include "media/packet_queue.h"
#include "media/play_ctr.h"
#include "playback/playback_ui.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "support/decode_fixtures.h"
#include "support/media_fixtures.h"

namespace lanterna {
namespace {

const test::ClipPackets& benchClip() {
  static test::ClipPackets clip = [] {
    test::ClipPackets c;
    test::loadClipPackets(test::makeFlvClip(4, 320, 240, 15), c);
    return c;
  }();
  return clip;
}

// Access units as the decoder receives them: the NAL units of one time stamp.
const std::vector<std::vector<uint8_t>>& accessUnits() {
  static std::vector<std::vector<uint8_t>> units = [] {
    std::vector<std::vector<uint8_t>> out;
    uint32_t ts = 0;
    for (const auto& p : benchClip().video) {
      if (out.empty() || p.timestamp != ts) out.emplace_back();
      ts = p.timestamp;
      out.back().insert(out.back().end(), p.bytes.begin(), p.bytes.end());
    }
    return out;
  }();
  return units;
}

void BM_BareLibavcodecDecode(benchmark::State& state) {
  const auto& units = accessUnits();
  if (units.empty()) return state.SkipWithError("no clip");
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int64_t pictures = 0;
  for (auto _ : state) {
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_open2(ctx, codec, nullptr);
    for (const auto& u : units) {
      av_new_packet(pkt, int(u.size()));
      std::memcpy(pkt->data, u.data(), u.size());
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      while (avcodec_receive_frame(ctx, frame) == 0) {
        ++pictures;
        av_frame_unref(frame);
      }
    }
    avcodec_free_context(&ctx);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  state.counters["pictures"] = benchmark::Counter(double(pictures), benchmark::Counter::kIsRate);
}

// No sleeps, and every picture "takes" a full frame interval, so nothing is
// presented: what is timed is the thread's decode and conversion path.
class NoWaitClock : public Clock {
 public:
  uint32_t tickCount() override { return ++now_; }
  void sleep(int) override {}

 private:
  std::atomic<uint32_t> now_{0};
};

void BM_VideoThreadDecodeConvert(benchmark::State& state) {
  const auto& clip = benchClip();
  if (clip.video.empty()) return state.SkipWithError("no clip");
  NoWaitClock clock;
  setClock(&clock);
  MediaQueues queues;
  Event run;
  run.set();
  StreamProperties stream;
  stream.frameInterval = 1;
  stream.videoWidth = 320;
  stream.videoHeight = 240;
  std::atomic<bool> open{false};
  // The video thread as a playback starts it, with nothing to present to.
  DecodingContext context;
  context.queues = &queues;
  context.runEvent = &run;
  context.playbackOpen = &open;
  context.stream = &stream;
  context.volume = &app().VOL;
  context.presentTarget = playbackPresentTarget;
  avClock().audioLatency = 1;
  avClock().audioTimestamp = 0x7FFFFFFF;
  int64_t pictures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& p : clip.video) queues.pushVideo(p.bytes.data(), int32_t(p.bytes.size()), p.timestamp);
    resetPlayCounters();
    open = true;
    state.ResumeTiming();
    auto t = Thread::start("video", [&context] { return videoThreadMain(context); });
    while (playCounters().decoded.load() < uint32_t(clip.videoFrames) && t->running()) std::this_thread::yield();
    open = false;
    run.set();
    t->wait(-1);
    pictures += playCounters().decoded.load();
  }
  setClock(nullptr);
  state.counters["pictures"] = benchmark::Counter(double(pictures), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BareLibavcodecDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VideoThreadDecodeConvert)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace lanterna

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lanterna::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ours = reporter.perIteration.find("BM_VideoThreadDecodeConvert");
  const auto bare = reporter.perIteration.find("BM_BareLibavcodecDecode");
  if (ours != reporter.perIteration.end() && bare != reporter.perIteration.end() && bare->second > 0) {
    std::printf("%d pictures 320x240: video thread decode+convert / bare libavcodec decode = %.2f\n",
                lanterna::benchClip().videoFrames, ours->second / bare->second);
  }
  benchmark::Shutdown();
  return 0;
}
