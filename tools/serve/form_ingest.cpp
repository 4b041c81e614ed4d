/*
 * Judges a push by its request head alone, in the order name, key, framing, and the first check
 * that fails gives the status.
 */
#include "tools/serve/forms.h"
#include "tools/serve/ingest.h"

#include <boost/beast/core/string.hpp>

namespace lanterna::serve {

int ingestAdmission(const Request& req, const std::string& name, const IngestKeys& keys, bool loopbackOnly,
                    std::string& why) {
  if (!safeName(name) || name.find_first_of("?#%") != std::string::npos) return 404;
  // The query is searched for a key only when the request's own key field is empty.
  const std::string key = req.ingestKey.empty() ? queryKey(req.query) : req.ingestKey;
  if (int status = admitPush(keys, loopbackOnly, name, key, why)) return status;
  const bool chunked = !req.transferEncoding.empty();
  if (chunked && !boost::beast::iequals(req.transferEncoding, "chunked")) {
    // Only plain chunked framing is read; anything else cannot be told from the next request.
    why = "transfer coding " + req.transferEncoding;
    return 400;
  }
  // A chunked push needs no length; an unchunked one with Content-Length 0 gets 411, just like one
  // without the field.
  if (!chunked && (!req.hasContentLength || req.contentLength == 0)) {
    why = "no body";
    return 411;
  }
  return 0;
}

}  // namespace lanterna::serve
