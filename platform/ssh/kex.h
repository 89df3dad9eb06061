#pragma once

// Algorithm negotiation and key exchange (RFC 4253 sections 7 and 8, RFC 8731,
// RFC 5656): the KEXINIT message, the choice of algorithms, the ECDH methods,
// the exchange hash and the derivation of the session keys. No I/O here.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ssh/buffer.h"
#include "platform/ssh/cipher.h"
#include "platform/ssh/crypto.h"

namespace tolvan::ssh {

inline constexpr const char* kExtInfoClient = "ext-info-c";
inline constexpr const char* kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr const char* kStrictKexServer = "kex-strict-s-v00@openssh.com";

// The key exchanges built, in order of preference.
const std::vector<std::string>& supportedKexAlgorithms();

struct KexInit {
  Bytes cookie;  // 16 bytes
  std::vector<std::string> kex, hostKey, cipherCs, cipherSc, macCs, macSc, compCs, compSc, langCs,
      langSc;
  bool firstFollows = false;
};

Bytes encodeKexInit(const KexInit& k);
KexInit parseKexInit(ByteView payload);

struct Algorithms {
  std::string kex;
  std::string hostKey;
  const CipherSpec* cipherCs = nullptr;
  const CipherSpec* cipherSc = nullptr;
  const MacSpec* macCs = nullptr;  // null with an AEAD cipher
  const MacSpec* macSc = nullptr;
  bool strict = false;  // both sides asked for strict key exchange
};

// The client's choice from both lists (RFC 4253 section 7.1). `initial` says
// whether this is the first exchange, where strict mode can be agreed.
Algorithms negotiate(const KexInit& client, const KexInit& server, bool initial);

// One ephemeral ECDH exchange.
class KexMethod {
 public:
  virtual ~KexMethod() = default;
  virtual const Bytes& clientPublic() const = 0;
  // The shared secret as an unsigned big-endian number.
  virtual Bytes sharedSecret(ByteView serverPublic) = 0;
  virtual crypto::Hash hash() const = 0;
};
std::unique_ptr<KexMethod> makeKexMethod(std::string_view name);

struct ExchangeHashInput {
  std::string_view clientVersion, serverVersion;
  ByteView clientKexInit, serverKexInit, hostKey, clientPublic, serverPublic, sharedSecret;
};
Bytes exchangeHash(crypto::Hash h, const ExchangeHashInput& in);

// RFC 4253 section 7.2: HASH(K || H || letter || session_id), extended as needed.
Bytes deriveKey(crypto::Hash h, ByteView sharedSecret, ByteView exchangeHash, char letter,
                ByteView sessionId, size_t length);

struct SessionKeys {
  std::unique_ptr<PacketCipher> outgoing;
  std::unique_ptr<PacketCipher> incoming;
};
// The client's keys; `forServer` gives the server's side of the same keys.
SessionKeys makeSessionKeys(const Algorithms& a, crypto::Hash h, ByteView sharedSecret,
                            ByteView exchangeHash, ByteView sessionId, bool forServer = false);

// The extensions of an SSH_MSG_EXT_INFO (RFC 8308): name to value.
std::map<std::string, std::string> parseExtInfo(ByteView payload);

}  // namespace tolvan::ssh
