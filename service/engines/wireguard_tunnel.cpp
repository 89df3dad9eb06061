/*
 * Turns WireGuard configuration text into a working adapter through the engine's configuration
 * socket. ParseWgConfig reads and checks the text, WgUapiRequest writes the result as a request,
 * and BringUpWgAdapter sends it, then sets addresses, MTU, routes and DNS on the adapter before it
 * checks the capture and waits for a handshake. The later steps rely on the parser's checks and do
 * not repeat them all. The probe address from WgCaptureProbe serves the capture check, the first
 * handshake and later quality probes. Failures return false with the reason in `error`; whatever
 * was set up by then is left for the caller to undo.
 */
#include "service/engines/wireguard_tunnel.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <thread>

#include "common/vpn_protocol/wireguard_config.h"
#include "platform/filter/filter.h"
#include "service/engines/bridge_log.h"
#include "service/engines/native_routes.h"
#include "service/engines/process_utils.h"
#include "service/engines/vpn_bridge.h"
#include "service/netctl/interface_dns.h"

namespace tolvan::service {

namespace {

// Carriage returns count as blanks, so text with Windows line ends gives the same values; text of
// blanks alone gives an empty string.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// Empty items are dropped: "a, ,b," gives "a" and "b", and an empty value gives an empty list.
std::vector<std::string> commaList(const std::string& value) {
  std::vector<std::string> out;
  size_t start = 0;
  // After a trailing comma `start` equals the size, which substr still accepts; the last item is
  // then empty and the loop ends.
  while (start <= value.size()) {
    const auto comma = value.find(',', start);
    const std::string item = trim(std::string_view(value).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The whole text must be the number: from_chars stops at the "x" of "80x" and takes neither a
// leading blank nor a plus sign. `out` may already be written when the range check fails, so it
// counts only after true.
bool parseInt(const std::string& text, long min, long max, long& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= min && out <= max;
}

// A 32-byte key in base64 as hex; empty when it is not one.
std::string keyHex(const std::string& base64) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 32 bytes are 256 bits; 43 characters of 6 bits hold 258, and one '=' fills the last group of
  // four, which makes 44.
  if (base64.size() != 44 || base64[43] != '=') return {};
  std::vector<uint8_t> bytes;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < 43; ++i) {
    const char* at = std::strchr(kAlphabet, base64[i]);
    // strchr also finds the terminating zero of the alphabet, so a zero byte in the input has to
    // be refused separately.
    if (at == nullptr || base64[i] == '\0') return {};
    bits = (bits << 6) | static_cast<uint32_t>(at - kAlphabet);
    count += 6;
    // `count` is the number of bits not yet written out: 6 after the first character, 12 after the
    // second, which yields a byte and leaves 4. Older bits stay in `bits` above them and are cut
    // off by the cast.
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  // The 258 bits leave 2 over, and these must be zero. A last character 'E' (value 4) passes, 'F'
  // (value 5) does not, so a key has one accepted spelling.
  if (bytes.size() != 32 || (bits & ((1u << count) - 1)) != 0) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// The AmneziaWG keys with the value that leaves the protocol unchanged.
const std::map<std::string, std::string>& obfuscationKeys() {
  // ParseWgConfig uses the names to decide which settings to keep, and WgUapiRequest uses the
  // values to leave out settings that change nothing. A key missing here would not reach the
  // engine.
  static const std::map<std::string, std::string> keys = {
      {"jc", "0"}, {"jmin", "0"}, {"jmax", "0"}, {"s1", "0"}, {"s2", "0"},
      {"s3", "0"}, {"s4", "0"},   {"h1", "1"},   {"h2", "2"}, {"h3", "3"},
      {"h4", "4"}, {"i1", ""},    {"i2", ""},    {"i3", ""},  {"i4", ""},
      {"i5", ""},  {"j1", ""},    {"j2", ""},    {"j3", ""},  {"itime", "0"}};
  return keys;
}

// "host:port" with the host resolved; IPv6 literals stay bracketed.
bool resolveEndpoint(const std::string& endpoint, std::string& out, std::string& error) {
  // The last colon is the one before the port, also behind a bracketed IPv6 literal. A colon at
  // position 0 means an empty host, and refusing it makes host.front() below valid.
  const auto colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    error = "The peer endpoint " + endpoint + " has no port";
    return false;
  }
  std::string host = endpoint.substr(0, colon);
  const std::string port = endpoint.substr(colon + 1);
  long number = 0;
  if (!parseInt(port, 1, 65535, number)) {
    error = "The peer endpoint " + endpoint + " has no valid port";
    return false;
  }
  // Only the port of a bracketed literal is checked here; the address goes to the engine as
  // written.
  if (host.front() == '[') {
    out = endpoint;
    return true;
  }
  const std::string address = ResolveIPv4(host);
  // The resolver's text goes into the request line as it is, so it is first checked to be a plain
  // IPv4 address.
  in_addr parsed{};
  if (address.empty() || inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    error = "The peer endpoint host " + host + " does not resolve to an IPv4 address";
    return false;
  }
  out = address + ":" + port;
  return true;
}

}  // namespace

// Works in two passes: the first sorts the settings into `out`, the second checks keys and
// prefixes. `out` is reset at the start and may be partly filled when the result is false, so it
// is to be used only after true. A repeated single value replaces the earlier one, while repeated
// address, dns and allowedips lines add up.
bool ParseWgConfig(const std::string& text, bool obfuscation, WgConfig& out, std::string& error) {
  out = WgConfig{};
  // The app's reader: what it checked is what reaches the engine.
  const vpn::wireguard::Reading reading = vpn::wireguard::read(
      text, obfuscation ? vpn::wireguard::Family::tolvan : vpn::wireguard::Family::wireGuard);
  if (reading.error) {
    error = *reading.error;
    return false;
  }
  bool sawInterface = false;
  for (const auto& section : reading.sections) {
    sawInterface = sawInterface || !section.peer;
    // Done for a Peer section even without settings, so peers.back() below belongs to the current
    // section and such a peer is caught by the key check.
    if (section.peer) out.peers.emplace_back();
    for (const auto& setting : section.settings) {
      const std::string& key = setting.key;
      const std::string& value = setting.value;
      long number = 0;
      // Returns false so that a caller can set the error, with the line of the setting, and leave
      // in one statement.
      auto bad = [&] {
        error = "Line " + std::to_string(setting.line) + ": invalid value for " + key;
        return false;
      };
      if (!section.peer) {
        if (key == "privatekey") {
          out.privateKey = value;
        } else if (key == "listenport") {
          if (!parseInt(value, 0, 65535, number)) return bad();
          out.listenPort = static_cast<int>(number);
        } else if (key == "address") {
          for (auto& item : commaList(value)) {
            // An address without a prefix length stands for a single host; a colon in it marks
            // IPv6.
            if (item.find('/') == std::string::npos)
              item += item.find(':') == std::string::npos ? "/32" : "/128";
            out.addresses.push_back(item);
          }
        } else if (key == "dns") {
          for (auto& item : commaList(value)) {
            in6_addr six{};
            in_addr four{};
            // Entries that are not addresses, such as search domains, are skipped without an
            // error. If none is left, `dns` stays empty and the adapter's DNS is not touched.
            if (inet_pton(AF_INET, item.c_str(), &four) == 1 ||
                inet_pton(AF_INET6, item.c_str(), &six) == 1)
              out.dns.push_back(item);
          }
        } else if (key == "mtu") {
          if (!parseInt(value, 576, 65535, number)) return bad();
          out.mtu = static_cast<uint32_t>(number);
        } else if (obfuscationKeys().count(key) > 0) {
          // Kept as text without a check of the value; WgUapiRequest passes it on unchanged.
          out.obfuscation[key] = value;
        }
        // The tolvan engine's other keys are the app's to check; the engine takes them as they are.
        continue;
      }
      WgPeer& peer = out.peers.back();
      if (key == "publickey") {
        peer.publicKey = value;
      } else if (key == "presharedkey") {
        peer.presharedKey = value;
      } else if (key == "endpoint") {
        peer.endpoint = value;
      } else if (key == "allowedips") {
        for (auto& item : commaList(value)) peer.allowedIps.push_back(item);
      } else if (key == "persistentkeepalive") {
        // "off" is a valid value but not a number, so it must be caught before parseInt; the
        // keepalive then keeps its initial value.
        if (value == "off") continue;
        if (!parseInt(value, 0, 65535, number)) return bad();
        peer.keepalive = static_cast<int>(number);
      }
    }
  }
  if (!sawInterface || out.privateKey.empty()) {
    error = "The configuration has no Interface section with a PrivateKey";
    return false;
  }
  // An empty result from keyHex marks an invalid key. The check has to happen here, because
  // WgUapiRequest would otherwise write a line with an empty key.
  if (keyHex(out.privateKey).empty()) {
    error = "The Interface PrivateKey is not a valid key";
    return false;
  }
  if (out.peers.empty()) {
    error = "The configuration has no Peer section";
    return false;
  }
  for (const auto& peer : out.peers) {
    if (keyHex(peer.publicKey).empty()) {
      error = "A Peer PublicKey is missing or not a valid key";
      return false;
    }
    // The preshared key is optional: empty passes, anything else must be a full key.
    if (!peer.presharedKey.empty() && keyHex(peer.presharedKey).empty()) {
      error = "A Peer PresharedKey is not a valid key";
      return false;
    }
    // Its traffic would go around the tunnel while the connect reports success.
    if (peer.allowedIps.empty()) {
      error = "A Peer has no AllowedIPs: the tunnel would carry nothing";
      return false;
    }
    // The prefixes stay text, but WgCaptureProbe skips any it cannot read, so an unreadable one
    // has to be refused here.
    for (const auto& prefix : peer.allowedIps) {
      netcfg::IpBytes address;
      uint8_t length = 0;
      if (!ParseIPv4Prefix(prefix, address, length) && !ParseIPv6Prefix(prefix, address, length)) {
        error = "The AllowedIPs entry " + prefix + " is not a prefix";
        return false;
      }
    }
  }
  // BringUpWgAdapter treats what is not an IPv4 prefix as IPv6 and does not look at the second
  // result; this check is what makes that valid.
  for (const auto& address : out.addresses) {
    netcfg::IpBytes bytes;
    uint8_t length = 0;
    if (!ParseIPv4Prefix(address, bytes, length) && !ParseIPv6Prefix(address, bytes, length)) {
      error = "The Interface Address " + address + " is not an address";
      return false;
    }
  }
  return true;
}

// Expects a configuration that passed ParseWgConfig. The order of the lines carries meaning:
// interface settings come first, each public_key line opens a peer to which the following lines
// belong, and an empty line ends the request. Host names are resolved here, so the call can take
// time and can fail; `request` is then incomplete and must not be sent.
bool WgUapiRequest(const WgConfig& config, std::string& request, std::string& error) {
  request = "set=1\nprivate_key=" + keyHex(config.privateKey) + "\n";
  // A negative port means that none was configured; 0 is a valid setting and is sent.
  if (config.listenPort >= 0) request += "listen_port=" + std::to_string(config.listenPort) + "\n";
  for (const auto& [key, value] : config.obfuscation) {
    // at() throws for an unknown key, which ParseWgConfig rules out by storing only keys from that
    // same map. An "s1" of "0" or an "h2" of "2" equals its default and is left out.
    if (obfuscationKeys().at(key) == value) continue;
    request += key + "=" + value + "\n";
  }
  // Makes the engine drop peers it already has instead of adding these to them.
  request += "replace_peers=true\n";
  for (const auto& peer : config.peers) {
    request += "public_key=" + keyHex(peer.publicKey) + "\n";
    if (!peer.presharedKey.empty()) request += "preshared_key=" + keyHex(peer.presharedKey) + "\n";
    // A peer may have no endpoint; it then has to make contact itself, and BringUpWgAdapter does
    // not count it as one to dial.
    if (!peer.endpoint.empty()) {
      std::string endpoint;
      if (!resolveEndpoint(peer.endpoint, endpoint, error)) return false;
      request += "endpoint=" + endpoint + "\n";
    }
    if (peer.keepalive > 0) {
      request += "persistent_keepalive_interval=" + std::to_string(peer.keepalive) + "\n";
    }
    request += "replace_allowed_ips=true\n";
    for (const auto& prefix : peer.allowedIps) request += "allowed_ip=" + prefix + "\n";
  }
  request += "\n";
  return true;
}

// The place where wireguard-go puts the socket of an interface, so the name must be the one given
// on its command line.
std::filesystem::path WgUapiSocket(const std::string& interfaceName) {
  return std::filesystem::path("/var/run/wireguard") / (interfaceName + ".sock");
}

namespace {

// Far above the answer of any tunnel's few peers.
constexpr size_t kUapiAnswerBytes = 1u << 20;
// Covers the whole answer, not a single read, and is separate from the caller's `wait`, which
// bounds the connecting.
constexpr std::chrono::seconds kUapiAnswerWait{5};

// One connection carries one request and its answer. With a `wait` of 0 the connect is tried once.
// True says that the request was sent; the answer may still be empty or cut short, so callers must
// look for its errno line. Bytes are appended to `answer`, which therefore has to come in empty.
bool uapiExchange(const std::filesystem::path& socket, const std::string& request,
                  std::chrono::milliseconds wait, std::string& answer, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The size must stay below the array's so that a terminating zero remains after the copy.
  if (socket.native().size() >= sizeof address.sun_path) {
    error = "The engine's configuration socket path is too long";
    return false;
  }
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int fd = -1;
  // Right after the service starts, the engine may not have created its socket yet, so a refused
  // or missing path is tried again every 20 ms until the deadline. Each try uses a new descriptor
  // and closes it on failure.
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = "Cannot open the engine's configuration socket: " + std::string(strerror(errno));
      return false;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    // Saved at once, because close may change errno before the message is built.
    const int failure = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "The engine did not open its configuration socket " + socket.string() + ": " +
              strerror(failure);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns an engine that
    // hangs up into an error return; the signal would otherwise end the service by default.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      error = "Cannot send the configuration to the engine: " + std::string(strerror(errno));
      ::close(fd);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  // Bounded in bytes and in time: an engine that never ends its answer holds
  // neither the service's memory nor its worker.
  char buffer[4096];
  const auto answered = std::chrono::steady_clock::now() + kUapiAnswerWait;
  // An empty line ends the answer. The search covers all the text received so far, so an end split
  // over two reads is found as well.
  while (answer.find("\n\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        answered - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A timeout or a failed poll ends the reading without an error; what has arrived is handed to
    // the caller to judge.
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    // Tested after the append, so the text can exceed the limit by at most one buffer before it is
    // dropped.
    if (answer.size() > kUapiAnswerBytes) {
      ::close(fd);
      answer.clear();
      error = "The engine's answer is longer than " + std::to_string(kUapiAnswerBytes) + " bytes";
      return false;
    }
  }
  ::close(fd);
  return true;
}

}  // namespace

// `wait` bounds the connecting, so a freshly started engine gets that long to open its socket. An
// answer without an errno line counts as a failure, as the engine may not have taken the settings.
bool WgUapiSet(const std::filesystem::path& socket, const std::string& request,
               std::chrono::milliseconds wait, std::string& error) {
  std::string answer;
  if (!uapiExchange(socket, request, wait, answer, error)) return false;
  const auto at = answer.find("errno=");
  if (at == std::string::npos) {
    error = "The engine gave no answer to its configuration";
    return false;
  }
  // For "errno=0" at position 0 the line ends at 7, so 7 - 0 - 6 = 1 character is taken: "0".
  const std::string code = answer.substr(at + 6, answer.find('\n', at) - at - 6);
  if (code != "0") {
    error = "The engine refused its configuration (errno " + code + ")";
    return false;
  }
  return true;
}

// Picks an address that the tunnel has to carry. First choice is the fixed IPv4 probe address if
// any peer's prefix covers it, then the network address of the first IPv4 prefix; without IPv4 the
// same choice is made among the IPv6 prefixes. The result is empty only if no prefix can be read.
std::string WgCaptureProbe(const WgConfig& config) {
  netcfg::IpBytes probe;
  uint8_t probeLength = 0;
  ParseIPv4Prefix(std::string(kCaptureProbeAddress) + "/32", probe, probeLength);
  std::string first;
  for (const auto& peer : config.peers) {
    for (const auto& prefix : peer.allowedIps) {
      netcfg::IpBytes address;
      uint8_t length = 0;
      if (!ParseIPv4Prefix(prefix, address, length)) continue;
      // Shifting a 32-bit value by 32 is undefined, so length 0 gets its mask directly; 0 then
      // matches any address. A /24 shifts by 8 and gives 0xFFFFFF00.
      const uint32_t mask = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
      auto value = [](const netcfg::IpBytes& b) {
        return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
      };
      if ((value(address) & mask) == (value(probe) & mask)) return kCaptureProbeAddress;
      // Only remembered, not returned yet: a later prefix or peer may still cover the fixed probe
      // address.
      if (first.empty()) {
        const uint32_t network = value(address) & mask;
        first = std::to_string(network >> 24) + "." + std::to_string((network >> 16) & 255) + "." +
                std::to_string((network >> 8) & 255) + "." + std::to_string(network & 255);
      }
    }
  }
  if (!first.empty()) return first;
  // No IPv4 at all: the capture is checked over IPv6 instead, never skipped.
  netcfg::IpBytes probe6;
  ParseIPv6Prefix(std::string(kCaptureProbeAddress6) + "/128", probe6, probeLength);
  for (const auto& peer : config.peers) {
    for (const auto& prefix : peer.allowedIps) {
      netcfg::IpBytes address;
      uint8_t length = 0;
      if (!ParseIPv6Prefix(prefix, address, length)) continue;
      netcfg::IpBytes network(16, 0);
      bool covers = true;
      // Goes through the prefix bit by bit: bit 10 lies in byte 1 with mask 0x80 >> 2 = 0x20. It
      // builds the network address and compares with the probe in the same pass; length 0 makes no
      // pass and so covers everything.
      for (uint8_t bit = 0; bit < length; ++bit) {
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
        network[bit / 8] |= address[bit / 8] & mask;
        covers = covers && (address[bit / 8] & mask) == (probe6[bit / 8] & mask);
      }
      if (covers) return kCaptureProbeAddress6;
      if (first.empty()) {
        char text[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET6, network.data(), text, sizeof text)) first = text;
      }
    }
  }
  return first;
}

// The steps depend on their order: the engine is configured first, endpoint routes come before the
// tunnel's own, and checks run when all is in place. On false, nothing is taken back here; the
// routes are recorded in bridge.nativeRoutes, and WireGuardConnect removes them with the service.
bool BringUpWgAdapter(VpnBridge& bridge, const std::string& interfaceName, const WgConfig& config,
                      std::string& error) {
  netcfg::NetConfig& net = bridge.net();
  std::string request;
  if (!WgUapiRequest(config, request, error)) return false;
  // The service can be reported as running before the engine listens, so the connect is retried
  // for up to 5 s.
  if (!WgUapiSet(WgUapiSocket(interfaceName), request, std::chrono::milliseconds(5000), error))
    return false;
  const Luid luid = FindInterfaceLuid(net, interfaceName);
  if (luid == 0) {
    error = "The tunnel adapter " + interfaceName + " did not appear";
    return false;
  }
  const auto index = static_cast<uint32_t>(luid);

  // The endpoints stay on the physical network when the tunnel takes the default route.
  std::string gateway;
  DetectDefaultGateway(net, gateway);
  if (!gateway.empty()) {
    // Looked up before any tunnel route exists, so the answer is the adapter that reaches the
    // gateway now.
    const Luid physical = BestInterfaceLuidFor(net, gateway);
    for (const auto& peer : config.peers) {
      std::string endpoint;
      std::string ignored;
      // Host routes are made for IPv4 endpoints only. An endpoint that no longer resolves is
      // skipped without an error, as the request above was already built with its address.
      if (peer.endpoint.empty() || peer.endpoint.front() == '[' ||
          !resolveEndpoint(peer.endpoint, endpoint, ignored))
        continue;
      const std::string host = endpoint.substr(0, endpoint.rfind(':'));
      // A failure ends the connect: with a default route into the tunnel, the engine's own packets
      // to the server would be sent back into it.
      if (physical != 0 && bridge.nativeRoutes.Add(net, physical, host + "/32", gateway, 1) != 0) {
        error = "The host route to the endpoint " + host + " could not be added";
        return false;
      }
    }
  }

  for (const auto& address : config.addresses) {
    netcfg::InterfaceAddress row;
    row.interfaceIndex = index;
    // The failed IPv4 reading decides the family, and the second call then fills the row with the
    // IPv6 address and length.
    row.family = ParseIPv4Prefix(address, row.address, row.prefixLength) ? AF_INET : AF_INET6;
    if (row.family == AF_INET6) ParseIPv6Prefix(address, row.address, row.prefixLength);
    // An address that is already on the adapter is the wanted result, so EEXIST is no failure.
    if (const int code = net.addAddress(row); code != 0 && code != EEXIST) {
      error = "The address " + address + " could not be set on " + interfaceName + ": " +
              strerror(code);
      return false;
    }
  }
  if (const int code = net.setMtu(index, config.mtu); code != 0) {
    error = "The MTU of " + interfaceName + " could not be set: " + strerror(code);
    return false;
  }
  // Has to come before the routes, since the kernel refuses routes through a link that is down.
  if (const int code = net.setLinkUp(index, true); code != 0) {
    error = "The adapter " + interfaceName + " could not be brought up: " + strerror(code);
    return false;
  }
  for (const auto& peer : config.peers) {
    for (const auto& prefix : peer.allowedIps) {
      std::vector<std::string> routes{prefix};
      // The two halves together cover all addresses and are more specific than a /0, so they win
      // over the existing default route without replacing it. When they are deleted, the old
      // default applies again.
      if (prefix == "0.0.0.0/0") routes = {"0.0.0.0/1", "128.0.0.0/1"};
      if (prefix == "::/0") routes = {"::/1", "8000::/1"};
      for (const auto& route : routes) {
        if (bridge.nativeRoutes.Add(net, luid, route, "", 1) != 0) {
          error = "The route " + route + " through " + interfaceName + " could not be added";
          return false;
        }
      }
    }
  }
  // Cleared first, because limitWireGuardDns reads it afterwards and must not act on an earlier
  // tunnel's server.
  bridge.tunnelDnsRedirect.clear();
  if (!config.dns.empty() && SetInterfaceDnsServers(net, luid, config.dns) != 0) {
    // No per-link DNS here: the DNS filters send every query to the first
    // server instead, so that names still resolve, through the tunnel.
    for (const auto& server : config.dns) {
      in_addr four{};
      in6_addr six{};
      if (::inet_pton(AF_INET, server.c_str(), &four) == 1) {
        const auto* b = reinterpret_cast<const uint8_t*>(&four);
        // Stored in network byte order; the length tells the family, 4 bytes for IPv4 and 16 for
        // IPv6.
        bridge.tunnelDnsRedirect.assign(b, b + 4);
      } else if (::inet_pton(AF_INET6, server.c_str(), &six) == 1) {
        bridge.tunnelDnsRedirect.assign(six.s6_addr, six.s6_addr + 16);
      }
      if (!bridge.tunnelDnsRedirect.empty()) break;
    }
    BridgeLog("the DNS servers of " + interfaceName +
              " could not be set on the adapter: queries are redirected to the first one");
  }
  const std::string probe = WgCaptureProbe(config);
  if (!VerifyTunnelCapture(net, luid, interfaceName, probe, error)) return false;
  const bool dials = std::any_of(config.peers.begin(), config.peers.end(),
                                 [](const WgPeer& peer) { return !peer.endpoint.empty(); });
  // Without an endpoint this side cannot start a handshake, so waiting would run into the timeout
  // although the adapter is ready.
  if (!dials) return true;
  return WaitWgHandshake(WgUapiSocket(interfaceName), probe, kWgHandshakeWait, error);
}

// Best effort with no result: failures are dropped, and an empty probe sends nothing. A colon in
// the text selects IPv6.
void SendTunnelProbe(const std::string& probe) {
  // The service's own datagram, marked so that an armed reconnect hold lets
  // it pass also where the service has no cgroup of its own.
  if (probe.find(':') != std::string::npos) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) (void)filter::markServiceSocket(fd);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    if (fd >= 0 && inet_pton(AF_INET6, probe.c_str(), &to.sin6_addr) == 1) {
      ::sendto(fd, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (fd >= 0) ::close(fd);
  } else if (!probe.empty()) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) (void)filter::markServiceSocket(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    // The datagram has no payload, but its IPv4 and UDP headers still make a packet of 20 + 8 = 28
    // bytes, which gives the engine something to carry.
    if (fd >= 0 && inet_pton(AF_INET, probe.c_str(), &to.sin_addr) == 1) {
      ::sendto(fd, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (fd >= 0) ::close(fd);
  }
}

// The answer is a flat list of key=value lines in which public_key starts a new peer and the lines
// after it belong to that peer. Lines without '=' and unknown keys are skipped.
std::vector<WgPeerFigures> ParseWgPeerFigures(const std::string& answer) {
  std::vector<WgPeerFigures> peers;
  size_t start = 0;
  while (start < answer.size()) {
    size_t end = answer.find('\n', start);
    if (end == std::string::npos) end = answer.size();
    const std::string_view line(answer.data() + start, end - start);
    start = end + 1;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "public_key") {
      peers.emplace_back();
      continue;
    }
    // Lines before the first public_key describe the interface itself and have no peer to go to.
    if (peers.empty()) continue;
    std::uint64_t number = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // An unreadable or overflowing number counts as 0, so one odd line does not spoil the other
    // figures.
    if (ec != std::errc() || ptr != value.data() + value.size()) number = 0;
    WgPeerFigures& peer = peers.back();
    if (key == "last_handshake_time_sec") {
      // Capped at the largest signed value, as the cast could otherwise produce a negative time.
      peer.handshakeSec = static_cast<std::int64_t>(std::min<std::uint64_t>(number, std::numeric_limits<std::int64_t>::max()));
    } else if (key == "last_handshake_time_nsec") {
      // Kept below one full second so that it remains a fraction to add to handshakeSec.
      peer.handshakeNsec = static_cast<std::int64_t>(std::min<std::uint64_t>(number, 999'999'999));
    } else if (key == "rx_bytes") {
      peer.rxBytes = number;
    } else if (key == "tx_bytes") {
      peer.txBytes = number;
    }
  }
  return peers;
}

bool WgUapiGet(const std::filesystem::path& socket, std::string& answer, std::string& error) {
  // A wait of 0 means a single connect attempt: a running engine already has its socket, and a
  // dead one should not hold up the caller.
  if (!uapiExchange(socket, "get=1\n\n", std::chrono::milliseconds(0), answer, error))
    return false;
  // The line end is part of the search, so an answer cut off inside the errno line is not taken
  // for success.
  if (answer.find("errno=0\n") == std::string::npos) {
    error = "The engine gave no figures";
    return false;
  }
  return true;
}

// Asks the engine every 50 ms until one peer shows a handshake time other than 0; with several
// peers the first to answer is enough. A failed exchange ends the wait at once with its own error.
bool WaitWgHandshake(const std::filesystem::path& socket, const std::string& probe,
                     std::chrono::milliseconds wait, std::string& error) {
  // A datagram into the tunnel makes the engine start its handshake now.
  SendTunnelProbe(probe);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::string answer;
    if (!uapiExchange(socket, "get=1\n\n", std::chrono::milliseconds(0), answer, error))
      return false;
    for (size_t at = answer.find("last_handshake_time_sec="); at != std::string::npos;
         at = answer.find("last_handshake_time_sec=", at + 1)) {
      // The key with its '=' is 24 characters long, so the comparison starts at the value. "0"
      // followed by the line end means no handshake so far.
      if (answer.compare(at + 24, 2, "0\n") != 0) return true;
    }
    // Tested after a reading, so the engine is asked at least once even when the wait is 0.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error = "The WireGuard handshake with the server did not complete within " +
          std::to_string(wait.count() / 1000) + " s";
  return false;
}

// Running out of time is not reported; the caller goes on either way, and the socket is then left
// in place because the adapter still exists.
void WaitAdapterGone(VpnBridge& bridge, const std::string& interfaceName,
                     std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (FindInterfaceLuid(bridge.net(), interfaceName) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  RemoveDeadEngineSocket(bridge, interfaceName);
}

void RemoveDeadEngineSocket(VpnBridge& bridge, const std::string& interfaceName) {
  // An engine that died left its configuration socket; a stopped one took it.
  if (FindInterfaceLuid(bridge.net(), interfaceName) != 0) return;
  std::error_code ignored;
  // The file is normally gone already, so the error code is taken just to keep remove from
  // throwing.
  std::filesystem::remove(WgUapiSocket(interfaceName), ignored);
}

}  // namespace tolvan::service
