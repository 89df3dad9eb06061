/*
 * Records the IPv4 UDP datagrams a packet socket receives on one interface, as destination port
 * and payload. The constructor opens the socket inside the namespace; the reader thread runs
 * loop() outside it, since a socket stays in the namespace where it was made. mu_ guards seen_, so
 * seen() and arrived() may be called while capture runs.
 */
#include "testbed/netns/udp_capture.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tolvan::testbed {

UdpCapture::UdpCapture(const NetNamespace& ns, const std::string& interface) {
  ns.enter([&] {
    // SOCK_DGRAM strips the link-layer header, so each buffer starts at the IP header.
    const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) return;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
    // Index 0 means no such interface, but bind() would take it as all interfaces.
    if (at.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      close(fd);
      return;
    }
    fd_ = fd;
  });
  if (fd_ >= 0) reader_ = std::thread([this] { loop(); });
}

UdpCapture::~UdpCapture() {
  stop();
  if (fd_ >= 0) close(fd_);
}

void UdpCapture::stop() {
  stop_ = true;
  // The destructor closes fd_ only after this join, so the loop never polls a closed descriptor.
  if (reader_.joinable()) reader_.join();
}

void UdpCapture::loop() {
  char buf[2048];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr))) continue;
    iphdr ip;
    memcpy(&ip, buf, sizeof ip);
    // ihl counts 32-bit words: 5 gives 20 + 8 = 28 bytes. IP options make it longer, hence the
    // second length check.
    const size_t head = ip.ihl * 4 + sizeof(udphdr);
    if (ip.protocol != IPPROTO_UDP || static_cast<size_t>(n) < head) continue;
    udphdr udp;
    memcpy(&udp, buf + ip.ihl * 4, sizeof udp);
    std::lock_guard lock(mu_);
    seen_.insert({ntohs(udp.dest), std::string(buf + head, static_cast<size_t>(n) - head)});
  }
}

UdpCapture::Datagrams UdpCapture::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

bool UdpCapture::arrived(uint16_t port, const std::string& payload) const {
  std::lock_guard lock(mu_);
  return seen_.count({port, payload}) > 0;
}

void sendUdp(int fd, const char* address, uint16_t port, const std::string& payload) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address, &to.sin_addr);
  (void)sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace tolvan::testbed
