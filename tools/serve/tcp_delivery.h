// What reached the viewer on a TCP connection, as opposed to what was
// written into the socket: when a connection dies mid-answer (a mobile
// viewer's outage), most of what the send buffer held never left this host.
#pragma once

#include <cstdint>

namespace lanterna::serve {

// Bytes of the connection the peer has acknowledged so far.
bool bytesAcknowledged(int fd, uint64_t& out);

}  // namespace lanterna::serve
