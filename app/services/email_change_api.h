#pragma once

// The e-mail change as the server runs it: a challenge whose code goes to the
// new address, confirmed with that code, which returns new session tokens.
// The records of its answers, its failure codes and the gateway that the
// e-mail change page and the account settings use.

#include <QString>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "app/utils/date_time.h"
#include "platform/async/task.h"

namespace tolvan::services {

using EmailJson = nlohmann::json;

// The integer reader of every record here: an integer as it is, another number
// truncated, a text of decimal digits parsed; anything else is missing.
std::optional<long long> emailChangeInt(const EmailJson* value);

enum class EmailChangeConfirm { password, provider };
const char* emailChangeConfirmName(EmailChangeConfirm confirm);

struct EmailChangePending {
  QString challengeId;
  QString newEmailMasked;
  long long expiresIn = 900;
  long long resendIn = 0;
  static std::optional<EmailChangePending> fromJson(const EmailJson& value);
};

struct EmailChangeState {
  QString email;
  QString provider = QStringLiteral("regular");
  EmailChangeConfirm confirm = EmailChangeConfirm::password;
  bool providerFresh = false;
  bool typoFix = false;
  std::optional<models::DateTime> typoFixUntil;
  std::optional<bool> emailVerified;
  std::optional<EmailChangePending> pending;
  long long codeTtlSeconds = 900;
  long long attemptsPerHour = 3;
  static std::optional<EmailChangeState> fromJson(const EmailJson& data);
};

struct EmailChangeChallenge {
  QString challengeId;
  QString newEmailMasked;
  long long expiresIn = 900;
  long long resendIn = 60;
  long long codeLength = 6;
  static std::optional<EmailChangeChallenge> fromJson(const EmailJson& data);
  static EmailChangeChallenge fromPending(const EmailChangePending& pending);
};

struct EmailChangeConfirmed {
  QString email;
  // The new tokens are in force; when not, the old session may be gone with
  // the old address and the user must sign in again.
  bool adopted = true;
};

struct EmailChangeFailure {
  QString errorCode;
  std::optional<long long> retryAfter;
  std::optional<long long> attemptsLeft;
  QString toString() const { return QStringLiteral("EmailChangeFailure(") + errorCode + ")"; }
  static EmailChangeFailure fromResponse(std::optional<int> status, const EmailJson& body);
};

template <typename T>
struct EmailChangeResult {
  std::optional<T> data;
  std::optional<EmailChangeFailure> failure;
  static EmailChangeResult ok(T value) { return {std::move(value), std::nullopt}; }
  static EmailChangeResult failed(EmailChangeFailure f) { return {std::nullopt, std::move(f)}; }
};

// One answer of a change request: its body and HTTP status, none when no answer came.
struct EmailChangeCallAnswer {
  std::optional<EmailJson> body;
  std::optional<int> status;
};

class EmailChangeApiGateway {
 public:
  using Call = std::function<async::Task<EmailChangeCallAnswer>(
      QString method, QString path, std::optional<nlohmann::ordered_json> data)>;
  using Adopt = std::function<async::Task<bool>(QString access, std::optional<QString> refresh)>;

  EmailChangeApiGateway(Call call, Adopt adopt)
      : call_(std::move(call)), adopt_(std::move(adopt)) {}
  // The gateway the page and the settings use: MyAPI's request and token adoption.
  static EmailChangeApiGateway standard();

  async::Task<EmailChangeResult<EmailChangeState>> state();
  async::Task<EmailChangeResult<EmailChangeChallenge>> start(QString language, QString newEmail,
                                                             std::optional<QString> password,
                                                             QString source);
  async::Task<EmailChangeResult<EmailChangeConfirmed>> confirm(QString challengeId, QString code);
  async::Task<void> cancel(QString challengeId);

 private:
  Call call_;
  Adopt adopt_;
};

}  // namespace tolvan::services
