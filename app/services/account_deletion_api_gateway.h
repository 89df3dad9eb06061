#pragma once

// Everything of an account deletion that talks to the backend: the identity
// snapshot that guards each step, the browser challenge, its status and the
// deletion receipt as this side accepts them, and the gateway the
// confirmation controller drives. Every step is bound to the identity it
// started for; the gateway holds no state.

#include <QString>
#include <QUrl>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/models/account_deletion_confirmation.h"
#include "app/services/data_or_failure.h"
#include "platform/async/task.h"

namespace tolvan::services {

// The signed-in identity when a step began: the account revision and the
// access token's "client_id" and "sid" claims (empty when unreadable).
struct AccountDeletionSession {
  int revision = 0;
  QString clientId;
  QString sid;
  bool sameAs(const AccountDeletionSession& other) const {
    return revision == other.revision && clientId == other.clientId && sid == other.sid;
  }
};

// A browser challenge: enrolment ("oauth_identity_enroll") or deletion ("account_delete").
struct AccountDeletionChallenge {
  QString challengeId;
  QUrl uri;  // what the browser opens: on the primary base, never the server's URL as given
  QString purpose;
  int expiresIn = 0;
  // Throws FormatError "confirmation_unavailable" unless every rule holds.
  static AccountDeletionChallenge fromJson(const nlohmann::json& data, bool enroll);
  // The launch URL resolved on the primary base, when it names exactly the
  // browser step of this challenge; else throws FormatError "confirmation_unavailable".
  static QUrl launchUri(const QString& launchUrl, const QString& challengeId);
  // "p05_" and 43 characters of A–Z, a–z, 0–9, "_" and "-".
  static bool validId(const QString& id);
};

struct AccountDeletionStatus {
  QString status;  // "created", "launched", "processing", "verified", "consumed", "failed"
  int expiresIn = 0;
  static AccountDeletionStatus fromJson(const nlohmann::json& data, const QString& purpose);
};

struct AccountDeletionReceipt {
  static bool confirmed(const nlohmann::json& body);
};

// The primary base's form: https, a host, path "/api", nothing else.
bool validPrimaryApiBase(const QUrl& base);

class AccountDeletionApiGateway {
 public:
  virtual ~AccountDeletionApiGateway() = default;
  virtual async::Task<DataOrFailure<models::AccountDeletionConfirmation>> capability();
  virtual async::Task<DataOrFailure<AccountDeletionChallenge>> start(bool enroll, QString language);
  virtual async::Task<DataOrFailure<AccountDeletionStatus>> status(
      AccountDeletionChallenge challenge);
  virtual async::Task<DataOrFailure<>> enroll(AccountDeletionChallenge challenge, QString code);
  virtual async::Task<DataOrFailure<>> deleteAccount(
      std::optional<AccountDeletionChallenge> challenge,
      models::AccountDeletionConfirmation confirmation, std::optional<QString> password,
      AccountDeletionSession session);
};

}  // namespace tolvan::services
