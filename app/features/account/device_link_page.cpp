/*
 * Turns a link code into a screen and carries the user's decision to the server. The first setCode
 * queues load_, which fills info_ or error_; view() then derives the screen from loading_,
 * outcome_, the session and info_, so no separate screen state can fall out of step. decide_ and
 * decideMatch_ send the answer for code_ and set outcome_ only once the server has answered and
 * the pending code is cleared. Each coroutine holds its own copy of life_ and tests it after an
 * await before touching the page, which may be gone by then.
 */
#include "app/features/account/device_link_page.h"

#include <QDebug>

#include "app/features/account/account_routes.h"
#include "app/features/links/device_links.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/translate.h"
#include "app/widgets/kit_rules.h"

namespace tolvan::app {

using services::MyAPI;

namespace {

QString infoText(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

DeviceLinkPageState::DeviceLinkPageState(QObject* parent) : QObject(parent) {}

// Suspended coroutines share this flag, so they read false on resuming and leave without using the
// destroyed object.
DeviceLinkPageState::~DeviceLinkPageState() {
  *life_ = false;
}

void DeviceLinkPageState::setCode(const QString& code) {
  // The first call passes even when the code equals the empty default; otherwise load_ would not
  // be queued and loading_ would stay true.
  if (code == code_ && loaded_) return;
  code_ = code;
  Q_EMIT codeChanged();
  if (!loaded_) {
    loaded_ = true;
    // After the page's bindings are set, not inside one of them.
    QMetaObject::invokeMethod(this, &DeviceLinkPageState::load, Qt::QueuedConnection);
  }
}

// The order of the tests matters. After a decision info_ still holds the request as it was
// fetched, so outcome_ must win over "confirm". A request that was read but is no longer pending
// falls through to "error", for which load_ has set the text.
QString DeviceLinkPageState::view() const {
  if (loading_) return QStringLiteral("loading");
  if (outcome_) return QStringLiteral("outcome");
  if (!MyAPI::auth()) return QStringLiteral("signIn");
  if (info_ && info_->isPending()) return QStringLiteral("confirm");
  return QStringLiteral("error");
}

QString DeviceLinkPageState::outcomeName() const {
  if (!outcome_) return {};
  switch (*outcome_) {
    case Outcome::approved:
      return QStringLiteral("approved");
    case Outcome::denied:
      return QStringLiteral("denied");
    case Outcome::mismatch:
      return QStringLiteral("mismatch");
  }
  return {};
}

QStringList DeviceLinkPageState::matchOptions() const {
  QStringList options;
  if (info_)
    for (const auto& o : info_->matchOptions) options << infoText(o);
  return options;
}

void DeviceLinkPageState::setTypedCode(const QString& text) {
  if (text == typedCode_) return;
  typedCode_ = text;
  Q_EMIT changed();
}

bool DeviceLinkPageState::typedMatches() const {
  // With two or more numbers on offer typing never allows an approval, so decide(false) is refused
  // as well and the choice has to come through decideMatch.
  if (!info_ || needsMatch()) return false;
  // Any non-blank text is enough here, because the server compares the number.
  if (typesNumber()) return !typedCode_.trimmed().isEmpty();
  const auto typed = DeviceLinks::valid(typedCode_);
  // Both codes pass through the same check before they are compared. Testing typed first keeps two
  // rejected codes from counting as equal.
  return typed && typed == DeviceLinks::valid(code_);
}

QString DeviceLinkPageState::deviceName() const {
  return info_ ? infoText(info_->deviceName) : QString();
}

// Empty facts are left out before joining, so no stray separator appears: a platform and a version
// without an install give "platform · version".
QString DeviceLinkPageState::platformLine() const {
  if (!info_) return {};
  QStringList parts;
  if (!info_->platform.empty()) parts << platformLabel(infoText(info_->platform));
  if (!info_->appVersion.empty()) parts << infoText(info_->appVersion);
  if (!info_->install.empty()) parts << installLabel(infoText(info_->install));
  return parts.join(QStringLiteral(" · "));
}

QString DeviceLinkPageState::place() const {
  return info_ ? infoText(info_->place()) : QString();
}

QString DeviceLinkPageState::ip() const {
  return info_ ? infoText(info_->ip) : QString();
}

QString DeviceLinkPageState::timeText() const {
  if (!info_ || !info_->createdAt) return {};
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(info_->createdAt->sinceEpoch());
  return when(QDateTime::fromMSecsSinceEpoch(ms.count()), now());
}

QString DeviceLinkPageState::when(const QDateTime& time, const QDateTime& now) {
  const QDateTime local = time.toLocalTime();
  const QString hhmm = local.toString(QStringLiteral("HH:mm"));
  // Counts date changes, not hours: 23:50 seen at 00:10 is twenty minutes old but gives 1, so
  // "yesterday". A time dated tomorrow gives -1 and takes the day and month form below.
  const qint64 days = local.date().daysTo(now.toLocalTime().date());
  if (days == 0)
    return services::tr(QStringLiteral("login_approval_today")).replace("{time}", hhmm);
  if (days == 1)
    return services::tr(QStringLiteral("login_approval_yesterday")).replace("{time}", hhmm);
  return local.toString(QStringLiteral("dd.MM")) + QStringLiteral(", ") + hhmm;
}

void DeviceLinkPageState::load() {
  async::detach(load_());
}

async::Task<> DeviceLinkPageState::load_() {
  auto life = life_;
  // No error is set here, since view() answers "signIn" while there is no session.
  if (!MyAPI::auth()) {
    loading_ = false;
    Q_EMIT changed();
    co_return;
  }
  auto resultTask = MyAPI::deviceLinkInfo(code_);
  const auto result = co_await std::move(resultTask);
  if (!*life) co_return;
  loading_ = false;
  if (result.isSuccess() && result.data) {
    // A used request stays in info_ beside its error, so its facts remain readable; only a failed
    // fetch clears them.
    info_ = *result.data;
    error_ = info_->isPending()
                 ? std::nullopt
                 : std::optional<QString>(services::tr(QStringLiteral("device_link_error_used")));
  } else {
    info_.reset();
    error_ = result.message.value_or(services::tr(QStringLiteral("device_link_error_generic")));
  }
  Q_EMIT changed();
  qDebug().noquote() << QStringLiteral("[DEVICE LINK] shown view=") + view();
  if (info_ && info_->kind == "login" && info_->isPending())
    services::AppActionEvents::send("login_approval_confirm_shown",
                                    nlohmann::ordered_json{{"platform", info_->platform},
                                                           {"has_city", !info_->place().empty()}});
}

void DeviceLinkPageState::decide(bool deny) {
  if (busy_) return;
  async::detach(decide_(deny));
}

async::Task<> DeviceLinkPageState::decide_(bool deny) {
  auto life = life_;
  // Repeats the check behind typedMatches, so an approval is refused here whatever the page lets
  // the user press. A denial needs no typed text.
  if (!deny && !typedMatches()) {
    error_ = services::tr(QStringLiteral("device_link_code_wrong"));
    Q_EMIT changed();
    co_return;
  }
  // The one number the other device shows goes to the server to be checked.
  if (!deny && typesNumber()) {
    // Returns before the event and busy_ below, because decideMatch_ sends its own event and sets
    // busy_ itself.
    const QString typed = typedCode_.trimmed();
    auto matching = decideMatch_(typed);
    co_await std::move(matching);
    co_return;
  }
  if (isLogin())
    services::AppActionEvents::send(
        deny ? "login_approval_confirm_deny" : "login_approval_confirm_approve",
        nlohmann::ordered_json::object());
  busy_ = true;
  error_.reset();
  Q_EMIT changed();
  auto resultTask = MyAPI::approveDeviceLink(code_, deny);
  const auto result = co_await std::move(resultTask);
  if (!*life) co_return;
  if (!result.isSuccess()) {
    busy_ = false;
    error_ = result.message.value_or(services::tr(QStringLiteral("device_link_error_generic")));
    Q_EMIT changed();
    co_return;
  }
  // Reached only on success, so after a failure the pending code stays for another try. busy_
  // holds through the clearing, which keeps decide() from starting a second request.
  co_await DeviceLinks::instance().clearPendingCode();
  if (!*life) co_return;
  busy_ = false;
  outcome_ = deny ? Outcome::denied : Outcome::approved;
  qDebug().noquote() << QStringLiteral("[DEVICE LINK] outcome ") + outcomeName();
  Q_EMIT changed();
}

void DeviceLinkPageState::decideMatch(const QString& option) {
  if (busy_) return;
  async::detach(decideMatch_(option));
}

// The option is taken by value because the coroutine may outlive the string the caller passed.
async::Task<> DeviceLinkPageState::decideMatch_(QString option) {
  auto life = life_;
  services::AppActionEvents::send("login_approval_confirm_approve",
                                  nlohmann::ordered_json{{"match", true}});
  busy_ = true;
  error_.reset();
  Q_EMIT changed();
  auto resultTask = MyAPI::approveLoginMatch(code_, option);
  const auto result = co_await std::move(resultTask);
  if (!*life) co_return;
  // A mismatch is not a failure: it clears the pending code and ends in the outcome view, while a
  // failure leaves the request open with an error.
  if (result.outcome == services::LoginMatchOutcome::failed) {
    busy_ = false;
    error_ = result.message.value_or(services::tr(QStringLiteral("device_link_error_generic")));
    Q_EMIT changed();
    co_return;
  }
  co_await DeviceLinks::instance().clearPendingCode();
  if (!*life) co_return;
  busy_ = false;
  outcome_ = result.outcome == services::LoginMatchOutcome::approved ? Outcome::approved
                                                                     : Outcome::mismatch;
  qDebug().noquote() << QStringLiteral("[DEVICE LINK] outcome ") + outcomeName();
  Q_EMIT changed();
}

void DeviceLinkPageState::signIn() {
  async::detach(signIn_());
}

async::Task<> DeviceLinkPageState::signIn_() {
  auto life = life_;
  auto resultTask = account::push(account::kLoginRoute);
  const QVariant result = co_await std::move(resultTask);
  if (!*life || result.toBool() != true) co_return;
  // Now that a session exists, view() would answer "error" with info_ still empty; loading_ covers
  // the time until the facts arrive.
  loading_ = true;
  Q_EMIT changed();
  co_await load_();
}

void DeviceLinkPageState::close() {
  async::detach(close_());
}

async::Task<> DeviceLinkPageState::close_() {
  auto life = life_;
  co_await DeviceLinks::instance().clearPendingCode();
  if (!*life) co_return;
  // An empty outcome_ compares unequal, so closing without a decision reports false, as do a
  // denial and a mismatch.
  Q_EMIT closeRequested(outcome_ == Outcome::approved);
}

void DeviceLinkPageState::changePassword() {
  async::detach(account::push(account::kResetRoute));
}

}  // namespace tolvan::app
