/*
 * Checks a detached OpenPGP signature with one RSA key. verify() strips the armor, parses the
 * single signature packet, loads the key and then compares the decrypted RSA block with one built
 * from the data's digest. Helpers report failure by throwing FormatError, which verify() turns
 * into false. The parsed key is the only state: it is loaded on first use, kept under a mutex and
 * shared by later checks.
 */
#include "common/release/release_signature.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

namespace tolvan::update {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The step that failed, for whoever debugs a refused signature; verify
// turns every one into false.
struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A forward cursor over octets it does not own, so the buffer must outlive it. Reads go through
// take(), which makes it the one place where bounds are checked.
class Reader {
 public:
  explicit Reader(const std::uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t left() const { return size_ - at_; }
  size_t position() const { return at_; }
  std::uint8_t u8() { return take(1)[0]; }
  std::uint32_t u16() {
    const std::uint8_t* p = take(2);
    return (std::uint32_t{p[0]} << 8) | p[1];
  }
  std::uint32_t u32() {
    const std::uint8_t* p = take(4);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
  const std::uint8_t* take(size_t n) {
    // Compared with what is left rather than by adding to `at_`, so a huge `n` cannot wrap around.
    if (n > left()) throw FormatError("eof");
    const std::uint8_t* p = data_ + at_;
    at_ += n;
    return p;
  }
  Bytes bytes(size_t n) {
    // take() runs before the copy is allocated, so an oversized length from the input throws
    // without reserving memory for it.
    const std::uint8_t* p = take(n);
    return Bytes(p, p + n);
  }
  // Big-endian, leading zero octets dropped; the bit count is not checked
  // against the value.
  Bytes mpi() {
    const std::uint32_t bits = u16();
    // Rounds the bit count up to whole octets: 2041 through 2048 bits all read 256.
    Bytes value = bytes((bits + 7) / 8);
    const auto first = std::find_if(value.begin(), value.end(), [](std::uint8_t b) { return b != 0; });
    value.erase(value.begin(), first);
    return value;
  }

 private:
  const std::uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Ties a signature's hash number to its OpenSSL digest and to the prefix placed before the digest
// in the RSA block. A wrong pairing makes valid signatures fail.
struct Hash {
  std::uint8_t id;
  const EVP_MD* (*md)();
  std::array<std::uint8_t, 19> digestInfo;
};

// A hash with no row here is refused by verifySignature.
const Hash kHashes[] = {
    {8, EVP_sha256, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
                     0x05, 0x00, 0x04, 0x20}},
    {9, EVP_sha384, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
                     0x05, 0x00, 0x04, 0x30}},
    {10, EVP_sha512, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
                      0x05, 0x00, 0x04, 0x40}},
};

// The parsed fields of one signature packet. `hashed` keeps the octets exactly as received,
// because they are hashed again after the data.
struct Signature {
  std::uint8_t type = 0;
  std::uint8_t keyAlgorithm = 0;
  std::uint8_t hashAlgorithm = 0;
  Bytes hashed;  // version octet through the end of the hashed subpackets
  std::uint32_t left16 = 0;
  Bytes s;
  std::vector<Bytes> issuerFingerprints;
  std::vector<Bytes> issuerKeyIds;
};

std::string trim(std::string_view text) {
  size_t b = 0;
  size_t e = text.size();
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

// CR, LF and CRLF each end one line. The result has at least one entry, and a text ending in a
// line break yields a last empty line.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      out.push_back(current);
      current.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current.push_back(c);
    }
  }
  out.push_back(current);
  return out;
}

// One packet: its tag and body.
std::pair<int, Bytes> readPacket(Reader& r) {
  const std::uint8_t ctb = r.u8();
  if ((ctb & 0x80) == 0) throw FormatError("ctb");
  int tag = 0;
  size_t length = 0;
  // This bit tells the newer packet header from the older one, which place the tag and the length
  // differently.
  if (ctb & 0x40) {
    tag = ctb & 0x3f;
    // Below 192 this octet is the length itself; up to 223 it joins the next one: 193 then 5 gives
    // (193 - 192) * 256 + 5 + 192 = 453. Partial lengths are refused.
    const std::uint8_t first = r.u8();
    if (first < 192)
      length = first;
    else if (first <= 223)
      length = (size_t{first} - 192) * 256 + r.u8() + 192;
    else if (first == 255)
      length = r.u32();
    else
      throw FormatError("partial");
  } else {
    // The older header has four tag bits, and its low two bits choose a length of one, two or four
    // octets.
    tag = (ctb >> 2) & 0x0f;
    switch (ctb & 0x03) {
      case 0:
        length = r.u8();
        break;
      case 1:
        length = r.u16();
        break;
      case 2:
        length = r.u32();
        break;
      default:
        throw FormatError("indeterminate");
    }
  }
  return {tag, r.bytes(length)};
}

// Collects the issuers named in one area and passes over other subpacket types. Lengths differ
// from packet lengths here: first octets 224 through 254 also start a two-octet length.
void subpackets(const Bytes& area, Signature& sig) {
  Reader r(area.data(), area.size());
  while (r.left() > 0) {
    const std::uint8_t first = r.u8();
    size_t length = 0;
    if (first < 192)
      length = first;
    else if (first < 255)
      length = (size_t{first} - 192) * 256 + r.u8() + 192;
    else
      length = r.u32();
    // The length includes the type octet, so zero would wrap around in `length - 1` below.
    if (length < 1) throw FormatError("subpacket");
    // The top bit is a flag, not part of the type.
    const std::uint8_t type = r.u8() & 0x7f;
    Bytes body = r.bytes(length - 1);
    // The leading octet is the key version; only version 4 fingerprints are kept, without that
    // octet.
    if (type == 33 && !body.empty() && body[0] == 4)
      sig.issuerFingerprints.emplace_back(body.begin() + 1, body.end());
    else if (type == 16)
      sig.issuerKeyIds.push_back(std::move(body));
  }
}

Signature parseSignature(const Bytes& octets) {
  Reader outer(octets.data(), octets.size());
  auto [tag, body] = readPacket(outer);
  if (tag != 2) throw FormatError("not a signature");
  // Exactly one packet is allowed, so nothing may follow the signature.
  if (outer.left() != 0) throw FormatError("trailing packets");
  Reader r(body.data(), body.size());
  if (r.u8() != 4) throw FormatError("sig version");
  Signature sig;
  sig.type = r.u8();
  sig.keyAlgorithm = r.u8();
  sig.hashAlgorithm = r.u8();
  const std::uint32_t hashedCount = r.u16();
  const Bytes hashedArea = r.bytes(hashedCount);
  // The six octets are version, type, two algorithms and the two-octet count; with a count of 29,
  // 35 octets are kept. The read above has already proved that the body is this long.
  sig.hashed.assign(body.begin(), body.begin() + 6 + hashedCount);
  const std::uint32_t unhashedCount = r.u16();
  const Bytes unhashedArea = r.bytes(unhashedCount);
  sig.left16 = r.u16();
  sig.s = r.mpi();
  subpackets(hashedArea, sig);
  // This area is not covered by the digest. An issuer named in it can still only cause a refusal,
  // as every issuer listed must match the key.
  subpackets(unhashedArea, sig);
  return sig;
}

// Compares every octet, no early exit.
bool sameOctets(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Hashes the parts in order as if they were joined, without copying them together.
Bytes digest(const EVP_MD* md, const std::vector<std::string_view>& parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw FormatError("digest");
  for (std::string_view part : parts)
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) throw FormatError("digest");
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1) throw FormatError("digest");
  out.resize(size);
  return out;
}

// Borrows the octets of `b`, which must outlive the view.
std::string_view view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
Bn bn(const Bytes& b) {
  Bn v(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr), BN_free);
  if (!v) throw FormatError("bignum");
  return v;
}

bool verifySignature(const Signature& sig, std::string_view data, const ReleaseSignature::Key& key) {
  if (sig.type != 0) return false;
  if (sig.keyAlgorithm != 1 && sig.keyAlgorithm != 3) return false;
  const Hash* hash = nullptr;
  for (const Hash& h : kHashes)
    if (h.id == sig.hashAlgorithm) hash = &h;
  if (hash == nullptr) return false;
  // A signature naming no issuer passes this step; the RSA comparison still decides.
  bool issuerOk = true;
  for (const Bytes& fp : sig.issuerFingerprints) issuerOk &= sameOctets(fp, key.fingerprint);
  // A version 4 key ID is the last eight octets of the fingerprint.
  const Bytes keyId(key.fingerprint.end() - 8, key.fingerprint.end());
  for (const Bytes& id : sig.issuerKeyIds) issuerOk &= sameOctets(id, keyId);
  if (!issuerOk) return false;
  const std::uint32_t n = static_cast<std::uint32_t>(sig.hashed.size());
  // Ends the hashed input with the length of the hashed part: 35 octets give 04 ff 00 00 00 23.
  // The order of data, hashed part and trailer is fixed by the format.
  const std::uint8_t trailer[6] = {0x04, 0xff, std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                                   std::uint8_t(n)};
  const Bytes d = digest(hash->md(), {data, view(sig.hashed),
                                      std::string_view(reinterpret_cast<const char*>(trailer), 6)});
  // A cheap test that drops most mismatches before the big-number work.
  if (((std::uint32_t{d[0]} << 8) | d[1]) != sig.left16) return false;
  const Bn s = bn(sig.s);
  const Bn modulus = bn(key.n);
  const Bn exponent = bn(key.e);
  // An RSA signature value must lie between 1 and the modulus less one.
  if (BN_is_zero(s.get()) || BN_cmp(s.get(), modulus.get()) >= 0) return false;
  const size_t k = (static_cast<size_t>(BN_num_bits(modulus.get())) + 7) / 8;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn m(BN_new(), BN_free);
  if (!ctx || !m || BN_mod_exp(m.get(), s.get(), exponent.get(), modulus.get(), ctx.get()) != 1)
    throw FormatError("modexp");
  Bytes em(k);
  // Pads with zeros on the left to the modulus length. Without that the block's leading 0x00 would
  // vanish and the sizes would never match.
  if (BN_bn2binpad(m.get(), em.data(), static_cast<int>(k)) < 0) throw FormatError("overflow");
  Bytes t(hash->digestInfo.begin(), hash->digestInfo.end());
  t.insert(t.end(), d.begin(), d.end());
  // Eleven octets are 00 01, at least eight ff and a closing 00. The test also keeps the fill
  // count below from wrapping around.
  if (k < t.size() + 11) return false;
  Bytes expected;
  expected.reserve(k);
  expected.push_back(0x00);
  expected.push_back(0x01);
  // For a 2048-bit modulus and SHA-256, `t` has 19 + 32 = 51 octets, so 256 - 51 - 3 = 202 fill
  // octets. The full block is built and compared, so no padding octet goes unchecked.
  expected.insert(expected.end(), k - t.size() - 3, 0xff);
  expected.push_back(0x00);
  expected.insert(expected.end(), t.begin(), t.end());
  return sameOctets(em, expected);
}

std::string upperHex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t v : b) {
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 15]);
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  size_t end = text.size();
  size_t padding = 0;
  // Removes at most two signs; a third stays in the text and fails as an invalid character.
  while (end > 0 && text[end - 1] == '=' && padding < 2) {
    --end;
    ++padding;
  }
  if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
  // One leftover character carries six bits, too few for an octet.
  if (end % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(end / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    const int v = value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps only the bits not yet written. For "TQ" the values 19 and 16 give octet 77 and leave
      // four bits, which are dropped at the end.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

// Upper-cases the fingerprint to match upperHex(). The key is not parsed here, so a bad one shows
// up as verify() returning false.
ReleaseSignature::ReleaseSignature(std::string keyBase64, std::string fingerprintHex)
    : keyBase64_(std::move(keyBase64)), fingerprintHex_(std::move(fingerprintHex)) {
  for (char& c : fingerprintHex_)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
}

// Uses the first begin line and the first end line, and ignores text outside them.
std::vector<std::uint8_t> ReleaseSignature::dearmor(std::string_view text) {
  const std::vector<std::string> all = lines(trim(text));
  size_t begin = all.size();
  size_t end = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string t = trim(all[i]);
    if (begin == all.size() && t == "-----BEGIN PGP SIGNATURE-----") begin = i;
    if (end == all.size() && t == "-----END PGP SIGNATURE-----") end = i;
  }
  if (begin == all.size() || end == all.size() || end <= begin) throw FormatError("armor");
  size_t i = begin + 1;
  while (i < end && all[i].find(':') != std::string::npos) ++i;
  std::string body;
  for (; i < end; ++i) {
    const std::string t = trim(all[i]);
    if (t.empty()) continue;
    // The checksum line ends the data and is not decoded.
    if (t.front() == '=') break;
    body += t;
  }
  auto decoded = decodeBase64(body);
  if (!decoded) throw FormatError("base64");
  return *decoded;
}

const ReleaseSignature::Key& ReleaseSignature::publicKey() const {
  // Held through the parse, so concurrent checks load the key once. The returned reference stays
  // good after unlocking, because a stored key is never replaced.
  std::lock_guard lock(keyLock_);
  if (key_) return *key_;
  const auto body = decodeBase64(trim(keyBase64_));
  if (!body) throw FormatError("key base64");
  Reader r(body->data(), body->size());
  if (r.u8() != 4) throw FormatError("key version");
  r.take(4);
  const std::uint8_t algorithm = r.u8();
  if (algorithm != 1 && algorithm != 3) throw FormatError("key algo");
  Key key;
  key.n = r.mpi();
  key.e = r.mpi();
  if (body->size() > 0xffff) throw FormatError("key length");
  // The fingerprint covers 0x99, a two-octet length and the body, hence the size limit above; a
  // body of 269 octets starts with 99 01 0d.
  const std::uint8_t header[3] = {0x99, std::uint8_t(body->size() >> 8), std::uint8_t(body->size())};
  key.fingerprint = digest(EVP_sha1(), {std::string_view(reinterpret_cast<const char*>(header), 3), view(*body)});
  // The key is stored only after this match, so a later call never gets one with another
  // fingerprint.
  if (upperHex(key.fingerprint) != fingerprintHex_) throw FormatError("fingerprint");
  key_ = std::move(key);
  return *key_;
}

bool ReleaseSignature::verify(std::string_view data, std::string_view signatureText) const noexcept {
  // The function is noexcept, so anything escaping, even a failed allocation, would end the
  // process.
  try {
    const Signature sig = parseSignature(dearmor(signatureText));
    return verifySignature(sig, data, publicKey());
  } catch (...) {
    return false;
  }
}

}  // namespace tolvan::update
