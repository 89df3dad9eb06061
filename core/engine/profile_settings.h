#pragma once

// What the engine reads from a signed profile before it touches the adapter:
// the settings the caller routes and configures by, and the identity facts
// that decide whether a renewal may replace the profile. A refusal explains
// itself: sizes and top-level keys of the envelope and roots, and a hint when
// the machine's clock makes the profile look expired or not yet due.

#include <string>
#include <string_view>

#include "common/error/error.h"
#include "core/engine/settings.h"
#include "core/protocol/profile.h"
#include "core/winpolicy/renewal.h"

namespace orvix::engine {

Result<engine::Settings> profileSettings(const std::string& envelope, const std::string& roots);
Result<winpolicy::Profile> profileFacts(const std::string& envelope, const std::string& roots);

// The refusal of texts over the profile limits, from their lengths alone.
Error profileTooLarge(std::size_t envelopeBytes, std::size_t rootsBytes);
// Whether texts of these lengths are over the profile limits.
bool overProfileLimits(std::size_t envelopeBytes, std::size_t rootsBytes);

// Settings (without LUID) from a verified profile's JSON; node host names are
// resolved with the system resolver.
Result<engine::Settings> settingsFromProfileJSON(const std::string& profileJSON);

// "keys=[a b]" for a JSON object, "(not JSON: <reason>, starts \"…\")" else.
std::string shape(std::string_view value);
// A clock warning for the envelope's payload expiry at `now`, or empty.
std::string clockHint(std::string_view envelope, protocol::Time now);

}  // namespace orvix::engine
