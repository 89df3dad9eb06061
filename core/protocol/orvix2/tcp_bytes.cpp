/*
 * Reads one socket's received byte count from the kernel's TCP_INFO record.
 */
#include "core/protocol/orvix2/tcp_bytes.h"

#include <linux/tcp.h>  // the full tcp_info; glibc's copy stops early
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace orvix::orvix2 {

std::optional<uint64_t> tcpBytesReceived(int fd) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // An older kernel fills a shorter record, so len can end before this field.
  if (len < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return std::nullopt;
  return info.tcpi_bytes_received;
}

}  // namespace orvix::orvix2
