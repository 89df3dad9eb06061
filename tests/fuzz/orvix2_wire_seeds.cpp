#include <string>
#include <vector>

#include "core/protocol/endpoint.h"
#include "core/protocol/orvix2/ctrl.h"
#include "core/protocol/orvix2/frame.h"
#include "core/protocol/orvix2/handshake_records.h"

using namespace orvix::orvix2;

namespace {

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
  std::vector<uint8_t> handshake = {0};
  put(handshake, fSettings, {'{', '}'});
  put(handshake, fReady, std::vector<uint8_t>(16, 1));
  put(handshake, fSessionError, {0, 64});

  std::vector<uint8_t> session = {1};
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
  std::vector<uint8_t> ackOnly = {5};
  const auto a = encodeAck(ack);
  ackOnly.insert(ackOnly.end(), a.begin(), a.end());
  return {handshake, session, control, withMode(3, s.toJSON()), withMode(4, h.toJSON()), ackOnly};
}
