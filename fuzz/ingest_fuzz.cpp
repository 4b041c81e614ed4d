// Pushed bytes as lanterna-serve takes them in: the chunked framing, the FLV
// tag reader and its checks, and a channel fed every tag that comes out,
// with its live packets and flive tags read back. Nothing may crash, hang or
// read out of bounds, whatever a pushing client sends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/serve/ingest.h"

using namespace lanterna::serve;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const LiveClock clock(LiveClock::unixNowMs());
  if (size < 1) return 0;
  // The first byte picks the framing and the cut points, the rest is the body.
  const bool chunked = data[0] & 1;
  const size_t step = 1 + (data[0] >> 1);
  ++data;
  --size;

  std::vector<uint8_t> body;
  if (chunked) {
    ChunkedDecoder d;
    for (size_t at = 0; at < size; at += step)
      if (!d.feed(data + at, std::min(step, size - at), body)) break;
  } else {
    body.assign(data, data + size);
  }

  // The session's own checks, fed in pieces.
  auto checked = std::make_shared<LiveChannel>("fuzz", clock);
  {
    IngestSession in(checked);
    std::string why;
    for (size_t at = 0; at < body.size(); at += step)
      if (in.feed(body.data() + at, std::min(step, body.size() - at), why)) break;
    in.release();
  }

  // Every tag straight into a channel, then read the way viewers do.
  FlvTagReader reader;
  std::vector<InTag> tags;
  std::string error;
  reader.feed(body.data(), body.size(), tags, error);
  LiveChannel ch("fuzz", clock);
  ch.attach();
  for (const InTag& t : tags) ch.addTag(t.type & 0x1F, t.timestamp, t.data.data(), t.data.size());
  int64_t edge = ch.edge(clock.now());
  std::vector<uint8_t> out;
  ch.appendStreamHeader(out);
  ch.appendPackets(ch.join(edge), 1000, -1, edge, out);
  ch.appendPackets(ch.oldest(), 50, 2, edge, out);
  (void)ch.readyTime(edge - 1);
  ch.detach();
  int64_t g = 0, joinTime = 0;
  std::vector<uint8_t> head;
  std::vector<FlvTagBytes> flive;
  if (ch.fliveStart(g, joinTime, head)) ch.fliveTake(g, 1 << 20, flive);
  return 0;
}
