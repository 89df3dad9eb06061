/*
 * Checks, reads and builds control messages. readCtrl has checkCtrlHeader bound the length before
 * it allocates the payload, and runs checkCtrlPayload only on the complete bytes. That second
 * check relies on lengths the first one enforced, so the order matters to other callers too.
 * encodeCtrl writes the same layout but applies neither check.
 */
#include "core/protocol/orvix2/ctrl.h"

#include <algorithm>

#include "core/protocol/endpoint.h"

namespace orvix::orvix2 {

Result<uint16_t> checkCtrlHeader(std::span<const uint8_t, ctrlHeader> hdr) {
  if (hdr[1] != 0) return ErrProtocol;
  const uint8_t t = hdr[0];
  const uint16_t n = getU16(&hdr[2]);
  const uint32_t f = getU32(&hdr[4]);
  // Zero is even, so the session-wide id 0 never passes for a flow.
  const bool flowID = f % 2 == 1;
  bool ok = false;
  switch (t) {
    case cCapabilities:
    case cSession:
    case cAuthorized:
      ok = f == 0 && n >= 2 && n <= maxHandshake;
      break;
    case cGoAway:
      ok = f == 0 && n == 6;
      break;
    case cOpenTCP:
    case cOpenUDP:
    case cOpenOK:
      ok = flowID && n >= protocol::kMinEndpointSize && n <= protocol::kMaxV1EndpointSize;
      break;
    case cOpenErr:
    case cReset:
      ok = flowID && n == 2;
      break;
    case cFinal:
      ok = flowID && n == 8;
      break;
    default:
      break;
  }
  if (!ok) return ErrProtocol;
  return n;
}

Error checkCtrlPayload(uint8_t t, std::span<const uint8_t> payload) {
  // Reads bytes 2 to 5, which exist only because checkCtrlHeader holds cGoAway to exactly six
  // bytes.
  if (t == cGoAway && getU32(&payload[2]) > maxDrainMS) return ErrProtocol;
  if (t == cOpenTCP || t == cOpenUDP || t == cOpenOK) {
    if (!protocol::DecodeEndpoint(payload)) return ErrProtocol;
  }
  return {};
}

Result<ctrlMsg> readCtrl(ByteReader& r) {
  std::array<uint8_t, ctrlHeader> hdr;
  if (Error err = protocol::readFull(r, hdr)) return err;
  auto n = checkCtrlHeader(hdr);
  if (!n) return n.error();
  ctrlMsg m{static_cast<ctrlType>(hdr[0]), getU32(&hdr[4]), std::vector<uint8_t>(n.value())};
  if (protocol::readFull(r, m.payload)) return protocol::ErrUnexpectedEOF;
  if (Error err = checkCtrlPayload(m.t, m.payload)) return err;
  return m;
}

std::vector<uint8_t> encodeCtrl(const ctrlMsg& m) {
  std::vector<uint8_t> out(ctrlHeader + m.payload.size());
  // Byte 1 keeps the zero the vector is filled with, which checkCtrlHeader insists on.
  out[0] = m.t;
  putU16(&out[2], static_cast<uint16_t>(m.payload.size()));
  putU32(&out[4], m.flow);
  std::copy(m.payload.begin(), m.payload.end(), out.begin() + ctrlHeader);
  return out;
}

}  // namespace orvix::orvix2
