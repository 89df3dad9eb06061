// The one public-key well-formedness check, shared by the transport's host
// key and the profile's key lines.

#include "platform/ssh/hostkey.h"

#include <gtest/gtest.h>

namespace tolvan::ssh {
namespace {

// Copies by the view's length, not up to a terminator, so zero bytes inside the input survive; the
// truncated case below begins with three of them.
Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(HostKeyTest, WellFormedPublicKeys) {
  // SSH integers are signed and minimal. The top byte 0x7f has its high bit clear, so 256 bytes
  // stand alone; 0x80 has it set and needs a leading zero to stay positive, giving 257.
  const Bytes n(256, 0x7f), nWithSign = [] {
    Bytes b(257, 0x80);
    b[0] = 0;
    return b;
  }();
  // An uncompressed P-256 point: the marker 4, then two 32-byte coordinates, 65 bytes in all. The
  // coordinates are filler, not a computed point.
  const Bytes point = [] {
    Bytes p(65, 0x11);
    p[0] = 4;
    return p;
  }();
  struct Case {
    const char* name;
    // The name given beside the blob, which must match the one encoded inside it.
    std::string type;
    Bytes blob;
    bool ok;
  };
  // The truncated row's length prefix promises 11 bytes, but only 6 of its 10 bytes follow the
  // prefix.
  const std::vector<Case> cases = {
      {"ed25519", "ssh-ed25519", Writer().string("ssh-ed25519").string(Bytes(32, 1)).bytes(), true},
      {"ed25519 short", "ssh-ed25519", Writer().string("ssh-ed25519").string(Bytes(31, 1)).bytes(),
       false},
      {"trailing byte", "ssh-ed25519",
       Writer().string("ssh-ed25519").string(Bytes(32, 1)).byte(0).bytes(), false},
      {"type differs from the blob's", "ssh-rsa",
       Writer().string("ssh-ed25519").string(Bytes(32, 1)).bytes(), false},
      {"rsa", "ssh-rsa", Writer().string("ssh-rsa").string(Bytes{1, 0, 1}).string(n).bytes(), true},
      {"rsa with a needed sign byte", "ssh-rsa",
       Writer().string("ssh-rsa").string(Bytes{1, 0, 1}).string(nWithSign).bytes(), true},
      {"rsa modulus not minimal", "ssh-rsa",
       Writer().string("ssh-rsa").string(Bytes{1, 0, 1}).string(Bytes{0, 0x7f}).bytes(), false},
      {"rsa negative exponent", "ssh-rsa",
       Writer().string("ssh-rsa").string(Bytes{0x81}).string(n).bytes(), false},
      {"ecdsa p256", "ecdsa-sha2-nistp256",
       Writer().string("ecdsa-sha2-nistp256").string("nistp256").string(point).bytes(), true},
      {"ecdsa other curve named", "ecdsa-sha2-nistp256",
       Writer().string("ecdsa-sha2-nistp256").string("nistp384").string(point).bytes(), false},
      {"ecdsa compressed point", "ecdsa-sha2-nistp256",
       Writer().string("ecdsa-sha2-nistp256").string("nistp256").string(Bytes(33, 2)).bytes(),
       false},
      {"unknown type", "ssh-dss", Writer().string("ssh-dss").string(Bytes(32, 1)).bytes(), false},
      {"truncated", "ssh-ed25519", bytesOf(std::string("\0\0\0\x0bssh-ed", 10)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(wellFormedPublicKey(c.type, c.blob), c.ok) << c.name;
}

}  // namespace
}  // namespace tolvan::ssh
