#include "app/services/windows_local_dns/windows_local_dns.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>
#include <set>

#include "app/services/shared_preferences.h"
#include "app/utils/app_errors.h"
#include "common/json/json_decode.h"
#include "platform/channels/service_calls.h"

namespace tolvan::app {

using services::ScopePtr;
using services::StateError;

namespace {

[[noreturn]] void failDnsRule(const char* message) {
  throw FormatException(message);
}

bool isIpLiteral(const QString& text) {
  QHostAddress address;
  return address.setAddress(text);
}

QString normalisedDomain(QString domain) {
  domain = domain.trimmed().toLower();
  if (domain.endsWith('.')) domain.chop(1);
  return domain;
}

bool validDomain(const QString& domain) {
  static const QRegularExpression label(QStringLiteral("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$"));
  if (domain.size() > 253 || !domain.contains('.') || isIpLiteral(domain)) return false;
  for (const QString& part : domain.split('.')) {
    if (!label.match(part).hasMatch()) return false;
  }
  return true;
}

void requireScope(const ScopePtr& scope) {
  if (!scope) throw StateError("Account request superseded");
  scope->requireCurrent();
}

}  // namespace

bool WindowsLocalDns::isPrivateResolver(const QString& text) {
  QHostAddress address;
  if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol ||
      address.toString() != text)
    return false;
  const quint32 v = address.toIPv4Address();
  const auto in = [v](quint32 base, int bits) {
    return (v >> (32 - bits)) == (base >> (32 - bits));
  };
  // 10.203.0.0/24 is the core's own in-tunnel DNS.
  if (in(0x0A000000, 8)) return !in(0x0ACB0000, 24);
  return in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16);
}

nlohmann::json WindowsLocalDns::parse(const QString& text) {
  static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
  nlohmann::json rules = nlohmann::json::array();
  std::set<QString> domains;
  for (const QString& line : text.split(lineEnd)) {
    if (line.trimmed().isEmpty()) continue;
    const QStringList parts = line.split('=');
    if (parts.size() != 2) failDnsRule("Invalid DNS rule");
    const QString domain = normalisedDomain(parts[0]);
    if (!validDomain(domain) || !domains.insert(domain).second) failDnsRule("Invalid DNS domain");
    const QStringList pieces = parts[1].split(',');
    if (pieces.isEmpty() || pieces.size() > 3) failDnsRule("Private IPv4 DNS required");
    nlohmann::json resolvers = nlohmann::json::array();
    for (const QString& piece : pieces) {
      const QString resolver = piece.trimmed();
      if (!isPrivateResolver(resolver)) failDnsRule("Private IPv4 DNS required");
      const std::string value = resolver.toStdString();
      if (std::find(resolvers.begin(), resolvers.end(), value) == resolvers.end())
        resolvers.push_back(value);
    }
    rules.push_back({{"domain", domain.toStdString()}, {"resolvers", std::move(resolvers)}});
  }
  if (rules.size() > kMaxRules) failDnsRule("Too many DNS rules");
  return rules;
}

QString WindowsLocalDns::key(const ScopePtr& scope) {
  requireScope(scope);
  if (scope->owner.isEmpty()) throw StateError("Sign in required");
  // As a URI component: only the unreserved marks stay as they are.
  return QString::fromLatin1(kKeyPrefix) +
         QString::fromLatin1(QUrl::toPercentEncoding(scope->owner, "!*'()"));
}

async::Task<QString> WindowsLocalDns::load(ScopePtr scope) {
  const QString k = key(scope);
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  requireScope(scope);
  const QString text = prefs->getString(k.toStdString()).value_or(QString());
  parse(text);
  co_return text;
}

async::Task<> WindowsLocalDns::save(ScopePtr scope, QString text) {
  parse(text);
  const QString k = key(scope);
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  requireScope(scope);
  const bool written = co_await prefs->setString(k.toStdString(), text.trimmed());
  requireScope(scope);
  if (!written) throw StateError("DNS settings were not saved");
}

async::Task<nlohmann::json> WindowsLocalDns::startOptions(nlohmann::json options, ScopePtr scope,
                                                          nlohmann::json profile) {
  if (!scope || scope->owner.isEmpty()) co_return options;
  requireScope(scope);
  if (profile.is_object()) {
    if (profile.value("profile_type", nlohmann::json()) == "free") co_return options;
    const nlohmann::json device = profile.value("device_id", nlohmann::json());
    if (device.is_string()) {
      const QString id = QString::fromStdString(device.get<std::string>());
      if (id.size() == 32 && id.startsWith(QLatin1String("c0b0c0b0"), Qt::CaseInsensitive))
        co_return options;
    }
  }
  const QString text = co_await load(scope);
  nlohmann::json rules = parse(text);
  requireScope(scope);
  if (rules.empty()) co_return options;
  nlohmann::json features = nlohmann::json::object();
  const nlohmann::json stored = options.value(channels::core_calls::arg::kFeatures, nlohmann::json());
  if (stored.is_string() && !stored.get<std::string>().empty())
    features = ::orvix::json::DecodeOrThrow<nlohmann::json>(stored.get<std::string>());
  if (!features.is_object()) throw FormatException("Invalid core features");
  features["local_dns"] = std::move(rules);
  nlohmann::json copy = options;
  copy[channels::core_calls::arg::kFeatures] = features.dump();
  co_return copy;
}

}  // namespace tolvan::app
