/*
 * Reads and writes whole frames as coroutines over a Carrier, sharing the header codec and checks
 * of the blocking versions. Arguments are held by reference across suspensions, so the carrier,
 * buffer and frame must live until the awaited call ends.
 */
#include "core/protocol/frame_io.h"

namespace orvix::protocol {

asio::awaitable<Error> readFullAsync(Carrier& carrier, std::span<uint8_t> buffer) {
  size_t got = 0;
  // An empty buffer succeeds without touching the carrier, so a frame with no payload, such as
  // FIN, never waits for bytes after its header.
  while (got < buffer.size()) {
    auto r = co_await carrier.Read(buffer.subspan(got));
    if (!r) {
      if (r.error().Is(ErrEOF) && got > 0) co_return ErrUnexpectedEOF;
      co_return r.error();
    }
    got += r.value();
  }
  co_return Error{};
}

asio::awaitable<Result<Frame>> readFrameAsync(Carrier& carrier, size_t max, bool established) {
  std::array<uint8_t, HeaderSize> header;
  if (Error err = co_await readFullAsync(carrier, header)) co_return err;
  const FrameHeader h = decodeHeader(header);
  if (Error err = checkHeader(h, max, established)) co_return err;
  Frame frame;
  frame.Type = static_cast<Type>(h.type);
  frame.Flags = h.flags;
  frame.FlowID = h.flowID;
  frame.Payload.resize(h.length);
  // The header has been read, so even an end before the first payload byte cuts a frame short.
  if (Error err = co_await readFullAsync(carrier, frame.Payload))
    co_return err.Is(ErrEOF) ? ErrUnexpectedEOF : err;
  if (Error err = frame.validate(max, established)) co_return err;
  co_return frame;
}

asio::awaitable<Error> writeFrameAsync(Carrier& carrier, const Frame& frame) {
  if (Error err = frame.validate(HardMaxPayload, true)) co_return err;
  // Lives in the coroutine's own frame, so the bytes stay valid while the write is suspended.
  std::vector<uint8_t> buffer;
  buffer.reserve(HeaderSize + frame.Payload.size());
  uint8_t header[HeaderSize];
  encodeHeader(frame, header);
  buffer.insert(buffer.end(), header, header + HeaderSize);
  buffer.insert(buffer.end(), frame.Payload.begin(), frame.Payload.end());
  co_return co_await carrier.Write(buffer);
}

}  // namespace orvix::protocol
