/*
 * Encrypts and authenticates SSH packets with OpenSSL, one PacketCipher class per scheme, chosen
 * by makeCipher() from the tables of supported names. A packet is a 4-byte length, a padding
 * length byte, the payload and the padding, and sizes passed as `n` include the length field. A
 * receiver calls packetLength() first to learn the size, then open() with the whole packet; a
 * sender calls seal(), which gathers the payload from pieces. GCM and CTR objects carry state from
 * packet to packet, so each object serves one direction and must see packets in order.
 */
#include "platform/ssh/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "platform/ssh/error.h"

namespace tolvan::ssh {

namespace {

[[noreturn]] void fail(const char* what) {
  throw Error(ErrorKind::kCrypto, std::string("ssh: cipher failure in ") + what);
}

uint32_t loadBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void storeBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Owns one OpenSSL context. Copying is disabled because two owners would free the same context.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() {
    if (!ctx) fail("context");
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

// Runs the cipher over n bytes in place.
void update(EVP_CIPHER_CTX* ctx, uint8_t* p, size_t n) {
  int out = 0;
  if (n && EVP_CipherUpdate(ctx, p, &out, p, int(n)) != 1) fail("update");
}

// Like update(), but from a read-only packet into a separate buffer. The ciphers used here work as
// streams and give one byte out for each byte in, so the written count needs no check.
void updateInto(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t n, uint8_t* out) {
  int written = 0;
  if (n && EVP_CipherUpdate(ctx, out, &written, in, int(n)) != 1) fail("update");
}

// Runs the cipher over packet[4, size): the padding length and the padding in
// place, the payload from its pieces into packet[5, ...).
void updateFrom(EVP_CIPHER_CTX* ctx, uint8_t* p, size_t size, std::span<const ByteView> payload) {
  update(ctx, p + 4, 1);
  uint8_t* at = p + 5;
  for (const ByteView& piece : payload) {
    int out = 0;
    if (!piece.empty() && EVP_CipherUpdate(ctx, at, &out, piece.data(), int(piece.size())) != 1)
      fail("update");
    at += piece.size();
  }
  update(ctx, at, size_t(p + size - at));
}

class NoneCipher final : public PacketCipher {
 public:
  size_t blockSize() const override { return 8; }
  // Without encryption the length field counts towards the block alignment, as in the basic packet
  // format of RFC 4253.
  bool alignsLength() const override { return true; }
  size_t tagSize() const override { return 0; }
  uint32_t packetLength(uint32_t, const uint8_t* p) override { return loadBe32(p); }
  bool open(uint32_t, const uint8_t* p, size_t n, const uint8_t*, uint8_t* plain) override {
    std::memcpy(plain, p + 4, n - 4);
    return true;
  }
  // Only the payload needs copying; the length, padding length and padding are already in place.
  void seal(uint32_t, uint8_t* p, size_t, std::span<const ByteView> payload, uint8_t*) override {
    uint8_t* at = p + 5;
    for (const ByteView& piece : payload) {
      if (!piece.empty()) std::memcpy(at, piece.data(), piece.size());
      at += piece.size();
    }
  }
};

// RFC 5647 as OpenSSH uses it: the length is additional data in the clear and
// the nonce is a 4-byte fixed part and a 64-bit counter bumped per packet.
class GcmCipher final : public PacketCipher {
 public:
  // Sets the key and direction only. The nonce is kept in iv_ and given to OpenSSL anew for each
  // packet by start().
  GcmCipher(ByteView key, ByteView iv, bool encrypt) {
    const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    if (iv.size() != 12 ||
        EVP_CipherInit_ex(ctx_.ctx, c, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
      fail("gcm init");
    std::memcpy(iv_, iv.data(), 12);
  }
  ~GcmCipher() override { OPENSSL_cleanse(iv_, sizeof iv_); }
  size_t blockSize() const override { return 16; }
  size_t tagSize() const override { return 16; }
  uint32_t packetLength(uint32_t, const uint8_t* p) override { return loadBe32(p); }

  // The plaintext is written before the tag is checked, so `plain` may be used only when this
  // returns true. The nonce moves on in either case.
  bool open(uint32_t, const uint8_t* p, size_t n, const uint8_t* tag, uint8_t* plain) override {
    start(p);
    updateInto(ctx_.ctx, p + 4, n - 4, plain);
    if (EVP_CIPHER_CTX_ctrl(ctx_.ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(tag)) != 1)
      fail("gcm tag");
    int out = 0;
    bool ok = EVP_CipherFinal_ex(ctx_.ctx, nullptr, &out) == 1;
    bump();
    return ok;
  }

  void seal(uint32_t, uint8_t* p, size_t n, std::span<const ByteView> payload,
            uint8_t* tag) override {
    start(p);
    updateFrom(ctx_.ctx, p, n, payload);
    int out = 0;
    // The tag exists only after the final call, so the order of these two conditions matters.
    if (EVP_CipherFinal_ex(ctx_.ctx, nullptr, &out) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
      fail("gcm seal");
    bump();
  }

 private:
  // The null cipher and key keep the key schedule, and -1 keeps the direction, so only the nonce
  // changes. The length goes in with no output buffer, which makes it authenticated but not
  // encrypted.
  void start(const uint8_t* lengthField) {
    int out = 0;
    if (EVP_CipherInit_ex(ctx_.ctx, nullptr, nullptr, nullptr, iv_, -1) != 1 ||
        EVP_CipherUpdate(ctx_.ctx, nullptr, &out, lengthField, 4) != 1)
      fail("gcm iv");
  }
  // Adds one to the big-endian counter in bytes 4 to 11, leaving the fixed bytes 0 to 3 alone.
  // Last bytes 00 ff become 01 00: the ff wraps to 0, so the loop carries into the byte before.
  // Both ends must do this once per packet, as a repeated nonce under one key breaks GCM.
  void bump() {
    for (int i = 11; i >= 4; --i)
      if (++iv_[i] != 0) break;
  }

  CipherCtx ctx_;
  uint8_t iv_[12];
};

// chacha20-poly1305@openssh.com: a 64-byte key, the second half encrypts the
// length, the first half the rest; the sequence number is the nonce and the
// Poly1305 key is the first keystream block.
class ChachaPolyCipher final : public PacketCipher {
 public:
  // Both contexts are set to encrypt whatever the packet's direction, because ChaCha20 XORs a
  // keystream and the same operation decrypts.
  explicit ChachaPolyCipher(ByteView key) {
    if (key.size() != 64) fail("chacha key size");
    if (EVP_CipherInit_ex(main_.ctx, EVP_chacha20(), nullptr, key.data(), nullptr, 1) != 1 ||
        EVP_CipherInit_ex(header_.ctx, EVP_chacha20(), nullptr, key.data() + 32, nullptr, 1) != 1)
      fail("chacha init");
    mac_ = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (!mac_) fail("poly1305 fetch");
    macCtx_ = EVP_MAC_CTX_new(mac_);
    if (!macCtx_) fail("poly1305 context");
  }
  ~ChachaPolyCipher() override {
    EVP_MAC_CTX_free(macCtx_);
    EVP_MAC_free(mac_);
  }
  size_t blockSize() const override { return 8; }
  size_t tagSize() const override { return 16; }

  // Decrypts a copy of the length, since open() needs the encrypted bytes for the tag. It depends
  // on `seq` alone and keeps no state between packets.
  uint32_t packetLength(uint32_t seq, const uint8_t* p) override {
    uint8_t len[4];
    std::memcpy(len, p, 4);
    setNonce(header_.ctx, seq, 0);
    update(header_.ctx, len, 4);
    return loadBe32(len);
  }

  bool open(uint32_t seq, const uint8_t* p, size_t n, const uint8_t* tag,
            uint8_t* plain) override {
    uint8_t expected[16];
    // The tag is checked before anything is decrypted, so a forged packet leaves `plain`
    // untouched.
    polyTag(seq, p, n, expected);
    bool ok = CRYPTO_memcmp(expected, tag, 16) == 0;
    if (!ok) return false;
    // The length was decrypted by packetLength.
    setNonce(main_.ctx, seq, 1);
    updateInto(main_.ctx, p + 4, n - 4, plain);
    return true;
  }

  // The tag covers the encrypted length and body, so it must come last. Payload encryption starts
  // at block 1 because block 0 supplies the Poly1305 key.
  void seal(uint32_t seq, uint8_t* p, size_t n, std::span<const ByteView> payload,
            uint8_t* tag) override {
    setNonce(header_.ctx, seq, 0);
    update(header_.ctx, p, 4);
    setNonce(main_.ctx, seq, 1);
    updateFrom(main_.ctx, p, n, payload);
    polyTag(seq, p, n, tag);
  }

 private:
  // OpenSSL's 16-byte ChaCha20 IV is the block counter (little-endian) then
  // the nonce; the original 64-bit-nonce construction puts the big-endian
  // sequence number in the last eight bytes.
  static void setNonce(EVP_CIPHER_CTX* ctx, uint32_t seq, uint8_t counter) {
    // For sequence number 0x01020304 and counter 1, byte 0 is 1 and bytes 12 to 15 are 01 02 03
    // 04. Bytes 8 to 11 stay 0 as the upper half of the 64-bit number.
    uint8_t iv[16] = {counter, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    storeBe32(iv + 12, seq);
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1) fail("chacha nonce");
  }

  // Encrypting 32 zero bytes yields the raw keystream, which is the one-time key for this packet.
  // This leaves main_ at block 0 of the stream, so callers must set the nonce again before they
  // use it on data.
  void polyTag(uint32_t seq, const uint8_t* p, size_t n, uint8_t* tag) {
    uint8_t polyKey[32] = {};
    setNonce(main_.ctx, seq, 0);
    update(main_.ctx, polyKey, 32);
    size_t out = 0;
    bool ok = EVP_MAC_init(macCtx_, polyKey, 32, nullptr) == 1 &&
              EVP_MAC_update(macCtx_, p, n) == 1 && EVP_MAC_final(macCtx_, tag, &out, 16) == 1;
    // Wiped before the result is tested, so the key is cleared on the failure path too.
    OPENSSL_cleanse(polyKey, sizeof polyKey);
    if (!ok || out != 16) fail("poly1305");
  }

  CipherCtx main_;
  CipherCtx header_;
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* macCtx_ = nullptr;
};

// aes-ctr with hmac-sha2-*-etm@openssh.com: the length stays in the clear,
// the MAC covers the sequence number, the length and the ciphertext.
class CtrEtmCipher final : public PacketCipher {
 public:
  // The IV is set just once: the CTR keystream runs on from packet to packet, so a skipped or
  // repeated packet would garble those after it.
  CtrEtmCipher(ByteView key, ByteView iv, const MacSpec& mac, ByteView macKey, bool encrypt)
      : macKey_(macKey.begin(), macKey.end()) {
    const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_ctr()
                          : key.size() == 24 ? EVP_aes_192_ctr()
                                             : EVP_aes_256_ctr();
    if (iv.size() != 16 ||
        EVP_CipherInit_ex(ctx_.ctx, c, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
      fail("ctr init");
    digest_ = mac.name.find("512") != std::string::npos ? "SHA512" : "SHA256";
    // For both supported MACs the key is as long as the digest, 32 or 64 bytes, so one number
    // serves for both.
    tagSize_ = mac.keyLength;
    hmac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!hmac_) fail("hmac fetch");
    macCtx_ = EVP_MAC_CTX_new(hmac_);
    if (!macCtx_) fail("hmac context");
  }
  ~CtrEtmCipher() override {
    OPENSSL_cleanse(macKey_.data(), macKey_.size());
    EVP_MAC_CTX_free(macCtx_);
    EVP_MAC_free(hmac_);
  }
  size_t blockSize() const override { return 16; }
  size_t tagSize() const override { return tagSize_; }
  uint32_t packetLength(uint32_t, const uint8_t* p) override { return loadBe32(p); }

  bool open(uint32_t seq, const uint8_t* p, size_t n, const uint8_t* tag,
            uint8_t* plain) override {
    // Room for the longest tag, SHA-512's 64 bytes; only tagSize_ of them are compared.
    uint8_t expected[64];
    mac(seq, p, n, expected);
    // A mismatch returns before decryption, so the keystream position does not move.
    if (CRYPTO_memcmp(expected, tag, tagSize_) != 0) return false;
    updateInto(ctx_.ctx, p + 4, n - 4, plain);
    return true;
  }

  void seal(uint32_t seq, uint8_t* p, size_t n, std::span<const ByteView> payload,
            uint8_t* tag) override {
    // Encrypt first, then authenticate: open() checks the tag over the ciphertext.
    updateFrom(ctx_.ctx, p, n, payload);
    mac(seq, p, n, tag);
  }

 private:
  // The sequence number is not part of the packet but is hashed ahead of it, so a packet replayed
  // or moved in the stream fails the check. Each call starts the HMAC afresh with key and digest.
  void mac(uint32_t seq, const uint8_t* p, size_t n, uint8_t* out) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_), 0),
        OSSL_PARAM_construct_end()};
    uint8_t seqBytes[4];
    storeBe32(seqBytes, seq);
    size_t outLen = 0;
    if (EVP_MAC_init(macCtx_, macKey_.data(), macKey_.size(), params) != 1 ||
        EVP_MAC_update(macCtx_, seqBytes, 4) != 1 || EVP_MAC_update(macCtx_, p, n) != 1 ||
        EVP_MAC_final(macCtx_, out, &outLen, 64) != 1 || outLen != tagSize_)
      fail("hmac");
  }

  CipherCtx ctx_;
  Bytes macKey_;
  const char* digest_;
  size_t tagSize_;
  EVP_MAC* hmac_ = nullptr;
  EVP_MAC_CTX* macCtx_ = nullptr;
};

}  // namespace

const std::vector<CipherSpec>& supportedCiphers() {
  // Allocated once and not freed, so pointers from findCipher() stay valid to the end of the
  // process, even while static objects are destroyed. The numbers are the key and IV lengths; the
  // flag marks ciphers that authenticate by themselves and need no separate MAC.
  static const std::vector<CipherSpec>& list = *new std::vector<CipherSpec>{
      {"aes128-gcm@openssh.com", 16, 12, true},
      {"aes256-gcm@openssh.com", 32, 12, true},
      {"chacha20-poly1305@openssh.com", 64, 0, true},
      {"aes128-ctr", 16, 16, false},
      {"aes192-ctr", 24, 16, false},
      {"aes256-ctr", 32, 16, false},
  };
  return list;
}

const std::vector<MacSpec>& supportedMacs() {
  static const std::vector<MacSpec>& list = *new std::vector<MacSpec>{
      {"hmac-sha2-256-etm@openssh.com", 32},
      {"hmac-sha2-512-etm@openssh.com", 64},
  };
  return list;
}

// Matches the exact name and returns null for an unknown one; the pointer refers into the static
// table, so the caller does not own it.
const CipherSpec* findCipher(std::string_view name) {
  for (const auto& c : supportedCiphers())
    if (c.name == name) return &c;
  return nullptr;
}

const MacSpec* findMac(std::string_view name) {
  for (const auto& m : supportedMacs())
    if (m.name == name) return &m;
  return nullptr;
}

std::unique_ptr<PacketCipher> makeNoneCipher() {
  return std::make_unique<NoneCipher>();
}

std::unique_ptr<PacketCipher> makeCipher(const CipherSpec& cipher, const MacSpec* mac, ByteView key,
                                         ByteView iv, ByteView macKey, bool encrypt) {
  // The constructors choose the AES variant from the key size, with 256 bits as the fallback, so a
  // wrong length has to be stopped here.
  if (key.size() != cipher.keyLength) fail("key size");
  // Must come before the aead test: this cipher has that flag set as well and would otherwise be
  // built as GCM.
  if (cipher.name == "chacha20-poly1305@openssh.com")
    return std::make_unique<ChachaPolyCipher>(key);
  if (cipher.aead) return std::make_unique<GcmCipher>(key, iv, encrypt);
  // Counter mode alone detects no tampering, so a MAC is required here; for the ciphers above
  // `mac` and `macKey` are ignored.
  if (!mac) fail("ctr needs a mac");
  return std::make_unique<CtrEtmCipher>(key, iv, *mac, macKey, encrypt);
}

}  // namespace tolvan::ssh
