/*
 * Strips the chunk framing with a state machine that takes one framing byte, or one run of data,
 * per pass of the loop. Framing bytes advance only the read index, while data advances the write
 * index too, so the body closes up at the front of the caller's buffer. Size, line length and
 * digit flags live in the object, so a block may end anywhere, even between CR and LF. Broken and
 * Done hold until reset.
 */
#include "net/chunked_body.h"

#include <cstring>

namespace lanterna {

namespace {

int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// More than this in one chunk is not a size a stream sends: a corrupt line.
constexpr uint64_t kMaxChunk = uint64_t(1) << 40;

}  // namespace

void ChunkedBody::reset() { *this = ChunkedBody{}; }

ChunkedBody::Result ChunkedBody::decode(uint8_t* bytes, size_t n, size_t& bodyBytes) {
  size_t out = 0;
  size_t i = 0;
  auto broken = [&] {
    state_ = State::Broken;
    bodyBytes = out;
    return Result::Malformed;
  };
  while (i < n) {
    switch (state_) {
      case State::Broken:
        bodyBytes = out;
        return Result::Malformed;
      case State::Done:
        bodyBytes = out;
        return Result::Finished;
      case State::Data: {
        // Compared in 64 bits before the cast, so a chunk larger than the block cannot truncate.
        const size_t take = remaining_ < n - i ? static_cast<size_t>(remaining_) : n - i;
        // The ranges may overlap, hence memmove.
        if (out != i) std::memmove(bytes + out, bytes + i, take);
        out += take;
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::DataCr;
        break;
      }
      case State::DataCr:
        if (bytes[i++] != '\r') return broken();
        state_ = State::DataLf;
        break;
      case State::DataLf:
        if (bytes[i++] != '\n') return broken();
        state_ = State::Size;
        remaining_ = 0;
        lineLength_ = 0;
        digits_ = false;
        digitsEnded_ = false;
        break;
      case State::Size:
      case State::Extension: {
        const uint8_t c = bytes[i++];
        if (++lineLength_ > kMaxLine) return broken();
        if (c == '\r') {
          if (!digits_) return broken();
          state_ = State::SizeLineEnd;
          break;
        }
        if (state_ == State::Extension) break;  // extensions are skipped
        if (c == ';') {
          if (!digits_) return broken();
          state_ = State::Extension;
          break;
        }
        if (c == ' ' || c == '\t') {
          // Blanks may surround the digits but not split them: "1a " is accepted, "1 a" is
          // refused.
          if (digits_) digitsEnded_ = true;
          break;
        }
        const int v = hexValue(c);
        if (v < 0 || digitsEnded_) return broken();
        // "1a" gives 1, then 1 * 16 + 10 = 26. Checking the limit after each digit keeps the
        // multiplication far from overflow.
        remaining_ = remaining_ * 16 + uint64_t(v);
        if (remaining_ > kMaxChunk) return broken();
        digits_ = true;
        break;
      }
      case State::SizeLineEnd:
        if (bytes[i++] != '\n') return broken();
        lineLength_ = 0;
        state_ = remaining_ == 0 ? State::Trailer : State::Data;
        break;
      case State::Trailer: {
        const uint8_t c = bytes[i++];
        if (c == '\r') {
          state_ = State::TrailerLineEnd;
          break;
        }
        // CR is not counted, so a length of zero at the line end means an empty line.
        if (++lineLength_ > kMaxLine) return broken();
        break;
      }
      case State::TrailerLineEnd:
        if (bytes[i++] != '\n') return broken();
        // An empty line ends the trailer, and with it the answer.
        state_ = lineLength_ == 0 ? State::Done : State::Trailer;
        lineLength_ = 0;
        break;
    }
  }
  bodyBytes = out;
  // Reached when the final LF is also the block's last byte.
  if (state_ == State::Done) return Result::Finished;
  if (state_ == State::Broken) return Result::Malformed;
  return Result::Body;
}

}  // namespace lanterna
