// Pulled sources: --pull NAME=URL reads anything libavformat opens (rtmp://,
// srt://, http:// FLV, udp:// MPEG-TS, a file), rewraps it as FLV and feeds
// it into the channel NAME exactly as a push would be, one thread per pull.
// When the source ends or fails it is opened again after a back-off that
// grows to 30 s; a pull that fails many times in a row gives up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/serve/ingest.h"

namespace lanterna::serve {

struct PullSpec {
  std::string name, url;
};

// "NAME=URL"; false with error set when NAME is no channel name or URL is empty.
bool parsePullSpec(const std::string& text, PullSpec& out, std::string& error);

// Whether this build can pull at all (it needs libavformat).
bool pullSupported();

class Puller {
 public:
  using Log = std::function<void(const std::string&)>;
  static constexpr int kMaxFailures = 120;  // attempts in a row that bring no media, then it gives up

  Puller(PullSpec spec, std::shared_ptr<LiveChannel> channel, Log log);
  ~Puller();
  Puller(const Puller&) = delete;
  Puller& operator=(const Puller&) = delete;

  void start();
  void stop();  // ends the thread, waiting for it; safe to call twice

  struct Guard;  // libavformat's interrupt callback data

 private:
  void run();
  bool pullOnce();  // true when media came in
  bool pause(int64_t ms);  // false when asked to stop

  PullSpec spec_;
  std::shared_ptr<LiveChannel> channel_;
  Log log_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace lanterna::serve
