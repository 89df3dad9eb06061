#include "core/protocol/ip_addr.h"

#include <algorithm>
#include <cstring>

namespace orvix::protocol {
namespace {

// Four decimal fields of 0 to 255, no leading zeros, nothing else.
bool parse4(std::string_view s, uint8_t* out) {
  int field = 0;
  size_t i = 0;
  while (field < 4) {
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return false;
    out[field++] = static_cast<uint8_t>(value);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse6(std::string_view s, uint8_t* out) {
  uint8_t words[16] = {};
  int filled = 0;     // bytes written
  int ellipsis = -1;  // byte position of "::"
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) {
      std::memset(out, 0, 16);
      return true;
    }
  }
  while (i < s.size()) {
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && hexValue(s[i]) >= 0 && i - start < 4) {
      value = value * 16 + static_cast<unsigned>(hexValue(s[i]));
      ++i;
    }
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      // An embedded IPv4 tail ends the address.
      if (filled > 12) return false;
      if (!parse4(s.substr(start), words + filled)) return false;
      filled += 4;
      i = s.size();
      break;
    }
    if (i < s.size() && hexValue(s[i]) >= 0) return false;  // more than 4 digits
    if (filled >= 16) return false;
    words[filled++] = static_cast<uint8_t>(value >> 8);
    words[filled++] = static_cast<uint8_t>(value);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = filled;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // trailing single colon
    }
    if (filled >= 16) return false;
  }
  if (ellipsis < 0) {
    if (filled != 16) return false;
  } else {
    if (filled == 16) return false;  // "::" must stand for at least one group
    const int tail = filled - ellipsis;
    std::memmove(words + 16 - tail, words + ellipsis, static_cast<size_t>(tail));
    std::memset(words + ellipsis, 0, static_cast<size_t>(16 - tail - ellipsis));
  }
  std::memcpy(out, words, 16);
  return true;
}

bool prefixMatch(std::span<const uint8_t> a, const uint8_t* prefix, int bits) {
  for (int b = 0; b < bits; b += 8) {
    const int n = std::min(8, bits - b);
    const uint8_t mask = static_cast<uint8_t>(0xFF00 >> n);
    if ((a[static_cast<size_t>(b / 8)] & mask) != (prefix[b / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

IPAddr IPAddr::From4(std::span<const uint8_t, 4> bytes) {
  IPAddr a;
  a.is4_ = true;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

IPAddr IPAddr::From16(std::span<const uint8_t, 16> bytes) {
  IPAddr a;
  a.is4_ = false;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  IPAddr a;
  if (text.find(':') == std::string_view::npos) {
    if (!parse4(text, a.bytes_.data())) return std::nullopt;
    a.is4_ = true;
    return a;
  }
  std::string_view body = text;
  const size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    if (percent + 1 == text.size()) return std::nullopt;
    a.zone_ = std::string(text.substr(percent + 1));
    body = text.substr(0, percent);
  }
  if (!parse6(body, a.bytes_.data())) return std::nullopt;
  a.is4_ = false;
  return a;
}

bool IPAddr::is4In6() const {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return !is4_ && std::memcmp(bytes_.data(), kPrefix, 12) == 0;
}

IPAddr IPAddr::unmap() const {
  if (!is4In6()) return *this;
  IPAddr a;
  a.is4_ = true;
  std::copy(bytes_.begin() + 12, bytes_.end(), a.bytes_.begin());
  return a;
}

IPAddr IPAddr::withoutZone() const {
  IPAddr a = *this;
  a.zone_.clear();
  return a;
}

bool IPAddr::isUnspecified() const {
  const auto b = bytes();
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

bool IPAddr::isLoopback() const {
  const IPAddr a = unmap();
  if (a.is4_) return a.bytes_[0] == 127;
  static constexpr uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.bytes_.data(), kOne, 16) == 0;
}

bool IPAddr::isMulticast() const {
  const IPAddr a = unmap();
  return a.is4_ ? (a.bytes_[0] & 0xF0) == 0xE0 : a.bytes_[0] == 0xFF;
}

bool IPAddr::isLinkLocalUnicast() const {
  const IPAddr a = unmap();
  if (a.is4_) return a.bytes_[0] == 169 && a.bytes_[1] == 254;
  return a.bytes_[0] == 0xFE && (a.bytes_[1] & 0xC0) == 0x80;
}

bool IPAddr::isPrivate() const {
  const IPAddr a = unmap();
  if (a.is4_) {
    static constexpr uint8_t k10[] = {10}, k172[] = {172, 16}, k192[] = {192, 168};
    return prefixMatch(a.bytes(), k10, 8) || prefixMatch(a.bytes(), k172, 12) ||
           prefixMatch(a.bytes(), k192, 16);
  }
  return (a.bytes_[0] & 0xFE) == 0xFC;
}

bool IPAddr::isGlobalUnicast() const {
  const IPAddr a = unmap();
  if (a.is4_) {
    const bool broadcast =
        a.bytes_[0] == 255 && a.bytes_[1] == 255 && a.bytes_[2] == 255 && a.bytes_[3] == 255;
    if (broadcast) return false;
  }
  return !a.isUnspecified() && !a.isLoopback() && !a.isMulticast() && !a.isLinkLocalUnicast();
}

std::string IPAddr::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  auto dotted = [](const uint8_t* b) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
      if (i) s += '.';
      s += std::to_string(b[i]);
    }
    return s;
  };
  if (is4_) return dotted(bytes_.data());
  uint16_t words[8];
  for (int i = 0; i < 8; ++i)
    words[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  // The longest run of at least two zero groups, the first on a tie.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      s += "::";
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (words[i] >> shift) & 0xF;
      if (nibble || started || shift == 0) {
        s += kHex[nibble];
        started = true;
      }
    }
  }
  if (is4In6()) s = "::ffff:" + dotted(bytes_.data() + 12);
  if (!zone_.empty()) s += "%" + zone_;
  return s;
}

}  // namespace orvix::protocol
