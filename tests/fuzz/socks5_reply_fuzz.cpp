// Feeds arbitrary bytes to tun2socks as a SOCKS5 proxy's answers to one
// request, and as one datagram from the proxy's UDP relay. A reply is read
// to its end and no further; an accepted relay is the proxy's own address;
// a datagram's payload is what follows its header, as the writer frames it.

#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "service/tun2socks/tun2socks.h"

namespace ts = tolvan::service::tun2socks;

namespace {

// What a well-formed reply of this input takes: the choice, the head, the
// address (with its length byte for a name) and the port.
size_t replyLength(std::span<const uint8_t> reply) {
  if (reply.size() < 6) return 0;
  switch (reply[5]) {
    case 1:
      return 6 + 4 + 2;
    case 4:
      return 6 + 16 + 2;
    case 3:
      return reply.size() < 7 ? 0 : 6 + 1 + size_t{reply[6]} + 2;
    default:
      return 0;
  }
}

void checkRelay(const std::vector<uint8_t>& bound, uint16_t boundPort) {
  sockaddr_storage four{};
  auto& in = reinterpret_cast<sockaddr_in&>(four);
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(1080);
  sockaddr_storage six{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(six);
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_loopback;
  in6.sin6_port = htons(1080);
  for (const sockaddr_storage* proxy : {&four, &six}) {
    sockaddr_storage relay{};
    std::string error;
    if (!ts::Socks5RelayEndpoint(*proxy, bound, boundPort, relay, error)) {
      if (error.empty()) std::abort();
      continue;
    }
    if (boundPort == 0 || relay.ss_family != proxy->ss_family) std::abort();
    if (proxy->ss_family == AF_INET) {
      const auto& r = reinterpret_cast<const sockaddr_in&>(relay);
      if (r.sin_addr.s_addr != in.sin_addr.s_addr || ntohs(r.sin_port) != boundPort) std::abort();
    } else {
      const auto& r = reinterpret_cast<const sockaddr_in6&>(relay);
      if (std::memcmp(&r.sin6_addr, &in6.sin6_addr, 16) != 0 || ntohs(r.sin6_port) != boundPort)
        std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // More than any reply and well inside a socket's buffer.
  if (size > 4096) return 0;
  const std::span<const uint8_t> input(data, size);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  if (size > 0 && ::send(fds[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
    std::abort();
  ::shutdown(fds[1], SHUT_WR);
  const uint8_t command = size % 2 == 0 ? 1 : 3;
  const std::vector<uint8_t> target =
      size % 3 == 0 ? std::vector<uint8_t>(16, 0) : std::vector<uint8_t>{192, 0, 2, 1};
  std::vector<uint8_t> bound;
  uint16_t boundPort = 0;
  std::string error;
  const bool accepted = ts::Socks5Request(fds[0], command, target, 443, bound, boundPort, error,
                                          std::chrono::milliseconds(5000));
  if (accepted) {
    const size_t length = replyLength(input);
    if (length == 0 || length > size || input[0] != 5 || input[1] != 0 || input[2] != 5 ||
        input[3] != 0)
      std::abort();
    if (bound.size() != (input[5] == 1 ? 4u : input[5] == 4 ? 16u : 0u)) std::abort();
    if (boundPort != ((input[length - 2] << 8) | input[length - 1])) std::abort();
    // Nothing past the reply was taken.
    std::vector<uint8_t> rest(size + 1);
    ssize_t got = 0, n = 0;
    while ((n = ::recv(fds[0], rest.data() + got, rest.size() - static_cast<size_t>(got), 0)) > 0)
      got += n;
    if (static_cast<size_t>(got) != size - length) std::abort();
    checkRelay(bound, boundPort);
  } else if (error.empty()) {
    std::abort();
  }
  ::close(fds[0]);
  ::close(fds[1]);

  if (const auto payload = ts::Socks5UdpPayload(input)) {
    if (payload->data() + payload->size() != data + size || payload->size() > size ||
        input[0] != 0 || input[1] != 0 || input[2] != 0)
      std::abort();
    // Framed again for the same destination, the payload comes back whole.
    if (input[3] == 1 || input[3] == 4) {
      const std::vector<uint8_t> address(data + 4, data + 4 + (input[3] == 1 ? 4 : 16));
      const size_t header = 4 + address.size() + 2;
      const uint16_t port = static_cast<uint16_t>((data[header - 2] << 8) | data[header - 1]);
      const auto framed = ts::Socks5UdpDatagram(address, port, *payload);
      if (!std::equal(framed.begin(), framed.end(), data, data + size)) std::abort();
    }
  }
  return 0;
}
