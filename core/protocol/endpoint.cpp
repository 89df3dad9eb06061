/*
 * Converts flow destinations between host:port text, the Endpoint record and the binary form, and
 * refuses what the format cannot express. Text is split, its port parsed and the result
 * test-encoded, so the encoder's rules hold for parsed text too. The decoder checks lengths,
 * names, hints and fixed ports itself before it returns a record. No state is kept between calls,
 * and malformed input comes back as an error value.
 */
#include "core/protocol/endpoint.h"

#include <optional>

#include "core/protocol/ip_addr.h"

namespace orvix::protocol {
namespace {

enum Kind : uint8_t {
  kIPv4 = 1,
  kIPv6 = 2,
  kName = 3,
  kDNSService = 4,
  kICMPv4 = 5,
  kICMPv6 = 6,
  kRoutedIPv4 = 7,
  kRoutedIPv6 = 8,
  kRoutedICMPv4 = 9,
  kRoutedICMPv6 = 10,
  kHintedIPv4 = 11,
  kHintedIPv6 = 12,
};

constexpr uint16_t kDNSPort = 53;
constexpr uint16_t kICMPPort = 1;

// One to 18 decimal digits with no leading zero, so a number has one spelling and "0" itself is
// refused. Eighteen digits always fit a signed 64-bit integer.
bool validExitHint(std::string_view hint) {
  if (hint.empty() || hint.size() > 18 || hint[0] == '0') return false;
  for (char c : hint) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An address literal without a zone, unmapped; nothing for a host name or a
// zoned literal.
std::optional<IPAddr> plainAddress(const std::string& host) {
  auto addr = IPAddr::Parse(host);
  if (!addr || !addr->zone().empty()) return std::nullopt;
  return addr->unmap();
}

void appendAddress(std::vector<uint8_t>& out, const IPAddr& addr) {
  const auto b = addr.bytes();
  out.insert(out.end(), b.begin(), b.end());
}

// The length takes one byte, so longer text would be cut off in the cast; callers validate first,
// which caps a domain at 253 and a hint at 18.
void appendText(std::vector<uint8_t>& out, std::string_view text) {
  out.push_back(static_cast<uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Any size other than 4 is taken as 16, so callers must have checked it.
std::string addressText(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) return IPAddr::From4(bytes.first<4>()).String();
  // An IPv4-mapped address prints as the IPv4 address it carries.
  return IPAddr::From16(bytes.first<16>()).unmap().String();
}

}  // namespace

bool validDomain(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty-label test catches leading, doubled and trailing dots: in "a.io." the last search
    // starts at the end of the text and yields an empty label.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string Endpoint::String() const {
  if (DNSService) return "dns-service:53";
  if (ICMPEcho) return "icmp:" + Host;
  return JoinHostPort(Host, std::to_string(Port));
}

Result<std::vector<uint8_t>> Endpoint::MarshalBinary() const {
  if (Port == 0) return ErrProtocol;
  std::vector<uint8_t> out;
  out.reserve(kMaxEndpointSize);
  if (!ExitHint.empty()) {
    auto addr = plainAddress(Host);
    if (!addr || !validExitHint(ExitHint) || DNSService || ICMPEcho) return ErrProtocol;
    if (!RoutingDomain.empty() && !validDomain(RoutingDomain)) return ErrProtocol;
    out.push_back(addr->is4() ? kHintedIPv4 : kHintedIPv6);
    appendText(out, RoutingDomain);
    appendText(out, ExitHint);
    appendAddress(out, *addr);
  } else if (!RoutingDomain.empty()) {
    auto addr = plainAddress(Host);
    if (!addr || !validDomain(RoutingDomain) || DNSService) return ErrProtocol;
    if (ICMPEcho && Port != kICMPPort) return ErrProtocol;
    if (ICMPEcho) {
      out.push_back(addr->is4() ? kRoutedICMPv4 : kRoutedICMPv6);
    } else {
      out.push_back(addr->is4() ? kRoutedIPv4 : kRoutedIPv6);
    }
    appendText(out, RoutingDomain);
    appendAddress(out, *addr);
  } else if (ICMPEcho) {
    auto addr = plainAddress(Host);
    if (!addr || Port != kICMPPort || DNSService) return ErrProtocol;
    out.push_back(addr->is4() ? kICMPv4 : kICMPv6);
    appendAddress(out, *addr);
  } else if (DNSService) {
    if (Port != kDNSPort || !Host.empty()) return ErrProtocol;
    out.push_back(kDNSService);
  } else if (auto parsed = IPAddr::Parse(Host)) {
    if (!parsed->zone().empty()) return ErrProtocol;
    const IPAddr addr = parsed->unmap();
    out.push_back(addr.is4() ? kIPv4 : kIPv6);
    appendAddress(out, addr);
  } else {
    if (!validDomain(Host)) return ErrProtocol;
    out.push_back(kName);
    appendText(out, Host);
  }
  out.push_back(static_cast<uint8_t>(Port >> 8));
  out.push_back(static_cast<uint8_t>(Port));
  return out;
}

// The kind comes from the front and the port from the end; each kind must account for the exact
// length of the body between them, so trailing bytes are refused. The minimum of 3 keeps the size
// subtractions from wrapping.
Result<Endpoint> DecodeEndpoint(std::span<const uint8_t> data) {
  if (data.size() < kMinEndpointSize) return ErrProtocol;
  Endpoint ep;
  ep.Port = static_cast<uint16_t>(data[data.size() - 2] << 8 | data[data.size() - 1]);
  if (ep.Port == 0) return ErrProtocol;
  const uint8_t kind = data[0];
  const auto body = data.subspan(1, data.size() - 3);
  auto text = [](std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); };
  switch (kind) {
    case kIPv4:
    case kIPv6:
      if (body.size() != (kind == kIPv4 ? 4u : 16u)) return ErrProtocol;
      ep.Host = addressText(body);
      return ep;
    case kName:
      if (body.size() < 2 || body[0] != data.size() - 4) return ErrProtocol;
      ep.Host = text(body.subspan(1));
      if (!validDomain(ep.Host)) return ErrProtocol;
      return ep;
    case kDNSService:
      if (data.size() != 3 || ep.Port != kDNSPort) return ErrProtocol;
      ep.DNSService = true;
      return ep;
    case kICMPv4:
    case kICMPv6:
      if (body.size() != (kind == kICMPv4 ? 4u : 16u) || ep.Port != kICMPPort) return ErrProtocol;
      ep.Host = addressText(body);
      ep.ICMPEcho = true;
      return ep;
    case kRoutedIPv4:
    case kRoutedIPv6:
    case kRoutedICMPv4:
    case kRoutedICMPv6: {
      const size_t addrSize = (kind == kRoutedIPv4 || kind == kRoutedICMPv4) ? 4 : 16;
      // Length byte, domain and address must fill the body: "a.io" with an IPv4 address gives 1 +
      // 4 + 4 = 9. The last subspan then holds exactly the bytes addressText needs. A zero-length
      // domain passes here and fails in validDomain.
      if (body.size() < 2 || 1 + size_t{body[0]} + addrSize != body.size()) return ErrProtocol;
      ep.RoutingDomain = text(body.subspan(1, body[0]));
      if (!validDomain(ep.RoutingDomain)) return ErrProtocol;
      ep.Host = addressText(body.subspan(1 + body[0]));
      if (kind == kRoutedICMPv4 || kind == kRoutedICMPv6) {
        if (ep.Port != kICMPPort) return ErrProtocol;
        ep.ICMPEcho = true;
      }
      return ep;
    }
    case kHintedIPv4:
    case kHintedIPv6: {
      const size_t addrSize = kind == kHintedIPv4 ? 4 : 16;
      const size_t n = body.size() >= 2 ? body[0] : 0;
      // n must be bounded before body[1 + n], the hint's length byte, is read. An empty domain is
      // allowed here: n = 0 with a one-digit hint and IPv4 gives 0 + 1 + 4 + 2 = 7 body bytes, the
      // 2 being the length bytes.
      if (body.size() < 2 || n + 2 > body.size()) return ErrProtocol;
      const size_t h = body[1 + n];
      if (n + h + addrSize + 2 != body.size()) return ErrProtocol;
      ep.RoutingDomain = text(body.subspan(1, n));
      if (n > 0 && !validDomain(ep.RoutingDomain)) return ErrProtocol;
      ep.ExitHint = text(body.subspan(2 + n, h));
      if (!validExitHint(ep.ExitHint)) return ErrProtocol;
      ep.Host = addressText(body.subspan(2 + n + h));
      return ep;
    }
    default:
      return ErrProtocol;
  }
}

// Cuts at the last colon. The outputs are written only on success, and an empty or non-numeric
// port is passed through for the caller to judge. "[::1]:80" gives "::1" and "80"; "::1:80" is
// refused because an unbracketed host may hold no colon.
Error SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  auto fail = [&](const char* why) {
    return Error::New("address " + std::string(address) + ": " + why);
  };
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h;
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // Tested before the position check because in "[::1]" the last colon lies inside the brackets,
    // and the error would otherwise blame the bracket.
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != colon) return fail("unexpected ']' in address");
    h = address.substr(1, close - 1);
    if (h.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    h = address.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) {
      return fail("unexpected bracket in address");
    }
  }
  const std::string_view p = address.substr(colon + 1);
  if (p.find('[') != std::string_view::npos || p.find(']') != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  host = std::string(h);
  port = std::string(p);
  return {};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

Result<Endpoint> ParseEndpoint(std::string_view address) {
  std::string host, portText;
  if (Error err = SplitHostPort(address, host, portText)) return err;
  if (portText.empty()) return ErrProtocol;
  unsigned port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return ErrProtocol;
    port = port * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the sum from overflowing however long the text is, as it
    // never exceeds 65535 * 10 + 9. Leading zeros are accepted, so "0080" is 80.
    if (port > 65535) return ErrProtocol;
  }
  if (port < 1 || port > 65535) return ErrProtocol;
  Endpoint ep;
  ep.Host = std::move(host);
  ep.Port = static_cast<uint16_t>(port);
  // Only the verdict of the encoding is used, not its bytes; Host keeps the spelling given.
  if (auto encoded = ep.MarshalBinary(); !encoded) return encoded.error();
  return ep;
}

}  // namespace orvix::protocol
