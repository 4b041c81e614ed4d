#pragma once
// Helpers for tests that run the player binary itself: where it is, the link
// files they hand it, and its output as lines.
#include <map>
#include <string>
#include <vector>

namespace lanterna::testing {
class TempDir;
}

namespace lanterna::test {

// $LANTERNA_PLAYER when set, else LANTERNA_BINARY_DIR "/lanterna"; empty when
// that file is not an executable.
std::string playerBinary();

// A link file's text for `path` on 127.0.0.1:port in `mode`, described as "clip".
std::string linkText(int port, const std::string& path, const std::string& mode);

// Writes that link file as `name` in `dir` and returns its path.
std::string linkFile(const lanterna::testing::TempDir& dir, const std::string& name, int port,
                     const std::string& path, const std::string& mode);

// `text` split at its line ends.
std::vector<std::string> lines(const std::string& text);

// One per-second status line of `lanterna --check`.
struct CheckLine {
  long videoQueued = 0, audioQueued = 0, decoded = 0, presented = 0, bytes = 0;
  long takenIn() const { return videoQueued + decoded; }  // pictures received so far
};
// The check mode's status lines in `out`, by second (t=N).
std::map<int, CheckLine> checkLines(const std::string& out);

}  // namespace lanterna::test
