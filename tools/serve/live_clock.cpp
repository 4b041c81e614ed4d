/*
 * Gives live streams a time that carries on across restarts. The origin comes from a small text
 * file, or is the current time when that file is missing, and can then seed a LiveClock. The clock
 * reads wall time once in reset and from then on adds steady-clock time to it. The stored start
 * time and origin always change by opposite amounts, so their sum stays the wall time at start.
 */
#include "tools/serve/live_clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace lanterna::serve {
namespace {

const char kMagic[] = "lanterna-serve state 1\n";
const char kOriginKey[] = "origin-ms=";

}  // namespace

std::string defaultStatePath() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  // A relative or empty value is passed over, so the path never depends on the current folder.
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/lanterna-serve/state";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/state/lanterna-serve/state";
  return {};
}

bool writeStateFile(const std::string& path, int64_t originUnixMs, std::string& error) {
  std::filesystem::path p(path);
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  // The process id keeps two servers from sharing one temporary file, and staying in the target's
  // folder keeps the rename within one file system.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  std::string text = std::string(kMagic) + kOriginKey + std::to_string(originUnixMs) + "\n";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = "cannot write " + tmp + ": " + std::strerror(errno);
    return false;
  }
  // Synced before the rename, so the final name cannot come to lead to contents that never reached
  // the disk.
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
  int err = errno;
  // close stands first so that the descriptor is released even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    error = "cannot write " + path + ": " + std::strerror(err);
    return false;
  }
  // The rename lives in the folder: without syncing it a power loss may keep
  // the old name, and the numbers would start again after the next start.
  const std::string folder = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool loadOrCreateOrigin(const std::string& path, int64_t nowUnixMs, int64_t& originUnixMs, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file may be created; with any other error an origin may exist that must not
    // be replaced.
    if (errno != ENOENT) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    originUnixMs = nowUnixMs;
    return writeStateFile(path, originUnixMs, error);
  }
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  std::string text(buf, size_t(n > 0 ? n : 0));
  size_t at = text.find(kOriginKey);
  // sizeof counts the closing NUL, hence the minus one: "origin-ms=1700" leaves digits at "1700".
  const char* digits = at == std::string::npos ? nullptr : text.c_str() + at + sizeof kOriginKey - 1;
  char* end = nullptr;
  long long v = digits ? std::strtoll(digits, &end, 10) : 0;
  // The first line must open the text, and the number must end at a line feed or the end: "12x" is
  // refused.
  if (text.rfind(kMagic, 0) != 0 || !digits || end == digits || (*end != '\n' && *end != '\0') || v < 0) {
    error = path + " is not a lanterna-serve state file; move it away to start the live clocks anew";
    return false;
  }
  originUnixMs = v;
  return true;
}

void LiveClock::reset(int64_t originUnixMs) {
  start_ = std::chrono::steady_clock::now();
  // With the wall at 5000 and an origin of 1000 this stores 4000; moveOrigin(500) then makes it
  // 3500 and the origin 1500.
  startMs_.store(unixNowMs() - originUnixMs);
  origin_.store(originUnixMs);
}

void LiveClock::moveOrigin(int64_t byMs) {
  startMs_.fetch_sub(byMs);
  origin_.fetch_add(byMs);
  // Raised last, with release order: a thread that sees the new epoch also sees both moved values.
  epoch_.fetch_add(1, std::memory_order_release);
}

int64_t LiveClock::unixNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace lanterna::serve
