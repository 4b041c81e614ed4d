#pragma once
// Test media made with ffmpeg once and cached under
// LANTERNA_BINARY_DIR/test-media/, shared by every test that needs a clip.
#include <cstdint>
#include <string>
#include <vector>

namespace lanterna::test {

// An FLV clip: libx264 baseline (no B-frames, a key frame every second) and
// AAC stereo 44100 Hz, a 440 Hz sine. Returns its path, or "" when ffmpeg
// failed (the caller should fail or skip).
std::string makeFlvClip(double seconds, int width, int height, int fps);

// Any cached output: `fileName` (its extension picks the container) made by
// `ffmpeg -y <ffmpegArguments> <path>`. Parallel callers each encode to a
// private name and rename it into place, so a reader never sees half a file.
std::string cachedMedia(const std::string& fileName, const std::string& ffmpegArguments);

// The folder the clips live in (created on demand).
std::string testMediaFolder();

// The whole file; empty when it cannot be read.
std::vector<uint8_t> readFileBytes(const std::string& path);

// Hand-built FLV pieces: the 9-byte file header (flags 5), and one record
// as readTag sees it: previous-tag-size field (0), tag header, data.
std::vector<uint8_t> flvFileHeader();
std::vector<uint8_t> flvRecord(uint8_t type, uint32_t timestamp, const std::vector<uint8_t>& data);

// Runs a shell command and returns its standard output ("" on failure).
std::string commandOutput(const std::string& command);

}  // namespace lanterna::test
