#pragma once

// v2 frames over a carrier: the asynchronous twin of readFrame, with the
// same checks, and one-write frame output.

#include "core/protocol/carrier.h"
#include "core/protocol/orvix2/frame.h"

namespace orvix::orvix2 {

asio::awaitable<Result<frame>> readFrameAsync(protocol::Carrier& carrier,
                                              std::span<uint8_t, headerSize> hdr, bool established);
// Header and payload in one carrier write.
asio::awaitable<Error> writeFrameAsync(protocol::Carrier& carrier, uint8_t type,
                                       std::span<const uint8_t> payload);

}  // namespace orvix::orvix2
