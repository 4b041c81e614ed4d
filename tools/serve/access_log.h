// The access log: one line per answer, appended. reopen() lets a rotated
// log be followed by a new file of the same name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace lanterna::serve {

class AccessLog {
 public:
  AccessLog() = default;
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;
  ~AccessLog();
  // Opens path for appending; false with error set. An empty path logs nothing.
  bool open(const std::string& path, std::string& error);
  // Opens the same path again; on failure the old file stays in use.
  bool reopen(std::string& error);
  bool enabled() const { return !path_.empty(); }
  // "TIME PEER \"REQUEST\" STATUS BYTES", and " PART" when part is not empty.
  void line(const std::string& peer, const std::string& request, int status, uint64_t bytes,
            const std::string& part = {});

 private:
  std::mutex lock_;
  std::string path_;
  FILE* file_ = nullptr;
};

}  // namespace lanterna::serve
