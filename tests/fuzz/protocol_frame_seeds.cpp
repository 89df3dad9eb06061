/*
 * Builds three runs of v1 frames as starting inputs for the frame target: session-wide frames,
 * flow frames and handshake frames. Each run starts with the byte from which the target takes the
 * reader's state, payload limit and piece size.
 */
#include <vector>

#include "core/protocol/endpoint.h"
#include "core/protocol/frame.h"

using namespace orvix::protocol;

namespace {

// Does no check of its own, unlike WriteFrame in the target; a frame that ReadFrame refuses would
// end the run there.
void put(std::vector<uint8_t>& out, const Frame& f) {
  std::vector<uint8_t> h(HeaderSize);
  encodeHeader(f, h.data());
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), f.Payload.begin(), f.Payload.end());
}

}  // namespace

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  const auto ep =
      Endpoint{.RoutingDomain = "a.io", .Host = "10.0.0.1", .Port = 443, .ExitHint = "7"}
          .MarshalBinary()
          .value();
  // 3 sets both low bits: established, with HardMaxPayload as the limit. Pieces are 1 + 3 % 7 = 4
  // bytes, so reads end inside headers.
  std::vector<uint8_t> session = {3};
  put(session, Frame{.Type = Type::Hello, .Payload = {'{', '}'}});
  put(session, Frame{.Type = Type::Ping, .Payload = putU64(42)});
  put(session, Frame{.Type = Type::GoAway, .Payload = {0, 4, 0, 0, 0xEA, 0x60}});
  put(session, Frame{.Type = static_cast<Type>(9), .Flags = 1, .Payload = {1, 2, 3}});
  std::vector<uint8_t> flows = {3};
  put(flows, Frame{.Type = Type::OpenTCP, .FlowID = 1, .Payload = ep});
  put(flows, Frame{.Type = Type::Data, .FlowID = 1, .Payload = std::vector<uint8_t>(100, 'x')});
  put(flows, Frame{.Type = Type::Datagram, .FlowID = 3});
  put(flows, Frame{.Type = Type::FlowCredit, .FlowID = 5, .Payload = putU64(1 << 20)});
  put(flows, Frame{.Type = Type::Reset, .FlowID = 7, .Payload = putU16(9)});
  put(flows, Frame{.Type = Type::Close, .FlowID = 9});
  std::vector<uint8_t> handshake = {0};
  put(handshake, Frame{.Type = Type::Settings, .Payload = {'{', '}'}});
  put(handshake, Frame{.Type = Type::Ready, .Payload = std::vector<uint8_t>(16, 1)});
  return {session, flows, handshake};
}
