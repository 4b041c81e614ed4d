// Tells whether anything in one folder may have changed since it was last
// asked, without looking at each name: an inotify instance on the folder,
// read without waiting. The kernel queues an event before the call that
// made the change returns, so a change made before a request was sent is
// always seen by the time that request is answered.
#pragma once

namespace lanterna::serve {

class FolderWatch {
 public:
  FolderWatch() = default;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch();
  // Watches the folder dirFd is open on; false (and watching nothing) when
  // the system will not, e.g. out of inotify instances.
  bool watch(int dirFd);
  bool watching() const { return fd_ >= 0; }
  // True when an entry of the folder was created, removed, renamed, written
  // or had its times or modes changed since the last call, when events were
  // lost, or when nothing is watched. Drains what the kernel queued.
  bool changed();

 private:
  int fd_ = -1;
};

}  // namespace lanterna::serve
