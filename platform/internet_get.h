#pragma once
// A small HTTP GET for link descriptions and portal pages, direct or through
// an HTTP proxy (libcurl underneath). Blocking, bounded in time and size.
#include <functional>
#include <string>

namespace lanterna {

struct InternetGetRequest {
  std::string url;               // http:// or https:// only
  std::string agent = "Lanterna";
  bool useProxy = false;         // false: direct, whatever the environment says
  std::string proxyHost;
  int proxyPort = 80;
  bool reload = true;            // never from a cache (no-cache to every cache on the way)
  size_t maxBytes = 1 << 20;     // more than this fails with truncated set
  int connectTimeoutMs = 10000;
  int totalTimeoutMs = 30000;
  int maxRedirects = 5;
  // Asked while the answer arrives (at least about once a second, also while
  // waiting); true ends the transfer as failed. Called on the fetching thread.
  std::function<bool()> cancelled;
};

struct InternetGetResult {
  bool ok = false;               // the answer was read completely (any HTTP status)
  bool truncated = false;        // the body went past maxBytes (body holds maxBytes + 1 bytes at most)
  long status = 0;               // HTTP status, 0 when none arrived
  std::string body;
  std::string contentType;       // the final answer's Content-Type, empty when it had none
  std::string error;             // why it failed, for tests and diagnostics
};

InternetGetResult internetGet(const InternetGetRequest& request);

}  // namespace lanterna
