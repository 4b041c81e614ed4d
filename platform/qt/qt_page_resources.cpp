/*
 * Fetches a page's pictures and style sheets on worker threads and keeps them for the view. A
 * request files an entry and queues a job; a worker fetches and decodes it, stores a result and
 * queues takeResults on the context's thread, which fills the entry and reports it. The mutex in
 * Shared guards the jobs, results and host counts, while entries_, order_ and page_ belong to the
 * user-interface thread. Each page has its own serial, by which work left from an earlier page is
 * recognized and dropped.
 */
#include "platform/qt/qt_page_resources.h"

#include <QBuffer>
#include <QImageReader>
#include <QMetaObject>

#include "platform/qt/qt_page_charset.h"
#include "platform/qt/qt_page_fetch.h"

namespace lanterna::qt {

namespace {

QString key(const QUrl& url) { return url.toString(QUrl::FullyEncoded); }

}  // namespace

QString pageResourceHost(const QUrl& url) {
  return url.scheme().toLower() + QLatin1String("://") + url.host().toLower() + QLatin1Char(':') +
         QString::number(url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80));
}

QImage readPagePicture(const QByteArray& bytes, int maxWidth, int zoom) {
  QByteArray copy = bytes;
  QBuffer buffer(&copy);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  // The size comes from the picture's header without a full decode. When the format does not give
  // it, the picture is read unscaled.
  const QSize natural = reader.size();
  zoom = std::max(zoom, 1);
  maxWidth = std::max(maxWidth, 1);
  if (natural.isValid() && natural.width() > 0 && natural.height() > 0) {
    // Scaling while reading keeps a large JPEG from being decoded at full size.
    const int64_t w = static_cast<int64_t>(natural.width()) * zoom;
    const int64_t h = static_cast<int64_t>(natural.height()) * zoom;
    if (w > maxWidth) {
      // A 400x300 picture at zoom 2 with maxWidth 480 has w 800 and h 600, so it is read as
      // 480x360. The floor of 1 keeps a very flat picture from getting height 0.
      reader.setScaledSize(QSize(maxWidth, static_cast<int>(std::max<int64_t>(1, h * maxWidth / w))));
    } else if (zoom > 1) {
      reader.setScaledSize(QSize(static_cast<int>(w), static_cast<int>(h)));
    }
  }
  QImage image;
  if (!reader.read(&image)) return {};
  return image;
}

PageResources::PageResources(QObject* context, std::function<void(PageResourceKind, const QUrl&, bool)> arrived,
                             PageResourceLimits limits)
    : context_(context), arrived_(std::move(arrived)), limits_(limits), shared_(std::make_shared<Shared>()) {
  shared_->owner = this;
  // Gives page_ a value before the first request. Serials start at 1, so the 0 in a fresh Host
  // matches no page.
  startPage(2);
}

PageResources::~PageResources() {
  // A delivery still queued on this thread finds null here and does nothing; its own pointer keeps
  // Shared alive.
  shared_->owner = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Set under the lock, so a worker that has just tested its wait condition cannot miss the wake
    // that follows.
    shared_->stopping = true;
    shared_->jobs.clear();
  }
  shared_->wake.notify_all();
  // Workers use this object's members, so they must be gone before the members are.
  for (std::thread& t : workers_) t.join();
}

void PageResources::startPage(int accessMode) {
  auto page = std::make_shared<Page>();
  page->serial = (page_ ? page_->serial : 0) + 1;
  page->accessMode = accessMode;
  page->bytesLeft = limits_.maxBytes;
  // Jobs under way hold the old Page themselves, so they never draw on the new page's byte budget.
  page_ = page;
  entries_.clear();
  order_.clear();
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->currentPage = page->serial;  // fetches of the old page see this and end
    shared_->jobs.clear();
    shared_->results.clear();
  }
}

void PageResources::request(PageResourceKind kind, const QUrl& url, int maxWidth, int zoom) {
  const QString k = key(url);
  // A failed or refused address has an entry as well, so it is not tried again until the next
  // page.
  if (entries_.count(k)) return;
  Entry& entry = entries_[k];
  entry.kind = kind;
  order_.push_back(url);
  const QString scheme = url.scheme().toLower();
  // A refused address still takes a place in order_: with a limit of 32, the 33rd distinct address
  // ends here, and arrived_ is not called for it.
  if ((scheme != "http" && scheme != "https") || static_cast<int>(order_.size()) > limits_.maxResources) {
    entry.done = true;  // stays empty
    return;
  }
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->jobs.push_back(Job{page_, kind, url, maxWidth, zoom, pageResourceHost(url)});
  }
  shared_->wake.notify_one();
  // Workers start with the first page that has something to fetch.
  if (static_cast<int>(workers_.size()) < limits_.workers) workers_.emplace_back([this] { work(); });
}

QImage PageResources::image(const QUrl& url) const {
  auto it = entries_.find(key(url));
  if (it == entries_.end() || !it->second.ok) return {};
  return it->second.image;
}

QString PageResources::styleSheets() const {
  QString css;
  // Follows order_ because entries_ is sorted by address, and in CSS a later rule overrides an
  // equal earlier one.
  for (const QUrl& url : order_) {
    auto it = entries_.find(key(url));
    if (it != entries_.end() && it->second.ok && it->second.kind == PageResourceKind::StyleSheet)
      css += it->second.text + QLatin1Char('\n');
  }
  return css;
}

int PageResources::pending() const {
  int n = 0;
  for (const auto& [k, e] : entries_)
    if (!e.done) ++n;
  return n;
}

std::vector<QUrl> PageResources::arrivedImages() const {
  std::vector<QUrl> urls;
  for (const QUrl& url : order_) {
    auto it = entries_.find(key(url));
    if (it != entries_.end() && it->second.ok && it->second.kind == PageResourceKind::Image) urls.push_back(url);
  }
  return urls;
}

std::deque<PageResources::Job>::iterator PageResources::nextJob(Shared& shared) const {
  // Servers share the workers fairly: one that has not answered on this page
  // yet (it may never) holds one of them at most, one that answers may use
  // all but one, so another server's picture always finds a worker.
  const int most = std::max(1, limits_.workers - 1);
  for (auto it = shared.jobs.begin(); it != shared.jobs.end(); ++it) {
    const auto h = shared.hosts.find(it->host);
    // Counts outlive a page change, so an old fetch that is still ending weighs on its server.
    const int running = h == shared.hosts.end() ? 0 : h->second.running;
    const bool answered = h != shared.hosts.end() && h->second.answeredOnPage == it->page->serial;
    // Take 4 workers, queued jobs a, a, b and one fetch from a running. Until a answers, both its
    // jobs are passed over and b is taken; afterwards its limit is 3 and the first a goes.
    if (running < (answered ? most : 1)) return it;
  }
  return shared.jobs.end();
}

void PageResources::work() {
  std::shared_ptr<Shared> shared = shared_;
  while (true) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(shared->mutex);
      auto next = shared->jobs.end();
      shared->wake.wait(lock, [&] {
        if (shared->stopping) return true;
        next = nextJob(*shared);
        return next != shared->jobs.end();
      });
      if (shared->stopping) return;
      // The lock has been held since nextJob chose, so the iterator is still valid, and the count
      // below rises before another worker can choose.
      job = std::move(*next);
      shared->jobs.erase(next);
      ++shared->hosts[job.host].running;
    }
    Result result = fetch(job);
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      Host& host = shared->hosts[job.host];
      --host.running;
      if (result.answered) host.answeredOnPage = result.serial;
    }
    // A worker freed, or a server found answering: other jobs may go now.
    shared->wake.notify_all();
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      // startPage changes the serial and clears the results under this same lock, so a stale
      // result cannot slip in after the clearing.
      if (shared->stopping || shared->currentPage != result.serial) continue;
      shared->results.push_back(std::move(result));
    }
    // Queued to the context's thread, the only one that may read owner. One call may take several
    // results, and later calls then find none.
    QMetaObject::invokeMethod(
        context_,
        [shared] {
          if (shared->owner) shared->owner->takeResults();
        },
        Qt::QueuedConnection);
  }
}

PageResources::Result PageResources::fetch(const Job& job) {
  Result result;
  result.serial = job.page->serial;
  result.url = job.url;
  const int64_t room = job.page->bytesLeft.load();
  if (room <= 0) return result;
  std::shared_ptr<Shared> shared = shared_;
  const uint64_t serial = job.page->serial;
  PageFetchLimits limits;
  limits.maxBytes = static_cast<size_t>(room);
  limits.timeoutMs = limits_.timeoutMs;
  limits.cancelled = [shared, serial] { return shared->stopping.load() || shared->currentPage.load() != serial; };
  PageAnswer answer = fetchPage(job.url.toString(QUrl::FullyEncoded).toStdString(), job.page->accessMode, limits);
  // Set before the truncation test, so a server whose body was too long still counts as answering.
  result.answered = answer.ok;
  if (!answer.ok || answer.truncated) return result;
  // Fetches run side by side: the page's byte budget is taken when one ends,
  // and an answer that no longer fits is dropped.
  const int64_t size = answer.body.size();
  int64_t left = job.page->bytesLeft.load();
  // A failed exchange reloads left, and the test runs again. With 1000 bytes left and two answers
  // of 600 ending together, one leaves 400 and the other is dropped.
  do {
    if (left < size) return result;
  } while (!job.page->bytesLeft.compare_exchange_weak(left, left - size));
  if (job.kind == PageResourceKind::Image) {
    result.image = readPagePicture(answer.body, job.maxWidth, job.zoom);
    result.ok = !result.image.isNull();
  } else {
    result.text = decodePage(answer.body, answer.contentType);
    result.ok = true;
  }
  return result;
}

void PageResources::takeResults() {
  std::vector<Result> results;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Swapping keeps the lock short and lets arrived_ run without it, so the callback can make new
    // requests, which take the same lock.
    results.swap(shared_->results);
  }
  for (Result& r : results) {
    // Tested for each result, since a callback in this loop could have started another page.
    if (!page_ || r.serial != page_->serial) continue;
    auto it = entries_.find(key(r.url));
    if (it == entries_.end() || it->second.done) continue;
    // Marked before arrived_ is called, so pending() no longer counts this entry there.
    it->second.done = true;
    it->second.ok = r.ok;
    it->second.image = std::move(r.image);
    it->second.text = std::move(r.text);
    if (arrived_) arrived_(it->second.kind, r.url, r.ok);
  }
}

}  // namespace lanterna::qt
