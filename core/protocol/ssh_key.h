#pragma once

// SSH public keys as the profile carries them: one authorized-keys line
// (algorithm, Base64 key blob, optional comment) and nothing else.

#include <string_view>

#include "common/crypto/ssh_public_key.h"
#include "core/protocol/error.h"

namespace orvix::protocol {

// Exactly one key line: no options in front, only spaces, tabs, carriage
// returns and line feeds after it; the blob must be a well-formed key of the
// type the line names.
Result<SSHPublicKey> ParseSingleKey(std::string_view text);

}  // namespace orvix::protocol
