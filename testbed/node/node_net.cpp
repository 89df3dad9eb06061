#include "testbed/node/node_net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tolvan::node {

using orvix::Code;
using orvix::protocol::Endpoint;

Code connectCode(int err) {
  switch (err) {
    case ECONNREFUSED:
      return Code::ConnectionRefused;
    case ETIMEDOUT:
      return Code::ConnectTimeout;
    default:
      return Code::Unreachable;
  }
}

std::optional<Target> resolve(const Endpoint& ep, Code& code) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(ep.Port);
  if (::getaddrinfo(ep.Host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    code = Code::DNSFailure;
    return std::nullopt;
  }
  Target t;
  std::memcpy(&t.addr, res->ai_addr, res->ai_addrlen);
  t.len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return t;
}

std::optional<Target> dnsServiceTarget(const Config& config, Code& code) {
  const auto colon = config.dnsService.rfind(':');
  if (colon == std::string::npos) {
    code = Code::Unreachable;
    return std::nullopt;
  }
  Endpoint ep;
  ep.Host = config.dnsService.substr(0, colon);
  if (ep.Host.size() >= 2 && ep.Host.front() == '[')
    ep.Host = ep.Host.substr(1, ep.Host.size() - 2);
  ep.Port = static_cast<uint16_t>(std::strtoul(config.dnsService.c_str() + colon + 1, nullptr, 10));
  return resolve(ep, code);
}

namespace {

std::optional<Target> sourceOf(const std::string& address, int family) {
  Target t;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&t.addr);
    if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) return std::nullopt;
    a->sin_family = AF_INET;
    t.len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&t.addr);
    if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) return std::nullopt;
    a->sin6_family = AF_INET6;
    t.len = sizeof *a;
  }
  return t;
}

}  // namespace

std::optional<Target> exitSource(const Config& config, const std::string& exit, int family) {
  auto it = config.exitSources.find(exit);
  if (it == config.exitSources.end()) return std::nullopt;
  return sourceOf(it->second, family);
}

std::optional<Target> carrierSource(const Config& config, int family) {
  auto it = config.carrierSources.find(config.carrierAddress);
  if (it == config.carrierSources.end()) return std::nullopt;
  return sourceOf(it->second, family);
}

std::optional<Dial> planDial(const Config& config, const Endpoint& ep, Code& code) {
  std::optional<Target> target = ep.DNSService ? dnsServiceTarget(config, code) : resolve(ep, code);
  if (!ep.RoutingDomain.empty())
    logLine(config,
            "routing domain " + ep.RoutingDomain + " " + ep.Host + ":" + std::to_string(ep.Port));
  if (!target) return std::nullopt;
  Dial dial{*target, std::nullopt, ep.ICMPEcho};
  if (!ep.ExitHint.empty()) {
    logLine(config, "exit hint " + ep.ExitHint + " " + ep.Host + ":" + std::to_string(ep.Port));
    dial.source = exitSource(config, ep.ExitHint, target->addr.ss_family);
    if (!dial.source) {
      code = Code::Unreachable;
      return std::nullopt;
    }
  } else if (!ep.DNSService) {
    dial.source = carrierSource(config, target->addr.ss_family);
  }
  return dial;
}

int dialSocket(const Dial& dial, bool udp) {
  const int family = dial.target.addr.ss_family;
  const int protocol = !dial.icmp           ? 0
                       : family == AF_INET6 ? int{IPPROTO_ICMPV6}
                                            : int{IPPROTO_ICMP};
  const int fd = ::socket(family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, protocol);
  if (fd >= 0 && dial.source &&
      ::bind(fd, reinterpret_cast<const sockaddr*>(&dial.source->addr), dial.source->len) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::vector<uint8_t> boundOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char host[INET6_ADDRSTRLEN] = {};
  Endpoint ep;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    ep.Port = ntohs(a->sin6_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    ep.Port = ntohs(a->sin_port);
  }
  ep.Host = host;
  auto bin = ep.MarshalBinary();
  return bin ? bin.value() : std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 1};
}

}  // namespace tolvan::node
