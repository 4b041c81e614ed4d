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

// Reads the link file at `path`, parses it and, only once it parsed, deletes
// it (unless `deleteFile` is false, as in the check mode). Anything that is
// not a regular file holding a link is left untouched. 1 on success. `url` holds 320 bytes and
// `mode` 7; both are written only on success. The title goes to streamLink().
// On failure `problem`, when given, says why in English ("cannot read link
// file X: No such file or directory", "X is not a link file (no "server=" item)").
int parseLinkFile(const std::u16string& path, char* url, char* mode, bool deleteFile = true,
                  std::string* problem = nullptr);

// Parses a fetched link body; also copies the mode into app().stream.mode. On
// failure `problem` says which item was wrong.
int parseLinkText(const char* text, char* url, char* mode, std::string* problem = nullptr);

// An http:// address given instead of a link file: it plays as if a link file
// had named it, with the title the last element of its path, server, port
// (80 when it names none) and path split as the link format has them, and
// `mode` "vod", "flive" or "live". Same outputs and limits as parseLinkFile.
int parseLinkAddress(const std::string& address, const char* mode, char* url, char* modeOut,
                     std::string* problem = nullptr);
// A local FLV file (recognised by its first bytes, not its name), played as
// an on-demand stream: `url` becomes "file://" and the absolute `path` as it
// is, `mode` "vod", the title its file name. Same outputs and limits as
// parseLinkFile, except that the result is 0 for a file that is no FLV file
// and -1 for one that is but cannot be played here (`problem` says why);
// the file itself is never changed.
int parseLocalFile(const std::string& path, char* url, char* mode, std::string* problem = nullptr);
inline constexpr const char* kLocalFileScheme = "file://";

// True for a text that is meant as an address rather than a file
// ("http://...", also "https://..." so that it is refused as an address).
bool looksLikeAddress(const std::string& text);

// The link's longest parts.
inline constexpr size_t kLinkTextLimit = 259;   // whole link file, title, server, path, address
inline constexpr size_t kLinkPortLimit = 15;
inline constexpr size_t kLinkModeLimit = 6;

}  // namespace lanterna
