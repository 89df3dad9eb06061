/*
 * Lists the account's sessions as ready-made text cards and ends them through MyAPI. The
 * Q_INVOKABLE methods detach coroutines that set their flags, emit changed, await the server and
 * then check life_ before touching the object again. Both disconnect paths trim sessions_
 * themselves and then finish in load_, which replaces the list with the server's. A failed call
 * leaves the list as it was and puts the reply's message into error_.
 */
#include "app/pages/settings/devices_page.h"

#include <QLocale>
#include <QTimeZone>

#include "app/localization/app_language.h"
#include "app/localization/translations.h"
#include "app/pages/settings/settings_page.h"
#include "app/services/my_api.h"
#include "app/services/trial_offer_analytics.h"
#include "app/widgets/kit_rules.h"

namespace tolvan::app {

using services::MyAPI;

namespace {

QString say(const QString& key, const QVariantMap& args = {}) {
  return Translations::instance().t(key, args);
}

QString text(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

DevicesPageState::DevicesPageState(QObject* parent) : QObject(parent) {
  // The lambda holds its own share of the flag, because destroyed is emitted from the QObject
  // destructor, when life_ itself no longer exists.
  connect(this, &QObject::destroyed, [life = life_] { *life = false; });
}

QString DevicesPageState::loginMethodLabel(const QString& method) {
  static const QStringList known{"password", "qr", "google", "apple", "telegram", "link"};
  const QString lower = method.toLower();
  // Matching ignores case, so "Google" uses the key devices_login_google. A method outside the
  // list is shown just as it came, with its own capitals.
  return known.contains(lower) ? say(QStringLiteral("devices_login_") + lower) : method;
}

QString DevicesPageState::deviceTitle(const models::AccountSession& s) {
  // A session without a device name is titled by its platform.
  return s.deviceName.empty() ? platformLabel(text(s.platform)) : text(s.deviceName);
}

QString DevicesPageState::buildLine(const models::AccountSession& s) {
  QStringList parts;
  const QString platform = platformLabel(text(s.platform));
  if (!platform.isEmpty()) parts << platform;
  if (!s.appVersion.empty())
    parts << say("devices_app_version", {{"version", SettingsPageState::versionLabel(text(s.appVersion))}});
  if (!s.install.empty()) parts << installLabel(text(s.install));
  return parts.join(QStringLiteral(" · "));
}

QString DevicesPageState::dateTime(const std::optional<models::DateTime>& at, const QString& language) {
  if (!at) return {};
  const QDateTime utc = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(at->sinceEpoch()).count(), QTimeZone::utc());
  // A UTC time is shifted to this computer's zone: 12:00 UTC shows as 14:00 at UTC+2. For other
  // times the date and clock digits are kept and only labelled local, so 12:00 stays 12:00;
  // converting them would shift them wrongly.
  const QDateTime local = at->isUtc() ? utc.toLocalTime() : QDateTime(utc.date(), utc.time());
  const QLocale locale(canonicalLanguageCode(primaryLanguage(language)));
  return locale.toString(local.date(), QStringLiteral("d MMM yyyy")) + QStringLiteral(", ") +
         locale.toString(local.time(), QStringLiteral("HH:mm"));
}

QVariantList DevicesPageState::sessions() const {
  QVariantList cards;
  const QString language = Translations::instance().locale();
  for (const auto& s : sessions_) {
    const QString lastSeen = dateTime(s.lastSeenAt, language);
    const QString created = dateTime(s.createdAt, language);
    cards << QVariantMap{
        {"id", qint64(s.id)},
        {"current", s.current},
        {"title", deviceTitle(s)},
        {"build", buildLine(s)},
        {"ip", s.ip.empty() ? QString() : say("devices_ip", {{"ip", text(s.ip)}})},
        {"login", say("devices_login_method", {{"method", loginMethodLabel(text(s.loginMethod))}})},
        {"lastSeen", lastSeen.isEmpty() ? QString() : say("devices_last_seen", {{"date", lastSeen}})},
        {"signedIn", created.isEmpty() ? QString() : say("devices_signed_in_on", {{"date", created}})},
        {"busy", busy_ == s.id},
    };
  }
  return cards;
}

// Sessions not marked current; disconnectOthers_ drops the same set from the list after success.
int DevicesPageState::othersCount() const {
  return int(std::count_if(sessions_.begin(), sessions_.end(),
                           [](const models::AccountSession& s) { return !s.current; }));
}

void DevicesPageState::start() {
  services::TrialOfferAnalytics::screenView(QStringLiteral("devices"));
  async::detach(load_());
}

async::Task<> DevicesPageState::load_() {
  // This local share of the flag outlives the page. After the await it is the only thing that may
  // be read until it has proved true.
  auto life = life_;
  auto pending = MyAPI::getAccountSessions();
  const auto result = co_await std::move(pending);
  if (!*life) co_return;
  loading_ = false;
  // Success without data keeps the previous list instead of emptying it.
  if (result.isSuccess() && result.data) sessions_ = *result.data;
  error_ = result.isSuccess() ? QString() : result.message.value_or(QString());
  Q_EMIT changed();
}

void DevicesPageState::reload() {
  async::detach(reload_());
}

async::Task<> DevicesPageState::reload_() {
  // The loading state is only raised for an empty list, so a reload with cards present leaves them
  // in view.
  loading_ = sessions_.empty();
  message_.clear();
  Q_EMIT changed();
  co_await load_();
}

void DevicesPageState::disconnect(qint64 id) {
  async::detach(disconnect_(id));
}

async::Task<> DevicesPageState::disconnect_(qint64 id) {
  auto life = life_;
  busy_ = id;
  message_.clear();
  error_.clear();
  Q_EMIT changed();
  auto pending = MyAPI::revokeAccountSession(id);
  const auto result = co_await std::move(pending);
  if (!*life) co_return;
  // busy_ holds one id. If 5 is being ended and 7 is started meanwhile, busy_ is 7 when the reply
  // for 5 arrives, and it must stay so until 7 is answered.
  if (busy_ == id) busy_.reset();
  if (!result.isSuccess()) {
    error_ = result.message.value_or(QString());
    Q_EMIT changed();
    co_return;
  }
  std::erase_if(sessions_, [id](const models::AccountSession& s) { return s.id == id; });
  message_ = say("devices_disconnected_message");
  Q_EMIT changed();
  // load_ does not touch message_, so the confirmation survives this second read; going through
  // reload_ would clear it. The await before it has already been covered by the life check, and
  // load_ makes its own.
  co_await load_();
}

void DevicesPageState::disconnectOthers() {
  async::detach(disconnectOthers_());
}

async::Task<> DevicesPageState::disconnectOthers_() {
  auto life = life_;
  revokingOthers_ = true;
  message_.clear();
  error_.clear();
  Q_EMIT changed();
  auto pending = MyAPI::revokeOtherAccountSessions();
  const auto result = co_await std::move(pending);
  if (!*life) co_return;
  revokingOthers_ = false;
  if (!result.isSuccess()) {
    error_ = result.message.value_or(QString());
    Q_EMIT changed();
    co_return;
  }
  std::erase_if(sessions_, [](const models::AccountSession& s) { return !s.current; });
  // The count is the one the server reports, with 0 when the reply carries none; it is not taken
  // from the trimmed cards.
  message_ = say("devices_disconnected_others_message", {{"count", result.data.value_or(0)}});
  Q_EMIT changed();
  co_await load_();
}

}  // namespace tolvan::app
