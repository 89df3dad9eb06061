#pragma once

// Opening outside web addresses: only https addresses with a host, only in
// the external browser, never through a shell.

#include <QSet>
#include <QString>
#include <QUrl>
#include <functional>

#include "platform/async/task.h"

namespace tolvan::app {

enum class LaunchMode { externalApplication };

class TolvanOutboundLinks {
 public:
  // The service's own web and API hosts, lower case, bare and with "www.".
  static QSet<QString> ownedHosts();
  // A link to the service's own web site moved onto the site host that is
  // reachable now; any other text as it is. Never fails.
  static async::Task<QString> resolveText(QString text);
};

// Opens `address`; true when the browser took it. A link of the service's
// own web site goes to the site host that is reachable now; false, opening
// nothing, when the account changed while that was resolved.
async::Task<bool> launchUrl(QString address, LaunchMode mode = LaunchMode::externalApplication);
// Whether launchUrl would hand the address to the browser: https with a host.
bool canLaunchUrl(const QString& address);

// The browser launcher; tests replace it.
std::function<bool(const QUrl&)>& urlOpener();
// The reachable web-site base ("https://host[:port]"); tests replace it.
std::function<async::Task<QString>()>& siteBaseResolver();

}  // namespace tolvan::app
