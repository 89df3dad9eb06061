/*
 * Validates the sign-up form, sends one registration at a time, and either closes the page with
 * true or shows a translated error. signUp() passes its arguments by value to signUp_(), which
 * takes an owned auth attempt and checks it again after the wait. An address that already has an
 * account leads another way: signInWithTakenEmail() hands it back to the opener or pushes the
 * sign-in route with it.
 */
#include "app/features/account/signup_page.h"

#include <QDebug>

#include "app/features/account/account_routes.h"
#include "app/features/account/login_page.h"
#include "app/localization/app_locale.h"
#include "app/services/my_api.h"
#include "app/services/start_diagnostics.h"
#include "app/services/translate.h"

namespace tolvan::app {

using services::MyAPI;

SignupPageState::SignupPageState(QObject* parent) : AuthPageState(parent) {}

void SignupPageState::setStandalone(bool standalone) {
  if (standalone == standalone_) return;
  standalone_ = standalone;
  Q_EMIT changed();
}

// Keeps what stands before the first underscore or hyphen, in lower case: "zh_Hans_CN" gives "zh"
// and so "zh_cn", "ru-RU" gives "ru_ru", and "de" falls through to "en_us".
QString SignupPageState::signUpLanguage(const QString& languageCode) {
  const QString code = languageCode.section(QLatin1Char('_'), 0, 0).section('-', 0, 0).toLower();
  if (code == QLatin1String("ru")) return QStringLiteral("ru_ru");
  if (code == QLatin1String("zh")) return QStringLiteral("zh_cn");
  return QStringLiteral("en_us");
}

QString SignupPageState::googleStartLine() const {
  return QStringLiteral("🤖 [GOOGLE SIGN IN] Starting Google Sign In (Sign Up)...");
}

void SignupPageState::shown() {
  TrialOfferAnalytics::screenView(QStringLiteral("registration"));
}

void SignupPageState::signUp(const QString& confirmPassword, const QString& email,
                             const QString& password) {
  async::detach(signUp_(confirmPassword, email, password));
}

async::Task<> SignupPageState::signUp_(QString confirmPassword, QString email, QString password) {
  if (busy_) {
    qDebug().noquote() << QStringLiteral(
        "⚠️ [SIGNUP] Sign up already in progress, ignoring duplicate call");
    co_return;
  }
  email = email.trimmed();
  // Shared by the input checks: records the failure, shows the translated text and moves the focus
  // to the field. It is used only before the first co_await.
  auto refuse = [this](const char* field, const char* reason, const char* key) {
    failed("email", QString::fromLatin1(reason));
    setError(services::tr(QString::fromLatin1(key)));
    Q_EMIT focusRequested(QString::fromLatin1(field));
  };
  if (email.isEmpty() || password.isEmpty() || confirmPassword.isEmpty()) {
    refuse(email.isEmpty()      ? "email"
           : password.isEmpty() ? "password"
                                : "confirm",
           "empty_fields", "please_enter_data");
    co_return;
  }
  error_.clear();
  emailTaken_ = false;
  if (!LoginPageState::validEmail(email)) {
    refuse("email", "invalid_email", "incorrect_email");
    co_return;
  }
  if (password.size() < 6) {
    refuse("password", "short_password", "password_must_be_at_least_6_characters_long");
    co_return;
  }
  if (password != confirmPassword) {
    refuse("confirm", "password_mismatch", "the_passwords_do_not_match");
    co_return;
  }
  auto life = life_;
  busy_ = true;
  Q_EMIT changed();
  const QString language = signUpLanguage(AppLocale::code());
  const auto attempt = beginOwnedAuthAttempt();
  auto resultTask = MyAPI::signUp(attempt, confirmPassword, email, language, password);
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
  // This message is compared as a fixed key and replaced by a translated text. Other failures show
  // the server's own message, or a general text when it has none.
  if (result.message == QLatin1String("email_already_registered")) {
    failed("email", QStringLiteral("email_taken"));
    emailTaken_ = true;
    setError(services::tr(QStringLiteral("email_already_registered")));
    co_return;
  }
  failed("email", result.code.value_or(QString()));
  setError(result.message.value_or(services::tr(QStringLiteral("unexpected_error"))));
}

void SignupPageState::signInWithTakenEmail(const QString& email) {
  async::detach(signInWithTakenEmail_(email));
}

async::Task<> SignupPageState::signInWithTakenEmail_(QString email) {
  email = email.trimmed();
  // The sign-in page is the opener here, so the result is the address instead of true.
  if (!standalone_) {
    Q_EMIT closeRequested(email);
    co_return;
  }
  auto life = life_;
  QVariantMap properties;
  properties.insert(QStringLiteral("email"), email);
  auto resultTask = account::push(account::kLoginRoute, properties);
  const QVariant result = co_await std::move(resultTask);
  // This page may be gone by the time the pushed one returns, so life is tested first. A missing
  // or false result leaves sign-up open.
  if (*life && result.isValid() && result.toBool()) Q_EMIT closeRequested(true);
}

}  // namespace tolvan::app
