/*
 * Appends one timestamped line per answer to a file that reopen() can replace while line() is in
 * use, both taking the same lock around the shared FILE pointer.
 */
#include "tools/serve/access_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace lanterna::serve {

AccessLog::~AccessLog() {
  if (file_) std::fclose(file_);
}

bool AccessLog::open(const std::string& path, std::string& error) {
  // Set without the lock, so open() belongs before other threads call line().
  path_ = path;
  if (path.empty()) return true;
  return reopen(error);
}

bool AccessLog::reopen(std::string& error) {
  if (path_.empty()) return true;
  FILE* f = std::fopen(path_.c_str(), "a");
  if (!f) {
    error = "cannot open log " + path_ + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> g(lock_);
  if (file_) std::fclose(file_);
  file_ = f;
  return true;
}

void AccessLog::line(const std::string& peer, const std::string& request, int status, uint64_t bytes,
                     const std::string& part) {
  if (path_.empty()) return;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  std::lock_guard<std::mutex> g(lock_);
  // Null when a path was set but its first opening failed; the line is then dropped.
  if (!file_) return;
  std::fprintf(file_, "%s %s \"%s\" %d %llu%s%s\n", when, peer.c_str(), request.c_str(), status,
               static_cast<unsigned long long>(bytes), part.empty() ? "" : " ", part.c_str());
  std::fflush(file_);
}

}  // namespace lanterna::serve
