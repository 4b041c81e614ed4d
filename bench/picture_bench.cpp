// The full-screen and window-mode picture work against references measured
// in the same run: libswscale's bilinear scaler on the same RGB565 pictures,
// and memcpy of the same bytes for the quarter turn. The ratios are printed
// at the end (below 1.0 means faster than the reference).
#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

#include "video/rotate_scale.h"

namespace {

// Times turning and scaling of 16-bit pictures, each beside a reference that works on the same
// pixels. The source picture comes from a fixed seed, so its content is the same in every run, and
// it and its turned copy are built once, on first use, then shared read-only. Each loop writes
// into a buffer of its own, and the DoNotOptimize and ClobberMemory calls keep the compiler from
// dropping those writes. After the table, main divides the times pair by pair and holds each ratio
// against its goal.
std::vector<uint16_t> randomPicture(int w, int h) {
  std::mt19937 gen(42);
  std::vector<uint16_t> p(static_cast<size_t>(w) * h);
  for (auto& v : p) v = static_cast<uint16_t>(gen());
  return p;
}

const std::vector<uint16_t>& decoded() {  // 320 x 240, as the decoder hands it over
  static const std::vector<uint16_t> p = randomPicture(320, 240);
  return p;
}

const std::vector<uint16_t>& turned() {  // 240 x 320, the P1 rotation result
  static const std::vector<uint16_t> p = [] {
    std::vector<uint16_t> t(240 * 320);
    // The stride is given in pixels and equals the turned width, so rows follow each other without
    // padding. Calling decoded() here builds the source first if nothing has used it yet.
    lanterna::rotatePicture(t.data(), 240, decoded().data(), 320, 240, lanterna::kTurnClockwise);
    return t;
  }();
  return p;
}

// Shared by both swscale references. The context and the target are made before the loop, so only
// sws_scale itself is timed.
void swsScale(benchmark::State& state, int sw, int sh, int tw, int th, const std::vector<uint16_t>& src) {
  SwsContext* ctx = sws_getContext(sw, sh, AV_PIX_FMT_RGB565, tw, th, AV_PIX_FMT_RGB565, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  if (!ctx) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  std::vector<uint16_t> dst(static_cast<size_t>(tw) * th);
  // RGB565 is a packed format, so only the first of the four planes is used.
  const uint8_t* srcPlanes[4] = {reinterpret_cast<const uint8_t*>(src.data()), nullptr, nullptr, nullptr};
  // swscale counts strides in bytes, at two per pixel: a 240 pixel row is 480 bytes.
  const int srcStride[4] = {sw * 2, 0, 0, 0};
  uint8_t* dstPlanes[4] = {reinterpret_cast<uint8_t*>(dst.data()), nullptr, nullptr, nullptr};
  const int dstStride[4] = {tw * 2, 0, 0, 0};
  for (auto _ : state) {
    // The whole picture goes in as one slice, from row 0 for sh rows.
    sws_scale(ctx, srcPlanes, srcStride, 0, sh, dstPlanes, dstStride);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
}

void BM_Rotate_P1(benchmark::State& state) {
  std::vector<uint16_t> t(240 * 320);
  for (auto _ : state) {
    lanterna::rotatePicture(t.data(), 240, decoded().data(), 320, 240, lanterna::kTurnClockwise);
    benchmark::DoNotOptimize(t.data());
    benchmark::ClobberMemory();
  }
  // 240 * 320 * 2 is 153600 bytes per iteration, the same count as in the memcpy benchmark, so the
  // throughput columns compare directly.
  state.SetBytesProcessed(state.iterations() * 240 * 320 * 2);
}

void BM_Rotate_P1_CounterClockwise(benchmark::State& state) {
  std::vector<uint16_t> t(240 * 320);
  for (auto _ : state) {
    lanterna::rotatePicture(t.data(), 240, decoded().data(), 320, 240, lanterna::kTurnCounterClockwise);
    benchmark::DoNotOptimize(t.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 240 * 320 * 2);
}

// Reads the same source and writes as many bytes as the quarter turn, but in order, so the ratio
// shows what the reordering of pixels costs.
void BM_Memcpy_SameBytes(benchmark::State& state) {
  std::vector<uint16_t> t(240 * 320);
  for (auto _ : state) {
    std::memcpy(t.data(), decoded().data(), 240 * 320 * 2);
    benchmark::DoNotOptimize(t.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 240 * 320 * 2);
}

// Doubles both sides, 240 to 480 and 320 to 640, starting from the picture already turned.
void BM_Scale_P1_480x640(benchmark::State& state) {
  std::vector<uint16_t> t(480 * 640);
  for (auto _ : state) {
    lanterna::scalePicture(t.data(), 480, 640, turned().data(), 240, 320);
    benchmark::DoNotOptimize(t.data());
    benchmark::ClobberMemory();
  }
}

// The scaler reads what the turn has just written to r, so the order is fixed. Its reference only
// scales, so the turn counts wholly against our side.
void BM_RotateScale_P1_480x640(benchmark::State& state) {
  std::vector<uint16_t> r(240 * 320), t(480 * 640);
  for (auto _ : state) {
    lanterna::rotatePicture(r.data(), 240, decoded().data(), 320, 240, lanterna::kTurnClockwise);
    lanterna::scalePicture(t.data(), 480, 640, r.data(), 240, 320);
    benchmark::DoNotOptimize(t.data());
    benchmark::ClobberMemory();
  }
}

// Source sides are 240 by 320 here because turned() has them swapped.
void BM_Sws_P1_480x640(benchmark::State& state) { swsScale(state, 240, 320, 480, 640, turned()); }

// Shrinks the unturned picture to three quarters on both sides: 320 to 240 and 240 to 180.
void BM_Scale_Window_240x180(benchmark::State& state) {
  std::vector<uint16_t> t(240 * 180);
  for (auto _ : state) {
    lanterna::scalePicture(t.data(), 240, 180, decoded().data(), 320, 240);
    benchmark::DoNotOptimize(t.data());
    benchmark::ClobberMemory();
  }
}

void BM_Sws_Window_240x180(benchmark::State& state) { swsScale(state, 320, 240, 240, 180, decoded()); }

// The reporter files times under these function names, and main looks them up as strings. After a
// rename without the same change in the table there, that row silently disappears.
BENCHMARK(BM_Rotate_P1);
BENCHMARK(BM_Rotate_P1_CounterClockwise);
BENCHMARK(BM_Memcpy_SameBytes);
BENCHMARK(BM_Scale_P1_480x640);
BENCHMARK(BM_RotateScale_P1_480x640);
BENCHMARK(BM_Sws_P1_480x640);
BENCHMARK(BM_Scale_Window_240x180);
BENCHMARK(BM_Sws_Window_240x180);

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);  // swscale notes it cannot interpolate chroma for RGB565 output
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows, so anything left over is a mistyped option and ends the
  // program before any measuring.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  lanterna::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  struct Pair { const char* what; const char* ours; const char* reference; double goal; };
  const Pair pairs[] = {
      {"rotation / memcpy (goal <= 3.0)", "BM_Rotate_P1", "BM_Memcpy_SameBytes", 3.0},
      {"rotation ccw / memcpy (goal <= 3.0)", "BM_Rotate_P1_CounterClockwise", "BM_Memcpy_SameBytes", 3.0},
      {"P1 scale / swscale bilinear (goal <= 1.0, aim 0.5)", "BM_Scale_P1_480x640", "BM_Sws_P1_480x640", 1.0},
      {"P1 rotate+scale / swscale bilinear (goal <= 1.0)", "BM_RotateScale_P1_480x640", "BM_Sws_P1_480x640", 1.0},
      {"window 320x240->240x180 / swscale bilinear (goal <= 1.0)", "BM_Scale_Window_240x180",
       "BM_Sws_Window_240x180", 1.0},
  };
  std::printf("\nratios in this run:\n");
  for (const Pair& p : pairs) {
    const double ours = reporter.seconds(p.ours), reference = reporter.seconds(p.reference);
    // seconds() gives 0 for a benchmark that was filtered out or failed. Skipping the pair avoids
    // a division by zero and a meaningless row.
    if (ours <= 0 || reference <= 0) continue;
    const double ratio = ours / reference;
    // A ratio equal to the goal still passes: 0.3 ms against 0.1 ms is about 3.0, the limit for
    // the turn. Missing a goal changes only this text, not the exit code.
    std::printf("  %-60s %6.3f  %s\n", p.what, ratio, ratio <= p.goal ? "ok" : "ABOVE GOAL");
  }
  return 0;
}
