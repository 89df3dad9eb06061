/*
 * Builds an Ed25519, an RSA and an ECDSA public key in SSH wire form and writes them as
 * authorized-keys lines with varied spacing, comments and line ends. The last three texts add an
 * options prefix, two keys in one text and a blob too short to hold even a length field.
 */
#include <array>
#include <string>
#include <vector>

#include "core/protocol/ssh_key.h"

using namespace orvix::protocol;

namespace {

// Appends an SSH string: a four-byte big-endian length, then the bytes. For "ssh-rsa" the length
// is 00 00 00 07.
void putString(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
  const auto n = static_cast<uint32_t>(bytes.size());
  out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

}  // namespace

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  std::array<uint8_t, 32> ed{};
  for (size_t i = 0; i < ed.size(); ++i) ed[i] = static_cast<uint8_t>(i * 13 + 5);
  const SSHPublicKey ed25519 = Ed25519PublicKey(ed);

  SSHPublicKey rsa{"ssh-rsa", {}};
  putString(rsa.wire, bytes("ssh-rsa"));
  // The exponent 65537; SSH puts it before the modulus.
  putString(rsa.wire, {0x01, 0x00, 0x01});
  std::vector<uint8_t> modulus(257, 0x9f);
  // SSH integers are signed, so the zero byte keeps 0x9f, whose top bit is set, from making the
  // modulus negative. The other 256 bytes are a 2048-bit number.
  modulus[0] = 0;
  putString(rsa.wire, modulus);

  SSHPublicKey ecdsa{"ecdsa-sha2-nistp256", {}};
  putString(ecdsa.wire, bytes("ecdsa-sha2-nistp256"));
  putString(ecdsa.wire, bytes("nistp256"));
  std::vector<uint8_t> point(65, 0x42);
  // Marks an uncompressed point, followed by two 32-byte coordinates: 65 bytes in all.
  point[0] = 4;
  putString(ecdsa.wire, point);

  const std::string texts[] = {
      AuthorizedKey(ed25519) + " device",
      AuthorizedKey(rsa) + " node\r\n",
      "  " + AuthorizedKey(ecdsa) + "\t\n\n",
      "from=\"10.0.0.1\" " + AuthorizedKey(ed25519),
      AuthorizedKey(ed25519) + "\n" + AuthorizedKey(rsa),
      "ssh-ed25519 AAAA",
  };
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& t : texts) seeds.emplace_back(t.begin(), t.end());
  return seeds;
}
