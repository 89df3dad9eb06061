#pragma once

// SSH public keys as the profile carries them: one authorized-keys line
// (algorithm, Base64 key blob, optional comment) and nothing else.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/error.h"

namespace orvix::protocol {

struct SSHPublicKey {
  std::string type;           // "ssh-ed25519", "ssh-rsa", ...
  std::vector<uint8_t> wire;  // the SSH wire encoding (RFC 4253 section 6.6)

  friend bool operator==(const SSHPublicKey&, const SSHPublicKey&) = default;
};

// Exactly one key line: no options in front, only spaces, tabs, carriage
// returns and line feeds after it; the blob must be a well-formed key of the
// type the line names.
Result<SSHPublicKey> ParseSingleKey(std::string_view text);

SSHPublicKey Ed25519PublicKey(std::span<const uint8_t, 32> key);
// "<type> <base64>", the authorized-keys form.
std::string AuthorizedKey(const SSHPublicKey& key);

}  // namespace orvix::protocol
