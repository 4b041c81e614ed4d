// What the server answers, form by form, as pure functions of the request
// and of what the server holds (a file's facts, a live program, the clock's
// reading). Nothing here touches a socket or the file system; the server
// looks up the inputs and the writer sends the result, so each rule is
// tested by calling it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "tools/serve/answer.h"
#include "tools/serve/portal.h"
#include "tools/serve/streams.h"

namespace lanterna::serve {

struct OpenFile;

// ---- vod ----
// The file (or one byte range of it) with its validators, or 304 or 416.
Answer vodAnswer(const Request& req, const std::shared_ptr<OpenFile>& file, int vodMaxAge, std::time_t now);

// ---- live ----
constexpr int kMaxLiveCount = 1000;  // packets per live answer at most

struct LiveQuery {
  int startSeq = -1, count = 0, media = -1;
};
// startseq, count and media, all three, within their ranges; false: 400.
bool parseLiveQuery(std::string_view query, LiveQuery& out);

struct LiveSource {
  const LiveFeed* feed = nullptr;  // a file on a loop, or a channel fed from outside
  uint64_t identity = 0;  // what the validators depend on besides the numbers: file and clock origin
  int segmentMs = 1000;
  bool outside = false;   // fed from outside: its source may stop, and come back
};
// The answer at channel time now. When the whole segment after S's own is not
// complete yet and waited is false, the answer is a wait (waitMs > 0): ask
// again then, with waited true, and the answer is what exists by then. A
// channel fed from outside whose source has nothing after S waits likewise
// for the next segment, and then answers no packets (no-cache), not S again.
Answer liveAnswer(const Request& req, const LiveQuery& q, const LiveSource& src, int64_t now, bool waited);

// ---- flive ----
constexpr uint64_t kFliveLength = 2147483647;  // what an endless answer announces
// The head of the endless stream; the writer sends the channel after it.
Answer fliveAnswer(const Request& req);

// ---- ingest ----
class IngestKeys;
// Whether a push of name may be read at all (before a byte of its body is):
// 0, or the status that refuses it with why set. Without a keys file only a
// server that listens on loopback alone takes pushes.
int ingestAdmission(const Request& req, const std::string& name, const IngestKeys& keys, bool loopbackOnly,
                    std::string& why);

// ---- portal ----
Answer pageAnswer(const std::vector<PortalEntry>& entries, bool details);
// mode vod, flive or live, naming host and port as the player's server.
Answer descriptionAnswer(const std::string& mode, const std::string& name, const std::string& host, int port);

}  // namespace lanterna::serve
