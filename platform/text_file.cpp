/*
 * Reads a whole file with CR LF turned into LF, and replaces a file in one step by renaming a
 * finished temporary over it.
 */
#include "platform/text_file.h"

#include <cstdio>
#include <unistd.h>

namespace lanterna {

bool readTextFile(const std::string& path, std::string& out, size_t limit) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out.clear();
  int c;
  // A carriage return is held back until the next byte shows whether it belongs to a line end. CR
  // CR LF therefore becomes CR LF, and a CR at the very end is added after the loop.
  bool pendingCr = false;
  while (out.size() <= limit && (c = std::fgetc(f)) != EOF) {
    if (pendingCr) {
      pendingCr = false;
      if (c != '\n') out.push_back('\r');
    }
    if (c == '\r') {
      pendingCr = true;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  if (pendingCr) out.push_back('\r');
  std::fclose(f);
  return true;
}

bool writeFileAtomically(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Each call stands before && ok so that it runs even after an earlier failure; the file is
  // closed in every case. The fsync comes before the rename, so the final name is not given to
  // data still waiting to be written.
  ok = (std::fflush(f) == 0) && ok;
  ok = (fsync(fileno(f)) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace lanterna
