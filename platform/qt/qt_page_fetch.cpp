#include "platform/qt/qt_page_fetch.h"

#include "platform/env.h"
#include "platform/internet_get.h"

namespace lanterna::qt {

bool fetchPage(const std::string& address, int accessMode, QByteArray& body) {
  body.clear();
  InternetGetRequest request;
  request.url = address;
  if (accessMode != 2) {
    const StandInConfig c = readStandInConfig();
    request.useProxy = true;
    request.proxyHost = c.gatewayHost;
    request.proxyPort = c.gatewayPort;
  }
  request.maxBytes = kMaxPageBytes;
  InternetGetResult result = internetGet(request);
  if (!result.ok && !result.truncated) return false;
  const size_t n = std::min(result.body.size(), static_cast<size_t>(kMaxPageBytes));
  body = QByteArray(result.body.data(), static_cast<qsizetype>(n));
  return result.status == 0 || (result.status >= 200 && result.status < 400);
}

}  // namespace lanterna::qt
