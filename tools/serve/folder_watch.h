// Tells whether the media folder's names or the files kept open from it may
// have changed since it was last asked, without looking at each: an inotify
// instance, read without waiting. The kernel queues an event before the call
// that made the change returns, so a change made before a request was sent is
// always seen by the time that request is answered.
//
// The folder is watched for its names only (created, removed, renamed) and
// each kept file for its own changes: a watch on the folder for its files'
// writes would make every read of any file in it (each sendfile) look up the
// folder as well.
#pragma once

#include <map>

namespace lanterna::serve {

class FolderWatch {
 public:
  FolderWatch() = default;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch();
  // Watches the names in the folder dirFd is open on; false (and watching
  // nothing) when the system will not, e.g. out of inotify instances.
  bool watch(int dirFd);
  // Watches the file fd is open on for writes, a new length, times or modes;
  // false when it cannot, and then changed() cannot be trusted for it.
  bool watchFile(int fd, int& id);
  void unwatchFile(int id);
  // True when something watched changed since the last call, when events
  // were lost, or when nothing is watched. Drains what the kernel queued.
  bool changed();

 private:
  int fd_ = -1;
  std::map<int, int> files_;  // watch id -> kept files using it (hard links share one)
};

}  // namespace lanterna::serve
