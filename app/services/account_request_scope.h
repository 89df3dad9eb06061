#pragma once

// A snapshot of the live session taken when an account-bound step starts,
// checked again after every wait: a step that outlives an account change
// stays stale for good.

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tolvan::services {

// "Account request superseded" and the other state errors of the session.
class StateError : public std::logic_error {
 public:
  explicit StateError(const std::string& message) : std::logic_error(message) {}
};

struct AccountRequestScope {
  int expectedAccountRevision = 0;
  QString owner;
  std::optional<QString> accessToken;
  int authGeneration = 0;

  bool isCurrent() const;
  bool isCurrentNativeSession() const;
  void requireCurrent() const;
};
using ScopePtr = std::shared_ptr<const AccountRequestScope>;

class OrvixOwnedAuthorizationChanged : public std::exception {
 public:
  const char* what() const noexcept override { return "OrvixOwnedAuthorizationChanged"; }
};

// Binds the core's enrolment requests to one account state.
struct OrvixOwnedAuthorization {
  ScopePtr scope;
  std::function<bool()> creatorIsCurrent;
  QString accessToken;
  QString headerValue;
  QString serviceId;

  bool originalScopeIsCurrent() const;
  bool isCurrent() const;
  void requireCurrent() const;
};

}  // namespace tolvan::services
