#include "app/services/orvix/orvix_canary.h"

#include <QRegularExpression>

#include "app/services/my_api.h"
#include "app/utils/shared_task.h"
#include "common/crypto/crypto.h"
#include "common/json/json_decode.h"
#include "common/profile/signed_profile.h"

namespace tolvan::orvix {

using channels::EncodableMap;
using services::MyAPI;
using Ordered = nlohmann::ordered_json;

namespace {

constexpr const char* kModeKey = "orvix_diagnostic_mode";
constexpr const char* kLegacyForceKey = "orvix_force_orvix1";
constexpr const char* kBatteryKey = "orvix_battery_saver";
constexpr const char* kOffersV2Key = "orvix_offers_v2";

std::shared_ptr<sys::SecureStore>& storeSlot() {
  static std::shared_ptr<sys::SecureStore> store;
  return store;
}

sys::SecureStore& store() {
  auto& slot = storeSlot();
  if (!slot) slot = sys::SecureStore::platformDefault();
  return *slot;
}

bool knownMode(const std::string& mode) {
  return mode == "auto" || mode == "u1" || mode == "u2";
}

bool contains(const std::vector<std::string>& list, const char* value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The grant's decoded "payload" object, or none.
std::optional<nlohmann::json> grantPayload(const std::string& grant) {
  const nlohmann::json doc = ::orvix::json::Decode<nlohmann::json>(grant);
  if (!doc.is_object() || !doc.contains("payload") || !doc["payload"].is_string())
    return std::nullopt;
  const auto bytes = ::orvix::protocol::DecodeBase64Strict(doc["payload"].get<std::string>());
  if (!bytes) return std::nullopt;
  nlohmann::json payload = ::orvix::json::DecodeBytes<nlohmann::json>(bytes.value());
  if (!payload.is_object()) return std::nullopt;
  return payload;
}

async::Task<void> writeQuietly(QString key, QString value) {
  try {
    co_await store().write(key, value);
  } catch (...) {
  }
}

async::Task<void> removeQuietly(QString key) {
  try {
    co_await store().remove(key);
  } catch (...) {
  }
}

async::Task<std::optional<QString>> readQuietly(QString key) {
  try {
    co_return co_await store().read(key);
  } catch (...) {
  }
  co_return std::nullopt;
}

async::Task<std::optional<std::string>> refreshGrant(QString serviceId, QString deviceId,
                                                     QString key) {
  const std::optional<QString> text = co_await MyAPI::orvixFeatures(serviceId, deviceId);
  if (!text) co_return std::nullopt;
  co_await writeQuietly(key, *text);
  co_return text->toStdString();
}

// A refresh that fails counts as no answer.
async::Task<std::optional<std::string>> answerOf(OrvixCanary::GrantRefresh refresh) {
  try {
    co_return co_await refresh();
  } catch (...) {
  }
  co_return std::nullopt;
}

}  // namespace

void OrvixCanary::setStoreForTesting(std::shared_ptr<sys::SecureStore> s) {
  storeSlot() = std::move(s);
}

std::optional<std::string> OrvixCanary::modeFromCli(const QString& text) {
  const QString t = text.trimmed().toLower();
  if (t.isEmpty() || t == QLatin1String("auto")) return "auto";
  if (t == QLatin1String("1") || t == QLatin1String("u1")) return "u1";
  if (t == QLatin1String("2") || t == QLatin1String("u2")) return "u2";
  return std::nullopt;
}

EncodableMap OrvixCanary::startOptions(const std::string& grant,
                                       const std::vector<std::string>& features,
                                       const std::string& mode, bool batterySaver,
                                       const std::optional<QStringList>& carrierPorts) {
  const bool modeApplies = contains(features, "v2") && (mode == "u1" || mode == "u2");
  if (!modeApplies && !batterySaver && !carrierPorts)
    return EncodableMap{{channels::core_calls::arg::kFeatures, grant}};
  std::string text = grant;
  try {
    Ordered doc = grant.empty() ? Ordered::object() : ::orvix::json::DecodeOrThrow<Ordered>(grant);
    if (doc.is_object()) {
      if (modeApplies) doc["diagnostic_mode"] = mode;
      if (batterySaver) doc["battery_saver"] = true;
      if (carrierPorts) {
        Ordered ports = Ordered::array();
        for (const QString& p : *carrierPorts) ports.push_back(p.toStdString());
        doc["carrier_ports"] = ports;
      }
      text = doc.dump();
    }
  } catch (...) {
    text = grant;
  }
  EncodableMap options{{channels::core_calls::arg::kFeatures, text}};
  if (modeApplies && mode == "u1")
    options[channels::EncodableValue(channels::core_calls::arg::kForceOrvix1)] = true;
  return options;
}

async::Task<EncodableMap> OrvixCanary::prepare(QString serviceId, std::optional<QString> deviceId) {
  if (serviceId.isEmpty() || !deviceId) co_return EncodableMap{};
  co_await MyAPI::loadOrvixPortDistribution(serviceId);
  const std::optional<QStringList> ports = MyAPI::getOrvixCustomCarrierPortsForEngine(serviceId);
  const std::optional<std::string> grant = co_await grant_(serviceId, *deviceId);
  const std::vector<std::string> features = grantFeatures(grant);
  if (contains(features, "v2"))
    co_await writeQuietly(QString::fromLatin1(kOffersV2Key), QStringLiteral("1"));
  else if (grant)
    co_await removeQuietly(QString::fromLatin1(kOffersV2Key));
  const bool battery = co_await batterySaver();
  if (grant && !features.empty()) {
    const std::string fallback = co_await diagnosticMode();
    co_return startOptions(*grant, features, modeFor(serviceId.toStdString(), fallback), battery,
                           ports);
  }
  if (!battery && !ports) co_return EncodableMap{};
  co_return startOptions("", {}, "auto", battery, ports);
}

async::Task<std::string> OrvixCanary::diagnosticMode() {
  try {
    const std::optional<QString> mode = co_await store().read(QString::fromLatin1(kModeKey));
    if (mode && knownMode(mode->toStdString())) co_return mode->toStdString();
    const std::optional<QString> legacy =
        co_await store().read(QString::fromLatin1(kLegacyForceKey));
    if (legacy == QStringLiteral("1")) co_return "u1";
  } catch (...) {
  }
  co_return "auto";
}

async::Task<void> OrvixCanary::setDiagnosticMode(std::string mode) {
  co_await removeQuietly(QString::fromLatin1(kLegacyForceKey));
  if (mode == "u1" || mode == "u2")
    co_await writeQuietly(QString::fromLatin1(kModeKey), QString::fromStdString(mode));
  else
    co_await removeQuietly(QString::fromLatin1(kModeKey));
}

async::Task<bool> OrvixCanary::batterySaver() {
  const std::optional<QString> on = co_await readQuietly(QString::fromLatin1(kBatteryKey));
  co_return on == QStringLiteral("1");
}

async::Task<bool> OrvixCanary::setBatterySaver(bool on) {
  try {
    if (on)
      co_await store().write(QString::fromLatin1(kBatteryKey), QStringLiteral("1"));
    else
      co_await store().remove(QString::fromLatin1(kBatteryKey));
    co_return true;
  } catch (...) {
  }
  co_return false;
}

std::vector<std::string> OrvixCanary::grantFeatures(const std::optional<std::string>& grant) {
  if (!grant) return {};
  const auto payload = grantPayload(*grant);
  if (!payload || !payload->contains("features") || !(*payload)["features"].is_array()) return {};
  std::vector<std::string> out;
  for (const auto& f : (*payload)["features"])
    if (f.is_string()) out.push_back(f.get<std::string>());
  return out;
}

std::optional<QDateTime> OrvixCanary::grantExpiry(const std::string& grant) {
  const auto payload = grantPayload(grant);
  if (!payload || !payload->contains("expires_at") || !(*payload)["expires_at"].is_string())
    return std::nullopt;
  auto parsed = ::orvix::protocol::ParseRFC3339((*payload)["expires_at"].get<std::string>());
  if (!parsed) return std::nullopt;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(parsed.value().time_since_epoch());
  return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
}

async::Task<std::optional<std::string>> OrvixCanary::loadGrant(std::optional<std::string> stored,
                                                               GrantRefresh refresh) {
  // The refresh always runs; a fresh stored grant does not wait for it.
  SharedTask<std::optional<std::string>> refreshing(answerOf(std::move(refresh)));
  if (stored) {
    const auto expiry = grantExpiry(*stored);
    if (expiry && MyAPI::nowUtc().msecsTo(*expiry) > 60'000) co_return stored;
  }
  std::optional<std::string> answer = co_await refreshing.get();
  co_return answer ? answer : stored;
}

async::Task<std::optional<std::string>> OrvixCanary::grant_(QString serviceId, QString deviceId) {
  const QString key = QStringLiteral("orvix_grant_") + serviceId + QLatin1Char('_') + deviceId;
  const std::optional<QString> stored = co_await readQuietly(key);
  // Copies, not the coroutine's parameters, go into the lambda (g++ 12).
  const QString service = serviceId;
  const QString device = deviceId;
  GrantRefresh refresh = [service, device, key] { return refreshGrant(service, device, key); };
  std::optional<std::string> cached;
  if (stored) cached = stored->toStdString();
  std::optional<std::string> grant = co_await loadGrant(std::move(cached), std::move(refresh));
  co_return grant;
}

OrvixCanary::JournalFacts OrvixCanary::fromJournal(const QStringList& lines) {
  static const QRegularExpression generation(QStringLiteral("protocol (ORVIX/[12][^,]*)"));
  static const QRegularExpression pool(QStringLiteral("pool (ORVIX/(1\\+2|2) .*?)(, dropped|$)"));
  JournalFacts facts;
  for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
    const QString& line = *it;
    if (!facts.generation) {
      if (const auto m = generation.match(line); m.hasMatch())
        facts.generation = m.captured(1).trimmed();
    }
    if (!facts.pool) {
      if (const auto m = pool.match(line); m.hasMatch()) {
        facts.pool = m.captured(1).trimmed();
        if (!facts.generation) facts.generation = QStringLiteral("ORVIX/") + m.captured(2);
      }
    }
    if (line.contains(QLatin1String("carrier ready")) || (facts.pool && facts.generation)) break;
  }
  return facts;
}

}  // namespace tolvan::orvix
