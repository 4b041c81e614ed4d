#pragma once
// Reading a portal page in the charset it declares. Operators' pages are
// mostly GB2312 or GBK; the answer's Content-Type wins, then a byte-order
// mark, then a <meta> in the first 1024 bytes; an undeclared page is UTF-8
// when its bytes are valid UTF-8 and GB18030 otherwise.
#include <QByteArray>
#include <QString>
#include <string_view>

namespace lanterna::qt {

// The decoder name for a declared charset label ("gb2312", "Big5", ...), or
// empty when no decoder here reads it. GB2312 and GBK read as GB18030, their
// superset, since pages labelled with either often hold characters of GBK.
QByteArray pageDecoderName(QByteArrayView label);

// The charset parameter of a Content-Type value, empty when it has none.
QByteArray contentTypeCharset(QByteArrayView contentType);

// The charset a <meta charset> or <meta http-equiv="Content-Type"> names in
// the first 1024 bytes, empty when none does.
QByteArray metaCharset(QByteArrayView body);

// The decoder name chosen for `body` served with `contentType`.
QByteArray pageDecoderFor(QByteArrayView body, QByteArrayView contentType);

// `body` as text, decoded by the charset chosen above (a leading byte-order
// mark is not part of the text).
QString decodePage(const QByteArray& body, QByteArrayView contentType);

}  // namespace lanterna::qt
