/*
 * Builds starting inputs for the v2 wire fuzz target, each a mode byte followed by the bytes which
 * that mode reads. Frames and control messages are encoded back to back by the protocol's own
 * encoders. Settings and hello go in as JSON text and a lone acknowledgement as a bare payload,
 * while one run of frames serves twice, for a client session with and without credit.
 */
#include <string>
#include <vector>

#include "core/protocol/endpoint.h"
#include "core/protocol/orvix2/ctrl.h"
#include "core/protocol/orvix2/frame.h"
#include "core/protocol/orvix2/handshake_records.h"

using namespace orvix::orvix2;

namespace {

// The target stops at the first frame it refuses, so whatever is put after such a frame is not
// reached.
void put(std::vector<uint8_t>& out, uint8_t type, std::vector<uint8_t> payload) {
  const auto f = encodeFrame(type, payload);
  out.insert(out.end(), f.begin(), f.end());
}

std::vector<uint8_t> withMode(uint8_t mode, const std::string& text) {
  std::vector<uint8_t> out = {mode};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

}  // namespace

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  const std::string id = "00112233445566778899aabbccddeeff";
  // Mode 0 reads frames as not yet established, in pieces of one byte; mode 1 below reads them as
  // established.
  std::vector<uint8_t> handshake = {0};
  put(handshake, fSettings, {'{', '}'});
  put(handshake, fReady, std::vector<uint8_t>(16, 1));
  put(handshake, fSessionError, {0, 64});

  std::vector<uint8_t> session = {1};
  // Twelve bytes take the place of the header that chunkOf lays out below, and 100 bytes of data
  // follow.
  std::vector<uint8_t> chunk(12 + 100, 'x');
  put(session, fChunk, chunk);
  const ackFrame ack{.stream = 1, .cum = 3, .window = 65536, .sack = {{5, 7}, {9, 10}}};
  put(session, fAck, encodeAck(ack));
  put(session, fAck2, encodeAck2(ack));
  put(session, fDgram, std::vector<uint8_t>(12));
  put(session, fProbe, std::vector<uint8_t>(12, 2));
  put(session, fFin, std::vector<uint8_t>(8, 3));
  put(session, fResume, std::vector<uint8_t>(16, 4));
  put(session, fBye, {0, 0});
  put(session, fCreditProbe, {0, 0, 0, 1});

  std::vector<uint8_t> control = {2};
  const auto ep =
      orvix::protocol::Endpoint{.Host = "10.0.0.1", .Port = 443}.MarshalBinary().value();
  for (const ctrlMsg& m :
       {ctrlMsg{cSession, 0, {'{', '}'}}, ctrlMsg{cOpenTCP, 1, ep}, ctrlMsg{cOpenOK, 1, ep},
        ctrlMsg{cReset, 3, {0, 12}}, ctrlMsg{cGoAway, 0, {0, 0, 0, 0, 0x27, 0x10}},
        ctrlMsg{cFinal, 5, std::vector<uint8_t>(8, 1)}}) {
    const auto b = encodeCtrl(m);
    control.insert(control.end(), b.begin(), b.end());
  }

  settings s;
  s.Protocol = kProtocolName;
  s.Major = 2;
  s.SessionState = "new";
  s.SessionID = id;
  s.Generation = 1;
  s.Features = {"m4", "resume"};
  s.MaxChunk = 16384;
  s.MaxDatagram = 65507;
  s.StreamWindow = s.ConnectionWindow = 1 << 20;
  s.MaxFlows = 4096;
  s.UDPIdleMS = 60000;
  s.IdleProbeMS = 15000;
  hello h;
  h.SessionID = id;
  h.Features = {"m4", "flows-8192"};
  h.MaxChunk = 16384;
  h.MaxDatagram = 65507;
  h.StreamWindow = h.ConnectionWindow = 1 << 20;
  h.MaxFlows = 4096;
  // What a node sends a client's session: control messages on stream 0,
  // chunks of a stream the session never opened, large and small ones,
  // acknowledgements with and without credit, a probe, a datagram, a fin.
  // Mode 14 without credit in pieces of 61 bytes, 23 with credit in pieces
  // of 997 bytes (the reader's reads end inside frames).
  std::vector<uint8_t> node;
  const auto chunkOf = [](uint32_t stream, uint32_t seq, std::vector<uint8_t> data) {
    std::vector<uint8_t> p(12);
    putU32(p.data(), stream);
    putU32(p.data() + 4, seq);
    putU32(p.data() + 8, 1);
    p.insert(p.end(), data.begin(), data.end());
    return p;
  };
  const auto authorized = encodeCtrl(ctrlMsg{cAuthorized, 0, {}});
  const auto reset = encodeCtrl(ctrlMsg{cReset, 3, {0, 12}});
  put(node, fChunk, chunkOf(0, 0, authorized));
  // Sequence 2 goes out before 1, so it arrives past a gap that the next chunk closes.
  put(node, fChunk, chunkOf(0, 2, reset));
  put(node, fChunk, chunkOf(0, 1, reset));
  put(node, fChunk, chunkOf(3, 0, std::vector<uint8_t>(3000, 'y')));
  put(node, fChunk, chunkOf(3, 1, {'z'}));
  put(node, fAck, encodeAck({.stream = 0, .cum = 0, .window = 65536}));
  put(node, fAck2,
      encodeAck2({.stream = 0, .cum = 0, .sack = {{1, 2}}, .edge = 1 << 20, .sedge = 1 << 22}));
  put(node, fProbe, std::vector<uint8_t>(12, 2));
  put(node, fDgram, std::vector<uint8_t>(16, 5));
  // Read big-endian, the payload is 3 and 2: the stream used above and the count of chunks put on
  // it.
  put(node, fFin, std::vector<uint8_t>{0, 0, 0, 3, 0, 0, 0, 2});
  put(node, fCreditProbe, {0, 0, 0, 0});
  // The low three bits, 6 or 7, choose the session, and bit 0 its credit. The bits above choose
  // the piece: 14 >> 3 is 1 and kPieces[1] is 61; 23 >> 3 is 2 and kPieces[2] is 997.
  std::vector<uint8_t> plain = {6 | 1 << 3}, credited = {7 | 2 << 3};
  plain.insert(plain.end(), node.begin(), node.end());
  credited.insert(credited.end(), node.begin(), node.end());

  // Mode 5 hands the rest straight to parseAckFrame, so no frame header is added. Bit 3 is clear,
  // which selects fAck; 13 would select fAck2.
  std::vector<uint8_t> ackOnly = {5};
  const auto a = encodeAck(ack);
  ackOnly.insert(ackOnly.end(), a.begin(), a.end());
  return {handshake, session, control, withMode(3, s.toJSON()), withMode(4, h.toJSON()),
          ackOnly,   plain,   credited};
}
