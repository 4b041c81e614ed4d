// Reading a request head as its bytes come. Beast's parser makes the checks
// on syntax, framing and limits (a bare CR, a folded line, a malformed
// length, a head over its limit), with no field container behind it: each
// field is looked at once as it is parsed, and the few the server reads go
// straight into the Request (copied: a folded value lives only during its
// call). Then the rules the server adds: one Host on HTTP/1.1, a
// Transfer-Encoding of exactly "chunked" and no length beside it, no body
// on GET or HEAD.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "tools/serve/answer.h"

namespace lanterna::serve {

constexpr size_t kMaxRequestHead = 16 * 1024;

class RequestHead : private boost::beast::http::basic_parser<true> {
 public:
  // Fills out: method, target, version and the fields the server reads.
  explicit RequestHead(Request& out);
  // Parses what it can from the front of in and erases it there: 0 the
  // head is whole (what follows stays in in), -1 more bytes are needed, or
  // the status to refuse it with (400, 431).
  int take(std::string& in);
  // Once the head is whole: 0, with keep-alive, the length, the path and
  // the query set, or 400 for a framing the server does not take.
  int finish();

 private:
  using ErrorCode = boost::beast::error_code;
  Request& r_;
  size_t hosts_ = 0, codings_ = 0, lengths_ = 0;
  bool connectionSeen_ = false, rangeSeen_ = false, noneMatchSeen_ = false, sinceSeen_ = false,
       ifRangeSeen_ = false, keySeen_ = false;
  std::string connection_;  // the first Connection field, as keep-alive reads it

  void on_request_impl(boost::beast::http::verb, std::string_view method, std::string_view target, int version,
                       ErrorCode&) override;
  void on_response_impl(int, std::string_view, int, ErrorCode&) override {}
  void on_field_impl(boost::beast::http::field f, std::string_view name, std::string_view value,
                     ErrorCode&) override;
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  size_t on_body_impl(std::string_view body, ErrorCode&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, std::string_view, ErrorCode&) override {}
  size_t on_chunk_body_impl(std::uint64_t, std::string_view body, ErrorCode&) override { return body.size(); }
  void on_finish_impl(ErrorCode&) override {}
};

}  // namespace lanterna::serve
