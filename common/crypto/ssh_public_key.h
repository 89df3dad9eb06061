#pragma once

// An SSH public key in the two forms the profile and the device key take:
// the SSH wire encoding and the authorized-keys line.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvix::protocol {

struct SSHPublicKey {
  std::string type;           // "ssh-ed25519", "ssh-rsa", ...
  std::vector<uint8_t> wire;  // the SSH wire encoding (RFC 4253 section 6.6)

  friend bool operator==(const SSHPublicKey&, const SSHPublicKey&) = default;
};

SSHPublicKey Ed25519PublicKey(std::span<const uint8_t, 32> key);
// "<type> <base64>", the authorized-keys form.
std::string AuthorizedKey(const SSHPublicKey& key);

}  // namespace orvix::protocol
