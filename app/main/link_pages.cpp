/*
 * Maps the route names of link pages to their QML addresses in one table built on first use, and
 * gives the home page's address separately. The table is returned by mutable reference, so a
 * caller's change is seen by later readers.
 */
#include "app/main/link_pages.h"

#include "app/utils/qml_urls.h"

namespace tolvan::app::routes {

std::map<QString, QUrl>& pageUrls() {
  static std::map<QString, QUrl> urls{
      {kGift, appQmlUrl(QStringLiteral("features/gift/GiftRedeemPage.qml"))},
      {kBusiness, appQmlUrl(QStringLiteral("features/business/BusinessAcceptPage.qml"))},
      {kDeviceLink, appQmlUrl(QStringLiteral("features/account/DeviceLinkPage.qml"))},
      {kExternalServer, appQmlUrl(QStringLiteral("pages/ExternalServerImportPage.qml"))},
      {kAcceptShare, appQmlUrl(QStringLiteral("features/account/AcceptSharePage.qml"))},
      {kFreeVpn, appQmlUrl(QStringLiteral("features/free/FreeVpnPage.qml"))},
  };
  return urls;
}

QUrl homePageUrl() {
  return appQmlUrl(QStringLiteral("features/home/HomePage.qml"));
}

}  // namespace tolvan::app::routes
