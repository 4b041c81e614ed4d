#include "net/stream_link.h"

#include <cstdio>
#include <cstring>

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

int parseItems(const char* text, const char* terminator, char* urlOut, char* modeOut) {
  char title[260] = {};
  if (!extractValue(text, "description=", terminator, title, kLinkTextLimit)) return 0;
  // The title is taken at once, even when a later item fails.
  std::memcpy(streamLink().title, title, sizeof title);

  char server[260] = {}, path[260] = {}, port[16] = {}, mode[16] = {};
  if (!extractValue(text, "server=", terminator, server, kLinkTextLimit)) return 0;
  if (!extractValue(text, "port=", terminator, port, kLinkPortLimit)) return 0;
  if (!extractValue(text, "relatvieurl=", terminator, path, kLinkTextLimit)) return 0;
  if (!extractValue(text, "mode=", terminator, mode, kLinkModeLimit)) return 0;

  char address[260];
  int n = std::snprintf(address, sizeof address, "http://%s:%s%s", server, port, path);
  if (n < 0 || static_cast<size_t>(n) > kLinkTextLimit) return 0;  // never cut into another address
  std::memcpy(modeOut, mode, std::strlen(mode) + 1);
  std::memcpy(urlOut, address, static_cast<size_t>(n) + 1);
  return 1;
}

}  // namespace

int parseLinkFile(const std::u16string& path, char* url, char* mode, bool deleteFile) {
  std::string file = toUtf8(path);
  std::string content;
  // Text mode as the handset read it: CR before LF is dropped.
  if (!readTextFile(file, content, kLinkTextLimit)) return 0;
  if (deleteFile && std::remove(file.c_str()) != 0) return 0;
  if (content.size() > kLinkTextLimit) return 0;
  return parseItems(content.c_str(), "\n", url, mode);
}

int parseLinkText(const char* text, char* url, char* mode) {
  if (!parseItems(text, "\r", url, mode)) return 0;
  if (mode != app().stream.mode) std::snprintf(app().stream.mode, sizeof app().stream.mode, "%s", mode);
  return 1;
}

}  // namespace lanterna
