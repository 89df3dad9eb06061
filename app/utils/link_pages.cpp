/*
 * Maps route names to QML pages and turns an entry into a loadable URL. The page helpers in the
 * header go through pageUrl(), which reads the table on each call, so a changed entry affects the
 * pages opened after it. The home page stands outside the table.
 */
#include "app/utils/link_pages.h"

#include "app/utils/qml_urls.h"

namespace tolvan::app::routes {

// The table is built at the first call and handed out by mutable reference. An entry changed by a
// caller stays changed for the rest of the process, so a test that redirects a route has to put
// the old URL back itself.
std::map<QString, QUrl>& pageUrls() {
  // Keys are compared exactly, including case and blanks, and the names written out here have no
  // constant in the header, so callers must spell them the same way. Should two entries have the
  // same key, the first one wins and the second is dropped silently. Several names may share a
  // page, as those for ChangeLocationPage.qml do.
  static std::map<QString, QUrl> urls{
      {kGift, QUrl(QStringLiteral("features/gift/GiftRedeemPage.qml"))},
      {QStringLiteral("Gifts Page"), QUrl(QStringLiteral("features/gift/GiftsPage.qml"))},
      {kBusiness, QUrl(QStringLiteral("features/business/BusinessAcceptPage.qml"))},
      {kDeviceLink, QUrl(QStringLiteral("features/account/DeviceLinkPage.qml"))},
      {kExternalServer, QUrl(QStringLiteral("qrc:/Tolvan/Pages/ExternalServerImportPage.qml"))},
      {kAcceptShare, QUrl(QStringLiteral("features/account/AcceptSharePage.qml"))},
      {kFreeVpn, QUrl(QStringLiteral("features/free/FreeVpnPage.qml"))},
      {kLogin, QUrl(QStringLiteral("features/account/LoginPage.qml"))},
      {kSignUp, QUrl(QStringLiteral("features/account/SignupPage.qml"))},
      {kAddNewServer, QUrl(QStringLiteral("qrc:/Tolvan/Pages/ChangeLocationPage.qml"))},
      {kChangeLocation, QUrl(QStringLiteral("qrc:/Tolvan/Pages/ChangeLocationPage.qml"))},
      {kTrialLocation, QUrl(QStringLiteral("qrc:/Tolvan/Pages/ChangeLocationPage.qml"))},
      {kOneTimeLocation, QUrl(QStringLiteral("qrc:/Tolvan/Pages/ChangeLocationPage.qml"))},
      {kReferral, QUrl(QStringLiteral("qrc:/Tolvan/Pages/ReferralPage.qml"))},
      {kAnnouncements, QUrl(QStringLiteral("qrc:/Tolvan/Pages/AnnouncementsPage.qml"))},
      {kSubscription, QUrl(QStringLiteral("qrc:/Tolvan/Pages/SubscriptionPage.qml"))},
      {QStringLiteral("Purchase entry order"),
       QUrl(QStringLiteral("qrc:/Tolvan/Pages/ChangeLocationPage.qml"))},
      {QStringLiteral("Purchase entry shared"),
       QUrl(QStringLiteral("qrc:/Tolvan/Pages/ChangeLocationPage.qml"))},
      {QStringLiteral("Purchase entry free"),
       QUrl(QStringLiteral("qrc:/Tolvan/Pages/ChangeLocationPage.qml"))},
      {QStringLiteral("Pending order form"),
       QUrl(QStringLiteral("qrc:/Tolvan/Pages/ChangeLocationPage.qml"))},
      {QStringLiteral("Pending order trial"),
       QUrl(QStringLiteral("qrc:/Tolvan/Pages/ChangeLocationPage.qml"))},
      {QStringLiteral("Pending order checkout"),
       QUrl(QStringLiteral("qrc:/Tolvan/Pages/ChangeLocationPage.qml"))},
      {QStringLiteral("Invite friend sheet"),
       QUrl(QStringLiteral("qrc:/Tolvan/Pages/InviteFriendSheet.qml"))},
      {QStringLiteral("Notice sheet"), QUrl(QStringLiteral("qrc:/Tolvan/Pages/NoticeSheet.qml"))},
      {QStringLiteral("Announcement popup"),
       QUrl(QStringLiteral("qrc:/Tolvan/Pages/AnnouncementPopup.qml"))},
      {kNopayPicking, QUrl(QStringLiteral("features/nopay/screens/NopayPickingPage.qml"))},
      {kNopayEnded, QUrl(QStringLiteral("features/nopay/screens/NopayEndedPage.qml"))},
      {kNopayServerSettings,
       QUrl(QStringLiteral("features/nopay/settings/NopayServerSettingsPage.qml"))},
      {kNopayChangeLocation, QUrl(QStringLiteral("qrc:/Tolvan/Pages/ChangeLocationPage.qml"))},
      {kNopayBestLocation, QUrl(QStringLiteral("features/nopay/best/NopayBestLocationPage.qml"))},
      {kNopayYours, QUrl(QStringLiteral("features/nopay/checkout/NopayYoursPage.qml"))},
      {QStringLiteral("Trial activated"),
       QUrl(QStringLiteral("qrc:/Tolvan/Pages/TrialActivatedPage.qml"))},
  };
  return urls;
}

// Expects a name that the table holds. A relative entry is appended to the directory of the QML
// base, so the base should end in a slash: resolving replaces whatever follows its last one. An
// absolute "qrc:" entry comes back unchanged.
QUrl pageUrl(const QString& routeName) {
  return QUrl(appQmlBase()).resolved(pageUrls()[routeName]);
}

// An absolute address, so neither the QML base nor a change to the table affects it.
QUrl homePageUrl() {
  return QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml"));
}

}  // namespace tolvan::app::routes
