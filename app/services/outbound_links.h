#pragma once

// Opening outside addresses: only https addresses with a host and mail
// links, only in the external launcher, never through a shell.

#include <QSet>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <utility>

#include "platform/async/task.h"

namespace tolvan::app {

// On this platform every mode opens through the same desktop opener.
enum class LaunchMode { externalApplication, platformDefault, inAppWebView };

class TolvanOutboundLinks {
 public:
  // The service's own web and API hosts, lower case, bare and with "www.".
  static QSet<QString> ownedHosts();
  // https on port 443, no user info, on the web site's or the API mirror's host (bare or "www.").
  static bool isWebsite(const QUrl& uri);
  // A link to the service's own web site moved onto the site host that is
  // reachable now (its API paths, "api" and "__api", stay); anything else as it is.
  static async::Task<QUrl> resolve(QUrl uri);
  // `resolve` of a text that parses as a link, in its normalised form; other text as it is.
  static async::Task<QString> resolveText(QString text);

  static void resetForTesting() { lastSeen_.reset(); }

 private:
  // The account the resolver last saw: a new one starts the site choice afresh.
  static inline std::optional<std::pair<int, QString>> lastSeen_;
};

// Opens `address`; true when the launcher took it. Only https links with a
// host and "mailto" links open; a link of the service's own web site goes
// to the site host that is reachable now; false, opening nothing, when the
// account changed while that was resolved.
async::Task<bool> launchUrl(QString address, LaunchMode mode = LaunchMode::externalApplication);
// Whether launchUrl would hand the address to the launcher: https with a host, or mailto.
bool canLaunchUrl(const QString& address);

// The browser launcher; tests replace it.
std::function<bool(const QUrl&)>& urlOpener();
// The reachable web-site base ("https://host[:port]"); tests replace it.
std::function<async::Task<QString>()>& siteBaseResolver();

}  // namespace tolvan::app
