// Validators and dates of HTTP answers: what lets a cache in front of the
// server store an answer, and a repeated request be answered with 304.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace lanterna::serve {

// A header value without the spaces and tabs around it (optional white space).
std::string_view trimOws(std::string_view s);

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t t);
// Reads the three date forms a recipient must accept; false when none fits.
bool parseHttpDate(std::string_view text, std::time_t& out);

// If-None-Match: "*" or a list of entity tags, compared weakly with etag.
bool noneMatchHits(std::string_view header, std::string_view etag);
// If-Range: true when the range may be served, that is the entity tag matches
// strongly or the date equals lastModified exactly.
bool ifRangeHolds(std::string_view header, std::string_view etag, std::time_t lastModified);

}  // namespace lanterna::serve
