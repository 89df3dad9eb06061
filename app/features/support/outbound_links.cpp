#include "app/features/support/outbound_links.h"

#include <QDesktopServices>

#include "app/services/my_api.h"

namespace tolvan::app {

std::function<bool(const QUrl&)>& urlOpener() {
  static std::function<bool(const QUrl&)> opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return opener;
}

async::Task<bool> launchUrl(QString address, LaunchMode) {
  const int revision = services::MyAPI::accountRevision().value();
  const QUrl url(address.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty()) {
    qWarning("[LINKS] refused to open a non-https address");
    co_return false;
  }
  if (services::MyAPI::accountRevision().value() != revision) co_return false;
  co_return urlOpener() && urlOpener()(url);
}

}  // namespace tolvan::app
