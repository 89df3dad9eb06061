#pragma once

// Errors of the SSH client. Every failure ends up as an `ssh::Error` carrying a
// kind, so callers test the kind (and for a disconnect the reason code), never
// the text.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tolvan::ssh {

enum class ErrorKind {
  kParse,           // a field or message did not decode
  kProtocol,        // a message not allowed here, or a peer breaking the protocol
  kMac,             // a packet failed its integrity check
  kPacketTooLarge,  // a packet length beyond the limit
  kNegotiation,     // no common algorithm
  kHostKey,         // the host key was refused or its signature is wrong
  kAuth,            // no authentication method succeeded
  kDisconnect,      // the server sent SSH_MSG_DISCONNECT
  kClosed,          // the connection or channel is closed
  kChannelOpen,     // the server refused a channel open
  kCrypto,          // the crypto library failed
  kSigner,          // the key signer failed
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& what, uint32_t reason = 0)
      : std::runtime_error(what), kind_(kind), reason_(reason) {}
  ErrorKind kind() const { return kind_; }
  // The disconnect reason code (RFC 4253 section 11.1) or the channel open
  // failure code, 0 otherwise.
  uint32_t reason() const { return reason_; }

 private:
  ErrorKind kind_;
  uint32_t reason_;
};

}  // namespace tolvan::ssh
