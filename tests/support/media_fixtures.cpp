/*
 * Supplies media for tests, as clips encoded once and cached on disk and as FLV bytes built in
 * memory. makeFlvClip turns its parameters into a file name and ffmpeg arguments, and cachedMedia
 * runs ffmpeg only when the cache folder has no file of that name. The FLV builders return byte
 * vectors to be joined, the file header first and then the records. A failed encode, read or
 * command comes back as an empty value.
 */
#include "support/media_fixtures.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace lanterna::test {

std::string testMediaFolder() {
  const std::string folder = std::string(LANTERNA_BINARY_DIR) + "/test-media";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder;
}

std::string cachedMedia(const std::string& fileName, const std::string& ffmpegArguments) {
  const std::string path = testMediaFolder() + "/" + fileName;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return path;
  static std::atomic<int> serial{0};
  const auto dot = fileName.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : fileName.substr(dot);
  // The process id and the counter keep parallel encoders apart. The extension is repeated at the
  // end because ffmpeg picks the container from it: clip.flv becomes clip.flv.part123-0.flv.
  const std::string temp = path + ".part" + std::to_string(getpid()) + "-" + std::to_string(serial++) + extension;
  const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + ffmpegArguments + " '" + temp + "'";
  if (std::system(command.c_str()) != 0) {
    std::filesystem::remove(temp, ec);
    return "";
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return std::filesystem::exists(path) ? path : "";
  }
  return path;
}

std::string makeFlvClip(double seconds, int width, int height, int fps) {
  std::ostringstream name, args;
  // Every argument that varies must be in the name, since the name alone decides whether a cached
  // file is reused.
  name << "clip-" << seconds << "s-" << width << "x" << height << "-" << fps << "fps.flv";
  args << "-f lavfi -i testsrc=size=" << width << "x" << height << ":rate=" << fps
       << " -f lavfi -i sine=frequency=440:sample_rate=44100"
       << " -c:v libx264 -profile:v baseline -pix_fmt yuv420p -bf 0 -g " << fps
       << " -c:a aac -ac 2 -ar 44100 -t " << seconds;
  return cachedMedia(name.str(), args.str());
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> flvFileHeader() { return {'F', 'L', 'V', 1, 5, 0, 0, 0, 9}; }

std::vector<uint8_t> flvRecord(uint8_t type, uint32_t timestamp, const std::vector<uint8_t>& data) {
  constexpr size_t kHead = 15;
  const uint32_t size = static_cast<uint32_t>(data.size());
  // Size and timestamp are big-endian with 24 bits each, and the timestamp's top byte follows the
  // lower three: 0x01020304 is written as 02 03 04 01.
  const uint8_t head[kHead] = {0, 0, 0, 0, type,
                               uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size),
                               uint8_t(timestamp >> 16), uint8_t(timestamp >> 8), uint8_t(timestamp),
                               uint8_t(timestamp >> 24), 0, 0, 0};
  std::vector<uint8_t> record(kHead + data.size());
  std::copy(head, head + kHead, record.begin());
  std::copy(data.begin(), data.end(), record.begin() + kHead);
  return record;
}

std::string commandOutput(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // A non-zero exit status discards whatever output was already read.
  if (pclose(pipe) != 0) return "";
  return out;
}

}  // namespace lanterna::test
