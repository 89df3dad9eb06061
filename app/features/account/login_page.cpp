/*
 * Checks the sign-in form, runs the password sign-in, and opens the other account pages as routes
 * whose results decide what happens next. The invokable methods detach coroutines, which do the
 * work and report back through signals. A true result from the sign-in, approval or QR path asks
 * the page to close, while other outcomes leave it open with an error, a focus change or a filled
 * address. busy_ is raised only around the password request here, and login, approval and QR calls
 * return early while it is set.
 */
#include "app/features/account/login_page.h"

#include <QDebug>
#include <QRegularExpression>

#include "app/features/account/account_routes.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/start_diagnostics.h"
#include "app/services/translate.h"

namespace tolvan::app {

using services::MyAPI;

LoginPageState::LoginPageState(QObject* parent) : AuthPageState(parent) {}

// Only stores the choice; shown() reads it, so a value set after that call starts nothing.
void LoginPageState::setAutoStart(const QString& provider) {
  if (provider == autoStart_) return;
  autoStart_ = provider;
  Q_EMIT changed();
}

bool LoginPageState::validEmail(const QString& email) {
  static const QRegularExpression shape(
      QStringLiteral("^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$"));
  return shape.match(email.trimmed()).hasMatch();
}

QString LoginPageState::googleStartLine() const {
  return QStringLiteral("🤖 [GOOGLE SIGN IN] Starting Google Sign In...");
}

void LoginPageState::shown() {
  qDebug().noquote() << QStringLiteral("[LOGIN] page shown");
  TrialOfferAnalytics::screenView(QStringLiteral("login"));
  if (autoStart_ == QLatin1String("google")) google();
}

void LoginPageState::login(const QString& email, const QString& password) {
  async::detach(login_(email, password));
}

async::Task<> LoginPageState::login_(QString email, QString password) {
  if (busy_) {
    qDebug().noquote() << QStringLiteral(
        "⚠️ [LOGIN] Login already in progress, ignoring duplicate call");
    co_return;
  }
  Q_EMIT focusRequested(QString());
  approvalError_.clear();
  email = email.trimmed();
  // Shared path for input refused before a request is made: it reports the reason, shows the
  // translated text and moves the focus. An empty field name focuses none.
  auto refuse = [this](const QString& field, const char* reason, const char* key) {
    failed("email", QString::fromLatin1(reason));
    setError(services::tr(QString::fromLatin1(key)));
    Q_EMIT focusRequested(field);
  };
  if (email.isEmpty() || password.isEmpty()) {
    // When both fields are empty, the e-mail gets the focus.
    refuse(email.isEmpty() ? QStringLiteral("email") : QStringLiteral("password"), "empty_fields",
           "please_enter_data");
    co_return;
  }
  if (!validEmail(email)) {
    refuse(QStringLiteral("email"), "invalid_email", "incorrect_email");
    co_return;
  }
  // The password is not trimmed, so spaces count: "abcde" is refused and "abcde " goes to the
  // server.
  if (password.size() < 6) {
    refuse(QString(), "short_password", "password_must_be_at_least_6_characters_long");
    co_return;
  }
  auto life = life_;
  error_.clear();
  busy_ = true;
  Q_EMIT changed();
  const auto attempt = beginOwnedAuthAttempt();
  auto resultTask = MyAPI::signIn(attempt, email, password);
  const auto result = co_await std::move(resultTask);
  if (!*life || !attempt->isCurrent()) {
    finishOwnedAuthAttempt(attempt);
    co_return;
  }
  busy_ = false;
  if (result.isSuccess()) {
    attempt->complete();
    error_.clear();
    Q_EMIT changed();
    Q_EMIT closeRequested(true);
    co_return;
  }
  // A missing code is reported as an empty reason, and a missing message falls back to the general
  // error text.
  failed("email", result.code.value_or(QString()));
  setError(result.message.value_or(services::tr(QStringLiteral("unexpected_error"))));
}

void LoginPageState::confirmInApp(const QString& email) {
  async::detach(confirmInApp_(email));
}

// Hands the address to the approval wait page and stays suspended until that route returns. busy_
// is only read here, not set, so it does not mark the form as busy meanwhile.
async::Task<> LoginPageState::confirmInApp_(QString email) {
  if (busy_) co_return;
  Q_EMIT focusRequested(QString());
  email = email.trimmed();
  const bool valid = validEmail(email);
  // Sent before the validity branch, so taps with an unusable address are counted too.
  services::AppActionEvents::send("login_approval_tapped",
                                  nlohmann::ordered_json{{"valid_email", valid}});
  if (!valid) {
    failed("approval",
           email.isEmpty() ? QStringLiteral("empty_fields") : QStringLiteral("invalid_email"));
    error_.clear();
    // Kept apart from error_, which is cleared just above, so the page shows one of the two
    // messages and not both.
    approvalError_ = services::tr(QStringLiteral("login_approval_email_required"));
    Q_EMIT changed();
    Q_EMIT focusRequested(QStringLiteral("email"));
    co_return;
  }
  error_.clear();
  approvalError_.clear();
  Q_EMIT changed();
  auto life = life_;
  QVariantMap properties;
  properties.insert(QStringLiteral("email"), email);
  auto resultTask = account::push(account::kApprovalWaitRoute, properties);
  const QVariant result = co_await std::move(resultTask);
  if (!*life) co_return;
  // An invalid or false result means no approval, and the user is led to the password field
  // instead.
  if (result.isValid() && result.toBool())
    Q_EMIT closeRequested(true);
  else
    Q_EMIT focusRequested(QStringLiteral("password"));
}

void LoginPageState::signInWithQr() {
  async::detach(signInWithQr_());
}

async::Task<> LoginPageState::signInWithQr_() {
  if (busy_) co_return;
  services::AppActionEvents::send("login_qr_tapped", nlohmann::ordered_json{{"mode", "show"}});
  auto life = life_;
  auto resultTask = account::push(account::kQrRoute);
  const QVariant result = co_await std::move(resultTask);
  // Unlike the approval path, a page closed without success changes nothing here.
  if (*life && result.isValid() && result.toBool()) Q_EMIT closeRequested(true);
}

void LoginPageState::openSignUp(const QString& email) {
  async::detach(openSignUp_(email));
}

async::Task<> LoginPageState::openSignUp_(QString email) {
  auto life = life_;
  QVariantMap properties;
  properties.insert(QStringLiteral("email"), email.trimmed());
  properties.insert(QStringLiteral("standalone"), false);
  auto resultTask = account::push(account::kSignUpRoute, properties);
  const QVariant result = co_await std::move(resultTask);
  if (!*life) co_return;
  if (result.typeId() == QMetaType::Bool) {
    if (result.toBool()) Q_EMIT closeRequested(true);
  } else if (result.typeId() == QMetaType::QString) {
    error_.clear();
    Q_EMIT changed();
    Q_EMIT emailFilled(result.toString());
  }
}

// The reset page's result is not used, so this page stays as it was.
void LoginPageState::forgotPassword() {
  async::detach(account::push(account::kResetRoute));
}

}  // namespace tolvan::app
