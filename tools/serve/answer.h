// A request as the server reads it, and the answer a form decides on: the
// status, the header fields and what the body is. Deciding is pure; the
// writer (writer.h) puts an answer on the wire, so every form shares one
// way of sending, logging and closing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/serve/metrics.h"

namespace lanterna::serve {

struct OpenFile;
struct FliveChannel;
class LiveChannel;

struct Request {
  std::string method, target, path, query;
  std::vector<std::string> segments;  // the path, split on "/" and each part percent-decoded
  std::string host, range, ifNoneMatch, ifModifiedSince, ifRange;
  std::string transferEncoding;
  std::string ingestKey;  // X-Ingest-Key
  bool hasContentLength = false;
  uint64_t contentLength = 0;
  unsigned version = 11;
  bool keepAlive = true;
  Form form = Form::Other;  // which form answered, as the metrics count it
  bool isHead() const { return method == "HEAD"; }
  std::string line() const { return method + " " + target; }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

enum class BodyKind {
  None,   // head only
  Bytes,  // body
  File,   // [first, first + length) of file, by sendfile
  Flive,  // the endless stream of flive's channel, from its latest key frame
};

struct Answer {
  int status = 200;
  const char* reason = nullptr;  // null: the usual phrase for status
  Fields fields;                 // Content-Length included where there is one
  std::string lines;             // more fields after those, already "Name: value\r\n" each
  BodyKind kind = BodyKind::None;
  std::vector<uint8_t> body;
  std::shared_ptr<OpenFile> file;
  uint64_t first = 0, length = 0;
  std::shared_ptr<FliveChannel> flive;
  std::shared_ptr<LiveChannel> channel;  // flive of a channel fed from outside, in place of flive
  std::shared_ptr<void> hold;  // kept until the answer is written, e.g. a viewer count
  bool close = false;  // the connection ends after this answer
  int waitMs = 0;      // not an answer yet: decide again after this long
};

const char* reasonFor(int status);
// The status line and header block, with Date, Server and Connection, in
// place of what h held (its room is kept: one buffer serves a connection).
void buildHead(const Request& req, const Answer& a, std::string& h);

// A small plain text answer saying the status; 400, 431 and 5xx close.
Answer errorAnswer(int status);
Answer textAnswer(int status, const char* type, std::string body, Fields extra = {});

// The Date header's value, formatted once a second per thread.
const std::string& dateNow();
std::string hex(uint64_t v, int width = 0);
// One step of FNV-1a over the eight bytes of v.
uint64_t fnv(uint64_t h, uint64_t v);
// A decimal int32, optionally negative; false on anything else.
bool parseInt(std::string_view s, int& v);

// A target in absolute form ("http://host/path"), which an origin must
// accept, reduced to its path and query: the host part names us.
std::string originForm(const std::string& target);
// Splits an origin-form path ("/a/b") into decoded segments. Split first,
// decode each segment after, so an encoded "/" or a ".." can never walk out
// of the media folder. Returns 0, or 400 (bad escape) or 403 (a dot
// segment, a NUL, a slash or backslash inside a segment).
int splitPath(const std::string& path, std::vector<std::string>& segments);

}  // namespace lanterna::serve
