#include "tools/serve/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace lanterna::serve {

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderWatch::watch(int dirFd) {
  if (fd_ >= 0) return true;
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  // The folder by its descriptor: its name may have changed since it was opened.
  std::string path = "/proc/self/fd/" + std::to_string(dirFd);
  uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(fd, path.c_str(), mask) < 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool FolderWatch::changed() {
  if (fd_ < 0) return true;
  bool any = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      any = true;  // what changed does not matter: every kept file is looked at again
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: nothing (more) queued. Anything else: the watch cannot be trusted.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ::close(fd_);
      fd_ = -1;
      return true;
    }
    return any;
  }
}

}  // namespace lanterna::serve
