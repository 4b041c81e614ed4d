// The HTTP side of lanterna-serve: one process, an event loop on a small
// fixed pool of threads (Boost.Asio), Boost.Beast for parsing requests.
// Deadlines measure progress, file bodies go out by sendfile, and every
// answer carries the headers a cache in front of the server needs.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace lanterna::serve {

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 8800;  // 0: any free port; the bound one is printed
  std::string mediaDir = ".";
  std::string logPath;    // empty: no access log
  // What link descriptions name as server and port, e.g. an edge cache in
  // front of this server; port 0: the address the request came in on.
  std::string publicHost;
  int publicPort = 0;
  std::string statePath;  // the live clock's origin; empty: the default place
  int threads = 0;        // 0: one per core
  int maxConnections = 10000;
  int maxPerAddress = 64;  // connections held per client address; 0: no limit
  std::vector<std::string> unlimitedFrom;  // addresses (edge caches) that maxPerAddress spares
  std::vector<std::string> metricsFrom;    // addresses besides loopback that may read /metrics
  bool metricsLoopback = true;  // false: loopback peers may not (a proxy on this host carries anyone's)
  int segmentMs = 1000;   // length of a live segment
  int mediaIdleS = 600;   // parsed media nobody asked for this long is dropped
  int vodMaxAge = 3600;   // seconds a cache may keep a file answer
  std::string ingestKeysPath;      // "NAME KEY" lines; empty: pushes only when on loopback alone
  std::vector<std::string> pulls;  // "NAME=URL" each
};

// An IPv4 or IPv6 address in the form the server names its peers
// ("127.0.0.1", "::1"); false when text is neither.
bool canonicalAddress(const std::string& text, std::string& out);

// What signals ask of a running server; set from a signal handler.
struct ServerControl {
  // 1: stop accepting and let answers in progress finish (10 s at most),
  // 2 or more: end now.
  std::atomic<int> stop{0};
  std::atomic<bool> reopenLog{false};  // open the access log again by name
};

// Serves until control.stop is set. Prints "listening on http://HOST:PORT/"
// on stdout once bound. Returns the process exit code.
int runServer(const ServerConfig& config, ServerControl& control);

}  // namespace lanterna::serve
