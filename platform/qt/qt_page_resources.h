#pragma once
// The pictures and style sheets of the page the HTML view shows. They are
// fetched off the user-interface thread through the page fetch, with the
// page's access rule, and kept until the next page. Bounded per page: a
// number of resources, a number of bytes for all of them together, and a
// time for each; whatever fails or goes past a bound stays empty.
#include <QImage>
#include <QObject>
#include <QString>
#include <QUrl>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lanterna::qt {

struct PageResourceLimits {
  int maxResources = 32;
  int64_t maxBytes = 2 * 1024 * 1024;
  int timeoutMs = 10000;
  int workers = 4;  // fetches at the same time, so one silent server does not hold back the rest
};

// Which server a fetch goes to: scheme, host and port.
QString pageResourceHost(const QUrl& url);

enum class PageResourceKind { Image, StyleSheet };

class PageResources {
 public:
  // `arrived` runs on the thread of `context` (the user-interface thread)
  // whenever a fetch of the current page ends, with its address and success.
  PageResources(QObject* context, std::function<void(PageResourceKind, const QUrl&, bool)> arrived,
                PageResourceLimits limits = {});
  ~PageResources();  // ends the fetches under way (within about a second) and waits for them
  PageResources(const PageResources&) = delete;
  PageResources& operator=(const PageResources&) = delete;

  // A new page: forgets the resources of the old one and ends its fetches.
  void startPage(int accessMode);

  // User-interface thread. Starts the fetch of `url` the first time it is
  // asked for (http and https only, within the bounds). A picture wider than
  // `maxWidth` once magnified by `zoom` is scaled down to `maxWidth`.
  void request(PageResourceKind kind, const QUrl& url, int maxWidth, int zoom);
  // The picture, when it arrived; a null image otherwise.
  QImage image(const QUrl& url) const;
  // The style sheets that arrived, in the order they were first asked for.
  QString styleSheets() const;
  int requested() const { return static_cast<int>(order_.size()); }
  int pending() const;
  // Every picture that arrived, by address; for tests and the view.
  std::vector<QUrl> arrivedImages() const;

 private:
  struct Page {
    uint64_t serial = 0;
    int accessMode = 2;
    std::atomic<int64_t> bytesLeft{0};
  };
  struct Job {
    std::shared_ptr<Page> page;
    PageResourceKind kind;
    QUrl url;
    int maxWidth;
    int zoom;
    QString host;
  };
  // The fetches a server holds, and whether it has answered on this page.
  struct Host {
    int running = 0;
    uint64_t answeredOnPage = 0;
  };
  struct Result {
    uint64_t serial;
    QUrl url;
    bool answered = false;  // the server answered, whatever the answer was worth
    bool ok = false;
    QImage image;
    QString text;
  };
  struct Entry {
    PageResourceKind kind;
    bool done = false;
    bool ok = false;
    QImage image;
    QString text;
  };
  // What the workers share with the view. A delivery queued to the view
  // holds it too, and finds `owner` cleared once the view's side is gone.
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    std::map<QString, Host> hosts;
    std::vector<Result> results;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> currentPage{0};
    PageResources* owner = nullptr;  // user-interface thread only
  };

  void work();
  // The first job a free worker may take (under the lock), or jobs.end().
  std::deque<Job>::iterator nextJob(Shared& shared) const;
  Result fetch(const Job& job);
  void takeResults();

  QObject* context_;
  std::function<void(PageResourceKind, const QUrl&, bool)> arrived_;
  PageResourceLimits limits_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Page> page_;
  std::map<QString, Entry> entries_;  // by address
  std::vector<QUrl> order_;
  std::vector<std::thread> workers_;
};

// Reads a picture (PNG, JPEG, GIF's first frame) from `bytes`, scaled down to
// `maxWidth` when wider once magnified by `zoom`. A null image when it does not read.
QImage readPagePicture(const QByteArray& bytes, int maxWidth, int zoom);

}  // namespace lanterna::qt
