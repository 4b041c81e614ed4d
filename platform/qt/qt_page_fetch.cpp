/*
 * Turns one page address into a blocking internetGet call and copies the outcome into a
 * PageAnswer, which keeps its defaults when the get fails.
 */
#include "platform/qt/qt_page_fetch.h"

#include "platform/env.h"
#include "platform/internet_get.h"

namespace lanterna::qt {

PageAnswer fetchPage(const std::string& address, int accessMode, const PageFetchLimits& limits) {
  PageAnswer answer;
  InternetGetRequest request;
  request.url = address;
  if (accessMode != 2) {
    const StandInConfig c = readStandInConfig();
    request.useProxy = true;
    request.proxyHost = c.gatewayHost;
    request.proxyPort = c.gatewayPort;
  }
  request.maxBytes = limits.maxBytes;
  // Connecting may not outlast the whole fetch, so a shorter total limit lowers this one too.
  request.connectTimeoutMs = std::min(request.connectTimeoutMs, limits.timeoutMs);
  request.totalTimeoutMs = limits.timeoutMs;
  request.cancelled = limits.cancelled;
  InternetGetResult result = internetGet(request);
  // A truncated result goes on even when it is not ok, so the cut body reaches the caller.
  if (!result.ok && !result.truncated) return answer;
  const size_t n = std::min(result.body.size(), limits.maxBytes);
  answer.body = QByteArray(result.body.data(), static_cast<qsizetype>(n));
  answer.truncated = result.truncated;
  answer.contentType = std::move(result.contentType);
  answer.ok = result.status == 0 || (result.status >= 200 && result.status < 400);
  return answer;
}

}  // namespace lanterna::qt
