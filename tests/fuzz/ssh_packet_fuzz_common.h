#pragma once

// Fixed keys for the SSH packet fuzz target and its seeds: the first input
// byte picks the cipher suite, the rest is the received byte stream.

#include <memory>

#include "platform/ssh/cipher.h"

namespace tolvan::ssh::fuzz {

inline constexpr int kSuites = 4;

inline std::unique_ptr<PacketCipher> fuzzCipher(int suite, bool encrypt) {
  static const char* kCiphers[] = {"", "aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com",
                                   "aes128-ctr"};
  if (suite == 0) return makeNoneCipher();
  const CipherSpec* c = findCipher(kCiphers[suite]);
  const MacSpec* m = c->aead ? nullptr : findMac("hmac-sha2-256-etm@openssh.com");
  Bytes key(c->keyLength, 0x11), iv(c->ivLength, 0x22), macKey(m ? m->keyLength : 0, 0x33);
  return makeCipher(*c, m, key, iv, macKey, encrypt);
}

}  // namespace tolvan::ssh::fuzz
