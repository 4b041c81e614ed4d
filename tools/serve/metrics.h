// What GET /metrics reports, in the Prometheus text format: connections,
// viewers per channel and mode, requests and bytes by form, refusals,
// drops and each live channel's sequence number. Counters that every
// answer touches live per worker (one writer each, no shared cache line);
// a scrape adds them up.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lanterna::serve {

enum class Form : uint8_t { Portal, Description, Vod, Live, Flive, Ingest, Metrics, Other, Count };
const char* formName(Form f);

// One worker's counters: written only on its thread, read by a scrape.
struct WorkerCounters {
  std::array<std::atomic<uint64_t>, size_t(Form::Count)> requests{}, bytes{};
  std::array<std::atomic<uint64_t>, 6> byClass{};  // answers by status class, 1xx .. 5xx
  std::atomic<uint64_t> deadlineCloses{0};         // connections closed by a deadline
  void count(Form f, int status, uint64_t sent) {
    requests[size_t(f)].fetch_add(1, std::memory_order_relaxed);
    bytes[size_t(f)].fetch_add(sent, std::memory_order_relaxed);
    if (status >= 100 && status < 600) byClass[size_t(status / 100)].fetch_add(1, std::memory_order_relaxed);
  }
};

// Viewers of one channel right now: open flive streams, and live requests
// in progress (a caught-up live viewer has one waiting at the edge nearly
// all the time, so this is about how many watch, or how many edges ask).
struct ChannelGauges {
  std::atomic<int> flive{0}, live{0};
};

// Holds one count up for as long as it lives.
class GaugeHold {
 public:
  GaugeHold(std::shared_ptr<ChannelGauges> g, std::atomic<int> ChannelGauges::*which)
      : g_(std::move(g)), which_(which) {
    ((*g_).*which_).fetch_add(1, std::memory_order_relaxed);
  }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;
  ~GaugeHold() { ((*g_).*which_).fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::shared_ptr<ChannelGauges> g_;
  std::atomic<int> ChannelGauges::*which_;
};

// What the server as a whole counts.
struct ServerCounters {
  std::atomic<uint64_t> refusedFull{0};        // 503 at accept: --max-connections reached
  std::atomic<uint64_t> refusedPerAddress{0};  // 503 at accept: that address's share taken
  std::atomic<uint64_t> dropsBehind{0};        // flive viewers dropped for falling behind
  std::mutex lock;
  std::map<std::string, std::shared_ptr<ChannelGauges>> channels;
  std::shared_ptr<ChannelGauges> channel(const std::string& name);
};

// A scrape's inputs, gathered by the server.
struct MetricsSnapshot {
  int connections = 0;
  std::array<uint64_t, size_t(Form::Count)> requests{}, bytes{};
  std::array<uint64_t, 6> byClass{};
  uint64_t refusedFull = 0, refusedPerAddress = 0, dropsBehind = 0, deadlineCloses = 0;
  uint64_t mediaHeld = 0, mediaLoads = 0;  // parsed files in memory; times a file was parsed
  struct Channel {
    std::string name;
    int flive = 0, live = 0;
    bool hasSequence = false;
    int64_t sequence = 0;  // the live edge: the next sequence number to be handed out
    // Fed from outside (a push or a pull): whether a source is on, the media
    // bytes it has brought, and their rate over the last seconds.
    bool ingest = false, sourceOn = false;
    uint64_t ingestBytes = 0, ingestBitsPerSecond = 0;
  };
  std::vector<Channel> channels;  // by name
  // Further lines in the same format, e.g. the ingest's bitrate and state per channel.
  std::string extra;
};

std::string metricsText(const MetricsSnapshot& m);

// Whether peer (as the server names addresses) may read the metrics: a
// loopback address when loopback is trusted, or one named in from.
bool mayReadMetrics(const std::string& peer, bool loopback, const std::vector<std::string>& from);

}  // namespace lanterna::serve
