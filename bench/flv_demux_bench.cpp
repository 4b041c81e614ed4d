// Demultiplexing one in-memory FLV file (about 20 MB, H.264 baseline + AAC):
// our reader, tag by tag into the packet queues and drained again the way the
// decoding threads do, against libavformat's FLV demuxer reading the same
// bytes through a memory AVIOContext with av_read_frame. The ratio printed at
// the end is libavformat's time over ours (above 1: ours is faster).
#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "media/flv_reader.h"
#include "media/packet_queue.h"
#include "support/media_fixtures.h"

namespace {

using namespace lanterna;

// Both benchmarks walk the same bytes from start to end once per iteration, so their times compare
// directly. The bytes are loaded once, on the first call, and each benchmark asks for them before
// its timed loop, which keeps the making and reading of the file out of the figures. An empty
// vector means there is no file, and the benchmark then skips itself. Afterwards main looks both
// times up in the reporter and divides them.
const std::vector<uint8_t>& benchFile() {
  static const std::vector<uint8_t> bytes = [] {
    const std::string path = test::cachedMedia(
        "bench-flv-20mb.flv",
        "-f lavfi -i testsrc2=size=640x480:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
        "-vf noise=alls=30:allf=t -c:v libx264 -profile:v baseline -preset veryfast -pix_fmt yuv420p "
        "-b:v 4M -maxrate 4M -bufsize 2M -bf 0 -g 25 -c:a aac -ac 2 -ar 44100 -b:a 128k -t 40");
    return path.empty() ? std::vector<uint8_t>() : test::readFileBytes(path);
  }();
  return bytes;
}

// A pop that refuses ends the drain even while count() is above zero, so the loop cannot spin on a
// packet it fails to take.
void drainQueue(PacketQueue& q, std::vector<uint8_t>& dest, int64_t& bytes) {
  int32_t length = 0;
  uint32_t stamp = 0;
  while (q.count() > 0 && q.pop(dest, length, stamp)) bytes += length;
}

void BM_LanternaReadTag(benchmark::State& state) {
  const auto& file = benchFile();
  if (file.empty()) return state.SkipWithError("ffmpeg could not make the file");
  MediaQueues queues;
  FlvReader reader;
  reader.setQueues(&queues);
  // Made once and reused for every packet of every pass.
  std::vector<uint8_t> videoBuffer(kNominalVideoPacket), audioBuffer(kNominalAudioPacket);
  int64_t out = 0;
  for (auto _ : state) {
    // The reader has run to the end of the file in the previous pass, so each pass resets it
    // first.
    reader.resetReader();
    reader.baseArmed = 1;
    size_t used = 0;
    if (reader.checkHeader(file.data(), file.size(), used) != 0) return state.SkipWithError("bad header");
    size_t pos = used, batch = 0;
    while (pos < file.size()) {
      // A tag that consumes nothing must end the pass too: pos would stand still and the loop
      // would never finish.
      if (reader.readTag(file.data() + pos, file.size() - pos, used) != 0 || used == 0) break;
      pos += used;
      batch += used;
      // The consumers drain as the download hands on its 32 KB batches.
      if (batch >= 32768) {
        drainQueue(queues.videoQueue, videoBuffer, out);
        drainQueue(queues.audioQueue, audioBuffer, out);
        // The overshoot is not carried over: tags of 20000 and 15000 bytes drain at 35000, and the
        // next batch counts from 0.
        batch = 0;
      }
    }
    // Takes what came after the last full batch, so its packets do not pile up into the next pass.
    drainQueue(queues.videoQueue, videoBuffer, out);
    drainQueue(queues.audioQueue, audioBuffer, out);
  }
  benchmark::DoNotOptimize(out);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

struct MemoryInput {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int readMemory(void* opaque, uint8_t* buf, int size) {
  auto* in = static_cast<MemoryInput*>(opaque);
  // Cannot wrap below zero, because pos grows by at most what is left.
  const size_t left = in->size - in->pos;
  // libavformat expects this code at the end of the data, not a count of 0.
  if (left == 0) return AVERROR_EOF;
  // With 100000 bytes and requests of 32768, three calls are filled and the fourth gets 1696.
  const size_t n = std::min(left, size_t(size));
  std::memcpy(buf, in->data + in->pos, n);
  in->pos += n;
  return int(n);
}

void BM_LibavformatReadFrame(benchmark::State& state) {
  const auto& file = benchFile();
  if (file.empty()) return state.SkipWithError("ffmpeg could not make the file");
  const AVInputFormat* flv = av_find_input_format("flv");
  AVPacket* pkt = av_packet_alloc();
  int64_t out = 0;
  for (auto _ : state) {
    MemoryInput in{file.data(), file.size(), 0};
    constexpr int kIoBuffer = 32768;
    // Must come from av_malloc, since libavformat may free or replace the buffer itself.
    auto* ioBuffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
    // The 0 makes the context read-only, and without a seek callback the demuxer can only read
    // forwards.
    AVIOContext* io = avio_alloc_context(ioBuffer, kIoBuffer, 0, &in, readMemory, nullptr, nullptr);
    AVFormatContext* ctx = avformat_alloc_context();
    ctx->pb = io;
    if (avformat_open_input(&ctx, nullptr, flv, nullptr) < 0) return state.SkipWithError("open failed");
    while (av_read_frame(ctx, pkt) >= 0) {
      out += pkt->size;
      // The packet is reused, so its data reference is dropped before the next read.
      av_packet_unref(pkt);
    }
    avformat_close_input(&ctx);
    // Closing the input leaves a caller's own AVIOContext alone. The buffer is freed through io
    // because it may no longer be the one allocated above.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
  av_packet_free(&pkt);
  benchmark::DoNotOptimize(out);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

BENCHMARK(BM_LanternaReadTag)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LibavformatReadFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ours = reporter.perIteration.find("BM_LanternaReadTag");
  const auto theirs = reporter.perIteration.find("BM_LibavformatReadFrame");
  // A command-line filter can leave either benchmark out, and then no ratio is printed. With 30 ms
  // for libavformat and 24 ms for ours it prints 1.25.
  if (ours != reporter.perIteration.end() && theirs != reporter.perIteration.end() && ours->second > 0) {
    std::printf("FLV demux of %.1f MB: libavformat / ours = %.2f (goal: at least 1.00)\n",
                double(benchFile().size()) / 1e6, theirs->second / ours->second);
  }
  benchmark::Shutdown();
  return 0;
}
