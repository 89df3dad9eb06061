/*
 * Presents the deletion of an account as data for the page: a list of controls, billing notices
 * and signals. The controller in flow_ holds the stage, the confirmation and its error, while this
 * class adds the entered texts, the billing read and the final alert. shown() creates flow_ and
 * starts both loads, and a pressed button comes back through act() by its key. A deletion goes
 * from confirmDelete_() through answerAlert() to delete_(), with deleting_ true all the way, which
 * hides the buttons and refuses a second start.
 */
#include "app/features/account/delete_account_page.h"

#include <QDebug>

#include "app/features/account/account_routes.h"
#include "app/localization/app_locale.h"
#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/outbound_links.h"
#include "app/widgets/snack_bars.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

using services::AccountDeletionStage;
using services::MyAPI;
using Mode = models::AccountDeletionMode;

namespace {

QString t(const QString& key) {
  return Translations::instance().t(key);
}

QVariantMap line(const QString& key) {
  return {{QStringLiteral("kind"), QStringLiteral("line")},
          {QStringLiteral("key"), key},
          {QStringLiteral("text"), t(key)}};
}

// The key is both the text's name and what act() compares, so a new button needs a branch there or
// pressing it does nothing.
QVariantMap button(const QString& key) {
  return {{QStringLiteral("kind"), QStringLiteral("button")},
          {QStringLiteral("key"), key},
          {QStringLiteral("text"), t(key)}};
}

}  // namespace

DeleteAccountPageState::DeleteAccountPageState(QObject* parent) : QObject(parent) {}

DeleteAccountPageState::~DeleteAccountPageState() {
  dispose();
}

void DeleteAccountPageState::dispose() {
  // Makes the destructor's call do nothing when the page has already disposed of this object.
  if (!*life_) return;
  *life_ = false;
  // The listener captures this, so it must not outlive the object. A negative id means none was
  // added, as when shown() never ran.
  if (revisionListener_ >= 0) MyAPI::accountRevision().removeListener(revisionListener_);
  revisionListener_ = -1;
  if (flow_) {
    // Disconnected first, so a change signalled while the controller is disposed of no longer
    // reaches flowChanged().
    disconnect(flow_.get(), nullptr, this, nullptr);
    flow_->dispose();
  }
}

void DeleteAccountPageState::setPassword(const QString& text) {
  if (password_ == text) return;
  password_ = text;
  Q_EMIT fieldsChanged();
}

// Keeps the first six ASCII digits: "12-34 567" is reduced to "1234567" and then cut to "123456".
void DeleteAccountPageState::setCode(const QString& text) {
  QString digits;
  for (QChar c : text)
    if (c >= '0' && c <= '9') digits += c;
  digits.truncate(6);
  // Signals even when code_ stays the same but the text held more. With code_ "12" and the text
  // "12a", the field must be told to go back to "12".
  if (code_ == digits && digits == text) return;
  code_ = digits;
  Q_EMIT fieldsChanged();
}

// deleting_ is needed as well, because it covers the time the alert is open, when the controller
// has not started yet.
bool DeleteAccountPageState::busy() const {
  return deleting_ || (flow_ && flow_->busy);
}

bool DeleteAccountPageState::needsPassword() const {
  return flow_ && flow_->confirmation && flow_->confirmation->mode == Mode::password;
}

QString DeleteAccountPageState::stage() const {
  return flow_ ? QString::fromLatin1(services::accountDeletionStageName(flow_->stage))
               : QStringLiteral("loading");
}

void DeleteAccountPageState::setError(std::optional<QString> text) {
  error_ = std::move(text);
  Q_EMIT changed();
}

void DeleteAccountPageState::shown() {
  // flow_ marks the first show. It is kept after dispose(), so a later call does not start the
  // flow again.
  if (flow_) return;
  services::AccountDeletionController::Launch opener = launch;
  if (!opener)
    opener = [](QUrl uri) -> async::Task<bool> {
      // Fully encoded, so percent-escapes in the address reach the browser instead of being partly
      // decoded for display.
      auto opened = launchUrl(uri.toString(QUrl::FullyEncoded));
      co_return co_await std::move(opened);
    };
  flow_ = std::make_unique<services::AccountDeletionController>(
      std::make_shared<services::AccountDeletionApiGateway>(), std::move(opener));
  if (pollIntervalForTesting) flow_->pollInterval = *pollIntervalForTesting;
  // Connected before the loads start, so their first change is not missed.
  connect(flow_.get(), &services::AccountDeletionController::changed, this,
          &DeleteAccountPageState::flowChanged);
  revisionListener_ =
      MyAPI::accountRevision().addListener([this](const int&) { sessionChanged(); });
  services::AppActionEvents::send("account_delete_started", nlohmann::ordered_json::object());
  qDebug().noquote() << "[DELETE ACCOUNT] page shown";
  // The two loads run independently, and controls() offers no button until both are finished.
  async::detach(loadProvider_());
  async::detach(loadBilling_());
}

void DeleteAccountPageState::loadProvider() {
  async::detach(loadProvider_());
}

async::Task<> DeleteAccountPageState::loadProvider_() {
  if (!flow_) co_return;
  auto loading = flow_->load();
  co_await std::move(loading);
}

void DeleteAccountPageState::loadBilling() {
  async::detach(loadBilling_());
}

async::Task<> DeleteAccountPageState::loadBilling_() {
  auto life = life_;
  billingLoading_ = true;
  Q_EMIT changed();
  // Stays default-constructed when the read fails or exceeds billingWait. The flag is cleared
  // either way, so missing billing data does not block the deletion.
  models::AccountDeletionBilling billing;
  try {
    auto reading = async::timeout(MyAPI::getAccountDeletionBilling(), billingWait);
    billing = co_await std::move(reading);
  } catch (const std::exception& e) {
    qDebug().noquote() << "[DELETE ACCOUNT] billing unavailable:" << e.what();
  }
  if (!*life) co_return;
  billing_ = std::move(billing);
  billingLoading_ = false;
  Q_EMIT changed();
}

void DeleteAccountPageState::lifecycle(bool resumed) {
  if (!flow_) return;
  flow_->foreground(resumed);
  // The user may come back from a subscription page, so billing is read again. It is skipped
  // during other work, partly because billingLoading_ would hide the controls.
  if (resumed && !billingLoading_ && !deleting_ && !flow_->busy) async::detach(loadBilling_());
}

void DeleteAccountPageState::sessionChanged() {
  // What was typed belongs to the previous session, so it is dropped before the controller hears
  // of the change.
  setPassword({});
  setCode({});
  if (flow_) flow_->sessionChanged();
}

void DeleteAccountPageState::flowChanged() {
  if (!*life_) return;
  // A code has no use outside its own stage, so leaving that stage empties the field.
  if (flow_ && flow_->stage != AccountDeletionStage::emailCode) setCode({});
  // The controller signals for more than stage changes; comparing with the last logged name keeps
  // the log to one line per change.
  if (const QString now = stage(); now != loggedStage_) {
    loggedStage_ = now;
    qDebug().noquote() << "[DELETE ACCOUNT] stage" << now;
  }
  Q_EMIT changed();
}

// Lists each subscription whose renewal is not "off", with a text key built from provider and
// renewal: "googleplay" and "unknown" give "delete_account_billing_googleplay_unknown". Apple
// entries always carry a manage link here, Google Play ones only when the renewal is "unknown".
// The list is empty while billing loads.
QVariantList DeleteAccountPageState::billingNotices() const {
  QVariantList notices;
  if (billingLoading_) return notices;
  for (const auto& s : billing_.subscriptions) {
    if (s.renewal == "off") continue;
    const QString provider = QString::fromStdString(s.provider);
    const QString key = QStringLiteral("delete_account_billing_") + provider + QLatin1Char('_') +
                        QString::fromStdString(s.renewal);
    QVariantMap notice{{QStringLiteral("key"), QStringLiteral("delete-billing-") + provider},
                       {QStringLiteral("textKey"), key},
                       {QStringLiteral("text"), t(key)}};
    if (s.provider == "apple") {
      notice[QStringLiteral("manageKey")] = QStringLiteral("delete_account_manage_apple");
      notice[QStringLiteral("manageText")] = t(QStringLiteral("delete_account_manage_apple"));
      notice[QStringLiteral("manageUrl")] = kAppleSubscriptions;
    } else if (s.provider == "googleplay" && s.renewal == "unknown") {
      notice[QStringLiteral("manageKey")] = QStringLiteral("delete_account_manage_google");
      notice[QStringLiteral("manageText")] = t(QStringLiteral("delete_account_manage_google"));
      notice[QStringLiteral("manageUrl")] = kGoogleSubscriptions;
    }
    notices.push_back(notice);
  }
  return notices;
}

// Builds the rows from top to bottom and returns early once a state allows no further action. The
// order of the tests is the priority: the error line, running work, an unknown outcome, session
// errors, a missing confirmation, then the stage.
QVariantList DeleteAccountPageState::controls() const {
  QVariantList list;
  if (!flow_) return list;
  const auto& error = flow_->error;
  if (error) {
    // A code the app has no text for reads as the general failure.
    const QString key = QStringLiteral("p05_") + *error;
    QVariantMap errorLine = line(key);
    // Relies on t() giving the key back when it has no text: for the error "abc" the text would be
    // "p05_abc" and is replaced, while the row keeps its own key.
    if (errorLine[QStringLiteral("text")].toString() == key)
      errorLine[QStringLiteral("text")] = t(QStringLiteral("p05_unknown_error"));
    list.push_back(errorLine);
  }
  if (deleting_ || flow_->busy || billingLoading_) return list;
  // No button is offered here, not even a retry, so the page cannot send a second deletion while
  // the result of the first is unknown.
  if (flow_->stage == AccountDeletionStage::outcomeUnknown) {
    list.push_back(line(QStringLiteral("p05_outcome_unknown_help")));
    return list;
  }
  if (error == QLatin1String("account_identity_changed")) return list;
  if (error == QLatin1String("session_confirmation_required")) {
    list.push_back(button(QStringLiteral("p05_sign_in_again")));
    return list;
  }
  const auto& confirmation = flow_->confirmation;
  if (!confirmation || confirmation->mode == Mode::unavailable) {
    // An error line already explains the state, so the general text is added only without one; the
    // retry button comes in both cases.
    if (!error) list.push_back(line(QStringLiteral("p05_confirmation_unavailable")));
    list.push_back(button(QStringLiteral("p05_retry")));
    return list;
  }
  if (confirmation->mode == Mode::sessionConfirmationRequired) {
    list.push_back(line(QStringLiteral("p05_session_confirmation_required")));
    list.push_back(button(QStringLiteral("p05_sign_in_again")));
    return list;
  }
  if (confirmation->mode == Mode::identityEnrollmentRequired)
    list.push_back(line(QStringLiteral("p05_enrollment_explanation")));
  else if (confirmation->mode == Mode::providerConfirmation)
    list.push_back(line(QStringLiteral("p05_provider_explanation")));
  const bool providerMode = confirmation->mode == Mode::identityEnrollmentRequired ||
                            confirmation->mode == Mode::providerConfirmation;
  // These two stages build their complete list and return. The others go on to the final button
  // below.
  switch (flow_->stage) {
    case AccountDeletionStage::browserPending:
      list.push_back(line(QStringLiteral("p05_browser_pending")));
      list.push_back(button(QStringLiteral("p05_check_status")));
      return list;
    case AccountDeletionStage::emailCode: {
      list.push_back(line(QStringLiteral("p05_email_code_help")));
      QVariantMap field{{QStringLiteral("kind"), QStringLiteral("codeField")},
                        {QStringLiteral("key"), QStringLiteral("p05-email-code")},
                        {QStringLiteral("text"), t(QStringLiteral("p05_email_code_label"))}};
      list.push_back(field);
      list.push_back(button(QStringLiteral("p05_complete_enrollment")));
      return list;
    }
    default:
      break;
  }
  if (flow_->stage == AccountDeletionStage::enrolled)
    list.push_back(line(QStringLiteral("p05_enrolled")));
  // Tested before providerMode, which is still true after the provider has verified the user; in
  // the other order the page would ask to open the provider again.
  if (flow_->stage == AccountDeletionStage::providerVerified) {
    list.push_back(line(QStringLiteral("p05_provider_verified")));
    list.push_back(button(QStringLiteral("confirm_delete")));
  } else if (providerMode) {
    list.push_back(button(QStringLiteral("p05_open_provider")));
  } else {
    list.push_back(button(QStringLiteral("delete")));
  }
  return list;
}

void DeleteAccountPageState::startLogin() {
  // The route is a parameter and not a capture: the coroutine keeps its own copy of parameters,
  // while the temporary lambda is gone after this statement. "Login" is none of the named routes,
  // so pageUrl() falls back to the login page.
  async::detach([](QString route) -> async::Task<> {
    auto pushed = account::push(route);
    co_await std::move(pushed);
  }(QStringLiteral("Login")));
}

void DeleteAccountPageState::act(const QString& key) {
  if (!flow_) return;
  if (key == QLatin1String("p05_sign_in_again")) {
    startLogin();
  } else if (key == QLatin1String("p05_retry")) {
    loadProvider();
  } else if (key == QLatin1String("p05_check_status")) {
    async::detach(flow_->poll());
  } else if (key == QLatin1String("p05_complete_enrollment")) {
    // Copied before the field is emptied, since setCode() overwrites code_.
    const QString entered = code_;
    setCode({});
    async::detach(flow_->enroll(entered));
  } else if (key == QLatin1String("confirm_delete")) {
    confirmDelete({});
  } else if (key == QLatin1String("p05_open_provider")) {
    async::detach(flow_->start(AppLocale::code()));
  } else if (key == QLatin1String("delete")) {
    confirmDelete(password_);
  }
}

void DeleteAccountPageState::confirmDelete(const QString& password) {
  async::detach(confirmDelete_(password));
}

// Sends no deletion itself: it checks the input and opens the alert, and answerAlert() decides
// what follows.
async::Task<> DeleteAccountPageState::confirmDelete_(QString password) {
  if (deleting_ || !flow_ || flow_->busy) co_return;
  // Without a confirmation the mode is unknown, so this press only loads it, and the user presses
  // again once the controls fit the mode.
  if (!flow_->confirmation) {
    auto loading = loadProvider_();
    co_await std::move(loading);
    co_return;
  }
  if (needsPassword()) {
    if (password.isEmpty()) {
      setError(t(QStringLiteral("please_enter_data")));
      co_return;
    }
    // Five characters are refused without a request, six go on to the alert.
    if (password.size() < 6) {
      setError(t(QStringLiteral("password_must_be_at_least_6_characters_long")));
      co_return;
    }
  }
  error_.reset();
  // Set before the alert shows, so busy() is true and the buttons are hidden while the user
  // decides.
  deleting_ = true;
  alertPassword_ = password;
  alertShown_ = true;
  Q_EMIT changed();
}

void DeleteAccountPageState::answerAlert(bool confirmed) {
  // A second answer to the same alert is ignored, so one alert starts at most one deletion.
  if (!alertShown_) return;
  alertShown_ = false;
  // Empties the member whatever the answer, so the password does not stay in it once the alert is
  // closed.
  const QString password = std::exchange(alertPassword_, QString());
  if (!confirmed) {
    deleting_ = false;
    Q_EMIT changed();
    return;
  }
  async::detach(delete_(password));
}

async::Task<> DeleteAccountPageState::delete_(QString password) {
  auto life = life_;
  deleting_ = true;
  Q_EMIT changed();
  const std::string provider =
      flow_->confirmation ? flow_->confirmation->provider : std::string("regular");
  services::AppActionEvents::send("account_delete_confirmed", {{"provider", provider}});
  std::optional<QString> sent;
  // Modes without a password pass no value at all instead of an empty string.
  if (needsPassword()) sent = password;
  auto deleting = flow_->deleteAccount(sent);
  co_await std::move(deleting);
  if (!*life) co_return;
  // Clears only the page's own message. A refusal by the controller stays in flow_->error, and
  // controls() shows it.
  error_.reset();
  // The outcome is read from the stage, as nothing is taken from the awaited call. At any other
  // stage the page stays open with its controls back.
  if (flow_->stage == AccountDeletionStage::deleted) {
    qDebug().noquote() << "[DELETE ACCOUNT] deleted";
    // The bar outlives the page, which closes now.
    SnackBars::instance().show(t(QStringLiteral("account_deleted")),
                               QStringLiteral("account-deleted"),
                               QStringLiteral("snackbar_message"), QStringLiteral("info"));
    deleting_ = false;
    Q_EMIT changed();
    Q_EMIT closeRequested(true);
    co_return;
  }
  deleting_ = false;
  Q_EMIT changed();
}

void DeleteAccountPageState::openSubscriptions(const QString& url) {
  async::detach(openSubscriptions_(url));
}

async::Task<> DeleteAccountPageState::openSubscriptions_(QString url) {
  auto life = life_;
  auto opening = launchUrl(url);
  const bool opened = co_await std::move(opening);
  // The page may have closed while the browser opened, so the failure is shown only if it still
  // exists.
  if (!opened && *life) setError(t(QStringLiteral("unexpected_error")));
}

}  // namespace tolvan::app
