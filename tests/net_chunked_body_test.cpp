// The chunked answer body of a live FLV origin: decoded whatever the block
// boundaries, extensions and trailers skipped, a broken framing reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/chunked_body.h"

namespace lanterna {
namespace {

// Feeds chunked wire text to the decoder in blocks of chosen sizes and checks that the payload and
// final result do not depend on where the blocks split. A helper cuts the wire, collects the
// payload that each call leaves at the front of its block, and stops once the body is finished or
// malformed. The table runs through that helper whole, byte by byte and split in two; a separate
// test calls the decoder directly to show that an error lasts until a reset.
struct Decoded {
  std::string body;
  ChunkedBody::Result last = ChunkedBody::Result::Body;
};

// Feeds `wire` in blocks of the given sizes (the rest in one last block),
// stopping at the first result other than Body.
Decoded decodeInBlocks(const std::string& wire, const std::vector<size_t>& blocks) {
  // One decoder serves the whole wire, since a size line or a chunk may begin in one block and end
  // in the next.
  ChunkedBody decoder;
  Decoded d;
  size_t pos = 0;
  size_t b = 0;
  while (pos < wire.size()) {
    const size_t n = b < blocks.size() ? std::min(blocks[b++], wire.size() - pos) : wire.size() - pos;
    // A copy, because decode works in place: it moves the payload to the front of the block and
    // sets `body` to its length.
    std::string block = wire.substr(pos, n);
    pos += n;
    size_t body = 0;
    d.last = decoder.decode(reinterpret_cast<uint8_t*>(block.data()), block.size(), body);
    d.body += block.substr(0, body);
    if (d.last != ChunkedBody::Result::Body) break;
  }
  return d;
}

TEST(ChunkedBody, DecodesTheSameWhereverTheBlocksSplit) {
  using R = ChunkedBody::Result;
  struct Case {
    const char* name;
    std::string wire;
    std::string body;
    R result;
  };
  // Payload that came before a framing error still counts: 3, CR LF, abcd yields abc and then
  // Malformed. The expected FLV text is joined from two literals because \x01abc in one literal
  // would be read as a single longer hex escape.
  const std::vector<Case> cases = {
      {"two chunks", "4\r\nFLV\x01\r\n3\r\nabc\r\n", std::string("FLV\x01") + "abc", R::Body},
      {"upper and lower hex", "A\r\n0123456789\r\nb\r\nhello world\r\n", "0123456789hello world", R::Body},
      {"extensions", "3;name=value;x\r\nabc\r\n2 ; q=\"a;b\"\r\nde\r\n", "abcde", R::Body},
      {"last chunk and trailer", "3\r\nabc\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\nafter", "abc", R::Finished},
      {"last chunk without trailer", "1\r\nz\r\n0\r\n\r\n", "z", R::Finished},
      {"leading zeros", "0003\r\nabc\r\n", "abc", R::Body},
      {"size not hex", "3\r\nabc\r\nzz\r\n", "abc", R::Malformed},
      {"no CR LF after the data", "3\r\nabcd\r\n", "abc", R::Malformed},
      {"empty size line", "\r\nabc", "", R::Malformed},
      {"extension without a size", ";x\r\n", "", R::Malformed},
      {"bare LF in the size line", "3\nabc\r\n", "", R::Malformed},
      {"digits after white space", "3 4\r\nabc\r\n", "", R::Malformed},
      {"a size no stream sends", "FFFFFFFFFFFFFFFF\r\n", "", R::Malformed},
      {"overlong size line", "1;" + std::string(ChunkedBody::kMaxLine, 'x') + "\r\n", "", R::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded whole = decodeInBlocks(c.wire, {});
    EXPECT_EQ(whole.body, c.body);
    EXPECT_EQ(whole.last, c.result);
    // Byte by byte, and split once at every position.
    const Decoded bytes = decodeInBlocks(c.wire, std::vector<size_t>(c.wire.size(), 1));
    EXPECT_EQ(bytes.body, c.body);
    EXPECT_EQ(bytes.last, c.result);
    // Each split decodes the whole wire again, so the work grows with the square of its length;
    // wires of 100 bytes or more are left to the whole and byte-by-byte runs.
    for (size_t split = 1; split < c.wire.size() && c.wire.size() < 100; ++split) {
      const Decoded two = decodeInBlocks(c.wire, {split});
      EXPECT_EQ(two.body, c.body) << "split at " << split;
      EXPECT_EQ(two.last, c.result) << "split at " << split;
    }
  }
}

TEST(ChunkedBody, StaysBrokenAndStartsAgainOnReset) {
  ChunkedBody decoder;
  std::string block = "x\r\n";
  // Starts at a nonzero value so that the 0 checked below proves the decoder wrote it.
  size_t body = 9;
  EXPECT_EQ(decoder.decode(reinterpret_cast<uint8_t*>(block.data()), block.size(), body),
            ChunkedBody::Result::Malformed);
  EXPECT_EQ(body, 0u);
  block = "3\r\nabc\r\n";
  EXPECT_EQ(decoder.decode(reinterpret_cast<uint8_t*>(block.data()), block.size(), body),
            ChunkedBody::Result::Malformed);
  // The same block is decoded again after the reset, so the refused call must have left its bytes
  // as they were.
  decoder.reset();
  EXPECT_EQ(decoder.decode(reinterpret_cast<uint8_t*>(block.data()), block.size(), body), ChunkedBody::Result::Body);
  EXPECT_EQ(block.substr(0, body), "abc");
}

}  // namespace
}  // namespace lanterna
