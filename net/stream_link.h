#pragma once
// The stream link: a short 8-bit text with "description=", "server=",
// "port=", "relatvieurl=" and "mode=" items, from a link file (values end at
// a line feed) or a fetched link description (values end at a carriage return).
#include <cstddef>
#include <string>

namespace lanterna {

struct StreamLink {
  char title[260] = {};
  char url[320] = {};  // "http://" server ":" port path, at most 259 characters
};

StreamLink& streamLink();  // the one being played

// Copies the value after the first `key` up to the first `terminator` after it
// into `out` (zero-terminated). 0 when the key or terminator is missing, or
// the value is longer than `maxLength`; `out` is then untouched.
int extractValue(const char* text, const char* key, const char* terminator, char* out, size_t maxLength);

// Reads the link file at `path`, deletes it (unless `deleteFile` is false, as
// in the check mode) and parses it. 1 on success. `url` holds 320 bytes and
// `mode` 7; both are written only on success. The title goes to streamLink().
int parseLinkFile(const std::u16string& path, char* url, char* mode, bool deleteFile = true);

// Parses a fetched link body; also copies the mode into app().stream.mode.
int parseLinkText(const char* text, char* url, char* mode);

// The link's longest parts.
inline constexpr size_t kLinkTextLimit = 259;   // whole link file, title, server, path, address
inline constexpr size_t kLinkPortLimit = 15;
inline constexpr size_t kLinkModeLimit = 6;

}  // namespace lanterna
