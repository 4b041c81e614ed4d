/*
 * Opens media files by name and keeps them for reuse in two separate ways. VodFiles holds open
 * descriptors for a single worker and takes no lock. MediaCache shares parsed files: get answers a
 * hit on the caller's side and sends a miss to the loader thread, where load parses the file and
 * stores the outcome. A kept file is matched by FileIdentity against a fresh stat, except where a
 * VodFiles watch has reported no change. In load, loadLock_ is taken before lock_, and lock_ is
 * never held while parsing.
 */
#include "tools/serve/media_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <vector>

#include "tools/serve/answer.h"
#include "tools/serve/http_meta.h"
#include "tools/serve/portal.h"

namespace lanterna::serve {
namespace {

// The bytes stay in the file, but the index grows with it: about 2% of a
// file this large, which bounds what one parsed file may hold in memory.
constexpr uint64_t kMaxMediaBytes = 1ull << 30;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Held by more than the cache's entry (and the entry's own live program).
bool inUse(const CachedMedia& m) {
  // The entry holds one reference to the file and its live program a second. With both present and
  // nobody else reading, the counts are 2 and 1, so a third file reference or a second live one
  // means use.
  long own = 1 + (m.live && m.live->file == m.file ? 1 : 0);
  return (m.file && m.file.use_count() > own) || (m.live && m.live.use_count() > 1);
}

}  // namespace

int openMedia(int dirFd, const std::string& name, int& status, struct stat& st) {
  if (!safeName(name)) {
    status = 403;
    return -1;
  }
  // O_NONBLOCK keeps a FIFO in the folder from blocking the open until a writer comes; fstat then
  // turns it away. O_NOFOLLOW makes a link fail with ELOOP.
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    status = errno == ELOOP ? 403 : 404;
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    status = 404;
    return -1;
  }
  return fd;
}

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

const std::string& OpenFile::validatorLines(int maxAge) {
  // The stored age starts at -1, so the first call with a real max-age builds the text. A call
  // with another age rewrites the string that earlier callers hold a reference to.
  if (maxAge != validatorsMaxAge_) {
    validatorsMaxAge_ = maxAge;
    validatorLines_ = "ETag: " + etag + "\r\nLast-Modified: " + modified + "\r\nCache-Control: public, max-age=" +
                      std::to_string(maxAge) + "\r\n";
  }
  return validatorLines_;
}

std::shared_ptr<OpenFile> VodFiles::open(int dirFd, const std::string& name, int& status) {
  if (!safeName(name)) {
    status = 403;
    return nullptr;
  }
  // Tried once only, at the first open, because the folder's descriptor is not known before.
  if (!watchTried_) {
    watchTried_ = true;
    watch_.watch(dirFd);
  }
  if (watch_.changed())
    for (auto& [kept, f] : files_) f->checked = false;
  // The quick path: a checked file is returned without a stat or an open.
  if (auto it = files_.find(name); it != files_.end() && it->second->checked) {
    it->second->used = sweeps_;
    return it->second;
  }
  struct stat st;
  // Looks at the link itself, not its target, so that a link can be told apart and answered with
  // 403.
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    status = 404;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    status = S_ISLNK(st.st_mode) ? 403 : 404;
    return nullptr;
  }
  auto it = files_.find(name);
  if (it != files_.end() && it->second->id.same(st)) {
    it->second->used = sweeps_;
    // Without a watch nothing would report a later change, so such a file stays unchecked and is
    // stat'ed at each request.
    it->second->checked = it->second->watchId >= 0;
    return it->second;
  }
  struct stat fst;
  int fd = openMedia(dirFd, name, status, fst);
  if (fd < 0) return nullptr;
  auto f = std::make_shared<OpenFile>();
  // From here f owns the descriptor, and an early return closes it through the destructor.
  f->fd = fd;
  // Watched first and stat'ed again after, so no change falls between the two.
  if (watch_.watchFile(fd, f->watchId) && ::fstat(fd, &fst) != 0) {
    // The destructor closes the file but does not end its watch, so that has to be done here.
    forget(*f);
    status = 404;
    return nullptr;
  }
  f->id = FileIdentity::of(fst);
  // The inode too: a file renamed over within one tick of the file system's
  // clock, at the same size, has the same time stamps but is another file.
  f->etag = "\"" + hex(uint64_t(fst.st_ino)) + "-" + hex(uint64_t(fst.st_mtim.tv_sec)) + "-" +
            hex(uint64_t(fst.st_mtim.tv_nsec)) + "-" + hex(uint64_t(fst.st_size)) + "\"";
  f->modified = httpDate(fst.st_mtim.tv_sec);
  f->used = sweeps_;
  f->checked = f->watchId >= 0;
  if (it != files_.end()) {
    forget(*it->second);
    it->second = f;
  } else {
    if (files_.size() >= maxFiles_) {
      // Makes room by dropping the file asked for longest ago, counted in sweeps; among equals the
      // first by name goes.
      auto oldest = std::min_element(files_.begin(), files_.end(),
                                     [](const auto& a, const auto& b) { return a.second->used < b.second->used; });
      forget(*oldest->second);
      files_.erase(oldest);
    }
    files_.emplace(name, f);
  }
  return f;
}

void VodFiles::sweep(uint64_t keepSweeps) {
  ++sweeps_;
  for (auto& [name, f] : files_) f->checked = false;
  for (auto it = files_.begin(); it != files_.end();) {
    // With keepSweeps 2, a file last used at sweep 5 stays through sweep 7 and goes at sweep 8.
    if (sweeps_ - it->second->used > keepSweeps) {
      forget(*it->second);
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
}

void VodFiles::forget(OpenFile& f) {
  if (f.watchId >= 0) watch_.unwatchFile(f.watchId);
  f.watchId = -1;
}

bool MediaCache::cached(const std::string& name, const struct stat& st, CachedMedia& out) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = entries_.find(name);
  // A changed file counts as a miss; its old entry stays until load overwrites it.
  if (it == entries_.end() || !it->second.media.id.same(st)) return false;
  it->second.usedMs = steadyMs();
  out = it->second.media;
  return true;
}

std::vector<std::pair<std::string, std::shared_ptr<const LiveProgram>>> MediaCache::livePrograms() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::pair<std::string, std::shared_ptr<const LiveProgram>>> out;
  for (const auto& [name, e] : entries_)
    if (e.media.live) out.emplace_back(name, e.media.live);
  return out;
}

// Waits for loads in progress, which still use this object's map and locks.
MediaCache::~MediaCache() { loader_.join(); }

void MediaCache::dropUnused(int64_t idleMs) {
  int64_t now = steadyMs();
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    // Idle time thus runs from the last call that found the media in use, not from the last
    // request.
    if (inUse(e.media)) e.usedMs = now;
    it = now - e.usedMs > idleMs ? entries_.erase(it) : std::next(it);
  }
}

size_t MediaCache::held() {
  std::lock_guard<std::mutex> g(lock_);
  return entries_.size();
}

// The name is taken by value so that the coroutine keeps its own copy while it waits for the
// loader.
boost::asio::awaitable<CachedMedia> MediaCache::loadOn(MediaCache* self, std::string name) {
  co_return self->load(name);
}

int MediaCache::open(const std::string& name, struct stat& st, CachedMedia& failed) {
  int status = 0;
  int fd = openMedia(dirFd_, name, status, st);
  failed = CachedMedia{};
  failed.status = status;
  return fd;
}

boost::asio::awaitable<CachedMedia> MediaCache::get(std::string name) {
  // Held and unchanged: answered here, with no trip to the loader.
  struct stat st;
  CachedMedia failed;
  int fd = open(name, st, failed);
  if (fd < 0) co_return failed;
  ::close(fd);
  CachedMedia c;
  if (cached(name, st, c)) co_return c;
  // load opens the name afresh, since the file may have been replaced while the request was
  // queued. The caller resumes on its own executor.
  co_return co_await boost::asio::co_spawn(loader_, loadOn(this, std::move(name)), boost::asio::use_awaitable);
}

CachedMedia MediaCache::load(const std::string& name) {
  struct stat st;
  CachedMedia failed;
  int fd = open(name, st, failed);
  if (fd < 0) return failed;
  CachedMedia c;
  if (cached(name, st, c)) {
    ::close(fd);
    return c;
  }
  std::lock_guard<std::mutex> loading(loadLock_);
  // Checked again under loadLock_, because a load that held it before may have just stored this
  // same file.
  if (cached(name, st, c)) {
    ::close(fd);
    return c;
  }
  c.id = FileIdentity::of(st);
  if (uint64_t(st.st_size) > kMaxMediaBytes) {
    c.error = "file too large to stream live";
    ::close(fd);
  } else {
    // The parsed file keeps fd: what is sent is read from it, not held in memory.
    loads_.fetch_add(1, std::memory_order_relaxed);
    c.file = parseFlv(fd, uint64_t(st.st_size), c.error);
    if (c.file) {
      c.live = buildLiveProgram(c.file);
      if (!c.live) c.error = "no pictures to send as packets";
    }
  }
  std::lock_guard<std::mutex> g(lock_);
  // Failures are stored too: a file that is too large or cannot be parsed is answered with its
  // error, without another parse, until it changes or its entry is dropped. A failed open returns
  // earlier and is not kept.
  entries_[name] = Entry{c, steadyMs()};
  return c;
}

}  // namespace lanterna::serve
