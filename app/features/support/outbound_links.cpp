#include "app/features/support/outbound_links.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>

namespace tolvan::app {

std::function<bool(const QUrl&)>& urlOpener() {
  // xdg-open picks the user's browser whatever platform plugin the window
  // runs on (the offscreen one opens nothing); the address is one argument.
  static std::function<bool(const QUrl&)> opener = [](const QUrl& url) {
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (!xdgOpen.isEmpty())
      return QProcess::startDetached(xdgOpen, {url.toString(QUrl::FullyEncoded)});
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
