#include "tools/serve/request_head.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "tools/serve/http_meta.h"

namespace lanterna::serve {

namespace http = boost::beast::http;

namespace {

void firstOnly(bool& seen, std::string& to, std::string_view v) {
  if (seen) return;
  seen = true;
  to.assign(v.data(), v.size());
}

}  // namespace

RequestHead::RequestHead(Request& out) : r_(out) { header_limit(kMaxRequestHead); }

void RequestHead::on_request_impl(http::verb, std::string_view method, std::string_view target, int version,
                                  ErrorCode&) {
  r_.method.assign(method.data(), method.size());
  r_.target.assign(target.data(), target.size());
  r_.version = unsigned(version);
}

void RequestHead::on_field_impl(http::field f, std::string_view name, std::string_view value, ErrorCode&) {
  switch (f) {
    case http::field::host:
      if (hosts_++ == 0) r_.host.assign(value.data(), value.size());
      break;
    case http::field::transfer_encoding:
      if (codings_++ == 0) r_.transferEncoding.assign(value.data(), value.size());
      break;
    case http::field::content_length: ++lengths_; break;
    case http::field::connection: firstOnly(connectionSeen_, connection_, value); break;
    case http::field::range: firstOnly(rangeSeen_, r_.range, value); break;
    case http::field::if_none_match: firstOnly(noneMatchSeen_, r_.ifNoneMatch, value); break;
    case http::field::if_modified_since: firstOnly(sinceSeen_, r_.ifModifiedSince, value); break;
    case http::field::if_range: firstOnly(ifRangeSeen_, r_.ifRange, value); break;
    default:
      if (f == http::field::unknown && boost::beast::iequals(name, "X-Ingest-Key"))
        firstOnly(keySeen_, r_.ingestKey, value);
      break;
  }
}

int RequestHead::take(std::string& in) {
  while (!in.empty() && !is_header_done()) {
    ErrorCode ec;
    size_t used = put(boost::asio::buffer(in.data(), in.size()), ec);
    in.erase(0, used);
    if (ec == http::error::need_more) break;
    if (ec == http::error::header_limit) return 431;
    if (ec) return 400;
    if (used == 0) break;
  }
  return is_header_done() ? 0 : -1;
}

int RequestHead::finish() {
  Request& out = r_;
  // Keep-alive as the first Connection field and the version say.
  if (out.version < 11)
    out.keepAlive = connectionSeen_ && http::token_list{connection_}.exists("keep-alive");
  else
    out.keepAlive = !(connectionSeen_ && http::token_list{connection_}.exists("close"));
  // A request whose framing is not plain is refused and the connection
  // closed: a coding other than exactly "chunked", or a length beside it,
  // would let what follows be read as a request of its own. HTTP/1.1
  // requires one Host.
  if (hosts_ > 1 || (hosts_ == 0 && out.version >= 11)) return 400;
  if (codings_ > 1) return 400;
  if (auto length = content_length()) {
    out.hasContentLength = true;
    out.contentLength = *length;
  }
  if (codings_ == 1) {
    std::string_view te = trimOws(out.transferEncoding);
    if (te.size() != 7 || !boost::beast::iequals(te, "chunked") || lengths_) return 400;
  }
  // A body on a request that takes none is refused: its bytes would
  // otherwise be read as the next request.
  if (!is_done() && (out.method == "GET" || out.method == "HEAD")) return 400;
  std::string target = originForm(out.target);
  size_t q = target.find('?');
  out.path = target.substr(0, q);
  if (q != std::string::npos) out.query = target.substr(q + 1);
  return 0;
}

}  // namespace lanterna::serve
