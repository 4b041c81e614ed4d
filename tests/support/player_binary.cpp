#include "support/player_binary.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/temp_dir.h"

namespace lanterna::test {

std::string playerBinary() {
  const char* env = std::getenv("LANTERNA_PLAYER");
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

}  // namespace lanterna::test
