/*
 * Builds the two portal pages and the link description as strings, and checks and converts names
 * and addresses given as text. Both pages turn each entry into a paragraph whose links come from
 * one shared helper, so they offer the same streams. A name is percent-encoded where it goes into
 * a URL and HTML-escaped where a page shows it. Nothing is kept between calls.
 */
#include "tools/serve/portal.h"

#include <cctype>
#include <cstdio>

namespace lanterna::serve {
namespace {

// Path word and label of each mode. The order matters: streamLinks takes row 0 as the form that
// needs a file and the rows after it as the live ones.
const char* const kModes[3][2] = {
    {"vod", "On demand"},
    {"flive", "Live FLV"},
    {"live", "Live packets"},
};

std::string streamLinks(const PortalEntry& e) {
  std::string s;
  std::string target = percentEncode(e.name);
  // A channel has no file to play on demand, so it starts at row 1. The separator test uses the
  // same start, or a channel's links would open with a bar.
  for (int i = e.channel ? 1 : 0; i < 3; ++i) {
    if (i > (e.channel ? 1 : 0)) s += " | ";
    if (i > 0 && !e.problem.empty()) {
      s += kModes[i][1];  // listed, but not a link: the file cannot loop live
      continue;
    }
    s += "<a href=\"./suffix_hst/";
    s += kModes[i][0];
    s += "/" + target + "\">";
    s += kModes[i][1];
    s += "</a>";
  }
  return s;
}

std::string head(const char* title) {
  std::string s = "<html><head><meta charset=\"utf-8\"><title>";
  s += title;
  s += "</title></head><body>\n<h3>";
  s += title;
  s += "</h3>\n";
  return s;
}

// Drops the fraction and has no hours: 125.7 gives 2:05 and 3725 gives 62:05.
std::string clock(double seconds) {
  long s = long(seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

}  // namespace

std::string portalPage(const std::vector<PortalEntry>& entries) {
  std::string s = head("Lanterna demo");
  if (entries.empty()) s += "<p>No .flv files in the media folder.</p>\n";
  for (const PortalEntry& e : entries) {
    s += "<p><b>" + htmlEscape(e.name) + "</b><br>\n" + streamLinks(e) + "</p>\n";
  }
  s += "<p><a href=\"./page2.html\">About these streams</a></p>\n</body></html>\n";
  return s;
}

std::string detailsPage(const std::vector<PortalEntry>& entries) {
  std::string s = head("About these streams");
  for (const PortalEntry& e : entries) {
    s += "<p><b>" + htmlEscape(e.name) + "</b><br>\n";
    char buf[160];
    if (e.channel)
      std::snprintf(buf, sizeof buf, "%dx%d, %.0f frames/s, live source %s", e.width, e.height, e.frameRate,
                    e.sourceOn ? "on" : "off");
    else
      std::snprintf(buf, sizeof buf, "%dx%d, %.0f frames/s, %s, %llu bytes", e.width, e.height,
                    e.frameRate, clock(e.duration).c_str(), static_cast<unsigned long long>(e.fileSize));
    s += buf;
    if (!e.problem.empty()) s += "<br>\nNot playable live: " + htmlEscape(e.problem);
    s += "<br>\n" + streamLinks(e) + "</p>\n";
  }
  s += "<p>On demand plays the file by byte ranges and can seek; the two live forms loop it "
       "on a clock that started with the server.</p>\n";
  s += "<p><a href=\"./index.html\">Back</a></p>\n</body></html>\n";
  return s;
}

std::string linkDescription(const std::string& name, const std::string& mode,
                            const std::string& server, int port) {
  // Encoding comes after .flv is added, and the dot passes unchanged: the name "a b" gives
  // /flive/a%20b.flv, but /live/a%20b in live mode.
  std::string path = mode == "live" ? "/live/" + percentEncode(name)
                                    : "/" + mode + "/" + percentEncode(name + ".flv");
  std::string s;
  s += "description=" + name + " (" + mode + ")\r\n";
  s += "server=" + server + "\r\n";
  s += "port=" + std::to_string(port) + "\r\n";
  s += "relatvieurl=" + path + "\r\n";
  s += "mode=" + mode + "\r\n";
  return s;
}

bool parseHostPort(std::string_view text, std::string& host, int& port) {
  // The last colon is the one before the port, since a bracketed IPv6 host holds colons of its
  // own. The brackets stay in host.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view h = text.substr(0, colon), p = text.substr(colon + 1);
  // Five digits at most keep n at 99999 or less, so it cannot overflow before the range check.
  // host and port are written only on success.
  if (p.empty() || p.size() > 5) return false;
  long n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return false;
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    for (char c : h.substr(1, h.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  } else {
    // The text goes into link descriptions line by line: only host name bytes.
    for (char c : h)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  host = std::string(h);
  port = int(n);
  return true;
}

bool percentDecode(std::string_view in, std::string& out) {
  // in must not view out, which is cleared first. After false, out holds the part decoded so far.
  out.clear();
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int h = hex(in[i + 1]), l = hex(in[i + 2]);
    if (h < 0 || l < 0) return false;
    // %2F gives 2 * 16 + 15 = 47, a slash, so a name has to be decoded before safeName looks at
    // it.
    out += char(h * 16 + l);
    i += 2;
  }
  return true;
}

std::string percentEncode(std::string_view in) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Unsigned matters: a UTF-8 byte such as 0xC3 would be negative as a signed char, and c >> 4
  // would index before digits. Here it gives %C3.
  for (unsigned char c : in) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string htmlEscape(std::string_view in) {
  std::string out;
  for (char c : in) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The limit is 200 bytes, not characters. Refusing a leading dot also covers "." and "..", and
// bytes from 0x80 up pass, so UTF-8 names work.
bool safeName(std::string_view name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

}  // namespace lanterna::serve
