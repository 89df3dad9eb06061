#pragma once

// The hello and settings records of a carrier's handshake, their JSON forms
// (keys in wire order) and every check made on them. The client's exchange
// is in handshake.h; the test node decodes hellos and encodes settings with
// the same code.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/orvix2/errors.h"
#include "core/protocol/strict_json.h"

namespace orvix::orvix2 {

inline constexpr const char* kProtocolName = "tolvan-orvix";
inline constexpr uint32_t legacyMaxFlows = 4096;
inline constexpr uint32_t maxWireFlows = 8192;
inline constexpr uint32_t maxCarrierSeq = 1048576;
inline constexpr size_t maxFeatures = 16;
inline constexpr size_t maxFeatureLength = 32;

struct hello {
  std::string Protocol = kProtocolName;
  uint32_t Major = 2;
  uint32_t Minor = 0;
  std::string SessionID;
  uint32_t Generation = 1;
  uint32_t CarrierSeq = 0;
  bool Join = false;
  std::vector<std::string> Features;
  uint32_t MaxChunk = 0;
  uint32_t MaxDatagram = 0;
  uint32_t StreamWindow = 0;
  uint32_t ConnectionWindow = 0;
  uint32_t MaxFlows = 0;
  uint32_t RoutingRevision = 0;
  std::string CarrierRole;  // "" or "standby"
  // Set by decoding when "features" was absent or null.
  bool featuresMissing = false;

  Error validate() const;
  std::string toJSON() const;
};

struct settings {
  std::string Protocol;
  uint32_t Major = 0;
  uint32_t Minor = 0;
  std::string SessionState;  // "new" or "joined"
  std::string SessionID;
  uint32_t Generation = 0;
  uint32_t CarrierID = 0;
  std::vector<std::string> Features;
  uint32_t MaxChunk = 0;
  uint32_t MaxDatagram = 0;
  uint32_t StreamWindow = 0;
  uint32_t ConnectionWindow = 0;
  uint32_t MaxFlows = 0;
  uint32_t UDPIdleMS = 0;
  uint32_t IdleProbeMS = 0;
  uint32_t SessionGraceMS = 0;
  bool featuresMissing = false;

  Error validate() const;
  std::string toJSON() const;
};

// Strict JSON into the record; every refusal is ErrProtocol.
Result<hello> decodeHello(std::string_view json);
Result<settings> decodeSettings(std::string_view json);

bool validFeatureList(const std::vector<std::string>& list);
// The hello's "max_flows", raised by a canonical "flows-N" feature with N in
// 4097..8192.
uint32_t flowsWanted(uint32_t field, const std::vector<std::string>& features);
// "flows-" and the number, for a client that wants more than 4096 flows.
std::string flowsToken(uint32_t flows);

// The checks of settings against the hello they answer (after both
// validated): a mismatch of id, generation or join state is session error
// 65, anything granted beyond the hello ErrProtocol.
Error checkAnswer(const hello& h, const settings& s);

}  // namespace orvix::orvix2
