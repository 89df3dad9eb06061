#pragma once

// Server host keys: the algorithms offered and verification of the exchange
// hash signature (RFC 4253 section 6.6, RFC 8709, RFC 5656, RFC 8332).

#include <functional>
#include <string>
#include <vector>

#include "platform/ssh/buffer.h"

namespace tolvan::ssh {

// The host-key algorithms built, in order of preference.
const std::vector<std::string>& supportedHostKeyAlgorithms();

// The key type named inside a public key blob ("ssh-ed25519", "ssh-rsa", ...);
// empty when the blob does not parse.
std::string keyType(ByteView blob);

// Whether `blob` is a well-formed public key of exactly `type`: an Ed25519
// key of 32 bytes, an RSA key with positive minimal exponent and modulus, an
// ECDSA key on the curve its type names with an uncompressed point; nothing
// after the fields. Used for host keys on the wire and for keys in profiles.
bool wellFormedPublicKey(std::string_view type, ByteView blob);

// "SHA256:" and the unpadded base64 of the blob's SHA-256, as ssh-keygen shows it.
std::string fingerprintSha256(ByteView blob);

// Checks that `signature` (string algorithm, string bytes) is a valid
// signature of `data` under `keyBlob` for the negotiated `algorithm`. Throws a
// host-key error when it is not.
void verifyHostSignature(std::string_view algorithm, ByteView keyBlob, ByteView signature,
                         ByteView data);

// Decides whether the server's host key is the expected one. The address is
// the one dialled. Returning false or throwing ends the connection.
using HostKeyCallback = std::function<bool(std::string_view address, ByteView keyBlob)>;

// Accepts exactly one key blob.
HostKeyCallback pinnedHostKey(Bytes keyBlob);

}  // namespace tolvan::ssh
