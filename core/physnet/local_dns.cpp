#include "core/physnet/local_dns.h"

namespace orvix::physnet {

namespace {
constexpr std::string_view kTcpipParameters =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

std::string dotted(const uint8_t* a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

bool v4Mapped(const tolvan::netcfg::IpBytes& a) {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}
}  // namespace

const std::array<SystemKey, 2> SystemKeys = {{
    {kTcpipParameters, {"Domain", "NV Domain", "SearchList"}},
    {"SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient", {"Domain", "NV Domain", "SearchList"}},
}};

std::vector<std::string> Resolvers(const std::vector<tolvan::netcfg::IpBytes>& servers) {
  std::vector<std::string> out;
  for (const auto& a : servers) {
    if (a.size() == 4) {
      out.push_back(dotted(a.data()));
    } else if (a.size() == 16 && v4Mapped(a)) {
      out.push_back(dotted(a.data() + 12));
    }
  }
  return out;
}

std::vector<std::string> SystemSuffixes(const ValueReader& reader) {
  std::vector<std::string> out;
  for (const auto& key : SystemKeys) {
    for (const auto value : key.values) {
      const auto [text, found] = reader(key.path, value);
      if (!found) continue;
      std::string field;
      for (const char c : text) {
        if (c == ',' || c == ' ' || c == ';') {
          if (!field.empty()) out.push_back(std::move(field));
          field.clear();
        } else {
          field += c;
        }
      }
      if (!field.empty()) out.push_back(std::move(field));
    }
  }
  return out;
}

LocalDNSFacts Compose(const std::vector<std::string>& servers,
                      const std::vector<std::string>& adapterSuffixes,
                      const std::vector<std::string>& systemSuffixes) {
  std::vector<std::string> suffixes = adapterSuffixes;
  suffixes.insert(suffixes.end(), systemSuffixes.begin(), systemSuffixes.end());
  return {join(servers), join(suffixes)};
}

AdapterDNS adapterDNS(tolvan::netcfg::NetConfig& net, std::uint32_t index,
                      std::uint64_t tunnelLUID) {
  // The LUID of an interface is its index here.
  if (index == 0 || (tunnelLUID != 0 && index == tunnelLUID)) return {};
  auto dns = net.interfaceDns(index);
  if (!dns.ok()) return {};
  AdapterDNS out;
  out.servers = Resolvers(dns.value.servers);
  if (!dns.value.connectionSuffix.empty()) out.suffixes.push_back(dns.value.connectionSuffix);
  for (auto& s : dns.value.searchSuffixes) {
    if (!s.empty()) out.suffixes.push_back(std::move(s));
  }
  return out;
}

std::pair<std::string, bool> registryString(tolvan::netcfg::NetConfig& net, std::string_view key,
                                            std::string_view value) {
  if (key != kTcpipParameters || value != "SearchList") return {"", false};
  const auto domains = net.systemSearchDomains();
  if (domains.empty()) return {"", false};
  return {join(domains), true};
}

}  // namespace orvix::physnet
