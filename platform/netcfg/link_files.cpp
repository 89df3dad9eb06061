#include "platform/netcfg/link_files.h"

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace tolvan::netcfg::linkfiles {

namespace {

// Files of this kind are small; anything larger is not one of them.
constexpr std::uintmax_t kMaxFileSize = 1 << 20;

std::string readFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxFileSize) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    const auto end = text.find('\n', pos);
    out.push_back(
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> fields(std::string_view s, std::string_view separators) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    const auto start = s.find_first_not_of(separators, pos);
    if (start == std::string_view::npos) break;
    const auto end = s.find_first_of(separators, start);
    out.emplace_back(
        s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    pos = end == std::string_view::npos ? s.size() : end;
  }
  return out;
}

void addServers(InterfaceDns& dns, std::string_view list, std::string_view separators) {
  for (const auto& f : fields(list, separators)) {
    auto a = parseAddress(f);
    if (!a.empty()) dns.servers.push_back(std::move(a));
  }
}

void addDomain(std::vector<std::string>& out, std::string name) {
  // "~domain" is a routing-only domain, no search suffix.
  if (name.empty() || name[0] == '~') return;
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  out.push_back(std::move(name));
}

void addDomains(std::vector<std::string>& out, std::string_view list, std::string_view separators) {
  for (auto& f : fields(list, separators)) addDomain(out, std::move(f));
}

bool known(const InterfaceDns& d) {
  return !d.servers.empty() || !d.connectionSuffix.empty() || !d.searchSuffixes.empty();
}

// KEY=value lines, as systemd writes them.
std::vector<std::pair<std::string_view, std::string_view>> assignments(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (auto line : lines(text)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  return out;
}

std::string unquote(std::string_view s) {
  s = trim(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

}  // namespace

IpBytes parseAddress(std::string_view text) {
  std::string s(trim(text));
  // Cut a server name ("#name") or zone ("%eth0").
  if (const auto cut = s.find_first_of("#%"); cut != std::string::npos) s.resize(cut);
  if (!s.empty() && s.front() == '[') {  // "[2001:db8::1]:53"
    const auto close = s.find(']');
    if (close == std::string::npos) return {};
    s = s.substr(1, close - 1);
  } else if (std::count(s.begin(), s.end(), ':') == 1) {  // "192.0.2.1:53"
    s.resize(s.find(':'));
  }
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return IpBytes(buf, buf + 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return IpBytes(buf, buf + 16);
  return {};
}

InterfaceDns parseNetworkdLink(std::string_view text) {
  InterfaceDns dns;
  for (const auto& [key, value] : assignments(text)) {
    if (key == "DNS") addServers(dns, value, " ");
    if (key == "DOMAINS") addDomains(dns.searchSuffixes, value, " ");
  }
  if (known(dns)) dns.source = "networkd";
  return dns;
}

InterfaceDns parseNetworkdLease(std::string_view text) {
  InterfaceDns dns;
  for (const auto& [key, value] : assignments(text)) {
    if (key == "DNS") addServers(dns, value, " ");
    if (key == "DOMAINNAME") dns.connectionSuffix = std::string(value);
    if (key == "DOMAIN_SEARCH_LIST") addDomains(dns.searchSuffixes, value, " ");
  }
  if (known(dns)) dns.source = "networkd";
  return dns;
}

InterfaceDns parseResolvconf(std::string_view text) {
  InterfaceDns dns;
  for (auto line : lines(text)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const auto space = line.find_first_of(" \t");
    if (space == std::string_view::npos) continue;
    const auto key = line.substr(0, space);
    const auto rest = trim(line.substr(space));
    if (key == "nameserver") addServers(dns, rest, " \t");
    if (key == "domain" && dns.connectionSuffix.empty()) dns.connectionSuffix = std::string(rest);
    if (key == "search") addDomains(dns.searchSuffixes, rest, " \t");
  }
  if (known(dns)) dns.source = "resolvconf";
  return dns;
}

InterfaceDns parseDhclientLeases(std::string_view text, std::string_view ifname) {
  InterfaceDns last;
  InterfaceDns current;
  bool inLease = false;
  bool forLink = false;
  for (auto line : lines(text)) {
    line = trim(line);
    if (line.starts_with("lease") && line.ends_with("{")) {
      inLease = true;
      forLink = false;
      current = {};
      continue;
    }
    if (!inLease) continue;
    if (line == "}") {
      if (forLink) last = current;
      inLease = false;
      continue;
    }
    if (line.ends_with(";")) line.remove_suffix(1);
    if (line.starts_with("interface ")) {
      forLink = unquote(line.substr(10)) == ifname;
    } else if (line.starts_with("option domain-name-servers ")) {
      addServers(current, line.substr(27), ", ");
    } else if (line.starts_with("option domain-name ")) {
      current.connectionSuffix = unquote(line.substr(19));
    } else if (line.starts_with("option domain-search ")) {
      for (const auto& f : fields(line.substr(21), ","))
        addDomain(current.searchSuffixes, unquote(f));
    }
  }
  if (known(last)) last.source = "dhclient";
  return last;
}

InterfaceDns read(const std::filesystem::path& root, uint32_t ifindex, const std::string& ifname) {
  const auto idx = std::to_string(ifindex);
  if (auto d = parseNetworkdLink(readFile(root / "run/systemd/netif/links" / idx)); known(d))
    return d;
  if (auto d = parseNetworkdLease(readFile(root / "run/systemd/netif/leases" / idx)); known(d))
    return d;

  // A name with a slash or a leading dot never names a file of ours.
  if (ifname.empty() || ifname.find('/') != std::string::npos || ifname[0] == '.') return {};

  // resolvconf keeps one record per interface and program: "eth0", "eth0.dhclient", "eth0.inet".
  std::vector<std::filesystem::path> records;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root / "run/resolvconf/interface", ec)) {
    const auto name = e.path().filename().string();
    if (name == ifname || name.starts_with(ifname + ".")) records.push_back(e.path());
  }
  std::sort(records.begin(), records.end());
  InterfaceDns merged;
  for (const auto& p : records) {
    const auto d = parseResolvconf(readFile(p));
    merged.servers.insert(merged.servers.end(), d.servers.begin(), d.servers.end());
    if (merged.connectionSuffix.empty()) merged.connectionSuffix = d.connectionSuffix;
    merged.searchSuffixes.insert(merged.searchSuffixes.end(), d.searchSuffixes.begin(),
                                 d.searchSuffixes.end());
  }
  if (known(merged)) {
    merged.source = "resolvconf";
    return merged;
  }

  for (const auto& name : {"dhclient." + ifname + ".leases", std::string("dhclient.leases")}) {
    if (auto d = parseDhclientLeases(readFile(root / "var/lib/dhcp" / name), ifname); known(d))
      return d;
  }
  return {};
}

}  // namespace tolvan::netcfg::linkfiles
