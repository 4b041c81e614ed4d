/*
 * Fetches one address with a libcurl easy handle and blocks until the transfer ends. While
 * curl_easy_perform() runs, libcurl calls onBody() with each piece of the answer and onProgress()
 * in between, both on the calling thread. They share a Sink that appends to the result's body and
 * notes why a transfer was stopped, which internetGet() afterwards turns into the error text.
 */
#include "platform/internet_get.h"

#include <curl/curl.h>

#include <mutex>

namespace lanterna {

namespace {

// Borrows the result's body and the request's callback, so both must outlive the transfer. The two
// flags are needed because libcurl's own error code does not say whether the limit or a
// cancellation ended it.
struct Sink {
  std::string* body;
  size_t maxBytes;
  const std::function<bool()>* cancelled;
  bool truncated = false;
  bool stopped = false;
};

bool askCancelled(Sink& sink) {
  // Once the answer was yes it sticks and the callback is not asked again. An empty callback never
  // cancels.
  if (!sink.stopped && *sink.cancelled && (*sink.cancelled)()) sink.stopped = true;
  return sink.stopped;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl abort the transfer.
  return askCancelled(*static_cast<Sink*>(user)) ? 1 : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  const size_t n = size * count;
  // Returning a count other than the one received makes libcurl fail the transfer.
  if (askCancelled(sink)) return 0;
  // The body never exceeds maxBytes on entry, since going over ends the transfer, so the
  // subtraction does not wrap. With a limit of 10 and 8 bytes held, room is 3: a piece of 2 is
  // accepted, a piece of 5 is cut to 3 and fails.
  const size_t room = sink.maxBytes + 1 - sink.body->size();  // one byte past the limit shows the overflow
  if (n > room) {
    sink.body->append(data, room);
    sink.truncated = true;
    return 0;  // ends the transfer
  }
  sink.body->append(data, n);
  // Catches the piece that exactly fills the room: 8 bytes held plus 3 make 11, one over a limit
  // of 10.
  if (sink.body->size() > sink.maxBytes) {
    sink.truncated = true;
    return 0;
  }
  return n;
}

void globalInit() {
  // Several threads may fetch at the same time, but the global set-up must run only once and be
  // complete before any handle is made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

InternetGetResult internetGet(const InternetGetRequest& request) {
  InternetGetResult result;
  if (request.url.rfind("http://", 0) != 0 && request.url.rfind("https://", 0) != 0) {
    result.error = "only http and https addresses are fetched";
    return result;
  }
  globalInit();
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.error = "libcurl did not start";
    return result;
  }
  Sink sink{&result.body, request.maxBytes, &request.cancelled};
  // Zeroed so that an empty text later means libcurl gave no details. It must live as long as the
  // handle uses it.
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, request.agent.c_str());
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A link on a page must not reach local files or other schemes.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets have their own list, separate from the one for the first address.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // libcurl reads these options as long through variable arguments, hence the casts from int.
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeoutMs));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeoutMs));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (request.cancelled) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
    // libcurl leaves progress calls off by default; without this line onProgress() would not run
    // and a silent server could not be cancelled.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  std::string proxy;
  if (request.useProxy) {
    proxy = "http://" + request.proxyHost + ":" + std::to_string(request.proxyPort);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");  // the gateway carries every address
  } else {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // direct, whatever http_proxy says
  }
  // libcurl does not copy this list, so it is freed only after the transfer.
  curl_slist* headers = nullptr;
  if (request.reload) {
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, "Pragma: no-cache");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // Read after failures as well: an answer cut off at the limit can have status 200 while ok stays
  // false.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  result.status = status;
  // The string belongs to the handle and must be copied before the cleanup below.
  char* contentType = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType)
    result.contentType = contentType;
  result.truncated = sink.truncated;
  if (code == CURLE_OK) {
    // A 404 also counts as ok, because libcurl is not told to fail on HTTP errors; callers must
    // look at status.
    result.ok = true;
  } else {
    // The flags are tested before libcurl's text, which would describe a stop made by the
    // callbacks only as a write or callback error.
    result.error = sink.truncated  ? "the answer is longer than allowed"
                   : sink.stopped  ? "cancelled"
                   : errorText[0]  ? errorText
                                   : curl_easy_strerror(code);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace lanterna
