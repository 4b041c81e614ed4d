// Arbitrary bytes as a request head, read in one piece and again in pieces
// of a size the first byte picks, as reads from a socket cut them: both
// readings must end alike, on the same fields, with what follows the head
// left over alike.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/serve/request_head.h"

namespace {

struct Reading {
  int took = -1, finished = -1;
  lanterna::serve::Request req;
  std::string rest;
};

Reading read(const std::string& bytes, size_t piece) {
  Reading r;
  lanterna::serve::RequestHead head(r.req);
  std::string in;
  for (size_t at = 0; at < bytes.size() && r.took < 0; at += piece) {
    in.append(bytes, at, piece);
    r.took = head.take(in);
    if (r.took == 0) in.append(bytes, at + piece < bytes.size() ? at + piece : bytes.size(), std::string::npos);
  }
  if (r.took == 0) r.finished = head.finish();
  r.rest = in;
  return r;
}

bool same(const lanterna::serve::Request& a, const lanterna::serve::Request& b) {
  return a.method == b.method && a.target == b.target && a.path == b.path && a.query == b.query &&
         a.host == b.host && a.range == b.range && a.ifNoneMatch == b.ifNoneMatch &&
         a.ifModifiedSince == b.ifModifiedSince && a.ifRange == b.ifRange &&
         a.transferEncoding == b.transferEncoding && a.ingestKey == b.ingestKey &&
         a.hasContentLength == b.hasContentLength && a.contentLength == b.contentLength && a.version == b.version &&
         a.keepAlive == b.keepAlive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  Reading whole = read(bytes, bytes.size() ? bytes.size() : 1), cut = read(bytes, piece);
  if (whole.took != -1 && whole.took != 0 && whole.took != 400 && whole.took != 431) __builtin_trap();
  if (whole.took == 0 && whole.finished != 0 && whole.finished != 400) __builtin_trap();
  if (whole.finished == 0 && (whole.req.version < 10 || whole.req.version > 11)) __builtin_trap();
  // A refusal may come sooner in pieces (a limit), but never a different head.
  if (whole.took == 0 && cut.took == 0 &&
      (whole.finished != cut.finished || !same(whole.req, cut.req) || whole.rest != cut.rest))
    __builtin_trap();
  if ((whole.took == 0) != (cut.took == 0) && whole.took != 431 && cut.took != 431) __builtin_trap();
  return 0;
}
