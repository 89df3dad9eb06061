#include "core/protocol/orvix2/frame_io.h"

#include "core/protocol/frame_io.h"

namespace orvix::orvix2 {

asio::awaitable<Result<frame>> readFrameAsync(protocol::Carrier& carrier,
                                              std::span<uint8_t, headerSize> hdr,
                                              bool established) {
  if (Error err = co_await protocol::readFullAsync(carrier, hdr)) co_return err;
  auto length = checkHeader(hdr, established);
  if (!length) co_return length.error();
  frame f{hdr[4], std::vector<uint8_t>(length.value())};
  if (Error err = co_await protocol::readFullAsync(carrier, f.payload))
    co_return err.Is(protocol::ErrEOF) ? protocol::ErrUnexpectedEOF : err;
  if (Error err = checkPayload(f.type, f.payload)) co_return err;
  co_return f;
}

asio::awaitable<Error> writeFrameAsync(protocol::Carrier& carrier, uint8_t type,
                                       std::span<const uint8_t> payload) {
  const std::vector<uint8_t> bytes = encodeFrame(type, payload);
  co_return co_await carrier.Write(bytes);
}

}  // namespace orvix::orvix2
