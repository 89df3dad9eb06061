/*
 * Drives an e-mail change through its steps, from the account state through the form and the
 * mailed code to the result. load_ picks the starting step: a pending challenge opens the code, no
 * challenge opens the form, and a failed read shows the unavailable step. submitForm_ leads to
 * start_, after a provider sign-in when one is needed, and confirm_ finishes the change. state_
 * holds the account facts last read, challenge_ the code being waited for, and busy_ keeps start_
 * and confirm_ from overlapping. Errors are kept as a key with arguments and translated on
 * reading. Coroutines test a copy of life_ after an await before using the page again.
 */
#include "app/features/account/email_change_page.h"

#include <QDebug>
#include <QRegularExpression>
#include <algorithm>

#include "app/features/account/account_routes.h"
#include "app/localization/app_locale.h"
#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"

namespace tolvan::app {

using services::EmailChangeConfirm;
using services::EmailChangeFailure;
using services::MyAPI;

namespace {

// Some characters other than blanks and "@", then "@", more, a dot, more.
const QRegularExpression& emailShape() {
  static const QRegularExpression shape(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
  return shape;
}

// Seconds as whole minutes, rounded up, within 1 to 1440.
long long minutesOf(long long seconds) {
  // Adding 59 rounds up: 60 gives 1, 61 gives 2. Zero and negative values become 0 and are raised
  // to 1 below, and 90000 seconds (1500 minutes) are cut to 1440.
  const long long minutes = seconds <= 0 ? 0 : (seconds + 59) / 60;
  return std::clamp<long long>(minutes, 1, 1440);
}

QString translated(const EmailChangePageState::Text& text) {
  return Translations::instance().t(text.key, text.args);
}

// While alive, every sign-in begun adopts only the tokens of the account
// signed in now: a sign-in from this page confirms who the user is, and
// another account's tokens are refused before they replace this session.
struct SameOwnerHold {
  // The counter's value is saved at the start, so refused() reports only refusals since this
  // object was made.
  SameOwnerHold() : refusals(MyAPI::reauthRefusals) { MyAPI::reauthOwner = MyAPI::accountKey(); }
  // Clears the owner instead of restoring an earlier one, so two holds must not overlap: the first
  // to end would lift the restriction for both.
  ~SameOwnerHold() { MyAPI::reauthOwner.reset(); }
  // A copy would lift the restriction when it is destroyed, while the original still relies on it.
  SameOwnerHold(const SameOwnerHold&) = delete;
  SameOwnerHold& operator=(const SameOwnerHold&) = delete;
  bool refused() const { return MyAPI::reauthRefusals != refusals; }
  int refusals;
};

// The result word of a failed request or confirm.
const char* resultWord(const QString& code) {
  if (code == QLatin1String("invalid_code")) return "invalid_code";
  if (code == QLatin1String("code_expired")) return "code_expired";
  if (code == QLatin1String("email_change_rate_limited")) return "rate_limited";
  if (code == QLatin1String("invalid_password")) return "invalid_password";
  if (code == QLatin1String("provider_reauth_required")) return "provider_reauth_required";
  if (code == QLatin1String("email_unavailable")) return "email_unavailable";
  return "error";
}

// Both arguments are held by value in the coroutine, which keeps the gateway alive until the
// cancel ends and needs nothing from the page.
async::Task<> cancelOn(std::shared_ptr<services::EmailChangeApiGateway> gateway, QString id) {
  auto cancelling = gateway->cancel(std::move(id));
  co_await std::move(cancelling);
}

}  // namespace

EmailChangePageState::EmailChangePageState(QObject* parent) : QObject(parent) {
  resendTimer_.setInterval(second);
  connect(&resendTimer_, &QTimer::timeout, this, &EmailChangePageState::resendTick);
}

EmailChangePageState::~EmailChangePageState() {
  dispose();
}

// May run twice, since the destructor calls it too; a second run changes nothing. Requests already
// under way are not cancelled, they stop at their next life check.
void EmailChangePageState::dispose() {
  *life_ = false;
  resendTimer_.stop();
}

void EmailChangePageState::setSource(const QString& source) {
  if (source_ == source) return;
  source_ = source;
  Q_EMIT changed();
}

QString EmailChangePageState::step() const {
  switch (step_) {
    case Step::loading:
      return QStringLiteral("loading");
    case Step::unavailable:
      return QStringLiteral("unavailable");
    case Step::form:
      return QStringLiteral("form");
    case Step::code:
      return QStringLiteral("code");
    case Step::done:
      return QStringLiteral("done");
  }
  return {};
}

void EmailChangePageState::setNewEmail(const QString& text) {
  if (newEmail_ == text) return;
  newEmail_ = text;
  Q_EMIT fieldsChanged();
}

void EmailChangePageState::setPassword(const QString& text) {
  if (password_ == text) return;
  password_ = text;
  Q_EMIT fieldsChanged();
}

void EmailChangePageState::setCode(const QString& text) {
  // Digits only, at most the challenge's length.
  QString digits;
  for (QChar c : text)
    if (c >= '0' && c <= '9') digits += c;
  digits.truncate(codeLength());
  if (code_ == digits) {
    // The filter can leave code_ as it was while the input field shows more: with "123" stored and
    // "123a" typed, the digits are still "123". The signal makes the field read the stored value
    // again.
    if (digits != text) Q_EMIT fieldsChanged();
    return;
  }
  code_ = digits;
  Q_EMIT fieldsChanged();
}

// Built on first use and kept afterwards, so makeGateway has to be set before anything asks for
// the gateway.
services::EmailChangeApiGateway& EmailChangePageState::gateway() {
  if (!gateway_)
    gateway_.emplace(makeGateway ? makeGateway() : services::EmailChangeApiGateway::standard());
  return *gateway_;
}

// Signals even when the step stays the same, because callers change other fields first and rely on
// this one signal to publish them.
void EmailChangePageState::show(Step step) {
  const bool moved = step_ != step;
  step_ = step;
  if (moved) qDebug().noquote() << "[EMAIL CHANGE] step" << this->step();
  Q_EMIT changed();
}

void EmailChangePageState::setErrorText(std::optional<Text> text) {
  error_ = std::move(text);
  if (error_) qDebug().noquote() << "[EMAIL CHANGE] error" << error_->key;
  Q_EMIT changed();
}

// Anything but "apple", including a state not yet read, is named Google. This agrees with the
// fallback in reauthThenStart_ and runReauth_.
QString EmailChangePageState::providerName() const {
  return state_ && state_->provider == QLatin1String("apple") ? QStringLiteral("Apple")
                                                              : QStringLiteral("Google");
}

// Until the state is known a password is asked for; only an explicit provider confirmation lifts
// that. start_ uses the same test to decide whether to send one.
bool EmailChangePageState::needsPassword() const {
  return !state_ || state_->confirm != EmailChangeConfirm::provider;
}

// True only when the provider confirms and its last sign-in is no longer fresh. It turns the main
// button into the provider's, matching the branch submitForm_ takes.
bool EmailChangePageState::reauthNeeded() const {
  return state_ && state_->confirm == EmailChangeConfirm::provider && !state_->providerFresh;
}

QString EmailChangePageState::errorText() const {
  return error_ ? translated(*error_) : QString();
}

QString EmailChangePageState::currentText() const {
  return translated({QStringLiteral("email_change_current"),
                     {{QStringLiteral("email"), state_ ? state_->email : QString()}}});
}

QString EmailChangePageState::reauthText() const {
  return translated(
      {QStringLiteral("email_change_reauth_text"), {{QStringLiteral("provider"), providerName()}}});
}

QString EmailChangePageState::mainButtonText() const {
  if (reauthNeeded())
    return translated({QStringLiteral("email_change_reauth_button"),
                       {{QStringLiteral("provider"), providerName()}}});
  return translated({QStringLiteral("email_change_get_code"), {}});
}

QString EmailChangePageState::hintText() const {
  return translated({state_ && state_->typoFix ? QStringLiteral("email_change_hint_typo")
                                               : QStringLiteral("email_change_hint"),
                     {}});
}

EmailChangePageState::Text EmailChangePageState::codeSent() const {
  // The account state's lifetime comes first, then the challenge's own. With neither the value is
  // 0, which minutesOf shows as 1 minute; 600 seconds show as 10.
  const long long ttl = state_ ? state_->codeTtlSeconds : challenge_ ? challenge_->expiresIn : 0;
  return {QStringLiteral("email_change_code_sent"),
          {{QStringLiteral("email"), challenge_ ? challenge_->newEmailMasked : QString()},
           {QStringLiteral("minutes"), QString::number(minutesOf(ttl))}}};
}

QString EmailChangePageState::codeSentText() const {
  return translated(codeSent());
}

int EmailChangePageState::codeLength() const {
  // The clamp keeps a length of 0 or a huge one from breaking the input limit and the hint: 0
  // becomes 1, 100 becomes 32. Without a challenge 6 applies.
  return challenge_ ? static_cast<int>(std::clamp<long long>(challenge_->codeLength, 1, 32)) : 6;
}

QString EmailChangePageState::codeHint() const {
  QStringList bullets;
  for (int i = 0; i < codeLength(); ++i) bullets << QStringLiteral("\u2022");
  return bullets.join(' ');
}

QString EmailChangePageState::resendText() const {
  return translated({QStringLiteral("email_change_resend_in"),
                     {{QStringLiteral("seconds"), QString::number(resendLeft_)}}});
}

EmailChangePageState::Text EmailChangePageState::unavailable() const {
  return failureText(failure_.value_or(EmailChangeFailure{QStringLiteral("error"), {}, {}}));
}

QString EmailChangePageState::unavailableText() const {
  return translated(unavailable());
}

// No retry where another read is not the way on: when the user has to sign in, or after a sign-in
// with a different account.
bool EmailChangePageState::showRetry() const {
  return !signInNeeded_ && !(failure_ && failure_->errorCode == QLatin1String("other_account"));
}

QString EmailChangePageState::successText() const {
  if (!confirmedAddress_) return {};
  return translated(
      {QStringLiteral("email_change_success"), {{QStringLiteral("email"), *confirmedAddress_}}});
}

int EmailChangePageState::stepperPosition() const {
  switch (step_) {
    case Step::code:
      return 1;
    case Step::done:
      return 3;
    default:
      return 0;
  }
}

// Codes whose text carries arguments are handled apart from the table, which maps a code to a key
// without any. A code found in neither gives the generic text, so a new server code still shows
// something.
EmailChangePageState::Text EmailChangePageState::failureText(
    const EmailChangeFailure& failure) const {
  const QString& code = failure.errorCode;
  static const std::map<QString, QString> plain{
      {QStringLiteral("invalid_email"), QStringLiteral("email_change_err_invalid_email")},
      {QStringLiteral("same_email"), QStringLiteral("email_change_err_same_email")},
      {QStringLiteral("password_required"), QStringLiteral("email_change_err_password_required")},
      {QStringLiteral("invalid_password"), QStringLiteral("email_change_err_invalid_password")},
      {QStringLiteral("session_confirmation_required"), QStringLiteral("email_change_err_session")},
      {QStringLiteral("account_unavailable"),
       QStringLiteral("email_change_err_account_unavailable")},
      {QStringLiteral("email_change_unavailable"), QStringLiteral("email_change_err_unavailable")},
      {QStringLiteral("not_supported"), QStringLiteral("email_change_err_unavailable")},
      {QStringLiteral("code_expired"), QStringLiteral("email_change_err_code_expired")},
      {QStringLiteral("email_unavailable"), QStringLiteral("email_change_err_email_unavailable")},
      {QStringLiteral("other_account"), QStringLiteral("email_change_err_other_account")},
      {QStringLiteral("network"), QStringLiteral("email_change_err_network")},
  };
  if (code == QLatin1String("provider_reauth_required"))
    return {QStringLiteral("email_change_reauth_text"),
            {{QStringLiteral("provider"), providerName()}}};
  // Without a waiting time from the server 3600 seconds are assumed, shown as 60 minutes.
  if (code == QLatin1String("email_change_rate_limited"))
    return {QStringLiteral("email_change_err_rate_limited"),
            {{QStringLiteral("minutes"),
              QString::number(minutesOf(failure.retryAfter.value_or(3600)))}}};
  if (code == QLatin1String("invalid_code")) {
    // An unknown number of attempts takes a text without a count, so no number is made up. A known
    // 0 is shown as 0.
    if (!failure.attemptsLeft) return {QStringLiteral("email_change_err_invalid_code_plain"), {}};
    return {QStringLiteral("email_change_err_invalid_code"),
            {{QStringLiteral("count"), QString::number(*failure.attemptsLeft)}}};
  }
  if (const auto it = plain.find(code); it != plain.end()) return {it->second, {}};
  return {QStringLiteral("email_change_err_generic"), {}};
}

void EmailChangePageState::logEvent(const std::string& name, nlohmann::ordered_json extra) {
  nlohmann::ordered_json properties{{"source", source_.toStdString()}};
  if (state_) {
    properties["confirm"] = services::emailChangeConfirmName(state_->confirm);
    properties["typo_fix"] = state_->typoFix;
  }
  // Extras are written last, so one with the same key replaces a common property.
  for (auto it = extra.begin(); it != extra.end(); ++it) properties[it.key()] = it.value();
  services::AppActionEvents::send(name, std::move(properties));
}

void EmailChangePageState::reportFailure(const EmailChangeFailure& failure) {
  logEvent("email_change_result", {{"result", resultWord(failure.errorCode)},
                                {"error_code", failure.errorCode.toStdString()}});
}

// A page shown again does not reload. Only this path passes true to load_, so the opened event is
// sent once, however often the user retries.
void EmailChangePageState::shown() {
  if (loaded_) return;
  loaded_ = true;
  async::detach(load_(true));
}

void EmailChangePageState::retry() {
  async::detach(load_(false));
}

async::Task<> EmailChangePageState::load_(bool first) {
  auto life = life_;
  step_ = Step::loading;
  error_.reset();
  signInNeeded_ = false;
  qDebug().noquote() << "[EMAIL CHANGE] step loading";
  Q_EMIT changed();
  auto reading = gateway().state();
  auto result = co_await std::move(reading);
  if (!*life) co_return;
  if (result.data) {
    state_ = std::move(result.data);
    failure_.reset();
    // Sent after state_ is filled, so the event carries the confirmation kind and the typo flag.
    // After a failed first read it goes out without them.
    if (first) logEvent("email_change_opened");
    if (state_->pending) {
      challenge_ = services::EmailChangeChallenge::fromPending(*state_->pending);
      // The full address behind a challenge restored from the server is not known here. Leaving it
      // empty makes start_(true) return to the form instead of sending a blank address.
      requestedAddress_.clear();
      startResendTimer(state_->pending->resendIn);
      show(Step::code);
    } else {
      show(Step::form);
    }
    co_return;
  }
  failure_ = result.failure;
  if (first) logEvent("email_change_opened");
  // This failure asks for a sign-in rather than a retry, and showRetry follows the flag.
  signInNeeded_ = failure_ && failure_->errorCode == QLatin1String("session_confirmation_required");
  qDebug().noquote() << "[EMAIL CHANGE] unavailable:" << (failure_ ? failure_->errorCode : "?");
  show(Step::unavailable);
}

void EmailChangePageState::submitForm() {
  async::detach(submitForm_());
}

async::Task<> EmailChangePageState::submitForm_() {
  // Tested before validateForm, which replaces error_ and would disturb the page during a running
  // request.
  if (busy_) co_return;
  if (!validateForm()) co_return;
  // Goes straight to the request unless the provider must confirm and its sign-in is stale. With
  // no state read yet the password path applies, as in needsPassword.
  if (!state_ || state_->confirm != EmailChangeConfirm::provider || state_->providerFresh) {
    auto started = start_(false);
    co_await std::move(started);
  } else {
    auto started = reauthThenStart_();
    co_await std::move(started);
  }
}

bool EmailChangePageState::validateForm() {
  const QString address = newEmail_.trimmed();
  std::optional<Text> failed;
  if (!emailShape().match(address).hasMatch())
    failed = Text{QStringLiteral("email_change_err_invalid_email"), {}};
  else if (state_ && address.toLower() == state_->email.toLower())
    failed = Text{QStringLiteral("email_change_err_same_email"), {}};
  else if (needsPassword() && password_.isEmpty())
    failed = Text{QStringLiteral("email_change_err_password_required"), {}};
  setErrorText(failed);
  return !failed;
}

void EmailChangePageState::resend() {
  async::detach(start_(true));
}

async::Task<> EmailChangePageState::start_(bool resend) {
  if (resend && requestedAddress_.isEmpty()) {
    toForm();
    co_return;
  }
  if (busy_) co_return;
  auto life = life_;
  // A resend repeats the address the server accepted, not the field, which may have been edited
  // since.
  const QString address = resend ? requestedAddress_ : newEmail_.trimmed();
  busy_ = true;
  error_.reset();
  Q_EMIT changed();
  std::optional<QString> password;
  // Stays empty, rather than an empty string, when the provider confirms.
  if (needsPassword()) password = password_;
  auto starting = gateway().start(AppLocale::code(), address, password, source_);
  auto result = co_await std::move(starting);
  if (!*life) co_return;
  if (result.data) {
    logEvent("email_change_code_requested", {{"resend", resend}});
    challenge_ = std::move(result.data);
    // Stored only on success, so a refused address is never the one a resend repeats.
    requestedAddress_ = address;
    // Runs after challenge_ is replaced, because setCode cuts to that challenge's length. Digits
    // typed for the earlier code are dropped.
    setCode({});
    startResendTimer(challenge_->resendIn);
    busy_ = false;
    show(Step::code);
    co_return;
  }
  const EmailChangeFailure failure =
      result.failure.value_or(EmailChangeFailure{QStringLiteral("error"), {}, {}});
  reportFailure(failure);
  busy_ = false;
  // The server's answer overrides the state read earlier: marking the provider as stale makes
  // reauthNeeded() true, so the form offers the provider sign-in next.
  if (failure.errorCode == QLatin1String("provider_reauth_required")) {
    if (state_) {
      state_->confirm = EmailChangeConfirm::provider;
      state_->providerFresh = false;
      step_ = Step::form;
    }
  } else if (failure.errorCode == QLatin1String("invalid_password") ||
             failure.errorCode == QLatin1String("password_required")) {
    // Set directly, without show(), as setErrorText below sends the signal. For a resend this also
    // leads from the code step back to the form, where the password can be typed again.
    step_ = Step::form;
    setPassword({});
  }
  setErrorText(failureText(failure));
}

async::Task<> EmailChangePageState::reauthThenStart_() {
  auto life = life_;
  const QString provider =
      state_ && !state_->provider.isEmpty() ? state_->provider : QStringLiteral("google");
  const std::string name = provider.toStdString();
  logEvent("email_change_reauth_started", {{"provider", name}});
  busy_ = true;
  Q_EMIT changed();
  // Starting from failed means an exception below needs no handling beyond the log line, and busy_
  // is still released afterwards.
  EmailChangeReauth outcome = EmailChangeReauth::failed;
  try {
    auto reauth = runReauth_(provider);
    outcome = co_await std::move(reauth);
  } catch (const std::exception& e) {
    qWarning().noquote() << "[EMAIL CHANGE] re-authentication failed:" << e.what();
  }
  if (!*life) co_return;
  const char* word = outcome == EmailChangeReauth::ok          ? "ok"
                     : outcome == EmailChangeReauth::cancelled ? "cancelled"
                                                               : "failed";
  logEvent("email_change_reauth_result", {{"provider", name}, {"result", word}});
  // Must be cleared before start_ is called, which returns at once while busy_ is set.
  busy_ = false;
  switch (outcome) {
    case EmailChangeReauth::ok: {
      Q_EMIT changed();
      auto started = start_(false);
      co_await std::move(started);
      break;
    }
    case EmailChangeReauth::cancelled:
      Q_EMIT changed();
      break;
    case EmailChangeReauth::failed:
      setErrorText(Text{QStringLiteral("email_change_err_reauth_failed"),
                        {{QStringLiteral("provider"), providerName()}}});
      break;
    case EmailChangeReauth::otherAccount:
      // failure_ supplies the text of the unavailable step and, through this code, hides the retry
      // button.
      failure_ = EmailChangeFailure{QStringLiteral("other_account"), {}, {}};
      signInNeeded_ = false;
      show(Step::unavailable);
      break;
  }
}

async::Task<EmailChangeReauth> EmailChangePageState::runReauth_(QString provider) {
  const std::optional<QString> before = MyAPI::accountKey();
  // Lives in the coroutine across the await, so the restriction holds for as long as the login
  // page is open.
  const SameOwnerHold hold;
  auto pushed = account::push(
      account::kLoginRoute,
      {{QStringLiteral("autoStart"),
        provider == QLatin1String("apple") ? QStringLiteral("apple") : QStringLiteral("google")}});
  const QVariant result = co_await std::move(pushed);
  const bool refused = hold.refused();
  // Only a real boolean true counts as signed in; toBool alone would also accept other types, such
  // as a non-empty string. A refusal seen by the hold tells a wrong account from a plain cancel.
  if (!(result.typeId() == QMetaType::Bool && result.toBool()))
    co_return refused ? EmailChangeReauth::otherAccount : EmailChangeReauth::cancelled;
  // A second guard after a successful sign-in: the account key must be the one from before.
  // Without an earlier key there is nothing to compare.
  if (before && MyAPI::accountKey() != before) co_return EmailChangeReauth::otherAccount;
  co_return EmailChangeReauth::ok;
}

void EmailChangePageState::confirm() {
  async::detach(confirm_());
}

async::Task<> EmailChangePageState::confirm_() {
  if (busy_ || !challenge_) co_return;
  auto life = life_;
  const QString code = code_.trimmed();
  // An incomplete code stops here, so "12345" for a six-digit challenge does not reach the server,
  // which counts attempts.
  if (code.size() != codeLength()) {
    setErrorText(Text{QStringLiteral("email_change_err_code_length"), {}});
    co_return;
  }
  logEvent("email_change_code_submitted");
  busy_ = true;
  error_.reset();
  Q_EMIT changed();
  auto confirming = gateway().confirm(challenge_->challengeId, code);
  auto result = co_await std::move(confirming);
  if (!*life) co_return;
  if (result.data) {
    // Marks the flow as finished, so a later back() does not log a cancel.
    closing_ = true;
    stopResendTimer();
    logEvent("email_change_result", {{"result", "changed"}});
    busy_ = false;
    confirmedAddress_ = result.data->email;
    // The address changed but the new session is not in force: the old one
    // may already be gone, so the user is asked to sign in again.
    signInNeeded_ = !result.data->adopted;
    qDebug().noquote() << "[EMAIL CHANGE] confirmed" << (signInNeeded_ ? "(tokens not adopted)" : "");
    show(Step::done);
    co_return;
  }
  const EmailChangeFailure failure =
      result.failure.value_or(EmailChangeFailure{QStringLiteral("error"), {}, {}});
  reportFailure(failure);
  busy_ = false;
  // Every failed confirmation empties the field, so the next try starts from a blank code.
  setCode({});
  if (failure.errorCode == QLatin1String("code_expired")) {
    stopResendTimer();
    // Stopping the timer leaves the count where it was; zero ends the wait, since the expired code
    // is of no more use.
    resendLeft_ = 0;
  } else if (failure.errorCode == QLatin1String("email_unavailable")) {
    // The address cannot be used, so its challenge is dropped and the user picks another on the
    // form.
    challenge_.reset();
    step_ = Step::form;
  }
  setErrorText(failureText(failure));
}

void EmailChangePageState::startResendTimer(long long seconds) {
  stopResendTimer();
  // Clamped before the narrowing to int: a negative wait becomes 0 and starts no timer, and
  // anything over a day becomes 86400. resendTotal_ keeps this value while resendLeft_ counts
  // down.
  const int value = static_cast<int>(std::clamp<long long>(seconds, 0, 24 * 3600));
  resendLeft_ = value;
  resendTotal_ = value;
  if (value > 0) {
    resendTimer_.setInterval(second);
    resendTimer_.start();
  }
  Q_EMIT changed();
}

void EmailChangePageState::stopResendTimer() {
  resendTimer_.stop();
}

void EmailChangePageState::resendTick() {
  if (!*life_) return;
  resendLeft_ = std::max(0, resendLeft_ - 1);
  // Going from 1 to 0 is the last tick; the timer then stops instead of signalling every second
  // without a change.
  if (resendLeft_ == 0) stopResendTimer();
  Q_EMIT changed();
}

// Drops the challenge and the typed code on the page only, without asking the server to cancel.
// The address and password fields stay filled for editing.
void EmailChangePageState::toForm() {
  stopResendTimer();
  challenge_.reset();
  setCode({});
  error_.reset();
  show(Step::form);
}

void EmailChangePageState::cancelCode() {
  logEvent("email_change_cancelled", {{"step", "code"}});
  // Set before the page is asked to close, so a back() that follows does not log the cancel twice.
  closing_ = true;
  // The cancel outlives the page: it runs on a copy of the gateway.
  if (challenge_)
    async::detach(cancelOn(std::make_shared<services::EmailChangeApiGateway>(gateway()),
                           challenge_->challengeId));
  if (*life_) Q_EMIT closeRequested(false);
}

void EmailChangePageState::signInAgain() {
  async::detach(signInAgain_());
}

async::Task<> EmailChangePageState::signInAgain_() {
  auto life = life_;
  // The session is confirmed or renewed by this account only: another
  // account's sign-in on the login page is refused there, and the page stays.
  QVariant result;
  {
    // The inner block ends the hold as soon as the login page returns, so the reload below runs
    // without it.
    const SameOwnerHold hold;
    auto pushed = account::push(account::kLoginRoute);
    result = co_await std::move(pushed);
  }
  if (!*life || !(result.typeId() == QMetaType::Bool && result.toBool())) co_return;
  // The address has already changed and only the session was missing, so the page closes with
  // success. From other steps the state is read afresh under the confirmed session.
  if (step_ == Step::done) {
    signInNeeded_ = false;
    Q_EMIT closeRequested(true);
    co_return;
  }
  auto loading = load_(false);
  co_await std::move(loading);
}

void EmailChangePageState::back() {
  // Leaving while loading, after success or once closing has begun is not a cancel. Every step
  // other than the code is reported as "form".
  if (step_ != Step::done && step_ != Step::loading && !closing_)
    logEvent("email_change_cancelled", {{"step", step_ == Step::code ? "code" : "form"}});
  closing_ = true;
  Q_EMIT closeRequested(step_ == Step::done);
}

}  // namespace tolvan::app
