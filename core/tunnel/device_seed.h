#pragma once

// The device key seed the host hands to every tunnel start: the 32-byte
// Ed25519 seed of RFC 8032. Any other length is refused before anything is
// started with it.

#include <cstddef>

#include "common/error/error.h"

namespace orvix::tunnel {

inline constexpr std::size_t kDeviceSeedSize = 32;

// "ORVIX local key unavailable": the seed cannot make the device key.
inline const Error& ErrLocalKeyUnavailable() {
  static const Error& error = *new Error(Error::New("ORVIX local key unavailable"));
  return error;
}

}  // namespace orvix::tunnel
