/*
 * Checks a signer built from an Ed25519 seed: a wrong seed size comes back as an error value, the
 * key and signature bytes match a published vector, and closing wipes the key and makes later
 * signing throw. The tests share one seed and its public key, so signatures can be verified
 * without asking the signer. The last test races signing threads against the close.
 */
#include "core/tunnel/tunnel_signer.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/tunnel/device_seed.h"
#include "platform/ssh/crypto.h"

namespace orvix::tunnel {
namespace {

namespace crypto = tolvan::ssh::crypto;

// RFC 8032 section 7.1, test 1.
const ssh::Bytes kSeed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                          0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                          0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
const ssh::Bytes kPublic = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                            0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                            0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

// The start reads the refusal as a value: nothing may be thrown past it.
TEST(TunnelSignerTest, RefusesSeedsOfTheWrongSize) {
  for (size_t n : {0u, 31u, 33u, 64u}) {
    // The result starts out holding a different error, so the checks below pass only if the call
    // put its own refusal there.
    Result<std::shared_ptr<tunnelSigner>> signer = Error::New("not made");
    EXPECT_NO_THROW(signer = newTunnelSigner(ssh::Bytes(n, 1))) << n;
    ASSERT_FALSE(signer.ok()) << n;
    EXPECT_TRUE(signer.error().Is(ErrLocalKeyUnavailable()));
    EXPECT_EQ(signer.error().message(), "ORVIX local key unavailable");
  }
}

TEST(TunnelSignerTest, PublicKeyAndSignatureMatchRfc8032) {
  auto signer = newTunnelSigner(kSeed).value();
  EXPECT_EQ(signer->PublicKey(), ssh::ed25519PublicKeyBlob(kPublic));
  ssh::Bytes sig = signer->Sign({});
  // The signature is a sequence of strings, the algorithm name first and the raw bytes second, so
  // they must be read in that order.
  ssh::Reader r(sig);
  EXPECT_EQ(r.text(), "ssh-ed25519");
  ssh::ByteView raw = r.string();
  // The RFC's signature of the empty message begins e5 56 43 00.
  ASSERT_EQ(raw.size(), 64u);
  EXPECT_EQ(raw[0], 0xe5);
  EXPECT_EQ(raw[3], 0x00);
  EXPECT_TRUE(crypto::ed25519Verify(kPublic, {}, raw));
}

TEST(TunnelSignerTest, CloseZeroesTheKeyAndStopsSigning) {
  auto signer = newTunnelSigner(kSeed).value();
  // This pointer is read again after close(), which works because the signer, still held here,
  // keeps its storage. The seed fills the first 32 bytes, and the wipe must cover all 64.
  const uint8_t* key = signer->keyStorage();
  EXPECT_TRUE(std::equal(kSeed.begin(), kSeed.end(), key));
  signer->close();
  EXPECT_TRUE(std::all_of(key, key + 64, [](uint8_t b) { return b == 0; }));
  try {
    signer->Sign(ssh::view("data"));
    ADD_FAILURE() << "signed after close";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ORVIX signer closed");
  }
  // Only signing ends with the close; the public key can still be asked for.
  EXPECT_EQ(signer->PublicKey(), ssh::ed25519PublicKeyBlob(kPublic));
  signer->close();  // twice is harmless
}

TEST(TunnelSignerTest, SignsConcurrentlyAndClosesUnderLoad) {
  auto signer = newTunnelSigner(kSeed).value();
  std::atomic<int> good{0}, closed{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        try {
          ssh::Bytes sig = signer->Sign(ssh::view("message"));
          ssh::Reader r(sig);
          r.text();
          if (crypto::ed25519Verify(kPublic, ssh::view("message"), r.string()))
            ++good;
          else
            ++wrong;
        } catch (const std::runtime_error&) {
          ++closed;
        }
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  signer->close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  // Each of the 4 x 200 calls adds to exactly one counter, so none may be lost. How they split
  // between good and closed depends on timing, and is left open.
  EXPECT_EQ(good + closed, 800);
}

}  // namespace
}  // namespace orvix::tunnel
