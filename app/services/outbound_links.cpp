#include "app/services/outbound_links.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <memory>

#include "app/services/api_deployment.h"
#include "app/services/my_api.h"
#include "app/services/site_endpoint.h"
#include "platform/async/completer.h"
#include "platform/sys/private_file.h"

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

QString bare(const QString& host) {
  return host.trimmed().toLower();
}
bool pairHolds(const QString& site, const QString& lowerHost) {
  const QString host = bare(site);
  return !host.isEmpty() && (lowerHost == host || lowerHost == QStringLiteral("www.") + host);
}
// The web site's own host, bare and with "www.".
bool webSiteHost(const QString& lowerHost) {
  return pairHolds(services::ApiDeployment::current().siteHost, lowerHost);
}
// The web site's pair and the API mirror's pair.
bool ownWebHost(const QString& lowerHost) {
  return webSiteHost(lowerHost) ||
         pairHolds(services::ApiDeployment::current().coreWebDomain, lowerHost);
}
std::pair<int, QString> accountNow() {
  return {services::MyAPI::accountRevision().value(),
          services::MyAPI::accountKey().value_or(QString())};
}

}  // namespace

std::function<bool(const QUrl&)>& urlOpener() {
  static std::function<bool(const QUrl&)> opener;
  return opener;
}

async::Task<bool> runOpener(QString opener, QString address, std::chrono::milliseconds settle) {
  // Parentless and freed only once it ends: destroying a QProcess kills its
  // child, which may be the browser itself.
  auto* process = new QProcess;
  process->setProgram(opener);
  process->setArguments({address});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  auto verdict = async::Completer<bool>::create();
  // A browser it starts may write to the same pipe all day: only a tail is kept.
  auto said = std::make_shared<QByteArray>();
  QObject::connect(process, &QProcess::readyReadStandardError, process, [process, said] {
    *said = (*said + process->readAllStandardError()).right(300);
  });
  QObject::connect(process, &QProcess::finished, process,
                   [process, verdict, said](int code, QProcess::ExitStatus status) {
                     *said = (*said + process->readAllStandardError()).right(300);
                     const bool opened = status == QProcess::NormalExit && code == 0;
                     if (!opened && !verdict->isCompleted())
                       qWarning("[LINKS] the opener failed (exit %d): %s", code,
                                said->trimmed().constData());
                     verdict->complete(opened);
                     process->deleteLater();
                   });
  QObject::connect(process, &QProcess::errorOccurred, process,
                   [process, verdict](QProcess::ProcessError error) {
                     if (error != QProcess::FailedToStart) return;
                     qWarning("[LINKS] the opener did not start");
                     verdict->complete(false);
                     process->deleteLater();
                   });
  QTimer::singleShot(settle, process, [verdict] { verdict->complete(true); });
  {
    // The browser it may start is the user's: its downloads get the user's umask.
    const sys::UserUmaskScope userUmask;
    process->start();
  }
  co_return co_await *verdict;
}

async::Task<bool> openExternally(QUrl url) {
  if (urlOpener()) co_return urlOpener()(url);
  // xdg-open picks the user's browser whatever platform plugin the window
  // runs on (the offscreen one opens nothing); the address is one argument.
  const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (xdgOpen.isEmpty()) co_return QDesktopServices::openUrl(url);
  co_return co_await runOpener(xdgOpen, url.toString(QUrl::FullyEncoded));
}

std::function<async::Task<QString>()>& siteBaseResolver() {
  static std::function<async::Task<QString>()> resolver = []() -> async::Task<QString> {
    co_return co_await services::SiteEndpoint::ready();
  };
  return resolver;
}

bool TolvanOutboundLinks::isWebsite(const QUrl& uri) {
  return uri.isValid() && uri.scheme().toLower() == QLatin1String("https") &&
         uri.userInfo().isEmpty() && uri.port(443) == 443 && ownWebHost(uri.host().toLower());
}

async::Task<QUrl> TolvanOutboundLinks::resolve(QUrl uri) {
  const QUrl link = uri;
  if (!isWebsite(link) || !webSiteHost(link.host().toLower())) co_return link;
  const QStringList segments = link.path().split('/', Qt::SkipEmptyParts);
  if (!segments.isEmpty()) {
    const QString first = segments.first().toLower();
    if (first == QLatin1String("api") || first == QLatin1String("__api")) co_return link;
  }
  if (const auto now = accountNow(); lastSeen_ != now) {
    lastSeen_ = now;
    services::SiteEndpoint::accountChanged();
  }
  QString base;
  try {
    base = co_await siteBaseResolver()();
  } catch (const std::exception& e) {
    qWarning("[LINKS] site host not resolved: %s", e.what());
    co_return link;
  }
  // The selector names only configured bases, its own test servers among
  // them, so any https base with a host and nothing after it will do.
  const QUrl reachable(base, QUrl::StrictMode);
  if (!reachable.isValid() || reachable.scheme() != QLatin1String("https") ||
      reachable.host().isEmpty() || !reachable.userInfo().isEmpty() ||
      (!reachable.path().isEmpty() && reachable.path() != "/") || reachable.hasQuery() ||
      reachable.hasFragment())
    co_return link;
  QUrl moved = link;
  moved.setHost(reachable.host());
  moved.setPort(reachable.port());
  co_return moved;
}

async::Task<QString> TolvanOutboundLinks::resolveText(QString text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) co_return text;
  const QUrl resolved = co_await resolve(url);
  co_return resolved.toString(QUrl::FullyEncoded);
}

bool canLaunchUrl(const QString& address) {
  const QUrl url(address.trimmed(), QUrl::StrictMode);
  if (!url.isValid()) return false;
  // A mail link names a recipient or, for the share sheet's mail, carries a subject or body.
  if (url.scheme() == QLatin1String("mailto"))
    return !url.path().trimmed().isEmpty() || !url.query().isEmpty();
  return url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

async::Task<bool> launchUrl(QString address, LaunchMode) {
  if (!canLaunchUrl(address)) {
    qWarning("[LINKS] refused to open an address that is neither https nor mailto");
    co_return false;
  }
  const auto before = accountNow();
  const QUrl url = co_await TolvanOutboundLinks::resolve(QUrl(address.trimmed(), QUrl::StrictMode));
  if (accountNow() != before) {
    qInfo("[LINKS] the account changed while the link was resolved; not opened");
    co_return false;
  }
  co_return co_await openExternally(url);
}

}  // namespace tolvan::app
