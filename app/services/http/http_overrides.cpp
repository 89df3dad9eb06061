/*
 * Holds one shared hook for the process and asks it first whenever a transport is made or a proxy
 * chosen, with Qt's defaults behind it. The base class answers none to both questions, so a
 * subclass overrides only what it changes. A textual proxy answer goes through
 * parseProxyDirective, and a malformed one counts as no choice.
 */
#include "app/services/http/http_overrides.h"

namespace tolvan::http {

namespace {

// A local static is built at first use, so a hook can be installed even during static
// initialisation.
std::shared_ptr<HttpOverrides>& slot() {
  static std::shared_ptr<HttpOverrides> hook;
  return hook;
}

}  // namespace

std::shared_ptr<HttpAdapter> HttpOverrides::createAdapter(
    const QtHttpAdapter::BadCertificateCallback&) {
  return nullptr;
}

std::optional<QString> HttpOverrides::findProxy(const QUrl&) {
  return std::nullopt;
}

std::shared_ptr<HttpOverrides> HttpOverrides::current() {
  return slot();
}

void HttpOverrides::setCurrent(std::shared_ptr<HttpOverrides> hook) {
  slot() = std::move(hook);
}

std::shared_ptr<HttpAdapter> createAdapter(QtHttpAdapter::BadCertificateCallback onBadCertificate) {
  if (const auto hook = HttpOverrides::current()) {
    // Null means the hook declines. It got the callback by const reference, so the callback is
    // still whole for the move below.
    if (auto adapter = hook->createAdapter(onBadCertificate)) return adapter;
  }
  return std::make_shared<QtHttpAdapter>(std::move(onBadCertificate));
}

std::optional<QNetworkProxy> parseProxyDirective(const QString& directive) {
  const QString text = directive.trimmed();
  // An explicit NoProxy differs from none, which leaves Qt's application proxy in force.
  if (text == QLatin1String("DIRECT")) return QNetworkProxy(QNetworkProxy::NoProxy);
  if (!text.startsWith(QLatin1String("PROXY "))) return std::nullopt;
  // The user information may hold any character but "@"; the last "@" ends it.
  const QString address = text.mid(6).trimmed();
  // "me:a:b@[::1]:8080" gives host ::1, port 8080, user me and password a:b: the last colon ends
  // the host, the first ends the user.
  const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
  const QString hostPort = at < 0 ? address : address.mid(at + 1);
  const qsizetype colon = hostPort.lastIndexOf(QLatin1Char(':'));
  if (colon <= 0) return std::nullopt;
  bool ok = false;
  const int port = hostPort.mid(colon + 1).toInt(&ok);
  // Checked before the cast to 16 bits, where 65537 would become 1.
  if (!ok || port <= 0 || port > 65535) return std::nullopt;
  QString host = hostPort.left(colon);
  if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
    host = host.mid(1, host.size() - 2);
  QNetworkProxy proxy(QNetworkProxy::HttpProxy, host, static_cast<quint16>(port));
  if (at >= 0) {
    const QString user = address.left(at);
    const qsizetype split = user.indexOf(QLatin1Char(':'));
    proxy.setUser(split < 0 ? user : user.left(split));
    if (split >= 0) proxy.setPassword(user.mid(split + 1));
  }
  return proxy;
}

std::optional<QNetworkProxy> chosenProxy(const QUrl& url) {
  const auto hook = HttpOverrides::current();
  if (!hook) return std::nullopt;
  const auto directive = hook->findProxy(url);
  return directive ? parseProxyDirective(*directive) : std::nullopt;
}

}  // namespace tolvan::http
