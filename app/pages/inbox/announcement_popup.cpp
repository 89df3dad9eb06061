// The dialog that shows a due announcement once per account, with the
// personal plan offered beside the announcement's own link when it asks.

#include <QPointer>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/checkout/purchase_entry.h"
#include "app/features/checkout/purchase_links.h"
#include "app/features/links/free_personal_offer.h"
#include "app/features/notifications/inbox_filters.h"
#include "app/features/support/announcements.h"
#include "app/pages/inbox/announcement_sheet.h"
#include "app/services/translate.h"
#include "app/utils/link_pages.h"
#include "app/utils/my_navigator.h"

namespace tolvan::app {

namespace {

// The same name builds the page's address and goes to the navigator's push, so the two uses stay
// in step.
constexpr const char* kPopupRoute = "Announcement popup";

// Called twice for one dialog: first without an upsell, for a label to show at once, then with the
// loaded one.
QString altLabel(const std::optional<models::FreeUpsell>& upsell, std::optional<UpsellAlt> alt) {
  const PersonalOffer offer = personalOfferFor(upsell, alt);
  return offer.label;
}

}  // namespace

std::optional<UpsellAlt> announcementUpsellAlt(const models::Announcement& announcement) {
  // An empty or unparsable address becomes no link at all before the alternative is looked up.
  const QUrl uri(QString::fromStdString(announcement.ctaUrl));
  return upsellAltOf(uri.isValid() ? std::optional<QUrl>(uri) : std::nullopt);
}

async::Task<> maybeShowAnnouncementPopup(NavigatorState* rawContext) {
  AnnouncementPopup::count();
  // The navigator can be destroyed during a wait; the guarded pointer then reads as null instead
  // of dangling.
  QPointer<NavigatorState> context(rawContext);
  const std::optional<models::Announcement> due = co_await Announcements::popupDue();
  if (!due || !context) co_return;
  const models::Announcement a = *due;
  const std::optional<UpsellAlt> alt = a.hasAction() ? announcementUpsellAlt(a) : std::nullopt;
  // The label task writes this slot and the code after the dialog reads it. Shared ownership keeps
  // it alive for whichever of the two ends last.
  auto upsell = std::make_shared<std::optional<models::FreeUpsell>>();
  PageSpec page{routes::pageUrl(QString::fromLatin1(kPopupRoute)),
                {{QStringLiteral("title"), QString::fromStdString(a.title)},
                 {QStringLiteral("body"), QString::fromStdString(a.body)},
                 {QStringLiteral("icon"), announcementKindIcon(QString::fromStdString(a.kind))},
                 {QStringLiteral("mainLabel"),
                  a.hasAction() ? QString::fromStdString(a.ctaLabel).trimmed()
                                : services::tr(QStringLiteral("announcements_got_it"))},
                 {QStringLiteral("altVisible"), alt.has_value()},
                 {QStringLiteral("altLabel"), altLabel(std::nullopt, alt)}}};
  // The lambda captures nothing and takes what it needs as parameters: those are kept in the
  // coroutine's frame, while captures would go with the closure at the end of this block.
  if (alt) {
    // The offer's label follows once the upsell arrives, while the dialog shows.
    const auto relabel = [](QPointer<NavigatorState> navigator,
                            std::shared_ptr<std::optional<models::FreeUpsell>> slot,
                            std::optional<UpsellAlt> wanted) -> async::Task<> {
      std::optional<models::FreeUpsell> loaded = co_await loadFreeUpsell();
      if (!navigator) co_return;
      *slot = std::move(loaded);
      // Another page may be on top by now, so the label is set only on the dialog itself. The slot
      // is already filled either way, and a later "alt" choice uses it.
      QQuickItem* shown = navigator->currentPage();
      if (shown && shown->objectName() == QLatin1String("announcementPopup"))
        shown->setProperty("altLabel", altLabel(*slot, wanted));
    };
    async::detach(relabel(context, upsell, alt));
  }
  const QVariant chosen =
      co_await MyNavigator::pushToOpacity(context, QString::fromLatin1(kPopupRoute), page);
  // A result other than the three below, such as an empty one, marks nothing as dismissed or read.
  const QString choice = chosen.toString();
  if (choice == QLatin1String("close")) {
    co_await Announcements::markDismissed(a);
  } else if (choice == QLatin1String("main")) {
    co_await Announcements::markRead(a);
    if (a.hasAction()) co_await announcementAct(context, a);
  } else if (choice == QLatin1String("alt")) {
    // If the upsell has not arrived by the time of the choice, the slot is still empty and the
    // offer is built without it.
    const PersonalOffer offer = personalOfferFor(*upsell, alt);
    // An announcement with id 0 reports no click but is still marked read.
    if (a.id != 0) Announcements::markClicked(a);
    co_await Announcements::markRead(a);
    // The root navigator is preferred. The dialog's own one is the fallback and may be null after
    // the waits, hence the check below.
    QPointer<NavigatorState> root(qelNavigatorKey().currentState());
    NavigatorState* target = root ? root.data() : context.data();
    if (target)
      co_await openPurchaseEntry(target, offer.entry(), QStringLiteral("announcement_alt"));
  }
}

}  // namespace tolvan::app
