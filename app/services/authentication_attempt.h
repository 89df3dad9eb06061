#pragma once

// One sign-in attempt. The newest attempt wins; an attempt also stops being
// current once the account or the access token in memory changes under it.
// Every step of a sign-in re-checks its attempt after each wait and drops
// its result when the attempt is no longer current.

#include <QString>
#include <memory>
#include <optional>

namespace tolvan::services {

class AuthenticationAttempt {
 public:
  AuthenticationAttempt(int authGeneration, int accountRevision, std::optional<QString> accessToken)
      : authGeneration(authGeneration),
        accountRevision(accountRevision),
        accessToken(std::move(accessToken)) {}

  int authGeneration;
  int accountRevision;                 // replaced by the new revision when tokens are adopted
  std::optional<QString> accessToken;  // replaced by the adopted token
  bool cancelled = false;
  bool completed = false;
  // The tunnel and core identity of the account being left were already
  // dealt with (an account switch); a sign-in as another owner does it first.
  bool accountChangePrepared = false;
  // Why the tunnel did not stop before another owner's tokens (the reason of
  // AccountSwitchVpnStopException); the session stays as it was.
  std::optional<QString> accountChangeStopFailure;
  // A re-sign-in of this owner: another owner's tokens are refused before
  // they are used, and `otherOwnerRefused` tells why nothing was adopted.
  std::optional<QString> requiredOwner;
  bool otherOwnerRefused = false;

  bool isCurrent() const;
  // Marks the attempt completed while it is current.
  void complete();
  // A cancelled attempt is never current again; a completed one (its tokens
  // adopted) stays signed in.
  void cancel();
};
using AttemptPtr = std::shared_ptr<AuthenticationAttempt>;

}  // namespace tolvan::services
