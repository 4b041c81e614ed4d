/*
 * Ties a folder's life to an object and moves whole files as byte strings; the file helpers report
 * no error, so a missing file reads as empty.
 */
#include "support/temp_dir.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace lanterna::testing {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  // The process id separates test programs running in parallel, the counter separates folders
  // within one.
  path_ = std::filesystem::temp_directory_path() /
          ("lanterna-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restores owner access a test may have taken from the folder; the error codes keep the
  // destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace lanterna::testing
