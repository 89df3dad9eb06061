/*
 * Holds one purchase intent in memory and mirrors it as a JSON record in the preferences.
 * remember() and forget() change the members and notify before they wait for storage, so observers
 * see the new state even when saving fails. load() fills the members from the record unless an
 * intent is already there, and pendingFor() answers from memory alone.
 */
#include "app/services/purchased_service_intent.h"

#include <QDebug>
#include <nlohmann/json.hpp>

#include "app/services/shared_preferences.h"
#include "common/json/json_decode.h"

namespace tolvan::services {

namespace {
QString textOf(const nlohmann::json& value) {
  // A numeric id such as 42 becomes "42"; a string is taken without its quotes.
  return QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump());
}
}  // namespace

std::optional<QDateTime> PurchasedServiceIntent::at() const {
  if (!atMicros_) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(*atMicros_ / 1000, Qt::UTC);
}

PurchasedServiceIntent& PurchasedServiceIntent::instance() {
  static PurchasedServiceIntent intent;
  return intent;
}

async::Task<> PurchasedServiceIntent::load() {
  if (loaded_) co_return;
  // Set before the wait, so a second call returns at once instead of reading again.
  loaded_ = true;
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    const std::optional<QString> stored = prefs->getString(kPreferenceKey);
    // `serviceId_` is tested after the wait because remember() may have run during it.
    if (!stored || serviceId_) co_return;
    const auto record = ::orvix::json::Decode<nlohmann::json>(stored->toStdString());
    if (!record.is_object()) co_return;
    const QString id = record.contains("service_id") ? textOf(record["service_id"]).trimmed() : "";
    const QDateTime at = record.contains("at")
                             ? QDateTime::fromString(textOf(record["at"]), Qt::ISODateWithMs)
                             : QDateTime();
    // A record counts only as a whole: without an id or a readable time nothing is taken over.
    if (id.isEmpty() || !at.isValid()) co_return;
    serviceId_ = id;
    owner_ = record.contains("owner") ? textOf(record["owner"]) : QString();
    atMicros_ = at.toMSecsSinceEpoch() * 1000;
    notify();
  } catch (const std::exception& e) {
    qDebug("[PURCHASE INTENT] unreadable: %s", e.what());
  }
}

async::Task<> PurchasedServiceIntent::remember(std::optional<QString> serviceId, QString owner) {
  const QString id = serviceId.value_or(QString()).trimmed();
  if (id.isEmpty()) co_return;
  loaded_ = true;
  serviceId_ = id;
  owner_ = owner;
  atMicros_ = nowMicros();
  notify();
  // Built before the wait, since a forget() during it could clear the members; at() holds a value
  // because `atMicros_` was just set.
  nlohmann::ordered_json record;
  record["service_id"] = id.toStdString();
  record["owner"] = owner.toStdString();
  record["at"] = at()->toString(Qt::ISODateWithMs).toStdString();
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    co_await prefs->setString(kPreferenceKey, QString::fromStdString(record.dump()));
  } catch (const std::exception& e) {
    qDebug("[PURCHASE INTENT] not saved: %s", e.what());
  }
}

std::optional<QString> PurchasedServiceIntent::pendingFor(const QString& owner) const {
  if (!serviceId_ || !atMicros_) return std::nullopt;
  if (!owner_.isEmpty() && !owner.isEmpty() && owner_ != owner) return std::nullopt;
  // The bound is 259,200 × 1,000,000 = 259,200,000,000 microseconds; an age of exactly that still
  // counts.
  if (nowMicros() - *atMicros_ > kValidSeconds * 1'000'000) return std::nullopt;
  return serviceId_;
}

async::Task<> PurchasedServiceIntent::forget(std::optional<QString> serviceId) {
  // An id other than the current one leaves a newer intent untouched.
  if (!serviceId_ || (serviceId && *serviceId != *serviceId_)) co_return;
  serviceId_.reset();
  atMicros_.reset();
  owner_.clear();
  notify();
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    co_await prefs->remove(kPreferenceKey);
  } catch (const std::exception& e) {
    qDebug("[PURCHASE INTENT] not removed: %s", e.what());
  }
}

void PurchasedServiceIntent::resetForTesting() {
  serviceId_.reset();
  atMicros_.reset();
  owner_.clear();
  // Lets load() read the stored record again; this method does not delete it.
  loaded_ = false;
  nowUtc = [] { return QDateTime::currentDateTimeUtc(); };
  nowMicros = [this] { return nowUtc().toMSecsSinceEpoch() * 1000; };
}

}  // namespace tolvan::services
