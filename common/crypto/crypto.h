#pragma once

// The few primitives the profile check needs: strict Base64, SHA-256 and
// Ed25519 verification (OpenSSL underneath).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"

namespace orvix::protocol {

// Standard alphabet with padding. Line feeds and carriage returns are
// skipped; anything else outside the alphabet, missing padding or non-zero
// unused bits in the last group is refused.
Result<std::vector<uint8_t>> DecodeBase64Strict(std::string_view text);
std::string EncodeBase64(std::span<const uint8_t> bytes);

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> bytes);
std::string LowerHex(std::span<const uint8_t> bytes);

// Plain Ed25519 (no pre-hash, no context) over message.
bool VerifyEd25519(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace orvix::protocol
