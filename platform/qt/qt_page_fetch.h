#pragma once
// Fetching one portal page, or one picture or style sheet of it, for the HTML
// view with the same access rule as the link description: direct only when
// the access mode is 2, otherwise through the gateway as an HTTP proxy.
// Blocking; bounded in time and size.
#include <QByteArray>
#include <algorithm>
#include <functional>
#include <string>

namespace lanterna::qt {

// Largest page the view accepts; longer answers are cut here.
inline constexpr int kMaxPageBytes = 1024 * 1024;

struct PageAnswer {
  bool ok = false;          // an answer arrived with a 2xx or 3xx status (or none, for a plain body)
  bool truncated = false;   // the body went past the limit and was cut to it
  QByteArray body;
  std::string contentType;  // the answer's Content-Type header, empty when it had none
};

struct PageFetchLimits {
  size_t maxBytes = kMaxPageBytes;
  int timeoutMs = 30000;
  std::function<bool()> cancelled;  // true ends the fetch early (asked on the fetching thread)
};

// A page cut at the limit still counts as fetched; callers that need the
// whole body look at `truncated`.
PageAnswer fetchPage(const std::string& address, int accessMode, const PageFetchLimits& limits = {});

}  // namespace lanterna::qt
