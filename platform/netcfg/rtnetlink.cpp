#include "platform/netcfg/rtnetlink.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

namespace tolvan::netcfg::rtnl {

namespace {

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

// Sends one dump request and runs `onMessage` on every answer. An answer
// the callback cannot use is skipped, never fatal.
template <class Header>
int dump(uint16_t type, const Header& header, const std::function<void(const nlmsghdr*)>& onMessage,
         std::string& message) {
  std::unique_ptr<mnl_socket, SocketCloser> sock(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!sock) {
    message = std::string("netlink socket: ") + strerror(errno);
    return errno;
  }
  if (mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    message = std::string("netlink bind: ") + strerror(errno);
    return errno;
  }
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE > 32768 ? MNL_SOCKET_BUFFER_SIZE : 32768);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  const auto seq = static_cast<uint32_t>(time(nullptr));
  nlh->nlmsg_seq = seq;
  auto* h = static_cast<Header*>(mnl_nlmsg_put_extra_header(nlh, sizeof(Header)));
  *h = header;
  if (mnl_socket_sendto(sock.get(), nlh, nlh->nlmsg_len) < 0) {
    message = std::string("netlink send: ") + strerror(errno);
    return errno;
  }
  const unsigned portid = mnl_socket_get_portid(sock.get());
  struct Ctx {
    const std::function<void(const nlmsghdr*)>* fn;
  } ctx{&onMessage};
  const mnl_cb_t cb = [](const nlmsghdr* m, void* data) -> int {
    (*static_cast<Ctx*>(data)->fn)(m);
    return MNL_CB_OK;
  };
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(sock.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      message = std::string("netlink receive: ") + strerror(errno);
      return errno;
    }
    const int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, cb, &ctx);
    if (rc == MNL_CB_STOP) return 0;
    if (rc < 0) {
      message = std::string("netlink dump: ") + strerror(errno);
      return errno ? errno : EIO;
    }
  }
}

// Sends one request and waits for its acknowledgement (or, with
// `onAnswer`, for its answer). Returns 0 or the kernel's errno.
int request(nlmsghdr* nlh, const std::function<void(const nlmsghdr*)>& onAnswer = {}) {
  std::unique_ptr<mnl_socket, SocketCloser> sock(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!sock) return errno;
  if (mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) < 0) return errno;
  const auto seq = static_cast<uint32_t>(time(nullptr));
  nlh->nlmsg_seq = seq;
  nlh->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  if (mnl_socket_sendto(sock.get(), nlh, nlh->nlmsg_len) < 0) return errno;
  std::vector<char> buf(32768);
  struct Ctx {
    const std::function<void(const nlmsghdr*)>* fn;
  } ctx{&onAnswer};
  const mnl_cb_t cb = [](const nlmsghdr* m, void* data) -> int {
    if (auto* fn = static_cast<Ctx*>(data)->fn; fn && *fn) (*fn)(m);
    return MNL_CB_OK;
  };
  const unsigned portid = mnl_socket_get_portid(sock.get());
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(sock.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // mnl_cb_run turns an error acknowledgement into -1 with errno set, and
    // a zero one into MNL_CB_STOP.
    const int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, cb, &ctx);
    if (rc == MNL_CB_STOP) return 0;
    if (rc < 0) return errno ? errno : EIO;
  }
}

IpBytes bytesOf(const nlattr* a) {
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
  return IpBytes(p, p + mnl_attr_get_payload_len(a));
}

bool addressSized(const nlattr* a, int family) {
  const auto len = mnl_attr_get_payload_len(a);
  return (family == AF_INET && len == 4) || (family == AF_INET6 && len == 16);
}

// Runs `fn` on every attribute after the message's family header.
void forEachAttr(const nlmsghdr* m, size_t offset, const std::function<void(const nlattr*)>& fn) {
  mnl_attr_parse(
      m, static_cast<unsigned>(offset),
      [](const nlattr* a, void* data) -> int {
        (*static_cast<const std::function<void(const nlattr*)>*>(data))(a);
        return MNL_CB_OK;
      },
      const_cast<std::function<void(const nlattr*)>*>(&fn));
}

}  // namespace

NetResult<std::vector<Route>> dumpRoutes(int family) {
  NetResult<std::vector<Route>> out;
  rtmsg req{};
  req.rtm_family = static_cast<uint8_t>(family);
  out.error = dump(
      RTM_GETROUTE, req,
      [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWROUTE) return;
        const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
        if (rt->rtm_family != family || rt->rtm_type != RTN_UNICAST) return;
        Route base;
        base.family = family;
        base.prefixLength = rt->rtm_dst_len;
        base.table = rt->rtm_table;
        base.destination.assign(family == AF_INET ? 4 : 16, 0);
        const nlattr* multipath = nullptr;
        forEachAttr(m, sizeof(rtmsg), [&](const nlattr* a) {
          switch (mnl_attr_get_type(a)) {
            case RTA_DST:
              if (addressSized(a, family)) base.destination = bytesOf(a);
              break;
            case RTA_GATEWAY:
              if (addressSized(a, family)) base.gateway = bytesOf(a);
              break;
            case RTA_OIF:
              if (mnl_attr_validate(a, MNL_TYPE_U32) >= 0)
                base.interfaceIndex = mnl_attr_get_u32(a);
              break;
            case RTA_PRIORITY:
              if (mnl_attr_validate(a, MNL_TYPE_U32) >= 0) base.metric = mnl_attr_get_u32(a);
              break;
            case RTA_TABLE:
              if (mnl_attr_validate(a, MNL_TYPE_U32) >= 0) base.table = mnl_attr_get_u32(a);
              break;
            case RTA_MULTIPATH:
              multipath = a;
              break;
            default:
              break;
          }
        });
        if (base.table == RT_TABLE_LOCAL) return;
        if (!multipath) {
          if (base.interfaceIndex != 0) out.value.push_back(base);
          return;
        }
        // One entry per next hop; each hop holds its own gateway attribute.
        const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(multipath));
        size_t left = mnl_attr_get_payload_len(multipath);
        while (left >= sizeof(rtnexthop)) {
          rtnexthop hop;
          memcpy(&hop, p, sizeof hop);
          if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > left) break;
          Route r = base;
          r.interfaceIndex = static_cast<uint32_t>(hop.rtnh_ifindex);
          r.gateway.clear();
          size_t attrLeft = hop.rtnh_len - RTNH_LENGTH(0);
          const auto* ap = p + RTNH_LENGTH(0);
          while (attrLeft >= sizeof(nlattr)) {
            const auto* na = reinterpret_cast<const nlattr*>(ap);
            if (na->nla_len < sizeof(nlattr) || na->nla_len > attrLeft) break;
            if (mnl_attr_get_type(na) == RTA_GATEWAY && addressSized(na, family))
              r.gateway = bytesOf(na);
            const size_t step = MNL_ALIGN(na->nla_len);
            if (step >= attrLeft) break;
            attrLeft -= step;
            ap += step;
          }
          if (r.interfaceIndex != 0) out.value.push_back(r);
          const size_t step = RTNH_ALIGN(hop.rtnh_len);
          if (step >= left) break;
          left -= step;
          p += step;
        }
      },
      out.message);
  if (!out.ok()) out.value.clear();
  return out;
}

namespace {
NetResult<std::vector<LinkKind>> dumpLinksWithKinds() {
  NetResult<std::vector<LinkKind>> out;
  ifinfomsg req{};
  req.ifi_family = AF_UNSPEC;
  out.error = dump(
      RTM_GETLINK, req,
      [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWLINK) return;
        const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
        LinkKind entry;
        Interface& iface = entry.link;
        iface.index = static_cast<uint32_t>(ifi->ifi_index);
        iface.up = (ifi->ifi_flags & IFF_UP) != 0;
        // RUNNING is the kernel's operational state: up with a carrier.
        iface.connected = iface.up && (ifi->ifi_flags & IFF_RUNNING) != 0;
        iface.loopback = (ifi->ifi_flags & IFF_LOOPBACK) != 0;
        forEachAttr(m, sizeof(ifinfomsg), [&](const nlattr* a) {
          switch (mnl_attr_get_type(a)) {
            case IFLA_IFNAME:
              if (mnl_attr_validate(a, MNL_TYPE_NUL_STRING) >= 0) iface.name = mnl_attr_get_str(a);
              break;
            case IFLA_MTU:
              if (mnl_attr_validate(a, MNL_TYPE_U32) >= 0) iface.mtu = mnl_attr_get_u32(a);
              break;
            case IFLA_LINKINFO:
              if (mnl_attr_validate(a, MNL_TYPE_NESTED) < 0) break;
              mnl_attr_parse_nested(
                  a,
                  [](const nlattr* inner, void* data) -> int {
                    if (mnl_attr_get_type(inner) == IFLA_INFO_KIND &&
                        mnl_attr_validate(inner, MNL_TYPE_NUL_STRING) >= 0)
                      *static_cast<std::string*>(data) = mnl_attr_get_str(inner);
                    return MNL_CB_OK;
                  },
                  &entry.kind);
              break;
            default:
              break;
          }
        });
        out.value.push_back(std::move(entry));
      },
      out.message);
  if (!out.ok()) out.value.clear();
  return out;
}
}  // namespace

NetResult<std::vector<LinkKind>> dumpLinkKinds() {
  return dumpLinksWithKinds();
}

NetResult<std::vector<Interface>> dumpLinks() {
  const auto all = dumpLinksWithKinds();
  NetResult<std::vector<Interface>> out;
  out.error = all.error;
  out.message = all.message;
  for (const auto& l : all.value) out.value.push_back(l.link);
  return out;
}

NetResult<std::vector<InterfaceAddress>> dumpAddresses(int family) {
  NetResult<std::vector<InterfaceAddress>> out;
  ifaddrmsg req{};
  req.ifa_family = static_cast<uint8_t>(family);
  out.error = dump(
      RTM_GETADDR, req,
      [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWADDR) return;
        const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
        if (family != AF_UNSPEC && ifa->ifa_family != family) return;
        InterfaceAddress addr;
        addr.interfaceIndex = ifa->ifa_index;
        addr.family = ifa->ifa_family;
        addr.prefixLength = ifa->ifa_prefixlen;
        IpBytes address, local;
        forEachAttr(m, sizeof(ifaddrmsg), [&](const nlattr* a) {
          const auto type = mnl_attr_get_type(a);
          if (!addressSized(a, ifa->ifa_family)) return;
          if (type == IFA_ADDRESS) address = bytesOf(a);
          if (type == IFA_LOCAL) local = bytesOf(a);
        });
        // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
        addr.address = !local.empty() ? local : address;
        if (addr.address.empty()) return;
        out.value.push_back(std::move(addr));
      },
      out.message);
  if (!out.ok()) out.value.clear();
  return out;
}

int changeRoute(bool add, const Route& route) {
  const size_t len = route.family == AF_INET ? 4 : 16;
  if (route.destination.size() != len || (!route.gateway.empty() && route.gateway.size() != len))
    return EINVAL;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
  nlh->nlmsg_flags = add ? NLM_F_CREATE | NLM_F_EXCL : 0;
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rt->rtm_family = static_cast<uint8_t>(route.family);
  rt->rtm_dst_len = route.prefixLength;
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = add ? RTPROT_STATIC : 0;
  rt->rtm_type = route.blackhole ? RTN_BLACKHOLE : RTN_UNICAST;
  rt->rtm_scope = route.blackhole || !route.gateway.empty() ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  if (!add) rt->rtm_scope = RT_SCOPE_NOWHERE;
  mnl_attr_put(nlh, RTA_DST, len, route.destination.data());
  mnl_attr_put_u32(nlh, RTA_PRIORITY, route.metric);
  if (!route.blackhole) {
    mnl_attr_put_u32(nlh, RTA_OIF, route.interfaceIndex);
    if (!route.gateway.empty()) mnl_attr_put(nlh, RTA_GATEWAY, len, route.gateway.data());
  }
  return request(nlh);
}

NetResult<Route> getRoute(const IpBytes& destination, uint32_t outputInterface, bool tableEntry) {
  const int family = destination.size() == 4 ? AF_INET : AF_INET6;
  if (destination.size() != 4 && destination.size() != 16)
    return NetResult<Route>::fail(EINVAL, "not an address");
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rt->rtm_family = static_cast<uint8_t>(family);
  rt->rtm_dst_len = static_cast<uint8_t>(destination.size() * 8);
  // The entry that matched rather than the route the kernel built from it;
  // with an output interface the kernel otherwise makes up an on-link route
  // where no entry leads through it.
  if (tableEntry) rt->rtm_flags = RTM_F_FIB_MATCH;
  mnl_attr_put(nlh, RTA_DST, destination.size(), destination.data());
  if (outputInterface != 0) mnl_attr_put_u32(nlh, RTA_OIF, outputInterface);
  Route found;
  bool answered = false;
  const int rc = request(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    const auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    answered = true;
    found.family = family;
    found.blackhole = r->rtm_type == RTN_BLACKHOLE || r->rtm_type == RTN_UNREACHABLE ||
                      r->rtm_type == RTN_PROHIBIT;
    found.table = r->rtm_table;
    found.destination = tableEntry ? IpBytes(destination.size(), 0) : destination;
    found.prefixLength = r->rtm_dst_len;
    forEachAttr(m, sizeof(rtmsg), [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case RTA_DST:
          if (tableEntry && addressSized(a, family)) found.destination = bytesOf(a);
          break;
        case RTA_GATEWAY:
          if (addressSized(a, family)) found.gateway = bytesOf(a);
          break;
        case RTA_PREFSRC:
          if (addressSized(a, family)) found.source = bytesOf(a);
          break;
        case RTA_OIF:
          if (mnl_attr_validate(a, MNL_TYPE_U32) >= 0) found.interfaceIndex = mnl_attr_get_u32(a);
          break;
        case RTA_PRIORITY:
          if (mnl_attr_validate(a, MNL_TYPE_U32) >= 0) found.metric = mnl_attr_get_u32(a);
          break;
        case RTA_TABLE:
          if (mnl_attr_validate(a, MNL_TYPE_U32) >= 0) found.table = mnl_attr_get_u32(a);
          break;
        default:
          break;
      }
    });
  });
  if (rc != 0) return NetResult<Route>::fail(rc, std::string("route lookup: ") + strerror(rc));
  if (!answered) return NetResult<Route>::fail(ENETUNREACH, "no route");
  // A multipath entry names its interfaces per next hop only.
  if (found.interfaceIndex == 0) found.interfaceIndex = outputInterface;
  return NetResult<Route>::of(std::move(found));
}

namespace {

class LinuxRoutingWatch : public RoutingWatch {
 public:
  explicit LinuxRoutingWatch(mnl_socket* sock) : sock_(sock) {}
  bool changed() override {
    bool any = false;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
      const ssize_t n =
          ::recv(mnl_socket_get_fd(sock_.get()), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return any;
      // ENOBUFS: the kernel dropped notes that did not fit.
      return true;
    }
  }

 private:
  std::unique_ptr<mnl_socket, SocketCloser> sock_;
};

}  // namespace

std::unique_ptr<RoutingWatch> watchRouting() {
  std::unique_ptr<mnl_socket, SocketCloser> sock(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!sock || mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) < 0) return nullptr;
  for (int group : {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE,
                    RTNLGRP_IPV6_ROUTE, RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_RULE}) {
    if (mnl_socket_setsockopt(sock.get(), NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0)
      return nullptr;
  }
  return std::make_unique<LinuxRoutingWatch>(sock.release());
}

int changeAddress(bool add, const InterfaceAddress& address) {
  const size_t len = address.family == AF_INET ? 4 : 16;
  if (address.address.size() != len) return EINVAL;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = add ? RTM_NEWADDR : RTM_DELADDR;
  nlh->nlmsg_flags = add ? NLM_F_CREATE | NLM_F_EXCL : 0;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<uint8_t>(address.family);
  ifa->ifa_prefixlen = address.prefixLength;
  ifa->ifa_index = address.interfaceIndex;
  mnl_attr_put(nlh, IFA_LOCAL, len, address.address.data());
  mnl_attr_put(nlh, IFA_ADDRESS, len, address.address.data());
  return request(nlh);
}

int setLinkMtu(uint32_t index, uint32_t mtu) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWLINK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
  return request(nlh);
}

int setLinkUp(uint32_t index, bool up) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWLINK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  ifi->ifi_change = IFF_UP;
  ifi->ifi_flags = up ? IFF_UP : 0;
  return request(nlh);
}

}  // namespace tolvan::netcfg::rtnl
