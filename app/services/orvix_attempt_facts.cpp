#include "app/services/orvix_attempt_facts.h"

#include <QCoroFuture>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

#include "app/services/my_api.h"
#include "common/crypto/crypto.h"
#include "common/json/json_decode.h"

namespace tolvan::services {

namespace {

std::optional<http::Json> decodedPayload(const http::Json& envelope) {
  const auto payload = envelope.find("payload");
  if (payload == envelope.end() || !payload->is_string()) return std::nullopt;
  const std::string& text = payload->get_ref<const std::string&>();
  if (text.empty() || text.size() > 65536) return std::nullopt;
  auto bytes = ::orvix::protocol::DecodeBase64Strict(text);
  if (!bytes) return std::nullopt;
  const std::string json(bytes.value().begin(), bytes.value().end());
  http::Json decoded = ::orvix::json::Decode<http::Json>(json);
  if (!decoded.is_object()) return std::nullopt;
  return decoded;
}

std::optional<int> portOfEnvelope(const http::Json& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  const auto payload = decodedPayload(envelope);
  if (!payload) return std::nullopt;
  const auto endpoint = payload->find("endpoint");
  if (endpoint == payload->end() || !endpoint->is_object()) return std::nullopt;
  const auto port = endpoint->find("port");
  if (port == endpoint->end() || !port->is_number_integer()) return std::nullopt;
  const int64_t value = port->get<int64_t>();
  if (value < 1 || value > 65535) return std::nullopt;
  return int(value);
}

}  // namespace

std::optional<int> OrvixAttemptFacts::endpointPort(const std::string& envelope) {
  return portOfEnvelope(::orvix::json::Decode<http::Json>(envelope));
}

void OrvixAttemptFacts::rememberEnrolled(const QString& serviceId, const http::Json& data) {
  try {
    const auto port = portOfEnvelope(data);
    if (!port) return;
    enrolled_[serviceId] = {*port, MyAPI::nowUtc()};
    while (enrolled_.size() > kMaxServices) {
      auto oldest = std::min_element(enrolled_.begin(), enrolled_.end(),
                                     [](auto& a, auto& b) { return a.second.at < b.second.at; });
      enrolled_.erase(oldest);
    }
  } catch (...) {
  }
}

std::optional<OrvixAttemptFacts::Enrolled> OrvixAttemptFacts::enrolled(const QString& serviceId) {
  auto it = enrolled_.find(serviceId);
  if (it == enrolled_.end()) return std::nullopt;
  return it->second;
}

int OrvixAttemptFacts::port(const std::string& envelope, const QString& serviceId) {
  if (const auto p = endpointPort(envelope)) return *p;
  if (const auto e = enrolled(serviceId)) {
    const qint64 age = e->at.msecsTo(MyAPI::nowUtc());
    if (age >= 0 && age < 300'000) return e->port;
  }
  if (const auto o = MyAPI::getOrvixPortOverride(serviceId)) {
    bool ok = false;
    const int value = o->trimmed().toInt(&ok);
    if (ok && value >= 1 && value <= 65535) return value;
  }
  return 0;
}

QString OrvixAttemptFacts::portChoice(const QString& serviceId) {
  const QString o = MyAPI::getOrvixPortOverride(serviceId).value_or(QString()).trimmed();
  if (o.isEmpty() || o == QLatin1String("22")) return QStringLiteral("22");
  if (o == QLatin1String("auto")) return QStringLiteral("auto");
  return QStringLiteral("fallback");
}

QString OrvixAttemptFacts::errorCode(const QString& raw) {
  const QString text = raw.trimmed();
  if (text.isEmpty()) return QStringLiteral("other");
  static const QRegularExpression carrier(QStringLiteral("carrier failure: ([a-z0-9_]{1,32})"));
  static const QRegularExpression retry(QStringLiteral("ORVIX_RETRY_NETWORK:([a-z0-9_]{1,32})"));
  static const QRegularExpression orvixError(QStringLiteral("orvix error (\\d{1,4})"));
  static const QRegularExpression token(QStringLiteral("^([A-Z][A-Z0-9_]{3,47})(?=$|[:\\s(])"));
  for (const auto* re : {&carrier, &retry}) {
    const auto m = re->match(text);
    if (m.hasMatch()) return QStringLiteral("carrier_") + m.captured(1);
  }
  if (text.contains(QLatin1String("ORVIX_START_TIMEOUT"))) return QStringLiteral("start_timeout");
  if (const auto m = orvixError.match(text); m.hasMatch())
    return QStringLiteral("orvix_error_") + m.captured(1);
  if (text.contains(QLatin1String("native bridge returned false")))
    return QStringLiteral("bridge_false");
  if (const auto m = token.match(text); m.hasMatch()) return m.captured(1).toLower();
  for (const char* word :
       {"ROUTES_NOT_APPLIED", "VPN_PERMISSION_DENIED", "SYSTEM_EXTENSION_APPROVAL_REQUIRED"}) {
    if (text.contains(QLatin1String(word))) return QString::fromLatin1(word).toLower();
  }
  if (text.toLower().contains(QLatin1String("timeout")) ||
      text.contains(QLatin1String("deadline exceeded")))
    return QStringLiteral("timeout");
  return QStringLiteral("other");
}

OrvixSplitSummary OrvixSplitSummary::fromRouting(int appCount,
                                                 const std::optional<std::string>& routing,
                                                 bool parsed) {
  bool routed = false;
  int rules = 0;
  if (parsed && routing && !routing->empty()) {
    const http::Json doc = ::orvix::json::Decode<http::Json>(*routing);
    if (doc.is_object()) {
      const auto r = doc.find("rules");
      if (r != doc.end() && r->is_array()) rules = int(r->size());
      const auto others = doc.find("others");
      routed = rules >= 1 || (rules == 0 && others != doc.end() && others->is_string() &&
                              others->get<std::string>() != "direct");
    }
  }
  OrvixSplitSummary s;
  s.splitApps = appCount;
  s.splitRules = rules;
  if (routed && appCount > 0)
    s.splitMode = QStringLiteral("mixed");
  else if (routed)
    s.splitMode = QStringLiteral("domains");
  else if (appCount > 0)
    s.splitMode = QStringLiteral("apps");
  s.splitApplied = s.splitMode != QLatin1String("off");
  return s;
}

async::Task<OrvixSplitSummary> OrvixSplitSummary::compute(int appCount, std::string envelope,
                                                          bool hasRoutingDigest) {
  if (!hasRoutingDigest) co_return fromRouting(appCount, std::nullopt, false);
  try {
    // A routing plan may be megabytes of JSON: read it off the event loop.
    QFuture<OrvixSplitSummary> work = QtConcurrent::run([appCount, envelope] {
      const http::Json doc = ::orvix::json::DecodeOrThrow<http::Json>(envelope);
      std::optional<std::string> routing;
      if (doc.is_object() && doc.contains("routing") && doc["routing"].is_string())
        routing = doc["routing"].get<std::string>();
      return fromRouting(appCount, routing, true);
    });
    co_return co_await work;
  } catch (...) {
  }
  OrvixSplitSummary failed;
  failed.splitMode = appCount == 0 ? QStringLiteral("domains") : QStringLiteral("mixed");
  failed.splitApps = appCount;
  failed.splitApplied = true;
  co_return failed;
}

nlohmann::ordered_json OrvixSplitSummary::props() const {
  nlohmann::ordered_json p{{"split_mode", splitMode.toStdString()},
                           {"split_rules", splitRules},
                           {"split_apps", splitApps}};
  if (splitMode != QLatin1String("off")) p["split_applied"] = splitApplied;
  return p;
}

}  // namespace tolvan::services
