#pragma once
// The body of an HTTP/1.1 answer sent with "Transfer-Encoding: chunked", as
// live FLV origins and caches send an endless stream: hex size lines (their
// extensions skipped), data, CR LF, and after the last chunk (size 0)
// trailer lines up to an empty one. Decodes in place, block by block, with
// its state carried between blocks. Pure: it touches nothing but itself.
#include <cstddef>
#include <cstdint>

namespace lanterna {

class ChunkedBody {
 public:
  enum class Result { Body, Finished, Malformed };

  // Starts a new answer.
  void reset();
  // Decodes `n` bytes at `bytes` in place: the body bytes they carry are
  // moved to the front and their number is put in `bodyBytes`. Finished: the
  // last chunk and its trailer have ended (bytes after them are not body).
  // Malformed: a size line or a chunk end that is not what the framing says;
  // the answer is broken from there (`bodyBytes` still counts what came
  // before the fault).
  Result decode(uint8_t* bytes, size_t n, size_t& bodyBytes);

  // Longest size line (digits, extensions) accepted.
  static constexpr size_t kMaxLine = 4096;

 private:
  enum class State { Size, Extension, SizeLineEnd, Data, DataCr, DataLf, Trailer, TrailerLineEnd, Done, Broken };
  State state_ = State::Size;
  uint64_t remaining_ = 0;   // data bytes left in the chunk, or the size being read
  size_t lineLength_ = 0;    // bytes of the current size or trailer line
  bool digits_ = false;      // the size line has at least one hex digit
  bool digitsEnded_ = false; // white space came after the digits
};

}  // namespace lanterna
