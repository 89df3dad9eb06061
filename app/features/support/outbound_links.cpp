/*
 * Hands web addresses to the user's browser and moves links to the service's own web site onto the
 * host that siteBaseResolver finds. launchUrl admits an address through canLaunchUrl, resolves the
 * host for an own link and passes the result to urlOpener. resolveText makes the same kind of move
 * on a text without opening it, and takes http links as well.
 */
#include "app/features/support/outbound_links.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>

#include "app/services/api_deployment.h"
#include "app/services/my_api.h"
#include "app/services/site_endpoint.h"

namespace tolvan::app {

QSet<QString> TolvanOutboundLinks::ownedHosts() {
  const auto& d = services::ApiDeployment::current();
  QSet<QString> hosts;
  for (const QString& h : {d.siteHost, d.coreWebDomain, d.primaryApiHost, d.alternateApiDomain}) {
    const QString host = h.trimmed().toLower();
    if (host.isEmpty()) continue;
    hosts.insert(host);
    if (!host.startsWith(QLatin1String("www."))) hosts.insert(QStringLiteral("www.") + host);
  }
  return hosts;
}

namespace {
// The service's own web site, bare and with "www.".
bool ownWebSite(const QString& lowerHost) {
  const auto& d = services::ApiDeployment::current();
  // Only the two web hosts are compared here, not the API hosts that ownedHosts adds.
  for (const QString& site : {d.siteHost, d.coreWebDomain}) {
    const QString host = site.trimmed().toLower();
    if (!host.isEmpty() && (lowerHost == host || lowerHost == QStringLiteral("www.") + host))
      return true;
  }
  return false;
}
}  // namespace

std::function<bool(const QUrl&)>& urlOpener() {
  // xdg-open picks the user's browser whatever platform plugin the window
  // runs on (the offscreen one opens nothing); the address is one argument.
  static std::function<bool(const QUrl&)> opener = [](const QUrl& url) {
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    // True means that xdg-open was started, not that a page was shown.
    if (!xdgOpen.isEmpty())
      return QProcess::startDetached(xdgOpen, {url.toString(QUrl::FullyEncoded)});
    return QDesktopServices::openUrl(url);
  };
  return opener;
}

std::function<async::Task<QString>()>& siteBaseResolver() {
  static std::function<async::Task<QString>()> resolver = []() -> async::Task<QString> {
    co_return co_await services::SiteEndpoint::ready();
  };
  return resolver;
}

async::Task<QString> TolvanOutboundLinks::resolveText(QString text) {
  QUrl url(text.trimmed(), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")) ||
      !ownWebSite(url.host().toLower()))
    co_return text;
  QString base;
  try {
    base = co_await siteBaseResolver()();
  } catch (const std::exception& e) {
    qWarning("[LINKS] site host not resolved: %s", e.what());
    co_return text;
  }
  const QUrl reachable(base, QUrl::StrictMode);
  if (!reachable.isValid() || reachable.host().isEmpty()) co_return text;
  url.setScheme(reachable.scheme());
  url.setHost(reachable.host());
  // A base without a port gives -1, which removes the link's own port; path, query and fragment
  // stay as they were.
  url.setPort(reachable.port());
  co_return url.toString(QUrl::FullyEncoded);
}

bool canLaunchUrl(const QString& address) {
  const QUrl url(address.trimmed(), QUrl::StrictMode);
  // QUrl keeps the scheme in lower case, so an address typed with HTTPS passes too; one without a
  // scheme does not.
  return url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty();
}

async::Task<bool> launchUrl(QString address, LaunchMode) {
  using services::MyAPI;
  QUrl url(address.trimmed(), QUrl::StrictMode);
  if (!canLaunchUrl(address)) {
    qWarning("[LINKS] refused to open a non-https address");
    co_return false;
  }
  if (ownWebSite(url.host().toLower())) {
    // Both values are noted before the wait, so that a change of account during it is noticed
    // afterwards.
    const int revision = MyAPI::accountRevision().value();
    const std::optional<QString> owner = MyAPI::accountKey();
    QString base;
    try {
      base = co_await siteBaseResolver()();
    } catch (const std::exception& e) {
      qWarning("[LINKS] site host not resolved: %s", e.what());
    }
    if (MyAPI::accountRevision().value() != revision || MyAPI::accountKey() != owner) {
      qInfo("[LINKS] the account changed while the link was resolved; not opened");
      co_return false;
    }
    const QUrl reachable(base, QUrl::StrictMode);
    // The scheme is not copied from the base, so only an https base is accepted. If the resolver
    // failed, the base is empty and the link opens with the host it came with.
    if (reachable.isValid() && reachable.scheme() == QStringLiteral("https") &&
        !reachable.host().isEmpty()) {
      url.setHost(reachable.host());
      url.setPort(reachable.port());
    }
  }
  // An empty opener gives false here; calling an empty std::function would throw.
  co_return urlOpener() && urlOpener()(url);
}

}  // namespace tolvan::app
