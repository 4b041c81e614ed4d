// lanterna-serve: the companion stream server for the demo and the tests.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/serve/portal.h"
#include "tools/serve/server.h"

namespace {

std::atomic<bool> stopRequested{false};

void onSignal(int) { stopRequested.store(true); }

const char kUsage[] =
    "Usage: lanterna-serve [--host ADDR] [--port N] [--media DIR] [--log FILE]\n"
    "                     [--public-address HOST:PORT] [--state FILE] [--threads N]\n"
    "                     [--max-connections N] [--segment-ms N] [--vod-max-age S]\n"
    "Serves every NAME.flv in DIR to the Lanterna player:\n"
    "  /                      portal page with the stream links (and /page2.html)\n"
    "  /suffix_hst/MODE/NAME  link description for MODE vod, flive or live\n"
    "  /vod/NAME.flv          the file, by byte ranges\n"
    "  /flive/NAME.flv        the file looped as one endless live FLV stream\n"
    "  /live/NAME?startseq=S&count=C&media=M   the file looped as live packets\n"
    "Options:\n"
    "  --host ADDR   address to listen on (default 127.0.0.1)\n"
    "  --port N      port (default 8800; 0 picks a free one, printed at start)\n"
    "  --media DIR   folder of .flv files (default: the current folder)\n"
    "  --log FILE    append one line per answer to FILE\n"
    "  --public-address HOST:PORT\n"
    "                what link descriptions name, e.g. an edge cache in front of this\n"
    "                server (default: the address each request came in on)\n"
    "  --state FILE  where the live clock's origin is kept across restarts\n"
    "                (default $XDG_STATE_HOME/lanterna-serve/state, else\n"
    "                ~/.local/state/lanterna-serve/state)\n"
    "  --threads N   threads serving connections (default: one per core)\n"
    "  --max-connections N   connections held at once (default 10000)\n"
    "  --segment-ms N        length of a live segment, 100 to 10000 (default 1000)\n"
    "  --vod-max-age S       seconds a cache may keep a file answer (default 3600)\n"
    "  --help, --version\n";

}  // namespace

int main(int argc, char** argv) {
  lanterna::serve::ServerConfig config;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("lanterna-serve %s\n", LANTERNA_VERSION);
      return 0;
    }
    if (arg != "--host" && arg != "--port" && arg != "--media" && arg != "--log" &&
        arg != "--public-address" && arg != "--state" && arg != "--threads" && arg != "--max-connections" &&
        arg != "--segment-ms" && arg != "--vod-max-age") {
      std::fprintf(stderr, "lanterna-serve: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "lanterna-serve: %s needs a value\n", arg.c_str());
        return 2;
      }
      value = argv[++i];
    }
    if (arg == "--host") {
      config.host = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      long p = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || p < 0 || p > 65535) {
        std::fprintf(stderr, "lanterna-serve: bad port %s\n", value.c_str());
        return 2;
      }
      config.port = int(p);
    } else if (arg == "--public-address") {
      if (!lanterna::serve::parseHostPort(value, config.publicHost, config.publicPort)) {
        std::fprintf(stderr, "lanterna-serve: bad public address %s (HOST:PORT)\n", value.c_str());
        return 2;
      }
    } else if (arg == "--state") {
      config.statePath = value;
    } else if (arg == "--threads" || arg == "--max-connections" || arg == "--segment-ms" ||
               arg == "--vod-max-age") {
      char* end = nullptr;
      long v = std::strtol(value.c_str(), &end, 10);
      long lo = arg == "--vod-max-age" ? 0 : arg == "--segment-ms" ? 100 : 1;
      long hi = arg == "--threads" ? 1024 : arg == "--segment-ms" ? 10000 : 100000000;
      if (value.empty() || *end != '\0' || v < lo || v > hi) {
        std::fprintf(stderr, "lanterna-serve: bad %s %s (%ld to %ld)\n", arg.c_str(), value.c_str(), lo, hi);
        return 2;
      }
      if (arg == "--threads") config.threads = int(v);
      else if (arg == "--max-connections") config.maxConnections = int(v);
      else if (arg == "--segment-ms") config.segmentMs = int(v);
      else config.vodMaxAge = int(v);
    } else if (arg == "--media") {
      config.mediaDir = value;
    } else {
      config.logPath = value;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return lanterna::serve::runServer(config, stopRequested);
}
