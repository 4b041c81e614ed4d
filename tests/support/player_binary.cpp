/*
 * Finds the player executable, writes the link files handed to it and parses what it prints.
 * linkFile saves the text that linkText builds; checkLines turns printed status lines into numbers
 * keyed by second.
 */
#include "support/player_binary.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/temp_dir.h"

namespace lanterna::test {

std::string playerBinary() {
  const char* env = std::getenv("LANTERNA_PLAYER");
  // A variable that is set but empty counts as unset.
  std::string path = env && *env ? env : std::string(LANTERNA_BINARY_DIR) + "/lanterna";
  return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

std::string linkText(int port, const std::string& path, const std::string& mode) {
  return "description=clip\nserver=127.0.0.1\nport=" + std::to_string(port) + "\nrelatvieurl=" + path +
         "\nmode=" + mode + "\n";
}

std::string linkFile(const lanterna::testing::TempDir& dir, const std::string& name, int port,
                     const std::string& path, const std::string& mode) {
  std::string file = dir.file(name);
  lanterna::testing::writeFile(file, linkText(port, path, mode));
  return file;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::map<int, CheckLine> checkLines(const std::string& out) {
  std::map<int, CheckLine> found;
  std::istringstream in(out);
  auto value = [](const std::string& line, const char* key, long& v) {
    // The leading space and the "=" make the key match a whole field name. The +2 below skips
    // both: in " video=12" atol starts at "12".
    size_t at = line.find(std::string(" ") + key + "=");
    if (at == std::string::npos) return false;
    v = std::atol(line.c_str() + at + std::strlen(key) + 2);
    return true;
  };
  for (std::string line; std::getline(in, line);) {
    int t = 0;
    CheckLine c;
    // A line counts only if it begins with t=N and carries all five fields, so other output is
    // skipped. A repeated second replaces the earlier entry.
    if (std::sscanf(line.c_str(), "t=%d", &t) == 1 && value(line, "video", c.videoQueued) &&
        value(line, "audio", c.audioQueued) && value(line, "decoded", c.decoded) &&
        value(line, "presented", c.presented) && value(line, "bytes", c.bytes))
      found[t] = c;
  }
  return found;
}

}  // namespace lanterna::test
