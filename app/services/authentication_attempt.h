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

  bool isCurrent() const;
  // Marks the attempt completed while it is current.
  void complete();
  // A cancelled attempt is never current again; a completed one (its tokens
  // adopted) stays signed in.
  void cancel();
};
using AttemptPtr = std::shared_ptr<AuthenticationAttempt>;

}  // namespace tolvan::services
