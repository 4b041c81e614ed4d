// The HTTP side of lanterna-serve: one thread per connection, Boost.Beast
// for parsing requests and writing response headers, bodies written
// straight to the socket so that endless and paced answers stay simple.
#pragma once

#include <atomic>
#include <string>

namespace lanterna::serve {

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 8800;  // 0: any free port; the bound one is printed
  std::string mediaDir = ".";
  std::string logPath;  // empty: no access log
  // What link descriptions name as server and port, e.g. an edge cache in
  // front of this server; port 0: the address the request came in on.
  std::string publicHost;
  int publicPort = 0;
};

// Serves until stop becomes true. Prints "listening on http://HOST:PORT/" on
// stdout once bound. Returns the process exit code.
int runServer(const ServerConfig& config, std::atomic<bool>& stop);

}  // namespace lanterna::serve
