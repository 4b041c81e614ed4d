/*
 * Brings up the network connection a playback uses and fetches a link document over it. One
 * connection handle is held at a time, and connectBearer reuses or replaces it.
 * selectBearerAutomatically goes through the connection manager's entries in three passes, matches
 * their access point names against known ones, and reports an access code: 2 for direct access, 1
 * for WAP. fetchLinkDocument takes such a code and goes through the gateway proxy for anything but
 * 2.
 */
#include "net/bearer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/env.h"
#include "platform/internet_get.h"
#include "platform/text.h"

namespace lanterna {

namespace {

// The position in this table is the index destinationNetwork and connectBearer take, so the order
// must match the kDestination constants.
constexpr const char* kDestinations[4] = {
    "{436EF144-B4FB-4863-A041-8F905A62C572}",  // Internet
    "{A1182988-0D73-439E-87AD-2A5B369F808B}",  // work
    "{F28D1F74-72BE-4394-A4A7-4E296219390C}",  // secure WAP
    "{7022E968-5A97-4051-BC1C-C578E2FBA5D9}",  // WAP
};

constexpr const char16_t* kDirectNames[] = {u"cmnet", u"3gnet", u"uninet"};
constexpr const char16_t* kWapNames[] = {u"cmwap", u"3gwap", u"uniwap"};

constexpr int kConnectionRequestTimeoutMs = 10000;

// The configuration query, the entry name in place of the marker.
constexpr const char16_t* kQueryHead =
    u"<wap-provisioningdoc>    <characteristic type=\"CM_GPRSEntries\">        <characteristic type=\"";
constexpr const char16_t* kQueryTail =
    u"\">            <characteristic type=\"DevSpecificCellular\">                <parm-query "
    u"name=\"GPRSInfoAccessPointName\"/>            </characteristic>        </characteristic>    "
    u"</characteristic></wap-provisioningdoc>";

ConnectionHandle gBearer = kNoConnection;  // user-interface thread only

// Folds the letters A to Z only, which is enough for the names in the tables above.
char16_t foldCase(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Operators write the names in either case; the comparison is over the whole name.
bool sameName(const char16_t* a, const char16_t* b) {
  for (; *a && *b; ++a, ++b) {
    if (foldCase(*a) != foldCase(*b)) return false;
  }
  // Both names must end together: "cmnet" against "cmnet2" leaves the loop without a mismatch and
  // is refused here.
  return *a == 0 && *b == 0;
}

template <size_t N>
bool inNames(const char16_t* name, const char16_t* const (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names), [&](const char16_t* n) { return sameName(name, n); });
}

bool isGprsCandidate(const ConnectionDetail& d) {
  return (d.paramMask & (kDetailTypeValid | kDetailDescriptionValid | kDetailStatusValid)) != 0 &&
         d.type == kTypeCellular && d.hasDescription;
}

// NoAnswer makes the automatic selection give up at once, while Skip only passes over the current
// pass.
enum class ListResult { Ok, Skip, NoAnswer };

ListResult readList(std::vector<ConnectionDetail>& list) {
  ConnectionManager& cm = connectionManager();
  uint32_t bytes = 0;
  // The size query is made only to see whether the manager responds: kInsufficientBuffer is the
  // expected reply, and the size itself is not used.
  if (cm.detailedStatusSize(bytes) != kInsufficientBuffer) return ListResult::NoAnswer;
  list.clear();
  if (!cm.detailedStatus(list)) return ListResult::Skip;
  return ListResult::Ok;
}

}  // namespace

const char* destinationNetwork(int index) { return index >= 0 && index < 4 ? kDestinations[index] : nullptr; }

ConnectionHandle bearerConnection() { return gBearer; }

int connectBearer(int destinationIndex) {
  ConnectionManager& cm = connectionManager();
  // Starts as a value other than kStatusConnected, so that having no handle, or a query that
  // leaves it unwritten, does not count as connected.
  uint32_t status = 0xFFFFFFFFu;
  if (gBearer != kNoConnection) cm.connectionStatus(gBearer, status);
  // A connection that is still up is kept whatever destination is asked for; the index is not even
  // checked in that case.
  if (status == kStatusConnected) return 1;
  const char* destination = destinationNetwork(destinationIndex);
  if (!destination) return 0;
  ConnectionInfo info;
  info.destination = destination;
  ConnectionHandle handle = kNoConnection;
  if (!cm.requestConnection(info, kConnectionRequestTimeoutMs, handle)) {
    // A failed request may still have produced a handle. It is released unless it is the one
    // already held, which stays in gBearer.
    if (handle != kNoConnection && handle != gBearer) cm.releaseConnection(handle);
    return 0;
  }
  // The old handle is no longer connected; keeping it would only leak it.
  if (gBearer != kNoConnection && gBearer != handle) cm.releaseConnection(gBearer);
  gBearer = handle;
  return 1;
}

// Clearing the handle makes a second call do nothing and lets the next connectBearer start afresh.
void releaseBearer() {
  if (gBearer == kNoConnection) return;
  connectionManager().releaseConnection(gBearer);
  gBearer = kNoConnection;
}

std::u16string accessPointQuery(const std::u16string& name) {
  std::u16string doc;
  doc.reserve(std::char_traits<char16_t>::length(kQueryHead) + name.size() +
              std::char_traits<char16_t>::length(kQueryTail) + 10);
  doc += kQueryHead;
  doc += name;
  doc += kQueryTail;
  return doc;
}

// Returns 0 on success or an error code, and writes to out only on success. The name is the text
// between the quotes of the first value attribute in the reply.
uint32_t queryAccessPointName(const char16_t* name, char16_t* out, int capacity) {
  if (!name || !out || capacity <= 0) return kEInvalidArg;
  std::u16string result;
  const uint32_t hr = deviceConfiguration().processConfiguration(accessPointQuery(name), 1, result);
  if (hr != 0) return hr;
  const size_t start = result.find(u"value=\"");
  if (start == std::u16string::npos) return kEFail;
  // Skips the 7 characters of the search text, so for value="cmnet" the copy starts at the c.
  const size_t valueStart = start + 7;
  const size_t end = result.find(u'"', valueStart);
  if (end == std::u16string::npos) return kEFail;
  // A longer name is cut to leave room for the terminator: capacity 4 turns cmnet into cmn.
  const size_t n = std::min(end - valueStart, static_cast<size_t>(capacity - 1));
  std::copy_n(result.data() + valueStart, n, out);
  out[n] = 0;
  return 0;
}

// Returns 1 when a pass found an entry and connected through it, with the access code in out. When
// the manager gives no answer, it returns 0 and leaves out as the caller set it.
int selectBearerAutomatically(std::atomic<int32_t>& out) {
  std::vector<ConnectionDetail> list;
  char16_t apn[kApnCapacity];

  // Pass 1: a connected GPRS entry with a known access point.
  switch (readList(list)) {
    case ListResult::NoAnswer: return 0;
    case ListResult::Skip: break;
    case ListResult::Ok:
      for (const auto& d : list) {
        if (!isGprsCandidate(d) || d.status != kStatusConnected) continue;
        if (queryAccessPointName(d.description.c_str(), apn, kApnCapacity) != 0) continue;
        // The connection attempt is part of the condition, so a known name that fails to connect
        // does not end the search; the next entry is tried.
        if (inNames(apn, kDirectNames) && connectBearer(kDestinationInternet)) {
          out = 2;
          return 1;
        }
        if (inNames(apn, kWapNames) && connectBearer(kDestinationWap)) {
          out = 1;
          return 1;
        }
      }
      break;
  }

  // Pass 2: a network card or desktop pass-through reaches the Internet directly.
  switch (readList(list)) {
    case ListResult::NoAnswer: return 0;
    case ListResult::Skip: break;
    case ListResult::Ok:
      for (const auto& d : list) {
        // Only the type counts here; the entry's status is not looked at, and connectBearer
        // settles whether it works.
        if (d.type != kTypeNetworkCard && d.type != kTypeDesktop) continue;
        if (connectBearer(kDestinationInternet)) {
          out = 2;
          return 1;
        }
      }
      break;
  }

  // Pass 3: any GPRS entry, connected or not, with a WAP access point.
  switch (readList(list)) {
    case ListResult::NoAnswer: return 0;
    case ListResult::Skip: break;
    case ListResult::Ok:
      for (const auto& d : list) {
        if (!isGprsCandidate(d)) continue;
        if (queryAccessPointName(d.description.c_str(), apn, kApnCapacity) != 0) continue;
        if (inNames(apn, kWapNames) && connectBearer(kDestinationWap)) {
          out = 1;
          return 1;
        }
      }
      break;
  }

  // Nothing matched, so direct access is assumed and tried. The result is 0 even if this attempt
  // connects, which tells the caller that the choice is a fallback.
  out = 2;
  connectBearer(kDestinationInternet);
  return 0;
}

// The buffer must have room for kLinkDocumentSize bytes. Whatever arrived is copied before the
// result is judged, so it may hold partial text when 0 is returned.
int fetchLinkDocument(const char16_t* address, char* buffer, int access) {
  if (!address || !buffer) return 0;
  InternetGetRequest request;
  request.url = toUtf8(address);
  request.agent = "Lanterna";
  request.reload = true;
  // One byte less than the buffer is requested, so a document that fits never fills it completely.
  request.maxBytes = kLinkDocumentSize - 1;
  if (access != 2) {
    const StandInConfig config = readStandInConfig();
    request.useProxy = true;
    request.proxyHost = config.gatewayHost;
    request.proxyPort = config.gatewayPort;
  }
  const InternetGetResult result = internetGet(request);
  const size_t n = std::min(result.body.size(), static_cast<size_t>(kLinkDocumentSize));
  std::memcpy(buffer, result.body.data(), n);
  // An empty, cut-off or buffer-filling body counts as failure even if the transfer itself
  // succeeded.
  return result.ok && !result.truncated && n >= 1 && n < static_cast<size_t>(kLinkDocumentSize) ? 1 : 0;
}

}  // namespace lanterna
