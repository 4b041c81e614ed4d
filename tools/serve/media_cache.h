// The media the server reads: vod files kept open per worker, and parsed
// files with their live packets kept for the live forms. Names come from
// requests, so every open goes through openMedia: one plain name directly
// inside the media folder, no symbolic links, regular files only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/serve/flv_file.h"
#include "tools/serve/folder_watch.h"
#include "tools/serve/streams.h"

namespace lanterna::serve {

// Opens NAME inside the folder dirFd. Returns the fd or -1 with status set to
// 403 (not a name a request may use, or a link) or 404.
int openMedia(int dirFd, const std::string& name, int& status, struct stat& st);

// The identity of a file as stat saw it: a kept copy serves only while the
// name still leads to the very same unchanged file.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  static FileIdentity of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }
  bool same(const struct stat& st) const {
    return dev == st.st_dev && ino == st.st_ino && size == st.st_size && mtime.tv_sec == st.st_mtim.tv_sec &&
           mtime.tv_nsec == st.st_mtim.tv_nsec;
  }
};

// A vod file kept open by one worker between requests, with its validators
// formatted once: a request then costs one look at the name instead of an
// open, a stat and a close. Answers in progress hold their own reference, so
// dropping the entry never closes a file under a sendfile.
struct OpenFile {
  int fd = -1;
  FileIdentity id;
  std::string etag, modified;
  // ETag, Last-Modified and Cache-Control as header lines, made on first use
  // for the max-age they name.
  const std::string& validatorLines(int maxAge);
  uint64_t used = 0;  // the owner's sweep count when last asked for
  bool checked = false;  // the name led to it unchanged since the last change watched
  int watchId = -1;      // its watch in the owner's FolderWatch; -1: not watched, stat'ed each time
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

 private:
  std::string validatorLines_;
  int validatorsMaxAge_ = -1;
};

// One worker's open vod files; touched only on that worker's thread.
class VodFiles {
 public:
  explicit VodFiles(size_t maxFiles = 16) : maxFiles_(maxFiles) {}
  // The open file NAME is now, or null with status 403 or 404.
  std::shared_ptr<OpenFile> open(int dirFd, const std::string& name, int& status);
  // Called on every sweep: a file nobody asked for in a while is closed, so
  // a replaced or deleted file's space does not stay held. Every kept file is
  // looked at by name again after a sweep, which also catches what no watch
  // sees (a write through a shared mapping).
  void sweep(uint64_t keepSweeps);

 private:
  // A kept file is looked at by name (a stat) only when the folder's names
  // or a kept file may have changed since, not on every request.
  FolderWatch watch_;
  bool watchTried_ = false;
  // Ends f's watch as it leaves the kept files.
  void forget(OpenFile& f);
  std::map<std::string, std::shared_ptr<OpenFile>> files_;
  size_t maxFiles_;
  uint64_t sweeps_ = 0;
};

// A parsed file and its live packets, or why it cannot be streamed.
struct CachedMedia {
  int status = 0;  // 403 or 404 when the file could not be opened at all
  FileIdentity id;
  std::shared_ptr<const MediaFile> file;
  std::shared_ptr<const LiveProgram> live;
  std::string error;
};

// Parsed media by name, shared by all workers, kept while the file stays
// unchanged and dropped when nobody asked for it for a while. Files are read
// and parsed on a loader thread of its own: the request waits, its worker
// goes on serving. One load at a time, so a crowd arriving at once parses a
// file once.
class MediaCache {
 public:
  explicit MediaCache(int dirFd) : dirFd_(dirFd), loader_(1) {}
  ~MediaCache();
  // What name holds now, loaded on the loader thread when it is not held yet.
  boost::asio::awaitable<CachedMedia> get(std::string name);
  // Drops what nobody asked for in the last idleMs. What is still in use (a
  // flive channel's file, an answer in progress) counts as asked for now:
  // dropping it would free nothing and load a second copy on the next join.
  void dropUnused(int64_t idleMs);
  // The live programs held now, by file name.
  std::vector<std::pair<std::string, std::shared_ptr<const LiveProgram>>> livePrograms();
  // Files held now, and how many times a file was read and parsed.
  size_t held();
  uint64_t loads() const { return loads_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    CachedMedia media;
    int64_t usedMs = 0;  // steady clock, when last asked for
  };
  CachedMedia load(const std::string& name);
  // openMedia; when it fails, failed says with what status.
  int open(const std::string& name, struct stat& st, CachedMedia& failed);
  // load, as a coroutine the loader thread runs.
  static boost::asio::awaitable<CachedMedia> loadOn(MediaCache* self, std::string name);
  bool cached(const std::string& name, const struct stat& st, CachedMedia& out);
  int dirFd_;
  std::mutex lock_, loadLock_;
  std::map<std::string, Entry> entries_;
  std::atomic<uint64_t> loads_{0};
  boost::asio::thread_pool loader_;
};

}  // namespace lanterna::serve
