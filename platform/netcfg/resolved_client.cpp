#include "platform/netcfg/resolved_client.h"

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace tolvan::netcfg::resolved {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kManagerPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kLink = "org.freedesktop.resolve1.Link";

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct BusError {
  sd_bus_error e{nullptr, nullptr, 0};  // SD_BUS_ERROR_NULL is a C compound literal
  ~BusError() { sd_bus_error_free(&e); }
};

Bus open(const std::string& address, int timeoutMs) {
  sd_bus* raw = nullptr;
  if (address.empty()) {
    if (sd_bus_open_system(&raw) < 0) return nullptr;
  } else {
    if (sd_bus_new(&raw) < 0) return nullptr;
    Bus pending(raw);
    if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
        sd_bus_start(raw) < 0)
      return nullptr;
    pending.release();
  }
  Bus bus(raw);
  sd_bus_set_method_call_timeout(raw, static_cast<uint64_t>(timeoutMs) * 1000);
  return bus;
}

// A method call that never starts the service on our behalf.
Message call(sd_bus* bus, const char* path, const char* iface, const char* member,
             const std::function<int(sd_bus_message*)>& append) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, kService, path, iface, member) < 0) return nullptr;
  Message m(raw);
  if (sd_bus_message_set_auto_start(raw, 0) < 0) return nullptr;
  if (append && append(raw) < 0) return nullptr;
  BusError err;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call(bus, raw, 0, &err.e, &reply) < 0) return nullptr;
  return Message(reply);
}

// Properties.Get, positioned inside the variant of type `type`.
Message property(sd_bus* bus, const char* path, const char* iface, const char* name,
                 const char* type) {
  auto reply = call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                    [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", iface, name); });
  if (!reply || sd_bus_message_enter_container(reply.get(), 'v', type) < 0) return nullptr;
  return reply;
}

bool readServers(sd_bus_message* m, std::vector<IpBytes>& out) {
  if (sd_bus_message_enter_container(m, 'a', "(iay)") < 0) return false;
  int r;
  while ((r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
    int32_t family = 0;
    const void* data = nullptr;
    size_t size = 0;
    if (sd_bus_message_read(m, "i", &family) < 0 ||
        sd_bus_message_read_array(m, 'y', &data, &size) < 0 || sd_bus_message_exit_container(m) < 0)
      return false;
    const auto* p = static_cast<const uint8_t*>(data);
    if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16))
      out.emplace_back(p, p + size);
  }
  return r == 0 && sd_bus_message_exit_container(m) >= 0;
}

// A call whose reply carries nothing; 0 or an errno.
int command(const std::string& address, int timeoutMs, const char* member,
            const std::function<int(sd_bus_message*)>& append) {
  auto bus = open(address, timeoutMs);
  if (!bus) return ENOTSUP;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &raw, kService, kManagerPath, kManager, member) < 0)
    return ENOMEM;
  Message m(raw);
  if (sd_bus_message_set_auto_start(raw, 0) < 0 || append(raw) < 0) return EINVAL;
  BusError err;
  sd_bus_message* reply = nullptr;
  const int rc = sd_bus_call(bus.get(), raw, 0, &err.e, &reply);
  Message kept(reply);
  if (rc >= 0) return 0;
  if (sd_bus_error_has_name(&err.e, "org.freedesktop.DBus.Error.ServiceUnknown") ||
      sd_bus_error_has_name(&err.e, "org.freedesktop.DBus.Error.NameHasNoOwner"))
    return ENOTSUP;
  return -rc;
}

}  // namespace

int setLinkDns(const std::string& busAddress, int timeoutMs, uint32_t ifindex,
               const std::vector<IpBytes>& servers) {
  return command(busAddress, timeoutMs, "SetLinkDNS", [&](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "i", static_cast<int32_t>(ifindex));
    if (r < 0 || (r = sd_bus_message_open_container(m, 'a', "(iay)")) < 0) return r;
    for (const auto& s : servers) {
      const int32_t family = s.size() == 4 ? AF_INET : AF_INET6;
      if ((r = sd_bus_message_open_container(m, 'r', "iay")) < 0 ||
          (r = sd_bus_message_append(m, "i", family)) < 0 ||
          (r = sd_bus_message_append_array(m, 'y', s.data(), s.size())) < 0 ||
          (r = sd_bus_message_close_container(m)) < 0)
        return r;
    }
    return sd_bus_message_close_container(m);
  });
}

int flushCaches(const std::string& busAddress, int timeoutMs) {
  return command(busAddress, timeoutMs, "FlushCaches", [](sd_bus_message*) { return 0; });
}

int setLinkDomains(const std::string& busAddress, int timeoutMs, uint32_t ifindex,
                   const std::vector<std::string>& domains) {
  return command(busAddress, timeoutMs, "SetLinkDomains", [&](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "i", static_cast<int32_t>(ifindex));
    if (r < 0 || (r = sd_bus_message_open_container(m, 'a', "(sb)")) < 0) return r;
    for (const auto& d : domains) {
      if ((r = sd_bus_message_append(m, "(sb)", d.c_str(), 0)) < 0) return r;
    }
    return sd_bus_message_close_container(m);
  });
}

std::optional<InterfaceDns> linkDns(const std::string& busAddress, int timeoutMs,
                                    uint32_t ifindex) {
  auto bus = open(busAddress, timeoutMs);
  if (!bus) return std::nullopt;
  auto link = call(bus.get(), kManagerPath, kManager, "GetLink", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "i", static_cast<int32_t>(ifindex));
  });
  const char* path = nullptr;
  if (!link || sd_bus_message_read(link.get(), "o", &path) < 0 || !path) return std::nullopt;
  const std::string linkPath = path;

  InterfaceDns dns;
  dns.source = "resolved";
  auto servers = property(bus.get(), linkPath.c_str(), kLink, "DNS", "a(iay)");
  if (!servers || !readServers(servers.get(), dns.servers)) return std::nullopt;
  auto domains = property(bus.get(), linkPath.c_str(), kLink, "Domains", "a(sb)");
  if (!domains || sd_bus_message_enter_container(domains.get(), 'a', "(sb)") < 0)
    return std::nullopt;
  const char* domain = nullptr;
  int routeOnly = 0;
  int r;
  while ((r = sd_bus_message_read(domains.get(), "(sb)", &domain, &routeOnly)) > 0) {
    if (!routeOnly && domain && *domain) dns.searchSuffixes.emplace_back(domain);
  }
  if (r < 0) return std::nullopt;
  return dns;
}

std::optional<std::vector<std::string>> globalDomains(const std::string& busAddress,
                                                      int timeoutMs) {
  auto bus = open(busAddress, timeoutMs);
  if (!bus) return std::nullopt;
  auto domains = property(bus.get(), kManagerPath, kManager, "Domains", "a(isb)");
  if (!domains || sd_bus_message_enter_container(domains.get(), 'a', "(isb)") < 0)
    return std::nullopt;
  std::vector<std::string> out;
  int32_t ifindex = 0;
  const char* domain = nullptr;
  int routeOnly = 0;
  int r;
  while ((r = sd_bus_message_read(domains.get(), "(isb)", &ifindex, &domain, &routeOnly)) > 0) {
    if (ifindex == 0 && !routeOnly && domain && *domain) out.emplace_back(domain);
  }
  if (r < 0) return std::nullopt;
  return out;
}

}  // namespace tolvan::netcfg::resolved
