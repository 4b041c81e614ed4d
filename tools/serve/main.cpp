// lanterna-serve: the companion stream server for the demo and the tests.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tools/serve/portal.h"
#include "tools/serve/server.h"

namespace {

// At file scope because a signal handler receives nothing but the signal's number; the handlers
// write to it and runServer is handed the same object.
lanterna::serve::ServerControl control;

// SIGTERM or SIGINT: finish what is in progress; a second one: end now.
// SIGHUP: open the log again, after it was rotated.
void onStop(int) { control.stop.fetch_add(1); }
// Only raises a flag: a handler can interrupt any code, so it must not allocate, lock or use stdio
// itself.
void onHangUp(int) { control.reopenLog.store(true); }

// Printed to stdout for --help and to stderr after an unknown option. The defaults and ranges
// named here are plain text, so a change in ServerConfig or in the options() table has to be
// repeated by hand.
const char kUsage[] =
    "Usage: lanterna-serve [--host ADDR] [--port N] [--media DIR] [--log FILE]\n"
    "                     [--public-address HOST:PORT] [--state FILE] [--threads N]\n"
    "                     [--max-connections N] [--max-per-address N] [--unlimited-from ADDR]\n"
    "                     [--metrics-from ADDR] [--metrics-loopback yes|no] [--media-idle S]\n"
    "                     [--segment-ms N] [--vod-max-age S]\n"
    "                     [--ingest-keys FILE] [--pull NAME=URL]...\n"
    "Serves every NAME.flv in DIR to the Lanterna player:\n"
    "  /                      portal page with the stream links (and /page2.html)\n"
    "  /suffix_hst/MODE/NAME  link description for MODE vod, flive or live\n"
    "  /vod/NAME.flv          the file, by byte ranges\n"
    "  /flive/NAME.flv        the file looped as one endless live FLV stream\n"
    "  /live/NAME?startseq=S&count=C&media=M   the file looped as live packets\n"
    "  PUT or POST /ingest/NAME[?key=KEY]      an FLV pushed in (H.264, AAC) as channel NAME,\n"
    "                         which then has /flive/NAME.flv and /live/NAME in place of a file\n"
    "  /metrics               counters in the Prometheus text format (loopback and\n"
    "                         --metrics-from addresses only; others get 403)\n"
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
    "  --max-per-address N   connections held at once per client address (default 64;\n"
    "                        0: no limit); more get 503\n"
    "  --unlimited-from ADDR a client address the per-address limit spares, such as\n"
    "                        an edge cache's (may be given more than once)\n"
    "  --metrics-from ADDR   another address that may read /metrics (may be given more\n"
    "                        than once)\n"
    "  --metrics-loopback no loopback may not read /metrics either (default yes): for an\n"
    "                        edge cache or proxy on this host, through which anyone's\n"
    "                        request comes from loopback; name the scraper with --metrics-from\n"
    "  --media-idle S        seconds parsed media nobody asks for stays in memory\n"
    "                        (default 600); what a viewer watches stays\n"
    "  --segment-ms N        length of a live segment, 100 to 10000 (default 1000)\n"
    "  --vod-max-age S       seconds a cache may keep a file answer (default 3600)\n"
    "  --ingest-keys FILE    channels that take pushes, one \"NAME KEY\" a line; a push names\n"
    "                        its key as ?key=KEY or in an X-Ingest-Key header. Without this\n"
    "                        file pushes are taken only when the server listens on loopback\n"
    "  --pull NAME=URL       feed channel NAME from URL (rtmp://, srt://, http://, udp://, a\n"
    "                        file), opened again with a back-off when it ends (repeatable)\n"
    "  --help, --version\n"
    "Signals: SIGHUP opens the log file again (after rotation); SIGTERM or SIGINT\n"
    "stops taking connections and lets answers in progress finish for up to 10 s;\n"
    "a second one ends at once.\n";

using lanterna::serve::ServerConfig;

// An option's value handler: false with why set when the value is bad.
using Setter = std::function<bool(ServerConfig&, const std::string&, std::string& why)>;

// Makes a setter for one string field. The member pointer is captured by value, so the returned
// function does not depend on this call's frame. Any text is accepted, an empty one too; whether a
// path can be used shows only later.
Setter text(std::string ServerConfig::*field) {
  return [field](ServerConfig& c, const std::string& v, std::string&) {
    c.*field = v;
    return true;
  };
}

// Makes a setter for a whole number from lo to hi, both included. The bounds must fit an int,
// since the parsed long is narrowed after the check.
Setter number(int ServerConfig::*field, long lo, long hi) {
  return [field, lo, hi](ServerConfig& c, const std::string& v, std::string& why) {
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    // An empty value needs its own test, because strtol would leave end at the closing NUL and
    // return 0. "80x" fails at the x, and a number too big for a long comes back as its limit,
    // which lies outside the ranges used below. For --port, 65536 is refused with "(0 to 65535)".
    if (v.empty() || *end != '\0' || n < lo || n > hi) {
      why = "(" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
      return false;
    }
    c.*field = int(n);
    return true;
  };
}

Setter yesNo(bool ServerConfig::*field) {
  return [field](ServerConfig& c, const std::string& v, std::string& why) {
    // Set before the test because the caller reads it only after a false return.
    why = "(yes or no)";
    if (v != "yes" && v != "no") return false;
    c.*field = v == "yes";
    return true;
  };
}

// Makes a setter that adds to a list, so repeating the option keeps the earlier addresses. What is
// stored is the form canonicalAddress gives, not the text as typed, because mayReadMetrics
// compares addresses as plain strings.
Setter addressList(std::vector<std::string> ServerConfig::*field) {
  return [field](ServerConfig& c, const std::string& v, std::string& why) {
    std::string a;
    if (!lanterna::serve::canonicalAddress(v, a)) {
      why = "(an IPv4 or IPv6 address)";
      return false;
    }
    (c.*field).push_back(a);
    return true;
  };
}

// Every option takes a value, as "--name VALUE" or "--name=VALUE".
const std::vector<std::pair<std::string, Setter>>& options() {
  // Built on the first call and kept until the process ends, so main may hold a pointer to a
  // setter in it. A new option needs a row here and its lines in kUsage.
  static const std::vector<std::pair<std::string, Setter>> table = {
      {"--host", text(&ServerConfig::host)},
      {"--port", number(&ServerConfig::port, 0, 65535)},
      {"--media", text(&ServerConfig::mediaDir)},
      {"--log", text(&ServerConfig::logPath)},
      {"--public-address",
       [](ServerConfig& c, const std::string& v, std::string& why) {
         // One option fills two fields. parseHostPort returns no reason of its own, so the hint is
         // set beforehand.
         why = "(HOST:PORT)";
         return lanterna::serve::parseHostPort(v, c.publicHost, c.publicPort);
       }},
      {"--state", text(&ServerConfig::statePath)},
      {"--threads", number(&ServerConfig::threads, 1, 1024)},
      {"--max-connections", number(&ServerConfig::maxConnections, 1, 100000000)},
      {"--max-per-address", number(&ServerConfig::maxPerAddress, 0, 100000000)},
      {"--unlimited-from", addressList(&ServerConfig::unlimitedFrom)},
      {"--metrics-from", addressList(&ServerConfig::metricsFrom)},
      {"--metrics-loopback", yesNo(&ServerConfig::metricsLoopback)},
      {"--media-idle", number(&ServerConfig::mediaIdleS, 1, 100000000)},
      {"--segment-ms", number(&ServerConfig::segmentMs, 100, 10000)},
      {"--vod-max-age", number(&ServerConfig::vodMaxAge, 0, 100000000)},
      {"--ingest-keys", text(&ServerConfig::ingestKeysPath)},
      {"--pull",
       [](ServerConfig& c, const std::string& v, std::string&) {
         c.pulls.push_back(v);  // checked with the keys file at start
         return true;
       }},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  ServerConfig config;
  // Options take effect from left to right: a repeated single value replaces the earlier one, and
  // a repeated list option adds to its list. The first error ends the program before the server
  // starts.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    // Kept apart from the value itself, so that "--log=" counts as an empty value given and does
    // not take the next argument.
    bool hasValue = false;
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    // Handled ahead of the table because these two take no value. They act when reached, so a bad
    // option before them is still reported first.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("lanterna-serve %s\n", LANTERNA_VERSION);
      return 0;
    }
    const Setter* set = nullptr;
    for (const auto& [name, setter] : options())
      if (name == arg) set = &setter;
    if (!set) {
      // Shows argv[i], not arg, so the message has the whole argument as typed, with any "=VALUE"
      // part.
      std::fprintf(stderr, "lanterna-serve: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "lanterna-serve: %s needs a value\n", arg.c_str());
        return 2;
      }
      // Moves i on as well, so the loop does not read the value as an option. It is taken whatever
      // it looks like, even with leading dashes.
      value = argv[++i];
    }
    std::string why;
    if (!(*set)(config, value, why)) {
      std::fprintf(stderr, "lanterna-serve: bad %s %s %s\n", arg.c_str(), value.c_str(), why.c_str());
      return 2;
    }
  }
  // Zeroed, so no flags are set: without SA_RESTART a blocking call that a signal interrupts can
  // return with EINTR. sigaction copies the struct, which is why one serves for all three signals.
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = onHangUp;
  sigaction(SIGHUP, &sa, nullptr);
  // Writing to a connection the client has closed then fails with EPIPE and does not kill the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // Comes after the handlers are in place, so a stop signal during start-up is already counted in
  // control.
  return lanterna::serve::runServer(config, control);
}
