/*
 * Builds the text of the metrics page from a snapshot and decides who may read it. metricsText
 * writes one family after another, each as a header from family followed by its lines from sample,
 * and works only on the snapshot it is given. The running channel gauges live in ServerCounters,
 * which hands out one shared object per channel name.
 */
#include "tools/serve/metrics.h"

#include <algorithm>

namespace lanterna::serve {
namespace {

// A label value with backslash, quote and line feed escaped.
std::string label(const std::string& v) {
  std::string out;
  for (char c : v) {
    // The backslash goes in front and the character follows below, so a"b becomes a\"b. A line
    // feed is replaced outright, which is why its branch skips the final append.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Call it once per metric, directly before that metric's samples, as the format wants them in one
// group. The help text is written unescaped, so it must not contain a backslash or a line feed.
void family(std::string& o, const char* name, const char* type, const char* help) {
  o += "# HELP ";
  o += name;
  o += ' ';
  o += help;
  o += "\n# TYPE ";
  o += name;
  o += ' ';
  o += type;
  o += '\n';
}

// Labels arrive as finished name="value" pairs joined by commas, with their values already
// escaped; an empty string leaves the braces out.
void sample(std::string& o, const char* name, const std::string& labels, uint64_t v) {
  o += name;
  if (!labels.empty()) o += "{" + labels + "}";
  o += ' ';
  o += std::to_string(v);
  o += '\n';
}

}  // namespace

const char* formName(Form f) {
  switch (f) {
    case Form::Portal: return "portal";
    case Form::Description: return "description";
    case Form::Vod: return "vod";
    case Form::Live: return "live";
    case Form::Flive: return "flive";
    case Form::Ingest: return "ingest";
    case Form::Metrics: return "metrics";
    // Both fall through to the last return; with no default label, a compiler can warn when a new
    // form has no case.
    case Form::Other:
    case Form::Count: break;
  }
  return "other";
}

std::shared_ptr<ChannelGauges> ServerCounters::channel(const std::string& name) {
  std::lock_guard<std::mutex> g(lock);
  // A new name first gets a null pointer, filled in on the next line. Later calls return the same
  // gauges, which the caller may go on using after the lock is released.
  auto& c = channels[name];
  if (!c) c = std::make_shared<ChannelGauges>();
  return c;
}

std::string metricsText(const MetricsSnapshot& m) {
  std::string o;
  o.reserve(4096);
  family(o, "lanterna_connections", "gauge", "Client connections held now.");
  sample(o, "lanterna_connections", "", uint64_t(m.connections));

  family(o, "lanterna_requests_total", "counter", "Requests answered, by form.");
  // Forms with a count of zero are written too, so a series does not first appear with its first
  // request.
  for (size_t f = 0; f < size_t(Form::Count); ++f)
    sample(o, "lanterna_requests_total", std::string("form=\"") + formName(Form(f)) + "\"", m.requests[f]);
  family(o, "lanterna_sent_bytes_total", "counter", "Body bytes sent, by form.");
  for (size_t f = 0; f < size_t(Form::Count); ++f)
    sample(o, "lanterna_sent_bytes_total", std::string("form=\"") + formName(Form(f)) + "\"", m.bytes[f]);
  family(o, "lanterna_responses_total", "counter", "Answers by status class.");
  // The index is the status code's first digit, so k = 2 gives code="2xx". Slot 0 stands for no
  // class and is skipped.
  for (size_t k = 1; k < m.byClass.size(); ++k)
    sample(o, "lanterna_responses_total", "code=\"" + std::to_string(k) + "xx\"", m.byClass[k]);

  family(o, "lanterna_refused_total", "counter", "Connections refused with 503 on arrival, by reason.");
  sample(o, "lanterna_refused_total", "reason=\"full\"", m.refusedFull);
  sample(o, "lanterna_refused_total", "reason=\"per_address\"", m.refusedPerAddress);
  family(o, "lanterna_drops_total", "counter", "Connections ended by the server, by reason.");
  sample(o, "lanterna_drops_total", "reason=\"behind\"", m.dropsBehind);
  sample(o, "lanterna_drops_total", "reason=\"deadline\"", m.deadlineCloses);

  family(o, "lanterna_media_held", "gauge", "Files parsed for the live forms and held in memory.");
  sample(o, "lanterna_media_held", "", m.mediaHeld);
  family(o, "lanterna_media_loads_total", "counter", "Times a file was read and parsed for the live forms.");
  sample(o, "lanterna_media_loads_total", "", m.mediaLoads);

  family(o, "lanterna_viewers", "gauge",
         "Open flive streams, and live requests in progress, per channel.");
  // The channels are walked again for each family below: a single pass would mix the families'
  // lines, which have to stay together.
  for (const auto& c : m.channels) {
    std::string ch = "channel=\"" + label(c.name) + "\"";
    sample(o, "lanterna_viewers", ch + ",mode=\"flive\"", uint64_t(c.flive));
    sample(o, "lanterna_viewers", ch + ",mode=\"live\"", uint64_t(c.live));
  }
  family(o, "lanterna_live_sequence", "gauge", "The next live sequence number per channel.");
  for (const auto& c : m.channels)
    if (c.hasSequence) sample(o, "lanterna_live_sequence", "channel=\"" + label(c.name) + "\"", uint64_t(c.sequence));
  family(o, "lanterna_ingest_source", "gauge", "1 while a push or pull feeds the channel, else 0.");
  // Written as 0 while the source is away, so an idle ingest channel differs from one that is not
  // fed from outside, which has no line at all.
  for (const auto& c : m.channels)
    if (c.ingest) sample(o, "lanterna_ingest_source", "channel=\"" + label(c.name) + "\"", c.sourceOn ? 1 : 0);
  family(o, "lanterna_ingest_bytes_total", "counter", "Media bytes taken in per channel fed from outside.");
  for (const auto& c : m.channels)
    if (c.ingest) sample(o, "lanterna_ingest_bytes_total", "channel=\"" + label(c.name) + "\"", c.ingestBytes);
  family(o, "lanterna_ingest_bitrate", "gauge", "Bits per second taken in over the last seconds, per channel.");
  for (const auto& c : m.channels)
    if (c.ingest) sample(o, "lanterna_ingest_bitrate", "channel=\"" + label(c.name) + "\"", c.ingestBitsPerSecond);
  // Appended as it is, so it must already be whole lines in the same format, each ended by a line
  // feed.
  o += m.extra;
  return o;
}

bool mayReadMetrics(const std::string& peer, bool loopback, const std::vector<std::string>& from) {
  if (loopback && (peer == "::1" || peer.rfind("127.", 0) == 0)) return true;
  return std::find(from.begin(), from.end(), peer) != from.end();
}

}  // namespace lanterna::serve
