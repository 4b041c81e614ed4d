/*
 * Chooses a text decoder for a page from its Content-Type value and its bytes, and turns the page
 * into a QString. Each label the scanners find goes through pageDecoderName, which folds aliases
 * together and gives empty for a name Qt cannot open, so an unusable label counts as none and the
 * next source is tried. pageDecoderFor sets the order of the sources and ends in a fallback that
 * is never empty. decodePage then cuts a matching byte-order mark and decodes the rest.
 */
#include "platform/qt/qt_page_charset.h"

#include <QStringDecoder>
#include <utility>

namespace lanterna::qt {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

QByteArrayView trimmed(QByteArrayView v) {
  while (!v.isEmpty() && isSpace(v.front())) v = v.sliced(1);
  while (!v.isEmpty() && isSpace(v.back())) v.chop(1);
  return v;
}

// Finds "charset" followed by "=" in a Content-Type or meta content value and
// returns the value after it, unquoted.
QByteArray charsetParameter(QByteArrayView value) {
  // Only the search runs on the lowercase copy. toLower changes ASCII letters byte for byte, so
  // offsets found in it also hold in value, from which the result is cut with its case kept.
  const QByteArray lower = value.toByteArray().toLower();
  qsizetype from = 0;
  while (true) {
    const qsizetype at = lower.indexOf("charset", from);
    if (at < 0) return {};
    qsizetype i = at + 7;
    while (i < lower.size() && isSpace(lower[i])) ++i;
    // In "charsets; charset=gbk" the first hit at 0 is followed by "s", so the search goes on from
    // 7, hits again at 10 and returns "gbk".
    if (i >= lower.size() || lower[i] != '=') {
      from = at + 7;
      continue;
    }
    ++i;
    while (i < lower.size() && isSpace(lower[i])) ++i;
    if (i >= lower.size()) return {};
    qsizetype end = i;
    if (lower[i] == '"' || lower[i] == '\'') {
      const char quote = lower[i];
      end = lower.indexOf(quote, i + 1);
      // A quote that is never closed gives no charset at all, not the rest of the value.
      if (end < 0) return {};
      return value.sliced(i + 1, end - i - 1).toByteArray();
    }
    while (end < lower.size() && !isSpace(lower[end]) && lower[end] != ';' && lower[end] != '"' &&
           lower[end] != '\'')
      ++end;
    return value.sliced(i, end - i).toByteArray();
  }
}

// One attribute of a tag, from `i` on; false at the end of the tag.
bool nextAttribute(QByteArrayView s, qsizetype& i, QByteArray& name, QByteArray& value) {
  while (i < s.size() && (isSpace(s[i]) || s[i] == '/')) ++i;
  // i stays on the ">", and the caller resumes its scan there.
  if (i >= s.size() || s[i] == '>') return false;
  const qsizetype nameStart = i;
  while (i < s.size() && !isSpace(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') ++i;
  // The name is empty when a stray "=" comes first. That "=" is consumed below, so every call that
  // returns true has moved i forward and the caller's loop must end.
  name = s.sliced(nameStart, i - nameStart).toByteArray().toLower();
  value.clear();
  while (i < s.size() && isSpace(s[i])) ++i;
  // An attribute without "=" has an empty value, and i already rests on whatever follows it.
  if (i >= s.size() || s[i] != '=') return true;
  ++i;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i >= s.size()) return true;
  if (s[i] == '"' || s[i] == '\'') {
    const char quote = s[i];
    const qsizetype start = ++i;
    while (i < s.size() && s[i] != quote) ++i;
    value = s.sliced(start, i - start).toByteArray();
    // An unclosed quote takes everything up to the end of s, so there is nothing left to step
    // over.
    if (i < s.size()) ++i;
  } else {
    const qsizetype start = i;
    while (i < s.size() && !isSpace(s[i]) && s[i] != '>') ++i;
    value = s.sliced(start, i - start).toByteArray();
  }
  return true;
}

bool validUtf8(QByteArrayView bytes) {
  // Kept state lets a page cut inside its last character still count as UTF-8.
  QStringDecoder utf8(QStringDecoder::Utf8);
  // decode returns a lazy object; making a QString of it runs the conversion that sets the error
  // state read below.
  const QString text = utf8.decode(bytes);
  return !utf8.hasError();
}

}  // namespace

QByteArray pageDecoderName(QByteArrayView label) {
  const QByteArray l = trimmed(label).toByteArray().toLower();
  if (l.isEmpty()) return {};
  static const std::pair<const char*, const char*> kAliases[] = {
      {"utf-8", "UTF-8"},          {"utf8", "UTF-8"},         {"unicode-1-1-utf-8", "UTF-8"},
      {"gb2312", "GB18030"},       {"gbk", "GB18030"},        {"gb18030", "GB18030"},
      {"x-gbk", "GB18030"},        {"cp936", "GB18030"},      {"windows-936", "GB18030"},
      {"ms936", "GB18030"},        {"gb_2312", "GB18030"},    {"gb_2312-80", "GB18030"},
      {"csgb2312", "GB18030"},     {"euc-cn", "GB18030"},     {"chinese", "GB18030"},
      {"iso-ir-58", "GB18030"},    {"big5", "Big5"},          {"x-x-big5", "Big5"},
      {"cn-big5", "Big5"},         {"csbig5", "Big5"},        {"big5-hkscs", "Big5-HKSCS"},
      {"iso-8859-1", "ISO-8859-1"}, {"iso8859-1", "ISO-8859-1"}, {"latin1", "ISO-8859-1"},
      {"l1", "ISO-8859-1"},        {"iso_8859-1", "ISO-8859-1"}, {"us-ascii", "ISO-8859-1"},
      {"ascii", "ISO-8859-1"},     {"utf-16le", "UTF-16LE"},  {"utf-16be", "UTF-16BE"},
      {"utf-16", "UTF-16"},
  };
  QByteArray name;
  for (const auto& [alias, decoder] : kAliases) {
    if (l == alias) {
      name = decoder;
      break;
    }
  }
  if (name.isEmpty()) name = l;  // any other charset the library knows by name
  // Table names are probed too, since the charsets QStringDecoder can open beyond the Unicode ones
  // and Latin-1 depend on how Qt was built.
  QStringDecoder probe(name.constData());
  return probe.isValid() ? name : QByteArray();
}

QByteArray contentTypeCharset(QByteArrayView contentType) {
  return trimmed(charsetParameter(contentType)).toByteArray();
}

QByteArray metaCharset(QByteArrayView body) {
  const QByteArrayView head = body.first(std::min<qsizetype>(body.size(), 1024));
  qsizetype i = 0;
  while (i < head.size()) {
    if (head.sliced(i).startsWith("<!--")) {
      const qsizetype end = head.indexOf("-->", i + 4);
      // A comment still open at the end of the head hides all that follows.
      if (end < 0) return {};
      i = end + 3;
      continue;
    }
    // The length test comes before the slices and keeps them in bounds. The byte after "meta" must
    // be a space or "/", so "<metadata" is passed over.
    if (head[i] != '<' || i + 5 >= head.size() || head.sliced(i + 1, 4).compare("meta", Qt::CaseInsensitive) != 0 ||
        !(isSpace(head[i + 5]) || head[i + 5] == '/')) {
      ++i;
      continue;
    }
    i += 5;
    QByteArray name, value, charset, content;
    bool contentTypeEquiv = false;
    while (nextAttribute(head, i, name, value)) {
      if (name == "charset" && charset.isEmpty()) charset = trimmed(value).toByteArray();
      else if (name == "http-equiv") contentTypeEquiv = trimmed(value).toByteArray().toLower() == "content-type";
      else if (name == "content" && content.isEmpty()) content = value;
    }
    // Decided only after the whole tag is read, because content may stand before http-equiv. A
    // charset attribute in the same tag wins over both.
    if (charset.isEmpty() && contentTypeEquiv) charset = contentTypeCharset(content);
    if (!charset.isEmpty()) return charset;
  }
  return {};
}

QByteArray pageDecoderFor(QByteArrayView body, QByteArrayView contentType) {
  QByteArray name = pageDecoderName(contentTypeCharset(contentType));
  if (!name.isEmpty()) return name;
  if (body.startsWith("\xEF\xBB\xBF")) return "UTF-8";
  if (body.startsWith("\xFF\xFE")) return "UTF-16LE";
  if (body.startsWith("\xFE\xFF")) return "UTF-16BE";
  name = pageDecoderName(metaCharset(body));
  // A page whose ASCII <meta> could be read is not in UTF-16, whatever it says.
  if (name.startsWith("UTF-16")) name = "UTF-8";
  if (!name.isEmpty()) return name;
  // The GB2312 bytes D6 D0 are not UTF-8, as D6 needs a second byte from 80 to BF, so they select
  // GB18030. A pure ASCII or empty body selects UTF-8.
  return validUtf8(body) ? "UTF-8" : "GB18030";
}

QString decodePage(const QByteArray& body, QByteArrayView contentType) {
  const QByteArray name = pageDecoderFor(body, contentType);
  QByteArrayView bytes(body);
  // The mark is cut only when it fits the chosen name. With plain "UTF-16" it stays, because the
  // decoder reads the byte order from it.
  if (name == "UTF-8" && bytes.startsWith("\xEF\xBB\xBF")) bytes = bytes.sliced(3);
  else if ((name == "UTF-16LE" && bytes.startsWith("\xFF\xFE")) || (name == "UTF-16BE" && bytes.startsWith("\xFE\xFF")))
    bytes = bytes.sliced(2);
  QStringDecoder decoder(name.constData());
  // Reached when the unprobed GB18030 fallback has no decoder in this Qt.
  if (!decoder.isValid()) return QString::fromUtf8(bytes);
  return decoder.decode(bytes);
}

}  // namespace lanterna::qt
