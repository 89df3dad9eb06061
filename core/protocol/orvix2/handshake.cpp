#include "core/protocol/orvix2/handshake.h"

#include "core/protocol/orvix2/frame_io.h"

namespace orvix::orvix2 {

std::array<uint8_t, 16> sessionIDBytes(std::string_view hexID) {
  auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < out.size() && 2 * i + 1 < hexID.size(); ++i)
    out[i] = static_cast<uint8_t>(nibble(hexID[2 * i]) << 4 | nibble(hexID[2 * i + 1]));
  return out;
}

asio::awaitable<Result<settings>> clientHandshake(protocol::Carrier& carrier, hello h) {
  if (Error err = h.validate()) co_return err;
  const std::string json = h.toJSON();
  const auto* bytes = reinterpret_cast<const uint8_t*>(json.data());
  if (Error err = co_await writeFrameAsync(carrier, fHello, {bytes, json.size()})) co_return err;

  std::array<uint8_t, headerSize> hdr;
  auto f = co_await readFrameAsync(carrier, hdr, false);
  if (!f) co_return f.error();
  if (f.value().type == fSessionError) co_return SessionError(getU16(f.value().payload.data()));
  if (f.value().type != fSettings) co_return ErrProtocol;
  const std::string_view text(reinterpret_cast<const char*>(f.value().payload.data()),
                              f.value().payload.size());
  auto s = decodeSettings(text);
  if (!s) co_return s.error();
  if (Error err = s.value().validate()) co_return err;
  if (Error err = checkAnswer(h, s.value())) co_return err;

  const auto id = sessionIDBytes(h.SessionID);
  if (Error err = co_await writeFrameAsync(carrier, fReady, id)) co_return err;
  co_return std::move(s).value();
}

}  // namespace orvix::orvix2
