#include "core/protocol/ssh_key.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/ssh/crypto.h"
#include "platform/ssh/signer.h"

namespace orvix::protocol {
namespace {

// The device key's line is written without the SSH client and read back with
// it: both must hold the blob the client signs in with.
TEST(SSHKeyTest, Ed25519KeyIsTheBlobTheClientSignsWith) {
  for (uint8_t fill : {0x00, 0x5a, 0xff}) {
    std::array<uint8_t, 32> seed;
    seed.fill(fill);
    const auto pub = tolvan::ssh::crypto::ed25519PublicFromSeed(seed);
    const SSHPublicKey key = Ed25519PublicKey(pub);
    EXPECT_EQ(key.wire, tolvan::ssh::Ed25519Signer(seed).PublicKey());
    EXPECT_EQ(key.wire, tolvan::ssh::ed25519PublicKeyBlob(pub));

    const std::string line = AuthorizedKey(key);
    EXPECT_TRUE(line.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI")) << line;
    auto parsed = ParseSingleKey(line + " device\r\n");
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed.value(), key);
  }
}

}  // namespace
}  // namespace orvix::protocol
