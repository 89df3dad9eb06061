/*
 * Turns the server's description of how an account deletion must be confirmed into a provider, a
 * mode and a grant flag. Parsing is strict: a value that is missing, of the wrong type or in
 * conflict with another gives nullopt, not a guess. Only a wholly absent deletion_confirmation has
 * a default.
 */
#include "app/models/account_deletion_confirmation.h"

#include <array>
#include <utility>

namespace tolvan::models {

namespace {

// Wire names and their modes; a new mode needs a row here, or fromJson refuses it as unknown.
constexpr std::array<std::pair<const char*, AccountDeletionMode>, 6> kModes{{
    {"password", AccountDeletionMode::password},
    {"legacy_confirmation", AccountDeletionMode::legacyConfirmation},
    {"unavailable", AccountDeletionMode::unavailable},
    {"session_confirmation_required", AccountDeletionMode::sessionConfirmationRequired},
    {"identity_enrollment_required", AccountDeletionMode::identityEnrollmentRequired},
    {"provider_confirmation", AccountDeletionMode::providerConfirmation},
}};

}  // namespace

std::optional<AccountDeletionConfirmation> AccountDeletionConfirmation::fromJson(
    const Json& object) {
  auto provider = json::strictText(object, "registration_provider");
  if (!provider || (*provider != "regular" && *provider != "google" && *provider != "apple")) {
    return std::nullopt;
  }
  const bool regular = *provider == "regular";
  const Json* confirmation = json::field(object, "deletion_confirmation");
  // An answer without this block still gets a mode from the provider alone: "regular" gives
  // password, "google" and "apple" give legacyConfirmation, each without a grant.
  if (confirmation == nullptr) {
    return AccountDeletionConfirmation{
        *provider,
        regular ? AccountDeletionMode::password : AccountDeletionMode::legacyConfirmation, false};
  }
  if (!confirmation->is_object()) return std::nullopt;
  const Json* version = json::field(*confirmation, "version");
  // Any version other than the number 1 is refused, since the fields below are read by the rules
  // of that version.
  if (version == nullptr || !version->is_number() || json::integralNumber(*version) != 1) {
    return std::nullopt;
  }
  const Json* grant = json::field(*confirmation, "grant_required");
  if (grant == nullptr || !grant->is_boolean()) return std::nullopt;
  const bool grantRequired = grant->get<bool>();
  auto modeText = json::strictText(*confirmation, "mode");
  if (!modeText) return std::nullopt;
  std::optional<AccountDeletionMode> mode;
  for (const auto& [wire, m] : kModes) {
    if (*modeText == wire) mode = m;
  }
  if (!mode) return std::nullopt;
  // The password mode and the regular provider must come together: "google" with "password" is
  // refused, and so is "regular" with "provider_confirmation".
  if (regular != (*mode == AccountDeletionMode::password)) return std::nullopt;
  // These two modes go without a grant, so an answer that asks for one contradicts itself.
  if (grantRequired && (*mode == AccountDeletionMode::password ||
                        *mode == AccountDeletionMode::legacyConfirmation)) {
    return std::nullopt;
  }
  // Both modes depend on the identity provider, so the transport and the proof must be exactly the
  // ones known here; an absent field compares unequal and is refused too.
  if (*mode == AccountDeletionMode::identityEnrollmentRequired ||
      *mode == AccountDeletionMode::providerConfirmation) {
    if (json::strictText(*confirmation, "transport") != "purpose_bound_browser" ||
        json::strictText(*confirmation, "proof") != "new_provider_authorization_response") {
      return std::nullopt;
    }
  }
  return AccountDeletionConfirmation{*provider, *mode, grantRequired};
}

}  // namespace tolvan::models
