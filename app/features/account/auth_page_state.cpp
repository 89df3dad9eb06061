/*
 * Runs the sign-in steps that the sign-in and sign-up pages share around one owned attempt, busy_
 * and error_. google_() begins an attempt, gets a code through the browser, exchanges it and, on
 * success, completes the attempt and asks the page to close. A new attempt or dispose() cancels
 * the owned one, so after each sign-in await the code checks that the page lives and the attempt
 * is still current before it uses the result.
 */
#include "app/features/account/auth_page_state.h"

#include <QDebug>

#include "app/features/nopay/events/nopay_events.h"
#include "app/services/google_sign_in_desktop.h"
#include "app/services/my_api.h"
#include "app/services/start_diagnostics.h"
#include "app/services/translate.h"
#include "app/utils/app_errors.h"
#include "app/widgets/app_dialogs.h"

namespace tolvan::app {

using services::AttemptPtr;
using services::MyAPI;

AuthPageState::AuthPageState(QObject* parent) : QObject(parent) {}

AuthPageState::~AuthPageState() {
  dispose();
}

void AuthPageState::setContext(QQuickItem* item) {
  if (context_ == item) return;
  context_ = item;
  Q_EMIT changed();
}

// The step keeps the returned pointer and compares it later: once a newer step has replaced
// owned_, the older one finds its attempt out of date and drops its result.
AttemptPtr AuthPageState::beginOwnedAuthAttempt() {
  if (owned_) owned_->cancel();
  owned_ = MyAPI::beginAuthenticationAttempt();
  return owned_;
}

void AuthPageState::finishOwnedAuthAttempt(const AttemptPtr& attempt) {
  // When a newer step owns the attempt, busy_ belongs to that step, and an older one ending late
  // must not clear it.
  if (!mounted() || attempt != owned_ || !busy_) return;
  busy_ = false;
  Q_EMIT changed();
}

// Can run twice, once from the page and once from the destructor. life_ turns false before the
// cancel, so code that the cancel resumes at once already sees the page as gone.
void AuthPageState::dispose() {
  *life_ = false;
  if (owned_) owned_->cancel();
}

void AuthPageState::setError(QString text) {
  error_ = std::move(text);
  Q_EMIT changed();
}

void AuthPageState::failed(const std::string& method, const QString& reason) {
  TrialOfferAnalytics::authFailed(failureEvent(), method, reason.toStdString(),
                                  nopay::NopayCorrelation::propsFor(failureEvent()));
}

void AuthPageState::google() {
  async::detach(google_());
}

async::Task<> AuthPageState::google_() {
  if (busy_) co_return;
  auto life = life_;
  const AttemptPtr attempt = beginOwnedAuthAttempt();
  error_.clear();
  busy_ = true;
  Q_EMIT changed();
  qDebug().noquote() << QStringLiteral("🤖 [GOOGLE SIGN IN] Using the desktop browser flow");
  qDebug().noquote() << googleStartLine();
  // Holds the exception until after the handler, because C++ does not allow co_await inside a
  // catch block and the alert below is awaited.
  std::exception_ptr unexpected;
  try {
    services::GoogleSignInDesktop signIn(
        services::GoogleSignInDesktop::deploymentClientId(),
        {QStringLiteral("openid"), QStringLiteral("email"), QStringLiteral("profile")});
    const auto result = co_await signIn.signIn();
    if (!*life || !attempt->isCurrent()) {
      finishOwnedAuthAttempt(attempt);
      co_return;
    }
    // An empty result covers a cancel and a failure alike, so it is reported as "canceled" and no
    // error text is set.
    if (!result) {
      qDebug().noquote() << QStringLiteral("⚠️ [GOOGLE SIGN IN] User canceled or failed");
      failed("google", QStringLiteral("canceled"));
      busy_ = false;
      Q_EMIT changed();
      co_return;
    }
    auto exchangedTask =
        MyAPI::googleDesktopAuth(attempt, result->code, result->codeVerifier, result->redirectUri);
    const auto exchanged = co_await std::move(exchangedTask);
    if (!*life || !attempt->isCurrent()) {
      finishOwnedAuthAttempt(attempt);
      co_return;
    }
    // Completed before closeRequested, since leaving the page leads to dispose(), which cancels
    // the owned attempt.
    if (exchanged.isSuccess()) attempt->complete();
    busy_ = false;
    Q_EMIT changed();
    if (exchanged.isSuccess()) {
      Q_EMIT closeRequested(true);
    } else {
      failed("google", exchanged.code.value_or(QString()));
      setError(exchanged.message.value_or(services::tr(QStringLiteral("unexpected_error"))));
    }
    co_return;
  } catch (...) {
    unexpected = std::current_exception();
  }
  if (!*life || !attempt->isCurrent()) {
    finishOwnedAuthAttempt(attempt);
    co_return;
  }
  QString text = QStringLiteral("unknown error");
  // Rethrown only to read its message; an exception not derived from std::exception keeps the text
  // "unknown error".
  try {
    std::rethrow_exception(unexpected);
  } catch (const std::exception& e) {
    text = QString::fromUtf8(e.what());
  } catch (...) {
  }
  qDebug().noquote() << QStringLiteral("❌ [GOOGLE SIGN IN] Unexpected error: ") + text;
  failed("google", QString::fromStdString(errorTypeName(unexpected)));
  busy_ = false;
  Q_EMIT changed();
  // The QPointer turns null when its item is destroyed. The failure is then still reported and
  // busy_ cleared, only without an alert.
  if (context_) {
    ConfirmDialogOptions options;
    options.showCancel = false;
    auto alert =
        showAppConfirmDialog(context_,
                             QStringLiteral("Unexpected error occurred.\n\nError: ") + text +
                                 QStringLiteral("\n\nPlease try again or contact support."),
                             QStringLiteral("ok"), QStringLiteral("OK"),
                             QStringLiteral("Google Sign In Error"), options);
    co_await std::move(alert);
  }
}

}  // namespace tolvan::app
