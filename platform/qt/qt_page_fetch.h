#pragma once
// Fetching one portal page for the HTML view, with the same access rule as
// the link description: direct only when the access mode is 2, otherwise
// through the gateway as an HTTP proxy. Blocking; bounded in time.
#include <QByteArray>
#include <algorithm>
#include <string>

namespace lanterna::qt {

// Largest page the view accepts; longer answers are cut here.
inline constexpr int kMaxPageBytes = 1024 * 1024;

bool fetchPage(const std::string& address, int accessMode, QByteArray& body);

}  // namespace lanterna::qt
