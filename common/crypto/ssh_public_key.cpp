/*
 * Builds the SSH wire form of a raw Ed25519 key, two length-prefixed strings holding the type name
 * and the key, and renders a key as its type and the Base64 of that wire form.
 */
#include "common/crypto/ssh_public_key.h"

#include <string_view>

#include "common/crypto/crypto.h"

namespace orvix::protocol {
namespace {

// An SSH "string": a 32-bit big-endian length, then the bytes.
void putString(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  // The 11 bytes of "ssh-ed25519" get the prefix 00 00 00 0B.
  const auto n = static_cast<uint32_t>(bytes.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

SSHPublicKey Ed25519PublicKey(std::span<const uint8_t, 32> key) {
  constexpr std::string_view kType = "ssh-ed25519";
  std::vector<uint8_t> wire;
  // 4 + 11 + 4 + 32 = 51 bytes, so the vector does not grow while it is filled.
  wire.reserve(4 + kType.size() + 4 + key.size());
  putString(wire, {reinterpret_cast<const uint8_t*>(kType.data()), kType.size()});
  putString(wire, key);
  return SSHPublicKey{std::string(kType), std::move(wire)};
}

std::string AuthorizedKey(const SSHPublicKey& key) {
  return key.type + " " + EncodeBase64(key.wire);
}

}  // namespace orvix::protocol
