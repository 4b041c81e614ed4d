/*
 * Wraps generated pages and link descriptions as 200 text answers, marked no-cache so that a
 * stored copy is revalidated before reuse.
 */
#include "tools/serve/forms.h"

namespace lanterna::serve {

Answer pageAnswer(const std::vector<PortalEntry>& entries, bool details) {
  Fields f;
  f.emplace_back("Cache-Control", "no-cache");
  return textAnswer(200, "text/html; charset=utf-8", details ? detailsPage(entries) : portalPage(entries),
                    std::move(f));
}

Answer descriptionAnswer(const std::string& mode, const std::string& name, const std::string& host, int port) {
  Fields f;
  f.emplace_back("Cache-Control", "no-cache");
  // Name goes before mode here, the reverse of this function's own parameters; both are strings,
  // so a swap would still compile.
  return textAnswer(200, "text/plain; charset=utf-8", linkDescription(name, mode, host, port), std::move(f));
}

}  // namespace lanterna::serve
