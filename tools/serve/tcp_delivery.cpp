/*
 * Reads the count of acknowledged bytes from the kernel's TCP record of a socket.
 */
#include "tools/serve/tcp_delivery.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace lanterna::serve {

bool bytesAcknowledged(int fd, uint64_t& out) {
  tcp_info info{};
  // Goes in as the room in info and comes back as the length filled.
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // An older kernel fills a shorter record.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return false;
  out = info.tcpi_bytes_acked;
  return true;
}

}  // namespace lanterna::serve
