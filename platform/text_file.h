#pragma once
// Whole-file reads and atomic writes in the handset's text mode: a carriage
// return right before a line feed is dropped on reading.
#include <cstddef>
#include <string>

namespace lanterna {

// Reads at most `limit` bytes (plus one, so callers can tell a longer file);
// false when the file does not open.
bool readTextFile(const std::string& path, std::string& out, size_t limit = 1 << 20);

// Writes through a temporary file and a rename, so a crash never leaves half
// a file behind. False when the file cannot be written.
bool writeFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace lanterna
