/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and stores them as PEM files for the
 * testbed's servers. makeSelfSigned creates a new pair on each call, while loadOrMakeKeys keeps
 * what it finds in the state folder and fills in what is missing. Both build on the same helpers
 * for extensions, PEM text and files, and both create the folder before anything is written. A
 * failed check throws std::runtime_error, and smart pointers release the keys and certificates on
 * the way out.
 */
#include "testbed/backend/test_pki.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/ssh/crypto.h"

namespace tolvan::testbed {

namespace {

namespace fs = std::filesystem;

// The free function is a template argument, so the deleter has no state and a unique_ptr needs no
// function pointer passed at construction.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("testbed keys: ") + what);
}

Pkey makeEcKey() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key");
  return key;
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE"; text it cannot parse
// gives null and throws here. X509_add_ext stores a copy, which is why ext is freed afterwards,
// and -1 appends it at the end.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With a null issuer the certificate names itself as issuer, and issuerKey must then be its own
// key. altNames is used only when ca is false and must not be empty then, since it becomes the
// subjectAltName.
Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial,
              bool ca, const std::string& altNames = {}) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a peer whose clock runs a little behind does not refuse it as not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  if (ca) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_subject_alt_name, altNames.c_str());
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers all fields and extensions set above. X509_sign
  // returns the signature's size, or 0 on failure.
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "sign certificate");
  return cert;
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data still belongs to the BIO, so it is copied before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written as plain PEM, so a server can load it without
  // a prompt.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void writeFile(const fs::path& path, const std::string& text, bool secret) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  check(out.good(), "write key file");
  out << text;
  out.close();
  if (secret) ::chmod(path.c_str(), 0600);
}

// A file that cannot be opened reads as an empty string, not as an error; for the signing seed the
// length check in loadOrMakeKeys catches that.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two lowercase digits per byte, high half first: 0x3f gives "3f". The seed file relies on this
// fixed width when it is read back.
std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace

SelfSignedKeys makeSelfSigned(const std::string& dir, const std::string& name,
                              const std::string& ipv4) {
  fs::create_directories(dir);
  Pkey key = makeEcKey();
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  std::array<uint8_t, 8> serial{};
  ssh::crypto::randomBytes(serial.data(), serial.size());
  // Three random bytes plus one give a serial from 1 to 16777216, never zero: bytes 1, 2, 3 make
  // 66051 + 1 = 66052.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                   (serial[0] << 16 | serial[1] << 8 | serial[2]) + 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The random part gives each certificate a subject of its own, even for the same address.
  // OpenSSL limits a common name to 64 characters; with a 15-character address this one has 57.
  const std::string cn =
      "Tolvan measurement point " + ipv4 + " " + hex(serial.data(), serial.size());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  addExtension(cert.get(), cert.get(), NID_subject_alt_name, ("IP:" + ipv4).c_str());
  addExtension(cert.get(), cert.get(), NID_ext_key_usage, "serverAuth");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign certificate");
  SelfSignedKeys out;
  out.certPem = pemOf(cert.get());
  out.certPath = (fs::path(dir) / (name + ".pem")).string();
  out.keyPath = (fs::path(dir) / (name + ".key")).string();
  // Files left by an earlier call with the same dir and name are overwritten.
  writeFile(out.certPath, out.certPem, false);
  writeFile(out.keyPath, pemOf(key.get()), true);
  return out;
}

BackendKeys loadOrMakeKeys(const std::string& stateDir, const std::string& host,
                           const std::vector<std::string>& names) {
  const fs::path dir(stateDir);
  fs::create_directories(dir);
  BackendKeys keys;
  keys.certPath = (dir / "server.pem").string();
  keys.keyPath = (dir / "server.key").string();
  const fs::path caPath = dir / "ca.pem";
  const fs::path seedPath = dir / "signing.seed";
  // All three are made together or not at all. The CA's private key is never written, so a lost
  // server certificate cannot be issued again under the old CA. When all three exist, host and
  // names have no effect.
  if (!fs::exists(caPath) || !fs::exists(keys.certPath) || !fs::exists(keys.keyPath)) {
    Pkey caKey = makeEcKey();
    // A name of its own: a client that trusts the CA of an earlier run would
    // otherwise pick that one as the issuer and refuse the signature.
    std::array<uint8_t, 8> tag{};
    ssh::crypto::randomBytes(tag.data(), tag.size());
    const std::string caName = "Tolvan Testbed CA " + hex(tag.data(), tag.size());
    Cert ca = makeCert(caKey.get(), caName.c_str(), nullptr, caKey.get(), 1, true);
    Pkey serverKey = makeEcKey();
    // An address is named as one, so that a client checking an IP URL accepts it.
    auto altName = [](const std::string& name) {
      in6_addr parsed{};
      const bool address = ::inet_pton(AF_INET, name.c_str(), &parsed) == 1 ||
                           ::inet_pton(AF_INET6, name.c_str(), &parsed) == 1;
      return (address ? ",IP:" : ",DNS:") + name;
    };
    std::string altNames = "DNS:localhost,IP:127.0.0.1";
    if (host != "127.0.0.1" && host != "localhost") altNames += altName(host);
    for (const std::string& name : names) altNames += altName(name);
    Cert server = makeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), 2, false, altNames);
    writeFile(caPath, pemOf(ca.get()), false);
    writeFile(keys.certPath, pemOf(server.get()), false);
    writeFile(keys.keyPath, pemOf(serverKey.get()), true);
  }
  keys.caPem = readFile(caPath);
  // Checked apart from the certificates, so a new CA does not change the signing key.
  if (!fs::exists(seedPath)) {
    std::array<uint8_t, 32> seed{};
    ssh::crypto::randomBytes(seed.data(), seed.size());
    writeFile(seedPath, hex(seed.data(), seed.size()), true);
  }
  const std::string seedHex = readFile(seedPath);
  // 32 bytes take 64 hex digits. Anything after them, such as a final newline, is ignored.
  check(seedHex.size() >= 64, "signing seed");
  // Byte i comes from the digits at 2i and 2i + 1, so "a4" gives 10 * 16 + 4 = 164. stoi throws if
  // a pair does not start with a number.
  for (size_t i = 0; i < 32; ++i)
    keys.signingSeed[i] = std::stoi(seedHex.substr(2 * i, 2), nullptr, 16);
  // Derived from the seed and written out on every call, so signing.pub follows the seed file even
  // when that was replaced by hand.
  keys.signingPublic = ssh::crypto::ed25519PublicFromSeed(keys.signingSeed);
  writeFile(dir / "signing.pub", hex(keys.signingPublic.data(), 32), false);
  return keys;
}

}  // namespace tolvan::testbed
