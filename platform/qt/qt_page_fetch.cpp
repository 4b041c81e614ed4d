#include "platform/qt/qt_page_fetch.h"

namespace lanterna::qt {

bool fetchPage(const std::string& address, int accessMode, QByteArray& body) {
  body.clear();
  return false;
}

}  // namespace lanterna::qt
