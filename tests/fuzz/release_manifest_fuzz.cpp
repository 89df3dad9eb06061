// Feeds one input to the release manifest reader and to the signature check.
// The input's first line is the signed data, the rest the signature text; the
// whole input is also read as a manifest document. The check must answer
// without throwing, and whatever the reader keeps must obey its rules.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/release/release_manifest.h"
#include "common/release/release_signature.h"

using namespace tolvan::update;

namespace {

// Standard base64 with padding. The loop turns each three bytes into four characters and leaves i
// at the rest: one byte gives two characters and "==", two give three and "=". The single byte 4
// becomes "BA==".
std::string base64(const std::vector<std::uint8_t>& data) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(a[(v >> s) & 63]);
  }
  if (i + 1 == data.size()) out += {a[data[i] >> 2], a[(data[i] & 3) << 4], '=', '='};
  if (i + 2 == data.size())
    out += {a[data[i] >> 2], a[((data[i] & 3) << 4) | (data[i + 1] >> 4)], a[(data[i + 1] & 15) << 2], '='};
  return out;
}

// A key of its own, so that inputs reach the arithmetic.
const ReleaseSignature& check() {
  // Built once per process with a fresh key, so a signature made for one run's key does not verify
  // in the next.
  static const ReleaseSignature instance = [] {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    // Null makes EVP_PKEY_get_bn_param allocate the numbers, which are then owned here and freed
    // below.
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    // The body of an OpenPGP version 4 public key: the version, a creation time of zero and
    // algorithm 1, RSA. The modulus must come next, then the exponent.
    std::vector<std::uint8_t> body{4, 0, 0, 0, 0, 1};
    for (BIGNUM* v : {n, e}) {
      // OpenPGP writes a number as a two-byte big-endian bit count, then its bytes. The exponent
      // 65537 has 17 bits, giving 00 11 01 00 01.
      const int bits = BN_num_bits(v);
      body.push_back(static_cast<std::uint8_t>(bits >> 8));
      body.push_back(static_cast<std::uint8_t>(bits));
      std::vector<std::uint8_t> bytes(static_cast<size_t>(BN_num_bytes(v)));
      BN_bn2bin(v, bytes.data());
      body.insert(body.end(), bytes.begin(), bytes.end());
    }
    // A version 4 fingerprint is the SHA-1 of 0x99, the two-byte body length and the body. With a
    // 1024-bit modulus the body is 6 + 130 + 5 = 141 bytes, so the length is 00 8D.
    std::vector<std::uint8_t> hashed{0x99, static_cast<std::uint8_t>(body.size() >> 8),
                                     static_cast<std::uint8_t>(body.size())};
    hashed.insert(hashed.end(), body.begin(), body.end());
    unsigned char fpr[20];
    unsigned int size = 0;
    EVP_Digest(hashed.data(), hashed.size(), fpr, &size, EVP_sha1(), nullptr);
    std::string hex;
    for (unsigned char c : fpr) hex += {"0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]};
    BN_free(n);
    BN_free(e);
    EVP_PKEY_free(key);
    return ReleaseSignature(base64(body), hex);
  }();
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  // The newline belongs to neither part, but a carriage return before it stays in the signed data.
  // Without a newline the signature is empty.
  const std::string signed_ = eol == std::string::npos ? input : input.substr(0, eol);
  const std::string signature = eol == std::string::npos ? std::string() : input.substr(eol + 1);
  (void)check().verify(signed_, signature);
  // Malformed armor may throw here. The verify call stays outside the try, so an exception from it
  // ends the run as a finding.
  try {
    (void)ReleaseSignature::dearmor(signature);
  } catch (const std::exception&) {
  }
  // With exceptions turned off, text that is not JSON comes back as a discarded value.
  const auto json = nlohmann::json::parse(input, nullptr, false);
  std::optional<ReleaseManifest> manifest;
  if (!json.is_discarded()) manifest = ReleaseManifest::tryParse(json);
  if (!manifest) return 0;
  for (const auto& [key, file] : manifest->files) {
    if (file.bytes <= 0 || file.sha256.size() != 64 || !isHttpsUrl(file.url) || file.key != key ||
        manifest->fileVersions.count(key) == 0)
      std::abort();
  }
  for (const auto& [key, version] : manifest->fileVersions) {
    // Only an overflowing version number may throw; any other exception escapes and counts as a
    // finding.
    try {
      (void)AppVersion::tryParse(version);
    } catch (const VersionOverflow&) {
    }
  }
  return 0;
}
