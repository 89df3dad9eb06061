#pragma once

// Packet ciphers of the binary packet protocol: the AEAD ciphers
// aes128-gcm@openssh.com, aes256-gcm@openssh.com and
// chacha20-poly1305@openssh.com, and aes-ctr with an encrypt-then-MAC
// hmac-sha2 as the fallback. Nothing weaker is built.
//
// A cipher works on one whole packet in place: the 4-byte length field, then
// padding length, payload and padding; the tag follows separately. Sealing
// reads the payload from where the caller holds it and encrypts it into the
// packet, so the clear payload is never copied in first.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ssh/buffer.h"

namespace tolvan::ssh {

struct CipherSpec {
  std::string name;
  size_t keyLength;
  size_t ivLength;
  bool aead;  // integrity built in; no separate MAC is negotiated
};

struct MacSpec {
  std::string name;
  size_t keyLength;
};

// The allow-list, in order of preference.
const std::vector<CipherSpec>& supportedCiphers();
const std::vector<MacSpec>& supportedMacs();
const CipherSpec* findCipher(std::string_view name);
const MacSpec* findMac(std::string_view name);

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  // Padding aligns to this.
  virtual size_t blockSize() const = 0;
  // Whether the 4-byte length counts in the aligned span (only without a cipher).
  virtual bool alignsLength() const { return false; }
  virtual size_t tagSize() const = 0;
  // The packet length from the first four bytes as received.
  virtual uint32_t packetLength(uint32_t seq, const uint8_t* first4) = 0;
  // Checks `packet` (length field included) against its tag and decrypts
  // what follows the length, packet[4, size), into `plain`; false when the
  // tag does not verify (what `plain` then holds is no payload).
  virtual bool open(uint32_t seq, const uint8_t* packet, size_t size, const uint8_t* tag,
                    uint8_t* plain) = 0;
  // Encrypts `packet` and writes its tag. The payload, packet[5] onwards, is
  // read from `payload` (pieces back to back) as it is encrypted into place;
  // what packet holds there before is never read.
  virtual void seal(uint32_t seq, uint8_t* packet, size_t size, std::span<const ByteView> payload,
                    uint8_t* tag) = 0;
};

// Before the first key exchange: no encryption, no MAC.
std::unique_ptr<PacketCipher> makeNoneCipher();
// `mac` is ignored for AEAD ciphers.
std::unique_ptr<PacketCipher> makeCipher(const CipherSpec& cipher, const MacSpec* mac, ByteView key,
                                         ByteView iv, ByteView macKey, bool encrypt);

}  // namespace tolvan::ssh
