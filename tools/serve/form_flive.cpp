#include "tools/serve/forms.h"

namespace lanterna::serve {

Answer fliveAnswer(const Request&) {
  Answer a;
  // Each connection is a new stream: no Range applies, no Content-Range.
  a.fields.emplace_back("Content-Type", "video/x-flv");
  a.fields.emplace_back("Content-Length", std::to_string(kFliveLength));
  a.fields.emplace_back("Cache-Control", "no-cache");
  a.kind = BodyKind::Flive;
  a.close = true;  // an endless answer ends only with the connection
  return a;
}

}  // namespace lanterna::serve
