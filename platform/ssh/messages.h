/*
 * Names the first byte of each SSH payload, by which the transport tells messages apart, and the
 * reason codes carried in a DISCONNECT. The numbers are grouped by layer: up to 49 transport and
 * key exchange, 50 to 79 user authentication, from 80 the connection protocol. They are wire
 * values and must not be renumbered.
 */
#pragma once

// SSH message numbers (RFC 4250 section 4.1) and disconnect reasons.

#include <cstdint>

namespace tolvan::ssh::msg {

inline constexpr uint8_t kDisconnect = 1;
inline constexpr uint8_t kIgnore = 2;
inline constexpr uint8_t kUnimplemented = 3;
inline constexpr uint8_t kDebug = 4;
inline constexpr uint8_t kServiceRequest = 5;
inline constexpr uint8_t kServiceAccept = 6;
inline constexpr uint8_t kExtInfo = 7;
inline constexpr uint8_t kKexInit = 20;
inline constexpr uint8_t kNewKeys = 21;
// Also the lower end of the range in which the transport drops a wrongly guessed key exchange
// packet.
inline constexpr uint8_t kKexEcdhInit = 30;
inline constexpr uint8_t kKexEcdhReply = 31;
// 30 to 49: the messages of the negotiated key exchange method.
inline constexpr uint8_t kKexMethodLast = 49;
inline constexpr uint8_t kUserauthRequest = 50;
inline constexpr uint8_t kUserauthFailure = 51;
inline constexpr uint8_t kUserauthSuccess = 52;
inline constexpr uint8_t kUserauthBanner = 53;
// Numbers from 60 are reused by each authentication method, so this meaning holds only during
// public key authentication.
inline constexpr uint8_t kUserauthPkOk = 60;
inline constexpr uint8_t kGlobalRequest = 80;
inline constexpr uint8_t kRequestSuccess = 81;
inline constexpr uint8_t kRequestFailure = 82;
inline constexpr uint8_t kChannelOpen = 90;
inline constexpr uint8_t kChannelOpenConfirmation = 91;
inline constexpr uint8_t kChannelOpenFailure = 92;
inline constexpr uint8_t kChannelWindowAdjust = 93;
inline constexpr uint8_t kChannelData = 94;
inline constexpr uint8_t kChannelExtendedData = 95;
inline constexpr uint8_t kChannelEof = 96;
inline constexpr uint8_t kChannelClose = 97;
inline constexpr uint8_t kChannelRequest = 98;
inline constexpr uint8_t kChannelSuccess = 99;
inline constexpr uint8_t kChannelFailure = 100;

}  // namespace tolvan::ssh::msg

namespace tolvan::ssh {

// Unscoped, so a value converts by itself to the uint32_t that Transport::disconnect() takes.
enum DisconnectReason : uint32_t {
  kDisconnectProtocolError = 2,
  kDisconnectKeyExchangeFailed = 3,
  kDisconnectMacError = 5,
  kDisconnectServiceNotAvailable = 7,
  kDisconnectHostKeyNotVerifiable = 9,
  kDisconnectByApplication = 11,
  kDisconnectNoMoreAuthMethodsAvailable = 14,
};

}  // namespace tolvan::ssh
