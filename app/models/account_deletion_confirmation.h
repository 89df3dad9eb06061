// How this account must confirm its deletion (GET /account/registration-provider).

#pragma once

#include <optional>
#include <string>

#include "app/models/json_read.h"

namespace tolvan::models {

enum class AccountDeletionMode {
  password,
  legacyConfirmation,
  unavailable,
  sessionConfirmationRequired,
  identityEnrollmentRequired,
  providerConfirmation
};

struct AccountDeletionConfirmation {
  // The failure the request reports when the answer is refused.
  static constexpr const char* kUnavailable = "confirmation_unavailable";

  std::string provider;  // "regular", "google" or "apple"
  AccountDeletionMode mode = AccountDeletionMode::password;
  bool grantRequired = false;

  // None (the failure kUnavailable) unless every rule of the answer holds.
  static std::optional<AccountDeletionConfirmation> fromJson(const Json& object);
  bool operator==(const AccountDeletionConfirmation&) const = default;
};

}  // namespace tolvan::models
