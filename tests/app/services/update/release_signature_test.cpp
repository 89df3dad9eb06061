// The release signature check against signatures that GnuPG makes with keys
// made at test time, and against packets the test builds itself where GnuPG
// cannot be told to write them (no issuer subpackets, other headers).

#include "common/release/release_signature.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "tests/app/services/update/gpg_home.h"

namespace tolvan::update {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::GpgHome;

const std::string kManifest =
    "{\"version\":\"1.5.0\",\"files\":[{\"key\":\"TolvanVPN-Setup.exe\",\"version\":\"1.5.0\"}]}\n";

std::string b64(const Bytes& data) { return testing::base64(data); }

// Armor as GnuPG writes it, with a checksum line that the check ignores.
std::string armor(const Bytes& packet, const std::string& eol = "\n") {
  const std::string text = b64(packet);
  std::string out = "-----BEGIN PGP SIGNATURE-----" + eol + eol;
  for (size_t at = 0; at < text.size(); at += 64) out += text.substr(at, 64) + eol;
  return out + "=AAAA" + eol + "-----END PGP SIGNATURE-----" + eol;
}

// The one packet's body, whatever its header.
Bytes bodyOf(const Bytes& packet) {
  if (packet[0] & 0x40) {
    if (packet[1] < 192) return Bytes(packet.begin() + 2, packet.end());
    if (packet[1] < 224) return Bytes(packet.begin() + 3, packet.end());
    return Bytes(packet.begin() + 6, packet.end());
  }
  const size_t header = (packet[0] & 3) == 0 ? 2 : (packet[0] & 3) == 1 ? 3 : 5;
  return Bytes(packet.begin() + static_cast<long>(header), packet.end());
}

// A signature packet with the header form given: "new1", "new2", "new4", "old1", "old2", "old4".
Bytes wrap(const Bytes& body, const std::string& form, int tag = 2) {
  Bytes out;
  const size_t n = body.size();
  if (form.rfind("new", 0) == 0) {
    out.push_back(static_cast<std::uint8_t>(0xc0 | tag));
    if (form == "new1") {
      out.push_back(static_cast<std::uint8_t>(n));
    } else if (form == "new2") {
      const size_t v = n - 192;
      out.push_back(static_cast<std::uint8_t>((v >> 8) + 192));
      out.push_back(static_cast<std::uint8_t>(v & 0xff));
    } else {
      out.push_back(255);
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
    }
  } else {
    const int lengthType = form == "old1" ? 0 : form == "old2" ? 1 : 2;
    out.push_back(static_cast<std::uint8_t>(0x80 | (tag << 2) | lengthType));
    const int octets = lengthType == 0 ? 1 : lengthType == 1 ? 2 : 4;
    for (int s = (octets - 1) * 8; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes mpi(const Bytes& value) {
  size_t skip = 0;
  while (skip < value.size() && value[skip] == 0) ++skip;
  const size_t len = value.size() - skip;
  size_t bits = len * 8;
  if (len > 0)
    for (std::uint8_t top = value[skip]; (top & 0x80) == 0; top <<= 1) --bits;
  Bytes out{static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
  out.insert(out.end(), value.begin() + static_cast<long>(skip), value.end());
  return out;
}

Bytes subpacket(int type, const Bytes& body) {
  Bytes out{static_cast<std::uint8_t>(body.size() + 1), static_cast<std::uint8_t>(type)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// An RSA key of OpenSSL's, with its OpenPGP public-key packet body, for
// packets GnuPG cannot be asked to write.
struct OwnKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  Bytes body;
  Bytes fingerprint;

  OwnKey() {
    key.reset(EVP_RSA_gen(2048));
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    Bytes nb(static_cast<size_t>(BN_num_bytes(n)));
    Bytes eb(static_cast<size_t>(BN_num_bytes(e)));
    BN_bn2bin(n, nb.data());
    BN_bn2bin(e, eb.data());
    BN_free(n);
    BN_free(e);
    body = {4, 0x5f, 0, 0, 0, 1};
    for (const Bytes& part : {mpi(nb), mpi(eb)}) body.insert(body.end(), part.begin(), part.end());
    Bytes hashed{0x99, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    hashed.insert(hashed.end(), body.begin(), body.end());
    fingerprint.resize(20);
    unsigned int size = 0;
    EVP_Digest(hashed.data(), hashed.size(), fingerprint.data(), &size, EVP_sha1(), nullptr);
  }
  std::string fingerprintHex() const {
    std::string out;
    static const char* d = "0123456789ABCDEF";
    for (std::uint8_t v : fingerprint) out += {d[v >> 4], d[v & 15]};
    return out;
  }
  Bytes keyId() const { return Bytes(fingerprint.end() - 8, fingerprint.end()); }

  static const EVP_MD* mdOf(int hashId) {
    return hashId == 8 ? EVP_sha256() : hashId == 9 ? EVP_sha384() : EVP_sha512();
  }
  // The hashed part of a version 4 signature packet body.
  static Bytes hashedPart(const Bytes& hashedArea, int type, int hashId) {
    Bytes packet{4, static_cast<std::uint8_t>(type), 1, static_cast<std::uint8_t>(hashId),
                 static_cast<std::uint8_t>(hashedArea.size() >> 8), static_cast<std::uint8_t>(hashedArea.size())};
    packet.insert(packet.end(), hashedArea.begin(), hashedArea.end());
    return packet;
  }
  // What such a signature signs: `data`, its hashed part and the trailer.
  static Bytes digestOf(const std::string& data, const Bytes& hashedArea, int type = 0, int hashId = 8) {
    const Bytes packet = hashedPart(hashedArea, type, hashId);
    const std::uint32_t n = static_cast<std::uint32_t>(packet.size());
    Bytes hashInput(data.begin(), data.end());
    hashInput.insert(hashInput.end(), packet.begin(), packet.end());
    for (std::uint8_t v : {std::uint8_t(4), std::uint8_t(0xff), std::uint8_t(n >> 24), std::uint8_t(n >> 16),
                           std::uint8_t(n >> 8), std::uint8_t(n)})
      hashInput.push_back(v);
    const EVP_MD* md = mdOf(hashId);
    Bytes digest(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int size = 0;
    EVP_Digest(hashInput.data(), hashInput.size(), digest.data(), &size, md, nullptr);
    return digest;
  }

  // A version 4 signature packet body over `data`.
  Bytes sign(const std::string& data, const Bytes& hashedArea, const Bytes& unhashedArea, int type = 0,
             int hashId = 8) const {
    const EVP_MD* md = mdOf(hashId);
    Bytes packet = hashedPart(hashedArea, type, hashId);
    const Bytes digest = digestOf(data, hashedArea, type, hashId);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), md);
    size_t sigLen = 0;
    EVP_PKEY_sign(ctx.get(), nullptr, &sigLen, digest.data(), digest.size());
    Bytes s(sigLen);
    EVP_PKEY_sign(ctx.get(), s.data(), &sigLen, digest.data(), digest.size());
    s.resize(sigLen);
    packet.push_back(static_cast<std::uint8_t>(unhashedArea.size() >> 8));
    packet.push_back(static_cast<std::uint8_t>(unhashedArea.size()));
    packet.insert(packet.end(), unhashedArea.begin(), unhashedArea.end());
    packet.push_back(digest[0]);
    packet.push_back(digest[1]);
    const Bytes sm = mpi(s);
    packet.insert(packet.end(), sm.begin(), sm.end());
    return packet;
  }
};

class ReleaseSignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gpg_ = new GpgHome();
    release_ = gpg_->makeKey("Tolvan Releases <releases@example.test>", 4096);
    other_ = gpg_->makeKey("Someone Else <else@example.test>", 2048);
  }
  static void TearDownTestSuite() {
    delete gpg_;
    gpg_ = nullptr;
  }
  static ReleaseSignature releaseCheck() { return ReleaseSignature(gpg_->publicKeyBase64(release_), release_); }

  static GpgHome* gpg_;
  static std::string release_;
  static std::string other_;
};
GpgHome* ReleaseSignatureTest::gpg_ = nullptr;
std::string ReleaseSignatureTest::release_;
std::string ReleaseSignatureTest::other_;

TEST_F(ReleaseSignatureTest, GnupgSignaturesOfTheReleaseKeyAreJudgedAsTheirHashAndTypeAllow) {
  const ReleaseSignature check = releaseCheck();
  struct Case {
    std::vector<std::string> options;
    bool valid;
  };
  const Case cases[] = {
      {{"--digest-algo", "SHA256"}, true},
      {{"--digest-algo", "SHA384"}, true},
      {{"--digest-algo", "SHA512"}, true},
      {{"--digest-algo", "SHA1"}, false},
      // A canonical-text signature over the same bytes is not a release signature.
      {{"--digest-algo", "SHA256", "--textmode"}, false},
  };
  for (const Case& c : cases) {
    const std::string signature = gpg_->sign(release_, kManifest, c.options);
    // GnuPG itself takes every one of them: the refusals are ours.
    EXPECT_TRUE(gpg_->gpgvAccepts(release_, kManifest, signature)) << c.options[1];
    EXPECT_EQ(check.verify(kManifest, signature), c.valid) << c.options[1] << (c.options.size() > 2 ? " text" : "");
  }
}

TEST_F(ReleaseSignatureTest, TamperedBodiesArmorVariantsAndOtherKeys) {
  const ReleaseSignature check = releaseCheck();
  const std::string good = gpg_->sign(release_, kManifest);
  ASSERT_TRUE(check.verify(kManifest, good));

  // Armor as mail and editors leave it.
  std::string crlf;
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(check.verify(kManifest, crlf));
  EXPECT_TRUE(check.verify(kManifest, "\n\n  \n" + good + "\n\n\n"));
  std::string headers = good;
  headers.insert(headers.find('\n') + 1, "Comment: signed at the release\nHash: SHA256\n");
  EXPECT_TRUE(check.verify(kManifest, headers));
  std::string crc = good;
  const size_t crcAt = crc.rfind("\n=");
  crc.replace(crcAt + 2, 4, "AAAA");
  EXPECT_TRUE(check.verify(kManifest, crc));

  // One changed byte of the manifest, wherever it is.
  for (size_t at : {size_t{0}, kManifest.size() / 2, kManifest.size() - 1}) {
    std::string changed = kManifest;
    changed[at] ^= 0x01;
    EXPECT_FALSE(check.verify(changed, good)) << at;
  }
  EXPECT_FALSE(check.verify(kManifest + " ", good));
  // Another key's signature, and the release key's signature checked against another key.
  EXPECT_FALSE(check.verify(kManifest, gpg_->sign(other_, kManifest)));
  EXPECT_FALSE(ReleaseSignature(gpg_->publicKeyBase64(other_), other_).verify(kManifest, good));
  // A key whose fingerprint is not the one expected is not the release key.
  EXPECT_FALSE(ReleaseSignature(gpg_->publicKeyBase64(release_), other_).verify(kManifest, good));
  // No armor, end before begin, broken Base64.
  EXPECT_FALSE(check.verify(kManifest, ""));
  EXPECT_FALSE(check.verify(kManifest, "-----END PGP SIGNATURE-----\n-----BEGIN PGP SIGNATURE-----\n"));
  std::string broken = good;
  broken[broken.find("\n\n") + 5] = '*';
  EXPECT_FALSE(check.verify(kManifest, broken));
}

TEST_F(ReleaseSignatureTest, PacketHeadersSubpacketsAndTrailingPackets) {
  const ReleaseSignature check = releaseCheck();
  const Bytes body = bodyOf(ReleaseSignature::dearmor(gpg_->sign(release_, kManifest)));
  ASSERT_GT(body.size(), 192u);  // a 4096-bit signature needs a two-octet length
  for (const char* form : {"new2", "new4", "old2", "old4"})
    EXPECT_TRUE(check.verify(kManifest, armor(wrap(body, form)))) << form;
  // A trailing packet of any kind.
  Bytes twice = wrap(body, "old2");
  const Bytes marker = wrap(Bytes{'P', 'G', 'P'}, "old1", 10);
  twice.insert(twice.end(), marker.begin(), marker.end());
  EXPECT_FALSE(check.verify(kManifest, armor(twice)));
  // Partial and indeterminate lengths, and a first octet without bit 7.
  Bytes partial = wrap(body, "new1");
  partial[1] = 0xe1;
  EXPECT_FALSE(check.verify(kManifest, armor(partial)));
  Bytes indeterminate{0x8b};
  indeterminate.insert(indeterminate.end(), body.begin(), body.end());
  EXPECT_FALSE(check.verify(kManifest, armor(indeterminate)));
  Bytes noCtb = wrap(body, "old2");
  noCtb[0] &= 0x7f;
  EXPECT_FALSE(check.verify(kManifest, armor(noCtb)));
  // A cut-off packet.
  Bytes cut = wrap(body, "old2");
  cut.resize(cut.size() - 10);
  EXPECT_FALSE(check.verify(kManifest, armor(cut)));
  // One changed octet of the hashed subpackets (their creation time).
  Bytes changed = body;
  changed[10] ^= 0x01;
  EXPECT_FALSE(check.verify(kManifest, armor(wrap(changed, "old2"))));
}

TEST(ReleaseSignatureOwnPackets, IssuerSubpacketsMustNameTheKeyWhenPresent) {
  const OwnKey key;
  const OwnKey other;
  const ReleaseSignature check(b64(key.body), key.fingerprintHex());
  Bytes fpr{4};
  fpr.insert(fpr.end(), key.fingerprint.begin(), key.fingerprint.end());
  Bytes otherFpr{4};
  otherFpr.insert(otherFpr.end(), other.fingerprint.begin(), other.fingerprint.end());
  const Bytes created = subpacket(2, {0x60, 0, 0, 0});
  const auto with = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    Bytes hashed;
    Bytes unhashed;
    bool valid;
  };
  const Case cases[] = {
      {"no issuer subpackets", created, {}, true},
      {"both issuer subpackets", with(created, subpacket(33, fpr)), subpacket(16, key.keyId()), true},
      {"a critical unknown subpacket", with(created, subpacket(0x80 | 100, {1, 2})), {}, true},
      {"an issuer fingerprint of another version is skipped", with(created, subpacket(33, {5, 1, 2, 3})), {},
       true},
      {"another key's fingerprint", with(created, subpacket(33, otherFpr)), {}, false},
      {"another key's id", created, subpacket(16, other.keyId()), false},
      {"an empty issuer fingerprint", with(created, subpacket(33, {4})), {}, false},
      {"a subpacket of length 0", with(created, Bytes{0}), {}, false},
      {"a subpacket running past its area", with(created, Bytes{9, 16, 1}), {}, false},
  };
  for (const Case& c : cases) {
    const Bytes body = key.sign(kManifest, c.hashed, c.unhashed);
    EXPECT_EQ(check.verify(kManifest, armor(wrap(body, "new2"))), c.valid) << c.name;
  }
  // The hash algorithms, and one-octet new and old headers for a short packet.
  for (int hashId : {8, 9, 10})
    EXPECT_TRUE(check.verify(kManifest, armor(wrap(key.sign(kManifest, created, {}, 0, hashId), "new4"))))
        << hashId;
  EXPECT_FALSE(check.verify(kManifest, armor(wrap(key.sign(kManifest, created, {}, 1), "new2"))));
  // A signature by another key that names no issuer fails on the mathematics.
  EXPECT_FALSE(check.verify(kManifest, armor(wrap(other.sign(kManifest, created, {}), "new2"))));
}

// Signatures that pass every check before the mathematics, so that only the
// RSA step can refuse them: a changed signature value, values outside the
// key's range, another key's signature naming the release key, and the
// release key's own signature over another manifest whose digest begins
// with the same two octets (a valid padding around the wrong digest).
TEST(ReleaseSignatureOwnPackets, OnlyTheMathematicsRefusesTheseSignatures) {
  const OwnKey key;
  const OwnKey other;
  const ReleaseSignature check(b64(key.body), key.fingerprintHex());
  Bytes fpr{4};
  fpr.insert(fpr.end(), key.fingerprint.begin(), key.fingerprint.end());
  const Bytes hashed = [&] {
    Bytes h = subpacket(2, {0x60, 0, 0, 0});
    const Bytes issuer = subpacket(33, fpr);
    h.insert(h.end(), issuer.begin(), issuer.end());
    return h;
  }();
  const Bytes good = key.sign(kManifest, hashed, {});
  ASSERT_TRUE(check.verify(kManifest, armor(wrap(good, "new2"))));
  // The signature value is the MPI that ends the body: after the hashed part, the empty
  // unhashed area's length and the two octets of the digest's start.
  const size_t valueAt = OwnKey::hashedPart(hashed, 0, 8).size() + 4;
  const auto withValue = [&](const Bytes& value) {
    Bytes body(good.begin(), good.begin() + static_cast<long>(valueAt));
    const Bytes m = mpi(value);
    body.insert(body.end(), m.begin(), m.end());
    return armor(wrap(body, "new2"));
  };
  const Bytes value(good.begin() + static_cast<long>(valueAt) + 2, good.end());
  Bytes changed = value;
  changed.back() ^= 0x01;
  EXPECT_FALSE(check.verify(kManifest, withValue(changed))) << "a changed value";
  const Bytes modulus(key.body.begin() + 8, key.body.begin() + 8 + 256);
  EXPECT_FALSE(check.verify(kManifest, withValue(modulus))) << "the modulus itself";
  EXPECT_FALSE(check.verify(kManifest, withValue(Bytes(256, 0xff)))) << "past the modulus";
  EXPECT_FALSE(check.verify(kManifest, withValue(Bytes{1}))) << "one";
  EXPECT_FALSE(check.verify(kManifest, armor(wrap(other.sign(kManifest, hashed, {}), "new2"))))
      << "another key's signature naming the release key";

  const Bytes digest = OwnKey::digestOf(kManifest, hashed);
  std::string twin;
  for (int n = 0; twin.empty(); ++n) {
    const std::string candidate = kManifest + std::string(static_cast<size_t>(n % 7 + 1), ' ') + std::to_string(n);
    const Bytes d = OwnKey::digestOf(candidate, hashed);
    if (d[0] == digest[0] && d[1] == digest[1]) twin = candidate;
  }
  EXPECT_FALSE(check.verify(twin, armor(wrap(good, "new2"))))
      << "another manifest whose digest starts the same";
  EXPECT_TRUE(check.verify(twin, armor(wrap(key.sign(twin, hashed, {}), "new2"))));
}

}  // namespace
}  // namespace tolvan::update
