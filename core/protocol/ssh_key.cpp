#include "core/protocol/ssh_key.h"

#include <algorithm>

#include "core/protocol/crypto.h"

namespace orvix::protocol {
namespace {

// Reads SSH wire strings with one length check each.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> data) : data_(data) {}
  bool string(std::span<const uint8_t>& out) {
    if (data_.size() < 4) return false;
    const uint32_t n =
        uint32_t{data_[0]} << 24 | uint32_t{data_[1]} << 16 | uint32_t{data_[2]} << 8 | data_[3];
    if (data_.size() - 4 < n) return false;
    out = data_.subspan(4, n);
    data_ = data_.subspan(4 + n);
    return true;
  }
  bool text(std::string& out) {
    std::span<const uint8_t> s;
    if (!string(s)) return false;
    out.assign(s.begin(), s.end());
    return true;
  }
  bool empty() const { return data_.empty(); }

 private:
  std::span<const uint8_t> data_;
};

// A positive mpint in its minimal form.
bool positiveMpint(std::span<const uint8_t> v) {
  if (v.empty() || (v[0] & 0x80)) return false;
  return !(v[0] == 0 && (v.size() == 1 || !(v[1] & 0x80)));
}

bool wellFormed(std::string_view type, std::span<const uint8_t> wire) {
  WireReader r(wire);
  std::string name;
  if (!r.text(name) || name != type) return false;
  std::span<const uint8_t> a, b;
  if (type == "ssh-ed25519") {
    if (!r.string(a) || a.size() != 32) return false;
  } else if (type == "ssh-rsa") {
    if (!r.string(a) || !r.string(b) || !positiveMpint(a) || !positiveMpint(b)) return false;
  } else if (type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" ||
             type == "ecdsa-sha2-nistp521") {
    std::string curve;
    if (!r.text(curve) || curve != type.substr(11) || !r.string(a)) return false;
    const size_t coordinate = type == "ecdsa-sha2-nistp256"   ? 32
                              : type == "ecdsa-sha2-nistp384" ? 48
                                                              : 66;
    if (a.size() != 1 + 2 * coordinate || a[0] != 4) return false;
  } else {
    return false;
  }
  return r.empty();
}

bool space(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

Result<SSHPublicKey> ParseSingleKey(std::string_view text) {
  const Error bad = Error::New("ssh: not a single public key");
  size_t end = text.find('\n');
  if (end == std::string_view::npos) end = text.size();
  for (char c : text.substr(end)) {
    if (!space(c) && c != '\r' && c != '\n') return bad;
  }
  std::string_view line = text.substr(0, end);
  while (!line.empty() && (space(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  while (!line.empty() && space(line.front())) line.remove_prefix(1);
  const size_t gap = line.find_first_of(" \t");
  if (gap == std::string_view::npos) return bad;
  const std::string_view type = line.substr(0, gap);
  std::string_view rest = line.substr(gap);
  while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
  const std::string_view blob = rest.substr(0, rest.find_first_of(" \t"));
  auto wire = DecodeBase64Strict(blob);
  if (!wire || blob.find_first_of("\r\n") != std::string_view::npos) return bad;
  if (!wellFormed(type, wire.value())) return bad;
  return SSHPublicKey{std::string(type), std::move(wire).value()};
}

SSHPublicKey Ed25519PublicKey(std::span<const uint8_t, 32> key) {
  // string "ssh-ed25519", string key: both lengths are fixed.
  static constexpr uint8_t kPrefix[] = {0,   0,   0,   11,  's', 's', 'h', '-', 'e', 'd',
                                        '2', '5', '5', '1', '9', 0,   0,   0,   32};
  std::vector<uint8_t> wire(sizeof kPrefix + key.size());
  std::copy(std::begin(kPrefix), std::end(kPrefix), wire.begin());
  std::copy(key.begin(), key.end(), wire.begin() + sizeof kPrefix);
  return SSHPublicKey{"ssh-ed25519", std::move(wire)};
}

std::string AuthorizedKey(const SSHPublicKey& key) {
  return key.type + " " + EncodeBase64(key.wire);
}

}  // namespace orvix::protocol
