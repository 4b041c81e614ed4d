#include "app/command_line.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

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
  // An empty text leaves end at its terminator, so only the text[0] test refuses it. "12x" stops
  // at the x and is refused. A number too large for long comes back as the limit of long, which
  // the range test turns away.
  if (!text[0] || *end != '\0' || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

bool parseSeconds(const char* text, int& out) { return parseNumber(text, 1, 86400, out); }

// "M@T": minute M at second T.
bool parseSeek(const char* text, CheckSeek& out) {
  const char* at = std::strchr(text, '@');
  // At most 8 characters may stand before the @. "2@5" gives minute 2 and second 5; "2@0" is
  // refused, since the seconds start at 1.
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
  // Several links (a launcher's %U): the first plays, the rest are counted.
  auto takeTarget = [&](const std::string& arg) {
    if (arg.empty()) return false;
    if (out.target.empty()) out.target = arg;
    else ++out.otherTargets;
    return true;
  };
  int i = 1;
  // --check counts as the check option only in first place; further on, among the options, it is
  // refused as unknown.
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
      if (i + 1 >= argc) return refuse("a link file or address after --");
      while (++i < argc) {
        if (!takeTarget(argv[i])) return refuse("an empty link file name");
      }
    } else if (!arg.empty() && arg[0] == '-') {
      return refuse("unknown option " + arg);
    } else if (!takeTarget(arg)) {
      return refuse("an empty link file name");
    }
  }
  // Help and version are accepted before the target is looked at, so they need none.
  if (out.help || out.version) return true;
  if (out.check && out.target.empty()) return refuse("--check needs a link file or an address");
  std::string path;
  const bool address = looksLikeAddress(out.target) && !fileUrlPath(out.target, path);
  if (!out.mode.empty() && !address) return refuse("--mode goes with an http:// address, not a file");
  return true;
}

bool fileUrlPath(const std::string& text, std::string& path) {
  constexpr std::string_view scheme = "file://";
  if (text.size() < scheme.size() || !std::equal(scheme.begin(), scheme.end(), text.begin(), [](char want, char got) {
        return want == std::tolower(static_cast<unsigned char>(got));
      }))
    return false;
  std::string rest = text.substr(scheme.size());
  // Only this machine's files: no host, or "localhost".
  if (rest.rfind("localhost/", 0) == 0) rest.erase(0, 9);
  // The erase above drops 9 of the 10 characters, so localhost/a.flv is /a.flv by now. Any other
  // host name leaves a text without a leading slash and is refused.
  if (rest.empty() || rest[0] != '/') return false;
  std::string decoded;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    // A plain ? or # ends the path; written as %3F or %23 it is decoded below and stays part of
    // the name.
    if (c == '?' || c == '#') break;
    // A % without two hex digits behind it is not an error and is copied as it stands.
    if (c == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      const int byte = std::stoi(rest.substr(i + 1, 2), nullptr, 16);
      if (byte == 0) return false;  // a zero byte would cut the path short
      decoded.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      decoded.push_back(c);
    }
  }
  // Written only here, so path is unchanged whenever the result is false. loadCommandLineLink
  // relies on that when it tests path for being empty.
  path = decoded;
  return true;
}

std::string commandLineText(const CommandLine& line) {
  if (line.target.empty()) return {};
  std::string local;
  // A file: address names a file to open, which is never consumed.
  if (fileUrlPath(line.target, local)) return line.target;
  if (looksLikeAddress(line.target)) {
    // vod is what loadCommandLineLink assumes without a prefix, so it is left out.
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
    // For "--mode live ADDRESS" the split is at the first space: linkMode becomes live and rest
    // becomes the address.
    const size_t space = rest.find(' ');
    linkMode = rest.substr(0, space);
    rest = space == std::string::npos ? std::string() : rest.substr(space + 1);
  }
  std::string problem;
  std::string path;
  int ok = 0;
  if (looksLikeAddress(rest) && !fileUrlPath(rest, path)) {
    ok = parseLinkAddress(rest, linkMode.c_str(), url, mode, &problem);
  } else {
    // A file: a link file (consumed unless kept; never when named by its
    // address), else an FLV file to play from the disk.
    const bool byAddress = !path.empty();
    if (!byAddress) path = rest;
    ok = parseLinkFile(toUtf16(path), url, mode, !keep && !byAddress, &problem);
    if (!ok) {
      std::error_code ec;
      const std::filesystem::path whole = std::filesystem::absolute(path, ec);
      std::string why;
      // The result has three cases: above 0 the file can be played, 0 keeps the link file's
      // reason, and below 0 puts this reason in its place.
      const int video = parseLocalFile(ec ? path : whole.lexically_normal().string(), url, mode, &why);
      // The link file's finding says it best, unless this was an FLV file after all.
      if (video < 0) problem = why;
      ok = video > 0 ? 1 : 0;
    }
  }
  if (!ok) printDiagnostic(problem);
  return ok;
}

}  // namespace lanterna
