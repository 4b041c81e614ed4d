#pragma once
// An on-demand stream read from a file on this machine: the same requests as
// the socket transport (byte ranges of LIMIT bytes, the seeks by offset), the
// same answers to the reader and the data handler, with no server and no
// socket in between. The file is only ever read.
#include <memory>
#include <string>

#include "playback/stream_reader.h"

namespace lanterna {

// The path a link's address names when it is a local file ("file://" and
// the path as it is); empty for any other address.
std::string localFilePath(const char* url);

std::unique_ptr<StreamTransport> fileTransport(const std::string& path);

}  // namespace lanterna
