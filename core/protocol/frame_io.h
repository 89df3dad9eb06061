#pragma once

// Frames over a carrier: the asynchronous twins of ReadFrame and WriteFrame,
// with the same checks.

#include "core/protocol/carrier.h"
#include "core/protocol/frame.h"

namespace orvix::protocol {

// Reads exactly buffer.size() bytes: ErrEOF when the carrier ended before the
// first, ErrUnexpectedEOF when it ended part way.
asio::awaitable<Error> readFullAsync(Carrier& carrier, std::span<uint8_t> buffer);
asio::awaitable<Result<Frame>> readFrameAsync(Carrier& carrier, size_t max, bool established);
// Header and payload in one carrier write.
asio::awaitable<Error> writeFrameAsync(Carrier& carrier, const Frame& frame);

}  // namespace orvix::protocol
