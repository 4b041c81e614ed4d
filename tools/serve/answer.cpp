/*
 * Turns a decided answer into the text of a response head, and holds the helpers for plain text
 * answers, the Date text, numbers and request paths. An error answer is a text answer with its own
 * closing rule, and both set type and length themselves, so building the head only prints fields
 * in the order they were added. On the request side an absolute target is first reduced to one
 * that starts with a slash, because the splitter refuses a path that does not.
 */
#include "tools/serve/answer.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tools/serve/http_meta.h"
#include "tools/serve/portal.h"

namespace lanterna::serve {

const char* reasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
  }
  return "Unknown";
}

void buildHead(const Request& req, const Answer& a, std::string& h) {
  h.clear();
  h.reserve(512);  // a vod answer's head is about 350 bytes
  h += "HTTP/1.1 ";
  h += std::to_string(a.status);
  h += ' ';
  h += a.reason ? a.reason : reasonFor(a.status);
  h += "\r\nServer: lanterna-serve/" LANTERNA_VERSION "\r\nDate: ";
  h += dateNow();
  h += "\r\n";
  for (const auto& [k, v] : a.fields) {
    h += k;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  // Copied as it stands: a last line without its CRLF would run into the Connection field or the
  // blank line that ends the head.
  h += a.lines;
  // HTTP/1.1 keeps a connection unless told otherwise, while an older client must be told that it
  // stays open.
  if (!req.keepAlive || a.close) h += "Connection: close\r\n";
  else if (req.version < 11) h += "Connection: keep-alive\r\n";
  h += "\r\n";
}

Answer textAnswer(int status, const char* type, std::string body, Fields extra) {
  Answer a;
  a.status = status;
  a.fields = std::move(extra);
  a.fields.emplace_back("Content-Type", type);
  a.fields.emplace_back("Content-Length", std::to_string(body.size()));
  a.kind = BodyKind::Bytes;
  a.body.assign(body.begin(), body.end());
  return a;
}

Answer errorAnswer(int status) {
  Fields extra;
  if (status == 405) extra.emplace_back("Allow", "GET, HEAD");
  Answer a = textAnswer(status, "text/plain; charset=utf-8",
                        std::to_string(status) + " " + reasonFor(status) + "\n", std::move(extra));
  // 411 and 413 close too: a body still on its way would otherwise be read as the next request.
  a.close = status >= 500 || status == 400 || status == 431 || status == 411 || status == 413;
  return a;
}

const std::string& dateNow() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t t = std::time(nullptr);
  // The returned reference is to this thread's own string, which a later call in another second
  // rewrites.
  if (t != last) {
    last = t;
    text = httpDate(t);
  }
  return text;
}

std::string hex(uint64_t v, int width) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(v));
  return buf;
}

uint64_t fnv(uint64_t h, uint64_t v) {
  // Takes the low byte first by shifting, so the result does not depend on the machine's byte
  // order.
  for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (i * 8)) & 0xFF)) * 1099511628211ull;
  return h;
}

bool parseInt(std::string_view s, int& v) {
  // The longest valid text, "-2147483648", has 11 characters; the limit also keeps x far from
  // overflowing. On false, v is left as it was.
  if (s.empty() || s.size() > 11) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  long long x = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    x = x * 10 + (s[i] - '0');
  }
  if (s[0] == '-') x = -x;
  if (x < INT32_MIN || x > INT32_MAX) return false;
  v = int(x);
  return true;
}

std::string originForm(const std::string& target) {
  auto starts = [&](const char* scheme) {
    size_t n = std::strlen(scheme);
    if (target.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(target[i])) != scheme[i]) return false;
    return true;
  };
  size_t skip = starts("http://") ? 7 : starts("https://") ? 8 : 0;
  if (skip == 0) return target;
  size_t at = target.find_first_of("/?", skip);
  if (at == std::string::npos) return "/";
  return target[at] == '?' ? "/" + target.substr(at) : target.substr(at);
}

int splitPath(const std::string& path, std::vector<std::string>& segments) {
  segments.clear();
  if (path.empty() || path[0] != '/') return 400;
  // Empty parts are kept: "/" gives one empty segment and "/a//b" gives "a", "" and "b".
  size_t pos = 1;
  for (;;) {
    size_t slash = path.find('/', pos);
    std::string part;
    if (!percentDecode(std::string_view(path).substr(pos, slash == std::string::npos ? std::string::npos : slash - pos),
                       part))
      return 400;
    // Tested after decoding, so "%2e%2e" is refused just as ".." is.
    if (part == "." || part == ".." || part.find('\0') != std::string::npos) return 403;
    segments.push_back(std::move(part));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  for (const std::string& p : segments)
    if (p.find('/') != std::string::npos || p.find('\\') != std::string::npos) return 403;
  return 0;
}

}  // namespace lanterna::serve
