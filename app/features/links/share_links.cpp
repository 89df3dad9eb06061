/*
 * Receives links from the system and passes each to the holder that recognises it. start handles
 * the launch link first, waits for its device or referral step, and only then listens for further
 * links, which take the same path through handleUri_. The order of checks there decides who gets a
 * link, since most holders end the routing when they claim it. Share tokens are this class's own
 * part: they are checked, stored in a preference and published for the application to open.
 */
#include "app/features/links/share_links.h"

#include <QDebug>
#include <QUrlQuery>

#include "app/features/checkout/promo_links.h"
#include "app/features/checkout/purchase_links.h"
#include "app/features/links/app_link_source.h"
#include "app/features/links/business_links.h"
#include "app/features/links/device_links.h"
#include "app/features/links/free_vpn_links.h"
#include "app/features/links/gift_links.h"
#include "app/features/links/letter_click_links.h"
#include "app/features/links/link_hosts.h"
#include "app/features/links/referral_links.h"
#include "app/services/external_server_links.h"
#include "app/services/shared_preferences.h"

namespace tolvan::app {

namespace {

bool tokenCharacter(QChar c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

// A token is 32 to 64 letters, digits, "_" or "-" after trimming. Case is kept, unlike for
// referral codes.
std::optional<QString> ShareLinks::validToken(const QString& text) {
  const QString token = text.trimmed();
  if (token.size() < 32 || token.size() > 64) return std::nullopt;
  for (QChar c : token)
    if (!tokenCharacter(c)) return std::nullopt;
  return token;
}

std::optional<QString> ShareLinks::tokenFromText(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  const QString trimmed = text->trimmed();
  if (trimmed.isEmpty() || trimmed.size() > 600) return std::nullopt;
  const QUrl uri(trimmed, QUrl::StrictMode);
  if (uri.isValid() && !uri.scheme().isEmpty()) {
    const QString scheme = uri.scheme().toLower();
    const QString host = uri.host().toLower();
    const bool app = scheme == QLatin1String("tolvanvpn");
    const bool web = (scheme == QLatin1String("https") || scheme == QLatin1String("http")) &&
                     isWebSiteHost(host);
    if (!app && !web) return std::nullopt;
    const QStringList segments = uri.path(QUrl::FullyDecoded).split('/', Qt::SkipEmptyParts);
    // An app link may carry "s" as its host with the token as the only segment; otherwise "s" and
    // the token must be the two path segments.
    if (app && host == QLatin1String("s") && segments.size() == 1) return validToken(segments[0]);
    if (segments.size() == 2 && segments[0] == QLatin1String("s")) return validToken(segments[1]);
    const QUrlQuery query(uri);
    if (query.hasQueryItem(QStringLiteral("share_token")))
      return validToken(query.queryItemValue(QStringLiteral("share_token"), QUrl::FullyDecoded));
    return std::nullopt;
  }
  QString bare = trimmed;
  // The prefix "share_token=" is 12 characters long, and what follows must be the token alone: any
  // further "&" part makes validToken refuse it.
  if (bare.startsWith(QLatin1String("share_token="))) bare = bare.mid(12);
  return validToken(bare);
}

void ShareLinks::handleUri_(const std::optional<QUrl>& uri, QString entrySource) {
  if (uri) {
    // The click link's purchase target comes back through this method later, with "letter" as its
    // entry source. The click link itself goes no further.
    if (LetterClickLinks::consider(
            *uri, [this](QUrl target) { handleUri_(target, QStringLiteral("letter")); }))
      return;
    if (FreeVpnLinks::consider(*uri)) return;
    // The result is not used, so a purchase link also runs through the checks below.
    PurchaseLinks::consider(*uri, entrySource);
    if (BusinessLinks::tokenFromUri(*uri)) {
      async::detach(BusinessLinks::instance().consider(*uri));
      return;
    }
  }
  // Without a link the text is empty, and the holders below are given nothing to find.
  const QString text = uri ? uri->toString(QUrl::FullyEncoded) : QString();
  if (!text.isEmpty() && services::ExternalServerLinks::payloadFromText(text)) {
    async::detach(services::ExternalServerLinks::instance().consider(text));
    return;
  }
  if (GiftLinks::codeFromText(text)) {
    async::detach(GiftLinks::instance().consider(text));
    return;
  }
  // Reading a promo doesn't end the routing, so a share or referral link can bring one as well.
  async::detach(PromoLinks::consider(text));
  if (const auto token = tokenFromText(text)) {
    async::detach(setPendingToken(*token));
    return;
  }
  const QString scheme = uri ? uri->scheme().toLower() : QString();
  // Becomes the source stored with a referral code, telling web links from links of the app
  // scheme.
  const QString kind = scheme == QLatin1String("https") || scheme == QLatin1String("http")
                           ? QStringLiteral("universal_link")
                           : QStringLiteral("link");
  // The task is kept so that start can wait for it. The lambda captures nothing and takes its
  // texts by value, so they live in the coroutine after the lambda is gone. Referral codes are
  // looked for only when the device holder declines the link.
  handling_ =
      SharedTask<std::monostate>([](QString text, QString kind) -> async::Task<std::monostate> {
        const bool device = co_await DeviceLinks::instance().consider(text);
        if (!device) co_await ReferralLinks::consider(text, kind);
        co_return std::monostate{};
      }(text, kind));
}

async::Task<> ShareLinks::start() {
  if (started_) co_return;
  // Set before the first wait, so a second call during start-up returns at once.
  started_ = true;
  const AppLinkSource& source = AppLinkSource::installed();
  try {
    if (source.initialLink) {
      if (const auto link = source.initialLink()) handleUri_(QUrl(*link, QUrl::StrictMode));
    }
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("ShareLinks: initial link unavailable: ") +
                              QString::fromUtf8(e.what());
  }
  // A device-link or referral code of the launch link is kept before anything else.
  if (handling_) {
    try {
      // A copy, because another link handled during the wait may replace handling_.
      const auto step = *handling_;
      co_await step.get();
    } catch (...) {
    }
  }
  if (source.listen && !subscribed_) {
    subscribed_ = true;
    source.listen([this](QString link) {
      try {
        handleUri_(QUrl(link, QUrl::StrictMode));
      } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("ShareLinks: link stream error: ") +
                                  QString::fromUtf8(e.what());
      }
    });
  }
  // Reached after a failed launch link too, so whoever waits for this signal isn't held up by it.
  launchLinkHandled_->complete();
}

async::Task<void> ShareLinks::setPendingToken(QString token) {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    // A refused write is turned into an exception to share the logging below. The token is
    // published either way.
    if (const auto awaited = co_await prefs->setString(kPendingKey, token); !awaited)
      throw std::runtime_error("write refused");
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("ShareLinks: could not persist token: ") +
                              QString::fromUtf8(e.what());
  }
  // The same token again is heard again.
  if (pendingValue.value() == token) pendingValue.setValue(std::nullopt);
  publish(token);
}

async::Task<std::optional<QString>> ShareLinks::pendingToken() const {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_return prefs->getString(kPendingKey);
  } catch (...) {
  }
  co_return std::nullopt;
}

async::Task<void> ShareLinks::clearPendingToken() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->remove(kPendingKey);
  } catch (...) {
  }
  // Listeners hear of the clearing only if a token was announced.
  if (pendingValue.value()) forget();
}

}  // namespace tolvan::app
