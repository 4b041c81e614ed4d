#include "app/command_line.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/diagnostics.h"
#include "net/stream_link.h"
#include "platform/text.h"

namespace lanterna {

namespace {

constexpr const char* kKeepPrefix = "--keep ";
constexpr const char* kModePrefix = "--mode ";

bool parseNumber(const char* text, long low, long high, int& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!text[0] || *end != '\0' || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

bool parseSeconds(const char* text, int& out) { return parseNumber(text, 1, 86400, out); }

// "M@T": minute M at second T.
bool parseSeek(const char* text, CheckSeek& out) {
  const char* at = std::strchr(text, '@');
  if (!at || at - text > 8) return false;
  const std::string minute(text, static_cast<size_t>(at - text));
  return parseNumber(minute.c_str(), 0, 1440, out.minute) && parseNumber(at + 1, 1, 86400, out.atSecond);
}

constexpr size_t kMaxCheckSeeks = 64;

bool knownMode(const std::string& m) { return m == "vod" || m == "flive" || m == "live"; }

}  // namespace

bool parseCommandLine(int argc, char** argv, CommandLine& out) {
  out = CommandLine();
  auto refuse = [&](const std::string& why) {
    out.error = why;
    return false;
  };
  int i = 1;
  if (argc > 1 && std::strcmp(argv[1], "--check") == 0) {
    out.check = true;
    i = 2;
  }
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!out.check && (arg == "--help" || arg == "-h")) {
      out.help = true;
    } else if (!out.check && arg == "--version") {
      out.version = true;
    } else if (arg == "--keep") {
      out.keep = true;
    } else if (arg == "--mode") {
      if (i + 1 >= argc) return refuse("--mode needs vod, flive or live");
      out.mode = argv[++i];
      if (!knownMode(out.mode)) return refuse("unknown mode " + out.mode + " (vod, flive or live)");
    } else if (out.check && arg == "--seconds") {
      if (i + 1 >= argc || !parseSeconds(argv[++i], out.seconds)) return refuse("--seconds needs 1 to 86400");
    } else if (out.check && arg == "--seek") {
      CheckSeek seek;
      if (i + 1 >= argc || !parseSeek(argv[++i], seek)) return refuse("--seek needs MINUTE@SECOND, e.g. 2@5");
      if (out.seeks.size() >= kMaxCheckSeeks) return refuse("at most 64 seeks");
      out.seeks.push_back(seek);
    } else if (out.check && arg == "--null-audio") {
      out.nullAudio = true;
    } else if (arg == "--") {
      if (i + 2 != argc || !out.target.empty()) return refuse("one link file or address after --");
      out.target = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      return refuse("unknown option " + arg);
    } else if (!out.target.empty()) {
      return refuse("one link file or address at a time");
    } else if (arg.empty()) {
      return refuse("an empty link file name");
    } else {
      out.target = arg;
    }
  }
  if (out.help || out.version) return true;
  if (out.check && out.target.empty()) return refuse("--check needs a link file or an address");
  const bool address = looksLikeAddress(out.target);
  if (!out.mode.empty() && !address) return refuse("--mode goes with an http:// address, not a link file");
  if (out.keep && address) return refuse("--keep goes with a link file; an address is never deleted");
  return true;
}

std::string commandLineText(const CommandLine& line) {
  if (line.target.empty()) return {};
  if (looksLikeAddress(line.target)) {
    return line.mode.empty() || line.mode == "vod" ? line.target : kModePrefix + line.mode + " " + line.target;
  }
  // The whole path, so a second instance started elsewhere names the same
  // file for the first.
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(line.target, ec);
  const std::string file = ec ? line.target : path.lexically_normal().string();
  return line.keep ? kKeepPrefix + file : file;
}

int loadCommandLineLink(const std::string& text, char* url, char* mode, bool deleteFile) {
  std::string rest = text;
  std::string linkMode = "vod";
  bool keep = !deleteFile;
  if (rest.rfind(kKeepPrefix, 0) == 0) {
    keep = true;
    rest.erase(0, std::strlen(kKeepPrefix));
  } else if (rest.rfind(kModePrefix, 0) == 0) {
    rest.erase(0, std::strlen(kModePrefix));
    const size_t space = rest.find(' ');
    linkMode = rest.substr(0, space);
    rest = space == std::string::npos ? std::string() : rest.substr(space + 1);
  }
  std::string problem;
  const int ok = looksLikeAddress(rest) ? parseLinkAddress(rest, linkMode.c_str(), url, mode, &problem)
                                        : parseLinkFile(toUtf16(rest), url, mode, !keep, &problem);
  if (!ok) printDiagnostic(problem);
  return ok;
}

}  // namespace lanterna
