/*
 * Works out whether a gift can be bought now, and supplies what a gift page needs to share a gift
 * or delete an unpaid one. The check gathers the install channel, the catalogue and the checkout
 * context, turns channel and context into a checkout route, and lets one pure function judge the
 * result. The share functions build on each other: the text, with its link inside, is made first
 * and then wrapped into a messenger or mail address. Deletion goes through GiftApi and turns a
 * failure into text for the page. No state is kept between calls.
 */
#include "app/features/gift/gift_access.h"

#include "app/features/checkout/checkout_window.h"
#include "app/features/gift/gift_api.h"
#include "app/localization/translations.h"
#include "app/models/checkout_money.h"
#include "app/services/app_action_events.h"

namespace tolvan::app {

QString giftPurchaseAvailabilityText(GiftPurchaseAvailability a) {
  switch (a) {
    case GiftPurchaseAvailability::available:
      return QStringLiteral("GiftPurchaseAvailability.available");
    case GiftPurchaseAvailability::disabled:
      return QStringLiteral("GiftPurchaseAvailability.disabled");
    case GiftPurchaseAvailability::channelRestricted:
      return QStringLiteral("GiftPurchaseAvailability.channelRestricted");
    case GiftPurchaseAvailability::catalogUnavailable:
      break;
  }
  return QStringLiteral("GiftPurchaseAvailability.catalogUnavailable");
}

// The order of the tests decides which reason is reported. An enabled catalogue with no terms
// gives channelRestricted when the route is not the gateway, and catalogUnavailable only when it
// is. Store offers win over both the route and empty gateway lists, because a store purchase needs
// neither.
GiftPurchaseAvailability GiftPurchaseAccess::availabilityOf(
    const std::optional<GiftCatalog>& catalog, bool storeOffersFound,
    const CheckoutDecision& checkout) {
  if (!catalog) return GiftPurchaseAvailability::catalogUnavailable;
  if (!catalog->enabled) return GiftPurchaseAvailability::disabled;
  if (storeOffersFound) return GiftPurchaseAvailability::available;
  if (checkout.route != CheckoutRoute::gateway) return GiftPurchaseAvailability::channelRestricted;
  if (catalog->terms.empty() || catalog->methods.empty())
    return GiftPurchaseAvailability::catalogUnavailable;
  return GiftPurchaseAvailability::available;
}

async::Task<GiftPurchaseAccessRecord> GiftPurchaseAccess::check() {
  // The checkout context runs while the channel and the catalogue are fetched.
  auto contextTask = GatewayCheckoutAccess::context();
  auto channelTask = services::InstallChannelService::current();
  const services::InstallChannel channel = co_await std::move(channelTask);
  auto catalogTask = GiftApi::catalog();
  const auto catalogue = co_await std::move(catalogTask);
  GatewayContext context;
  // A failed context must not fail the whole check: it falls back to a default GatewayContext, and
  // the route is resolved from that. The channel and the catalogue are awaited outside this block,
  // so an exception from either reaches the caller.
  try {
    context = co_await std::move(contextTask);
  } catch (...) {
    context = GatewayContext{};
  }
  GiftPurchaseAccessRecord record;
  record.checkout = resolveCheckoutRoute(channel, context.allowed,
                                         services::StorePlatform::other, context.storeCatalogFailed);
  // A failed request leaves the catalogue empty, which availabilityOf reports as
  // catalogUnavailable.
  if (catalogue.isSuccess()) record.catalog = *catalogue.data;
  // No store sells gift products here: the four offer maps stay empty.
  record.availability = availabilityOf(record.catalog, false, record.checkout);
  record.allowed = record.availability == GiftPurchaseAvailability::available;
  record.checkoutCountry = context.checkoutCountry;
  co_return record;
}

// Runs the whole check again on every call, catalogue request included; a caller that also needs
// the reason should use check().
async::Task<bool> GiftPurchaseAccess::allowed() {
  const GiftPurchaseAccessRecord record = co_await check();
  co_return record.allowed;
}

QString giftShareWire(GiftShareChannel channel) {
  switch (channel) {
    case GiftShareChannel::telegram:
      return QStringLiteral("telegram");
    case GiftShareChannel::whatsapp:
      return QStringLiteral("whatsapp");
    case GiftShareChannel::viber:
      return QStringLiteral("viber");
    case GiftShareChannel::signal:
      return QStringLiteral("signal");
    case GiftShareChannel::sms:
      return QStringLiteral("sms");
    case GiftShareChannel::email:
      return QStringLiteral("email");
    case GiftShareChannel::copyLink:
      return QStringLiteral("copy_link");
    case GiftShareChannel::copyCode:
      return QStringLiteral("copy_code");
    case GiftShareChannel::qr:
      return QStringLiteral("qr");
    case GiftShareChannel::system:
      break;
  }
  return QStringLiteral("system");
}

// With texts in "de" and "fr" and a UI in "en", neither is picked and the app's text is used; a
// single text is taken whatever its language. A blank text counts as none.
QString giftShareText(const Gift& gift, const QString& uiLanguage) {
  std::optional<QString> own;
  if (const auto it = gift.shareText.find(uiLanguage); it != gift.shareText.end())
    own = it->second;
  else if (gift.shareText.size() == 1)
    own = gift.shareText.begin()->second;
  if (own && !own->trimmed().isEmpty()) {
    if (!gift.link.isEmpty() && !own->contains(gift.link)) return *own + u' ' + gift.link;
    return *own;
  }
  return app::tr(QStringLiteral("gift_share_text"),
            {{QStringLiteral("term"), utils::planDurationLabel(static_cast<int>(gift.termMonths))},
             {QStringLiteral("link"), gift.link}});
}

std::optional<QUrl> giftShareUri(GiftShareChannel channel, const QString& link,
                                 const QString& subject, const QString& text) {
  // As a URI component: only letters, digits and -_.!~*'() stay as they are.
  const auto enc = [](const QString& s) {
    // The encoding keeps a message from breaking the query: "a b&c" becomes "a%20b%26c", so its
    // ampersand cannot start another parameter. The result is plain ASCII, so fromLatin1 loses
    // nothing.
    return QString::fromLatin1(QUrl::toPercentEncoding(s, QByteArrayLiteral("!*'()")));
  };
  QString address;
  switch (channel) {
    case GiftShareChannel::telegram: {
      QString bare = text;
      // This target takes the link as a parameter of its own, so it is cut from the text to avoid
      // showing twice; trimming removes the space giftShareText put before it.
      bare.remove(link);
      address = GiftShareHosts::telegram + QStringLiteral("/share/url?url=") + enc(link) +
                QStringLiteral("&text=") + enc(bare.trimmed());
      break;
    }
    case GiftShareChannel::whatsapp:
      // Only the text is sent here, as for the targets below, so the link has to be in it already.
      address = GiftShareHosts::whatsapp + QStringLiteral("/?text=") + enc(text);
      break;
    case GiftShareChannel::viber:
      address = QStringLiteral("viber://forward?text=") + enc(text);
      break;
    case GiftShareChannel::sms:
      address = QStringLiteral("sms:?&body=") + enc(text);
      break;
    case GiftShareChannel::email:
      address = QStringLiteral("mailto:?subject=") + enc(subject) + QStringLiteral("&body=") +
                enc(text);
      break;
    default:
      return std::nullopt;
  }
  return QUrl(address, QUrl::StrictMode);
}

async::Task<std::optional<QString>> deleteUnpaidGift(Gift gift, QString place) {
  // Sent before the request, so the event counts attempts, including those that fail.
  services::AppActionEvents::send(
      "gift_delete_submitted", {{"gift_id", gift.id}, {"place", place.toStdString()}});
  auto deleting = GiftApi::cancel(gift.id);
  const auto answer = co_await std::move(deleting);
  if (answer.isSuccess()) co_return std::nullopt;
  co_return giftErrorText(answer.code, answer.message);
}

}  // namespace tolvan::app
