// The portal pages, the link descriptions behind their stream links, and
// the text helpers for names that come from requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lanterna::serve {

struct PortalEntry {
  std::string name;       // file name without ".flv", UTF-8
  uint64_t fileSize = 0;
  double duration = 0;    // seconds, 0 when unknown
  int width = 0, height = 0;
  double frameRate = 0;
  std::string problem;    // why the file cannot be streamed live, if so
  bool channel = false;   // fed from outside (a push or a pull), not a file: live forms only
  bool sourceOn = false;  // ... and its source is on now
};

// First page: the streams, three links each, and a link to the second page.
std::string portalPage(const std::vector<PortalEntry>& entries);
// Second page: the details of every file, with the same links.
std::string detailsPage(const std::vector<PortalEntry>& entries);

// The link description for mode "vod", "flive" or "live"; CR LF line ends.
std::string linkDescription(const std::string& name, const std::string& mode,
                            const std::string& server, int port);

// "HOST:PORT" as --public-address takes it: a name or IPv4 address, or an
// IPv6 address in brackets, and a port 1 to 65535. False when it is neither.
bool parseHostPort(std::string_view text, std::string& host, int& port);

// Percent-decoding of one path segment or query value; false on a bad escape.
bool percentDecode(std::string_view in, std::string& out);
std::string percentEncode(std::string_view in);
std::string htmlEscape(std::string_view in);

// A file name a request may name: one plain segment, not hidden, no control
// bytes, so it can only ever mean a file directly inside the media folder.
bool safeName(std::string_view name);

}  // namespace lanterna::serve
