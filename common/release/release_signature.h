#pragma once

// The check of the release manifest's detached OpenPGP signature against the
// release key. It reads only what a release signature needs: one version 4
// signature packet of a binary document, RSA with PKCS #1 v1.5 over SHA-256,
// SHA-384 or SHA-512, whose issuer subpackets (when present) name the release
// key. Anything else fails. Free of Qt; OpenSSL gives the digests and the
// big-number arithmetic.
//
//   ReleaseSignature check(keyBase64, "0123…CDEF");
//   if (check.verify(manifestBytes, signatureText)) ...

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::update {

class ReleaseSignature {
 public:
  // `keyBase64`: the standard Base64 of one version 4 public-key packet's
  // body (no header, no armor); `fingerprintHex`: its expected fingerprint,
  // 40 hexadecimal digits.
  ReleaseSignature(std::string keyBase64, std::string fingerprintHex);

  // True only for a valid release signature over exactly `data`; never throws.
  bool verify(std::string_view data, std::string_view signatureText) const noexcept;

  // The armored signature's packet octets; throws FormatError.
  static std::vector<std::uint8_t> dearmor(std::string_view text);

  struct Key {
    std::vector<std::uint8_t> n;  // big-endian, no leading zero octets
    std::vector<std::uint8_t> e;
    std::vector<std::uint8_t> fingerprint;  // 20 octets
  };

 private:
  const Key& publicKey() const;

  std::string keyBase64_;
  std::string fingerprintHex_;
  // A failed parse is not kept: every check parses again and fails the same way.
  mutable std::optional<Key> key_;
  mutable std::mutex keyLock_;
};

// Standard Base64 (RFC 4648), padding optional; nothing for any other text.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

}  // namespace tolvan::update
