// The core's port choice: the per-service override sent with core requests,
// the user's port distribution kept in the preferences, the carrier ports
// the engine gets, and the SSH banner probe that finds a working port.

#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcoroiodevice.h>
#include <QTcpSocket>
#include <QTimer>

#include <set>

#include "app/services/my_api.h"
#include "app/services/shared_preferences.h"
#include "common/json/json_decode.h"
#include "platform/async/completer.h"

namespace tolvan::services {

namespace {

// The keys a lookup tries, in order; the override map never falls back to "".
std::vector<QString> lookupKeys(const QString& raw, bool withEmpty) {
  const QString key = raw.trimmed();
  std::vector<QString> keys{key};
  if (key.startsWith(QLatin1String("free:"))) keys.push_back(QStringLiteral("free"));
  if (withEmpty && !key.isEmpty()) keys.push_back(QString());
  return keys;
}

template <typename V>
const V* lookup(const std::map<QString, V>& map, const QString& key, bool withEmpty = true) {
  for (const QString& k : lookupKeys(key, withEmpty)) {
    auto it = map.find(k);
    if (it != map.end()) return &it->second;
  }
  return nullptr;
}

std::vector<int> keptPorts(const std::vector<int>& ports) {
  std::vector<int> out;
  for (int p : ports)
    if (p >= 1 && p <= 65535 && p != 22) out.push_back(p);
  return out;
}

}  // namespace

QString MyAPI::orvixPortPrefKey(const QString& base, const QString& key) {
  const QString k = key.trimmed();
  return k.isEmpty() ? base : base + QLatin1Char('_') + k;
}

bool MyAPI::isOrvixOnlyPort22(const QString& key) {
  const bool* flag = lookup(orvixOnlyPort22_, key);
  return flag && *flag;
}

std::vector<int> MyAPI::getOrvixActiveFallbackPorts(const QString& key) {
  if (isOrvixOnlyPort22(key)) return {};
  const auto* pool = lookup(orvixEnabledFallbackPorts_, key);
  if (pool && !pool->empty()) return *pool;
  return kDefaultOrvixFallbackPorts;
}

std::optional<QString> MyAPI::getOrvixPortOverride(const QString& raw) {
  const QString key = raw.trimmed();
  if (key.isEmpty() || isOrvixOnlyPort22(key)) return std::nullopt;
  const QString* port = lookup(orvixPortOverrides_, key, false);
  return port ? std::optional<QString>(*port) : std::nullopt;
}

void MyAPI::setOrvixPortOverride(const QString& raw, const std::optional<QString>& port) {
  const QString key = raw.trimmed();
  if (key.isEmpty()) return;
  const QString value = port ? port->trimmed() : QString();
  if (value.isEmpty() || value == QLatin1String("22"))
    orvixPortOverrides_.erase(key);
  else
    orvixPortOverrides_[key] = value;
}

QString MyAPI::rotateOrvixPortOverride(const QString& raw) {
  const QString key = raw.trimmed();
  if (isOrvixOnlyPort22(key)) {
    orvixPortOverrides_.erase(key);
    return QStringLiteral("22");
  }
  QStringList ring;
  for (int p : getOrvixActiveFallbackPorts(key)) ring << QString::number(p);
  ring << QStringLiteral("auto") << QStringLiteral("22");
  const QString* current = lookup(orvixPortOverrides_, key, false);
  const qsizetype at = current ? ring.indexOf(*current) : -1;
  const QString next = ring[(at + 1) % ring.size()];
  if (!key.isEmpty()) setOrvixPortOverride(key, next);
  if (key.startsWith(QLatin1String("free:"))) setOrvixPortOverride(QStringLiteral("free"), next);
  return next;
}

bool MyAPI::isTestOrLocalIp(const QString& raw) {
  const QString host = raw.trimmed();
  if (host.isEmpty() || host == QLatin1String("127.0.0.1") || host == QLatin1String("::1") ||
      host == QLatin1String("localhost"))
    return true;
  for (const char* prefix : {"198.51.100.", "203.0.113.", "192.0.2.", "10.", "192.168."})
    if (host.startsWith(QLatin1String(prefix))) return true;
  return false;
}

async::Task<bool> MyAPI::probeSshBannerOnce(QString host, int port,
                                            std::chrono::milliseconds limit) {
  QTcpSocket socket;
  bool ok = false;
  try {
    const bool connected =
        co_await qCoro(socket).connectToHost(host, static_cast<quint16>(port), QIODevice::ReadWrite,
                                             QAbstractSocket::AnyIPProtocol, limit);
    if (connected) {
      const QByteArray chunk = co_await qCoro(socket).read(8, limit);
      ok = QString::fromLatin1(chunk.left(8)).startsWith(QLatin1String("SSH-"));
    }
  } catch (...) {
    ok = false;
  }
  socket.abort();
  co_return ok;
}

async::Task<std::optional<QString>> MyAPI::probeWorkingOrvixPort(QString host,
                                                                 std::optional<QString> serviceId) {
  if (isTestOrLocalIp(host) || (serviceId && isOrvixOnlyPort22(*serviceId))) co_return std::nullopt;
  if (const auto awaited = co_await probeSshBannerOnce(host, probePortFor(22), port22ProbeLimit);
      awaited)
    co_return std::nullopt;
  const std::vector<int> ports = getOrvixActiveFallbackPorts(serviceId.value_or(QString()));
  if (ports.empty()) co_return std::nullopt;
  // The first banner wins; "auto" once every probe failed.
  auto done = async::Completer<QString>::create();
  auto outstanding = std::make_shared<size_t>(ports.size());
  for (int port : ports) {
    async::detach([](QString h, int p, std::shared_ptr<async::Completer<QString>> d,
                     std::shared_ptr<size_t> left) -> async::Task<> {
      const bool banner = co_await probeSshBannerOnce(h, probePortFor(p), fallbackProbeLimit);
      --*left;
      if (banner)
        d->complete(QString::number(p));
      else if (*left == 0)
        d->complete(QStringLiteral("auto"));
    }(host, port, done, outstanding));
  }
  co_return co_await *done;
}

async::Task<void> MyAPI::setOrvixPortDistribution(QString raw, std::vector<int> ports,
                                                  bool only22) {
  const QString key = raw.trimmed();
  const std::vector<int> kept = keptPorts(ports);
  const bool onlyPort22 = only22 || kept.empty();
  orvixOnlyPort22_[key] = onlyPort22;
  if (onlyPort22) {
    orvixPortOverrides_.erase(key);
    orvixEnabledFallbackPorts_.erase(key);
  } else {
    orvixEnabledFallbackPorts_[key] = kept;
  }
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    co_await prefs->setBool(
        orvixPortPrefKey(QStringLiteral("orvix_port_only22"), key).toStdString(), onlyPort22);
    const std::string poolKey =
        orvixPortPrefKey(QStringLiteral("orvix_port_pool"), key).toStdString();
    if (onlyPort22) {
      co_await prefs->remove(poolKey);
    } else {
      QStringList texts;
      for (int p : kept) texts << QString::number(p);
      co_await prefs->setStringList(poolKey, texts);
    }
  } catch (...) {
  }
}

async::Task<void> MyAPI::loadOrvixPortDistribution(QString raw) {
  const QString key = raw.trimmed();
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    const std::string flagKey =
        orvixPortPrefKey(QStringLiteral("orvix_port_only22"), key).toStdString();
    if (prefs->containsKey(flagKey)) {
      const bool flag = prefs->getBool(flagKey).value_or(false);
      orvixOnlyPort22_[key] = flag;
      if (flag) orvixPortOverrides_.erase(key);
    }
    const auto pool = prefs->getStringList(
        orvixPortPrefKey(QStringLiteral("orvix_port_pool"), key).toStdString());
    if (pool && !pool->isEmpty()) {
      std::vector<int> ports;
      for (const QString& t : *pool) {
        bool ok = false;
        const int p = t.trimmed().toInt(&ok);
        if (ok) ports.push_back(p);
      }
      const std::vector<int> kept = keptPorts(ports);
      if (!kept.empty()) orvixEnabledFallbackPorts_[key] = kept;
    }
  } catch (...) {
  }
}

bool MyAPI::isOrvixCustomPortDistribution(const QString& key) {
  return isOrvixOnlyPort22(key) || getOrvixActiveFallbackPorts(key) != kDefaultOrvixFallbackPorts;
}

std::optional<QStringList> MyAPI::getOrvixCustomCarrierPortsForEngine(const QString& raw) {
  const QString key = raw.trimmed();
  if (isOrvixOnlyPort22(key)) return QStringList{QStringLiteral("22")};
  if (!isOrvixCustomPortDistribution(key)) {
    if (orvixOnlyPort22_.count(key)) return QStringList{};
    return std::nullopt;
  }
  QStringList out{QStringLiteral("22")};
  if (auto o = getOrvixPortOverride(key)) {
    bool ok = false;
    const int p = o->toInt(&ok);
    if (ok && p != 22) out << QString::number(p);
  }
  for (int p : getOrvixActiveFallbackPorts(key)) out << QString::number(p);
  out.removeDuplicates();
  return out;
}

std::optional<QString> MyAPI::extractOrvixProfileHost(const http::Json& profile) {
  http::Json object = profile;
  if (profile.is_string()) {
    object = ::orvix::json::Decode<http::Json>(profile.get<std::string>());
    if (object.is_discarded()) return std::nullopt;
  }
  if (!object.is_object() || !object.contains("payload") || !object["payload"].is_string())
    return std::nullopt;
  const QByteArray raw =
      QByteArray::fromBase64(QByteArray::fromStdString(object["payload"].get<std::string>()));
  const http::Json payload = ::orvix::json::DecodeBytes<http::Json>(raw);
  if (!payload.is_object() || !payload.contains("endpoint") || !payload["endpoint"].is_object())
    return std::nullopt;
  const http::Json& endpoint = payload["endpoint"];
  for (const char* name : {"ipv4", "host"}) {
    const auto v = endpoint.find(name);
    if (v != endpoint.end() && v->is_string()) {
      const QString text = QString::fromStdString(v->get<std::string>()).trimmed();
      if (!text.isEmpty()) return text;
    }
  }
  return std::nullopt;
}

}  // namespace tolvan::services
