#pragma once

// Profile checks of the tunnel side that the host's engine uses before it
// builds an adapter: the trust roots are read, the envelope is verified, and
// the verified profile is handed back as JSON.

#include <map>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "core/protocol/profile.h"

namespace orvix::tunnel {

inline constexpr std::size_t kMaxRootsSize = 16384;
using protocol::kMaxEnvelopeSize;

// "ORVIX profile too large": the envelope or the roots are over their limit.
// Refused before either text is read.
const Error& ErrProfileTooLarge();

// The roots JSON as key id → key text; "ORVIX invalid roots" unless it is an
// object of texts.
Result<std::map<std::string, std::string>> parseRootTexts(const std::string& roots);
// The roots JSON (key id → standard base64 Ed25519 key) as a trust set.
Result<std::map<std::string, std::vector<uint8_t>>> parseRoots(const std::string& roots);
// Verifies the envelope against the roots at the current time.
Result<protocol::Profile> verify(const std::string& envelope, const std::string& roots);
// The verified profile's fields as a JSON object, in declared order.
std::string encodeProfile(const protocol::Profile& profile);
// verify, then encodeProfile.
Result<std::string> InspectProfile(const std::string& envelope, const std::string& roots);

}  // namespace orvix::tunnel
