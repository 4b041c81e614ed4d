#include "playback/file_transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/diagnostics.h"
#include "net/stream_link.h"

namespace lanterna {

namespace {

// One read hands the data handler what one socket block would.
constexpr int32_t kFileBlockBytes = 16 * 1024;
// Waits that end on any change, or after this long to look at the playback.
constexpr int kFileWaitMs = 1000;

class FileTransport final : public StreamTransport {
 public:
  explicit FileTransport(std::string path) : path_(std::move(path)) {}
  ~FileTransport() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connect(int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) {
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > INT32_MAX) {
        noteFailureCause("cannot read " + path_ + ": " +
                         (fd_ < 0 || errno ? std::strerror(errno ? errno : EINVAL) : "too large to play"));
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return false;
      }
      size_ = static_cast<int32_t>(st.st_size);
    }
    active_ = true;
    answering_ = false;
    changed_.notify_all();
    return true;
  }

  bool send(const StreamRequest& r) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 || !active_ || r.live) return false;
    // As a server's answer to the range: the whole size, then the bytes asked
    // for that the file has; a start at or past its end is the end of the file.
    totalBytes_ = size_;
    position_ = r.start;
    const int64_t want = r.length > 0 ? r.length : static_cast<int64_t>(size_) - r.start;
    endOffset_ = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(r.start) + std::max<int64_t>(want, 0), size_));
    pastEnd_ = r.start >= size_;
    answering_ = true;
    changed_.notify_all();
    return true;
  }

  void close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = false;
    answering_ = false;
    changed_.notify_all();
  }

  void receive(const ReceiverPlayback& playback) override {
    uint8_t block[kFileBlockBytes];
    for (;;) {
      if (!playback.current()) return;
      int32_t at = 0;
      int32_t count = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!active_) {
          // A stop or a seek ends the loop; the close before the next range is waited out.
          if (!playback.wanted()) return;
          changed_.wait_for(lock, std::chrono::milliseconds(kFileWaitMs));
          continue;
        }
        if (answering_ && pastEnd_) {
          active_ = false;
          answering_ = false;
          position_ = totalBytes_.load();
          lock.unlock();
          if (playback.endOfFile && playback.current()) playback.endOfFile();
          return;
        }
        if (!answering_ || position_ >= endOffset_) {
          // The answer is all here: the handler asks for the next one.
          changed_.wait_for(lock, std::chrono::milliseconds(kFileWaitMs));
          continue;
        }
        at = position_;
        count = std::min(kFileBlockBytes, endOffset_ - position_);
      }
      const ssize_t got = ::pread(fd_, block, static_cast<size_t>(count), at);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        // The file shrank or cannot be read on: what there is, is all there is.
        std::lock_guard<std::mutex> lock(mutex_);
        noteFailureCause("cannot read " + path_ + " on: " + (got < 0 ? std::strerror(errno) : "it ended early"));
        size_ = at;
        totalBytes_ = at;
        endOffset_ = at;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // A seek or a new range moved the position meanwhile: this block is not part of it.
        if (!active_ || !answering_ || position_ != at) continue;
        position_ = at + static_cast<int32_t>(got);
      }
      if (playback.onData) playback.onData(block, static_cast<int32_t>(got));
    }
  }

  StreamFigures figures() const override {
    StreamFigures f;
    f.position = position_.load();
    f.endOffset = endOffset_.load();
    f.totalBytes = totalBytes_.load();
    return f;
  }
  void expectNewAnswer() override {}
  void clearBadResponse() override {}
  void rewind(int32_t position, int32_t totalBytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    answering_ = false;
    endOffset_ = 0;
    position_ = position;
    if (totalBytes >= 0) totalBytes_ = totalBytes;
    changed_.notify_all();
  }

 private:
  const std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int fd_ = -1;            // under mutex_ while opening; read-only use afterwards
  int32_t size_ = 0;       // under mutex_
  bool active_ = false;    // under mutex_: connected, not closed
  bool answering_ = false; // under mutex_: a range was asked on this connection
  bool pastEnd_ = false;   // under mutex_
  std::atomic<int32_t> position_{0};
  std::atomic<int32_t> endOffset_{0};
  std::atomic<int32_t> totalBytes_{kStartTotalBytes};
};

}  // namespace

std::string localFilePath(const char* url) {
  const size_t n = std::strlen(kLocalFileScheme);
  if (!url || std::strncmp(url, kLocalFileScheme, n) != 0) return {};
  return std::string(url + n);
}

std::unique_ptr<StreamTransport> fileTransport(const std::string& path) {
  return std::make_unique<FileTransport>(path);
}

}  // namespace lanterna
