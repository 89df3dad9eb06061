/*
 * Decodes SSH host key blobs, checks their form, computes their fingerprints and verifies the
 * server's signature with them. All of it treats the blob as untrusted input: the checking
 * functions turn a decoding error into an empty or false result, while verifyHostSignature()
 * reports each failure as a kHostKey error.
 */
#include "platform/ssh/hostkey.h"

#include <openssl/evp.h>

#include <algorithm>

#include "platform/ssh/crypto.h"
#include "platform/ssh/error.h"

namespace tolvan::ssh {

namespace {

[[noreturn]] void bad(const std::string& what) {
  throw Error(ErrorKind::kHostKey, "ssh: host key signature invalid: " + what);
}

}  // namespace

const std::vector<std::string>& supportedHostKeyAlgorithms() {
  // Allocated once and never destroyed, so the reference stays valid even for code that runs
  // during program exit.
  static const std::vector<std::string>& list = *new std::vector<std::string>{"ssh-ed25519", "ecdsa-sha2-nistp256",
                                                "rsa-sha2-512", "rsa-sha2-256"};
  return list;
}

// An undecodable blob gives an empty string, so callers need no exception handling.
std::string keyType(ByteView blob) {
  try {
    Reader r(blob);
    return std::string(r.text());
  } catch (const Error&) {
    return {};
  }
}

namespace {

// A positive mpint in its minimal form.
bool positiveMpint(ByteView v) {
  // An empty mpint is zero, and a set top bit makes it negative.
  if (v.empty() || (v[0] & 0x80)) return false;
  // A leading zero byte is allowed only where it is needed to keep the number positive: 00 80
  // passes, while 00 01 and a lone 00 do not.
  return !(v[0] == 0 && (v.size() == 1 || !(v[1] & 0x80)));
}

}  // namespace

// Checks the structure only, not whether a point lies on its curve. It accepts more key types than
// verifyHostSignature() can verify, such as nistp384.
bool wellFormedPublicKey(std::string_view type, ByteView blob) {
  try {
    Reader r(blob);
    if (r.text() != type) return false;
    if (type == "ssh-ed25519") {
      if (r.string().size() != 32) return false;
    } else if (type == "ssh-rsa") {
      ByteView e = r.string();
      ByteView n = r.string();
      if (!positiveMpint(e) || !positiveMpint(n)) return false;
    } else if (type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" ||
               type == "ecdsa-sha2-nistp521") {
      // "ecdsa-sha2-" is 11 characters long, so the rest is the curve name, which the blob must
      // repeat.
      if (r.text() != type.substr(11)) return false;
      ByteView point = r.string();
      // The size in bytes of one coordinate, rounded up: 521 bits need 66 bytes, so that point has
      // 1 + 2 * 66 = 133.
      const size_t coordinate = type == "ecdsa-sha2-nistp256"   ? 32
                                : type == "ecdsa-sha2-nistp384" ? 48
                                                                : 66;
      if (point.size() != 1 + 2 * coordinate || point[0] != 4) return false;
    } else {
      return false;
    }
    return r.empty();
  } catch (const Error&) {
    return false;
  }
}

std::string fingerprintSha256(ByteView blob) {
  Bytes d = crypto::digest(crypto::Hash::kSha256, blob);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL.
  // For 32 bytes that is 4 * 11 + 1 = 45; the resize leaves 44, and dropping the one '=' leaves
  // 43.
  std::string out(4 * ((d.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d.data(), int(d.size()));
  out.resize(size_t(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return "SHA256:" + out;
}

void verifyHostSignature(std::string_view algorithm, ByteView keyBlob, ByteView signature,
                         ByteView data) {
  try {
    Reader key(keyBlob);
    std::string_view type = key.text();
    Reader sig(signature);
    std::string_view sigAlg = sig.text();
    ByteView sigBytes = sig.string();
    // The name inside the signature must match the negotiated one, so the server cannot switch to
    // another algorithm, such as a different RSA hash.
    if (sigAlg != algorithm) bad("signature algorithm differs from the negotiated one");
    if (algorithm == "ssh-ed25519") {
      if (type != "ssh-ed25519") bad("key type mismatch");
      ByteView pub = key.string();
      key.expectEnd();
      if (!crypto::ed25519Verify(pub, data, sigBytes)) bad("ssh-ed25519");
    } else if (algorithm == "ecdsa-sha2-nistp256") {
      if (type != "ecdsa-sha2-nistp256" || key.text() != "nistp256") bad("key type mismatch");
      ByteView point = key.string();
      key.expectEnd();
      // An ECDSA signature string holds two mpints of its own, r and s, with nothing after them.
      Reader rs(sigBytes);
      ByteView r = rs.mpint();
      ByteView s = rs.mpint();
      rs.expectEnd();
      if (!crypto::ecdsaP256Verify(point, data, r, s)) bad("ecdsa-sha2-nistp256");
    } else if (algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512") {
      // An RSA key has the same type under both algorithms; the hash comes from the algorithm
      // name, not from the key.
      if (type != "ssh-rsa") bad("key type mismatch");
      ByteView e = key.mpint();
      ByteView n = key.mpint();
      key.expectEnd();
      auto h = algorithm == "rsa-sha2-256" ? crypto::Hash::kSha256 : crypto::Hash::kSha512;
      if (!crypto::rsaVerify(h, e, n, data, sigBytes)) bad(std::string(algorithm));
    } else {
      bad("unsupported algorithm");
    }
  } catch (const Error& e) {
    // Errors from bad() pass through unchanged. Others, such as a field that did not decode, are
    // turned into kHostKey, so callers see a single kind.
    if (e.kind() == ErrorKind::kHostKey) throw;
    bad(e.what());
  }
}

HostKeyCallback pinnedHostKey(Bytes keyBlob) {
  // The callback owns its copy of the key and ignores the algorithm name. Sizes are compared first
  // because std::equal reads as many bytes from the pinned key as were offered.
  return [keyBlob = std::move(keyBlob)](std::string_view, ByteView offered) {
    return offered.size() == keyBlob.size() &&
           std::equal(offered.begin(), offered.end(), keyBlob.begin());
  };
}

}  // namespace tolvan::ssh
