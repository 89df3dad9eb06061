#pragma once

// Opening outside addresses: only https addresses with a host and mail
// links, only in the external launcher, never through a shell.

#include <QSet>
#include <QString>
#include <QUrl>
#include <chrono>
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

// A replacement for the desktop's opener that tests set; empty (the default)
// means the desktop's own, through openExternally.
std::function<bool(const QUrl&)>& urlOpener();
// Hands `url` to urlOpener() when one is set, else to the desktop's opener
// (xdg-open, or Qt's where there is none); true only once it took the address.
async::Task<bool> openExternally(QUrl url);
// Runs `opener` on `address` and waits for its verdict: its exit status when
// it ends within `settle`; an opener still running then has started a browser
// that it waits on, which counts as opened. False when it cannot start.
async::Task<bool> runOpener(QString opener, QString address,
                            std::chrono::milliseconds settle = std::chrono::seconds(5));
// The reachable web-site base ("https://host[:port]"); tests replace it.
std::function<async::Task<QString>()>& siteBaseResolver();

}  // namespace tolvan::app
