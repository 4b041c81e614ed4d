#include "net/stream_link.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "core/player_app.h"
#include "platform/text.h"
#include "platform/text_file.h"

namespace lanterna {

StreamLink& streamLink() {
  static StreamLink link;
  return link;
}

int extractValue(const char* text, const char* key, const char* terminator, char* out, size_t maxLength) {
  const char* start = std::strstr(text, key);
  if (!start) return 0;
  start += std::strlen(key);
  const char* end = std::strstr(start, terminator);
  if (!end) return 0;
  size_t n = static_cast<size_t>(end - start);
  if (n > maxLength) return 0;
  std::memcpy(out, start, n);
  out[n] = '\0';
  return 1;
}

namespace {

void setProblem(std::string* problem, const std::string& text) {
  if (problem) *problem = text;
}

// Why extractValue refused `key`: no key, no terminator after it, or too long.
std::string itemProblem(const char* text, const char* key, const char* terminator, size_t maxLength) {
  const char* start = std::strstr(text, key);
  if (!start) return std::string("no \"") + key + "\" item";
  start += std::strlen(key);
  const char* end = std::strstr(start, terminator);
  if (!end) {
    return std::string("the \"") + key + "\" item does not end with a " +
           (terminator[0] == '\n' ? "line feed" : "carriage return");
  }
  return std::string("the \"") + key + "\" item is longer than " + std::to_string(maxLength) + " characters";
}

int parseItems(const char* text, const char* terminator, char* urlOut, char* modeOut, std::string* problem) {
  char title[260] = {};
  if (!extractValue(text, "description=", terminator, title, kLinkTextLimit)) {
    setProblem(problem, itemProblem(text, "description=", terminator, kLinkTextLimit));
    return 0;
  }
  // The title is taken at once, even when a later item fails.
  std::memcpy(streamLink().title, title, sizeof title);

  char server[260] = {}, path[260] = {}, port[16] = {}, mode[16] = {};
  struct Item {
    const char* key;
    char* out;
    size_t limit;
  } items[] = {{"server=", server, kLinkTextLimit},
               {"port=", port, kLinkPortLimit},
               {"relatvieurl=", path, kLinkTextLimit},
               {"mode=", mode, kLinkModeLimit}};
  for (const Item& item : items) {
    if (!extractValue(text, item.key, terminator, item.out, item.limit)) {
      setProblem(problem, itemProblem(text, item.key, terminator, item.limit));
      return 0;
    }
  }

  char address[260];
  int n = std::snprintf(address, sizeof address, "http://%s:%s%s", server, port, path);
  if (n < 0 || static_cast<size_t>(n) > kLinkTextLimit) {  // never cut into another address
    setProblem(problem, "its address is longer than " + std::to_string(kLinkTextLimit) + " characters");
    return 0;
  }
  std::memcpy(modeOut, mode, std::strlen(mode) + 1);
  std::memcpy(urlOut, address, static_cast<size_t>(n) + 1);
  return 1;
}

}  // namespace

int parseLinkFile(const std::u16string& path, char* url, char* mode, bool deleteFile, std::string* problem) {
  std::string file = toUtf8(path);
  // Only a regular file can be a link file: a directory, a pipe or a device
  // is neither read (a pipe would block) nor ever deleted.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    setProblem(problem, "cannot read link file " + file + ": " + std::strerror(errno));
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    setProblem(problem, "cannot read link file " + file + ": " +
                            (S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file"));
    return 0;
  }
  std::string content;
  // Text mode as the handset read it: CR before LF is dropped.
  errno = 0;
  if (!readTextFile(file, content, kLinkTextLimit)) {
    setProblem(problem, "cannot read link file " + file + ": " + std::strerror(errno ? errno : ENOENT));
    return 0;
  }
  if (content.size() > kLinkTextLimit) {
    setProblem(problem, file + " is not a link file (longer than " + std::to_string(kLinkTextLimit) + " bytes)");
    return 0;
  }
  // Parsed before anything is deleted: a file that is not a link file stays
  // exactly as it was, and the outputs are written only once it is used.
  char parsedUrl[sizeof(StreamLink::url)] = {};
  char parsedMode[kLinkModeLimit + 1] = {};
  std::string why;
  if (!parseItems(content.c_str(), "\n", parsedUrl, parsedMode, &why)) {
    setProblem(problem, file + " is not a link file (" + why + ")");
    return 0;
  }
  if (deleteFile && std::remove(file.c_str()) != 0) {
    setProblem(problem, "cannot delete link file " + file + " after reading it: " + std::strerror(errno));
    return 0;
  }
  std::memcpy(url, parsedUrl, std::strlen(parsedUrl) + 1);
  std::memcpy(mode, parsedMode, std::strlen(parsedMode) + 1);
  return 1;
}

int parseLinkText(const char* text, char* url, char* mode, std::string* problem) {
  std::string why;
  if (!parseItems(text, "\r", url, mode, &why)) {
    setProblem(problem, "not a link description (" + why + ")");
    return 0;
  }
  if (mode != app().stream.mode) std::snprintf(app().stream.mode, sizeof app().stream.mode, "%s", mode);
  return 1;
}

int parseLocalFile(const std::string& path, char* url, char* mode, std::string* problem) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    setProblem(problem, "cannot read " + path + ": " + std::strerror(errno ? errno : EISDIR));
    return 0;
  }
  // An FLV file begins "FLV" and version 1, whatever it is called.
  unsigned char head[4] = {};
  FILE* f = std::fopen(path.c_str(), "rb");
  const size_t got = f ? std::fread(head, 1, sizeof head, f) : 0;
  if (f) std::fclose(f);
  if (got < sizeof head || std::memcmp(head, "FLV\x01", 4) != 0) {
    setProblem(problem, path + " is neither a link file nor an FLV file");
    return 0;
  }
  // The address goes into the history, one line per field: no line breaks in it.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      // Not printed as it is either: the line on stderr stays one line.
      setProblem(problem, "a file whose name holds a control character cannot be played");
      return -1;
    }
  }
  const std::string built = std::string(kLocalFileScheme) + path;
  if (built.size() > kLinkTextLimit || path.empty() || path[0] != '/') {
    setProblem(problem, path + " cannot be played (its path is longer than " +
                            std::to_string(kLinkTextLimit - std::strlen(kLocalFileScheme)) + " characters)");
    return -1;
  }
  const std::string name = path.substr(path.rfind('/') + 1);
  std::snprintf(streamLink().title, sizeof streamLink().title, "%s", name.c_str());
  std::memcpy(url, built.c_str(), built.size() + 1);
  std::snprintf(mode, kLinkModeLimit + 1, "%s", "vod");
  return 1;
}

bool looksLikeAddress(const std::string& text) {
  // "scheme://": an address, even one of a scheme this player does not speak,
  // so that it is refused as such rather than looked for as a file.
  const size_t colon = text.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))))
      return false;
  }
  return true;
}

int parseLinkAddress(const std::string& address, const char* mode, char* url, char* modeOut, std::string* problem) {
  auto refuse = [&](const std::string& why) {
    setProblem(problem, address + " is not a usable address (" + why + ")");
    return 0;
  };
  if (address.rfind("http://", 0) != 0) return refuse("only http:// addresses are played");
  if (std::strcmp(mode, "vod") != 0 && std::strcmp(mode, "flive") != 0 && std::strcmp(mode, "live") != 0)
    return refuse("the mode is vod, flive or live");
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f) return refuse("it holds a space or a control character");
  }
  const std::string rest = address.substr(7);
  const size_t slash = rest.find('/');
  const std::string hostPort = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (hostPort.find('@') != std::string::npos) return refuse("user names are not supported");
  std::string server = hostPort;
  std::string port = "80";
  const size_t colon = hostPort.rfind(':');
  if (colon != std::string::npos) {
    server = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) < 1 || std::stoi(port) > 65535)
      return refuse("the port is not a number from 1 to 65535");
  }
  if (server.empty()) return refuse("it names no server");
  if (server.find_first_of("[]") != std::string::npos) return refuse("IPv6 addresses are not supported");
  // A fragment never reaches the server.
  const size_t hash = path.find('#');
  if (hash != std::string::npos) path.erase(hash);
  std::string built = "http://" + server + ":" + port + path;
  if (built.size() > kLinkTextLimit)
    return refuse("longer than " + std::to_string(kLinkTextLimit) + " characters");
  // The title is the last element of the path, without the query.
  std::string title = path.substr(0, path.find('?'));
  while (title.size() > 1 && title.back() == '/') title.pop_back();
  title = title.substr(title.rfind('/') + 1);
  if (title.empty()) title = server;
  std::snprintf(streamLink().title, sizeof streamLink().title, "%s", title.c_str());
  std::memcpy(url, built.c_str(), built.size() + 1);
  std::snprintf(modeOut, kLinkModeLimit + 1, "%s", mode);
  return 1;
}

}  // namespace lanterna
