#include "core/tunnel/carrier_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace orvix::tunnel {

void tuneCarrierSocket(int socket) {
  const int segment = kCarrierSegment;
  ::setsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  // Linux's counterpart of a maximum retransmission time.
  const unsigned timeout = kCarrierRetransmitMs;
  ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

}  // namespace orvix::tunnel
