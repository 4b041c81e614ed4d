// What reached the viewer on a TCP connection, as opposed to what was
// written into the socket: when a connection dies mid-answer (a mobile
// viewer's outage), most of what the send buffer held never left this host.
#pragma once

#include <cstdint>

namespace lanterna::serve {

// Bytes the socket has taken so far, acknowledged or not; false when the
// kernel does not say.
bool bytesTaken(int fd, uint64_t& out);
// Bytes of the connection the peer has acknowledged so far.
bool bytesAcknowledged(int fd, uint64_t& out);

}  // namespace lanterna::serve
