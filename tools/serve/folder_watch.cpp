#include "tools/serve/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace lanterna::serve {
namespace {

// Folders and files by their descriptors: names may have changed since.
std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderWatch::watch(int dirFd) {
  if (fd_ >= 0) return true;
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(fd, fdPath(dirFd).c_str(), mask) < 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool FolderWatch::watchFile(int fd, int& id) {
  if (fd_ < 0) return false;
  id = ::inotify_add_watch(fd_, fdPath(fd).c_str(), IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF);
  if (id < 0) return false;
  ++files_[id];
  return true;
}

void FolderWatch::unwatchFile(int id) {
  auto it = files_.find(id);
  if (it == files_.end() || --it->second > 0) return;
  files_.erase(it);
  if (fd_ >= 0) ::inotify_rm_watch(fd_, id);
}

bool FolderWatch::changed() {
  if (fd_ < 0) return true;
  bool any = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      // What changed does not matter: every kept file is looked at again.
      // A watch the kernel let go (its file is gone) is forgotten here.
      for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & IN_IGNORED) files_.erase(e->wd);
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: nothing (more) queued. Anything else: the watch cannot be trusted.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ::close(fd_);
      fd_ = -1;
      files_.clear();
      return true;
    }
    return any;
  }
}

}  // namespace lanterna::serve
