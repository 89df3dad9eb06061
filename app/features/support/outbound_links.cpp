#include "app/features/support/outbound_links.h"

#include <QDesktopServices>

namespace tolvan::app {

std::function<bool(const QUrl&)>& urlOpener() {
  static std::function<bool(const QUrl&)> opener = [](const QUrl& url) {
    return QDesktopServices::openUrl(url);
  };
  return opener;
}

async::Task<bool> launchUrl(QString address, LaunchMode) {
  const QUrl url(address.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty()) {
    qWarning("[LINKS] refused to open a non-https address");
    co_return false;
  }
  co_return urlOpener() && urlOpener()(url);
}

}  // namespace tolvan::app
