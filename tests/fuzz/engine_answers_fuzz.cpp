// The outside engines' answers the service reads as root: OpenVPN's
// management replies to "state" and "status", the ping its server pushed (in
// the engine's log), and wireguard-go's answer to "get=1". The first byte
// picks the reader; whatever the text, each answers without throwing, and
// what it keeps obeys its rules.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/engines/openvpn_management.h"
#include "service/engines/wireguard_tunnel.h"

using namespace tolvan::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      OpenVpnFigures figures;
      ParseOpenVpnState(text, figures);
      // A state word is one field of one line.
      if (figures.state.find_first_of(",\r\n") != std::string::npos) std::abort();
      break;
    }
    case 1: {
      OpenVpnFigures figures;
      ParseOpenVpnStatus(text, figures);
      break;
    }
    case 2:
      if (PushedPingSeconds(text) < 0) std::abort();
      break;
    default:
      for (const auto& peer : ParseWgPeerFigures(text)) {
        if (peer.handshakeSec < 0 || peer.handshakeNsec < 0 || peer.handshakeNsec > 999'999'999)
          std::abort();
      }
      break;
  }
  return 0;
}
