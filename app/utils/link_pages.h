#pragma once

// The pages that links and notifications open, by route name, and how each
// is given its value. One table, so that a page moving is one line here.

#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <map>

#include "app/utils/navigator_state.h"

namespace tolvan::app::routes {

inline const QString kGift = QStringLiteral("Gift Redeem Page");
inline const QString kBusiness = QStringLiteral("Business invitation");
inline const QString kDeviceLink = QStringLiteral("Device Link Page");
inline const QString kExternalServer = QStringLiteral("External Server Import Page");
inline const QString kAcceptShare = QStringLiteral("Accept Share Page");
inline const QString kFreeVpn = QStringLiteral("FREE VPN");
inline const QString kLogin = QStringLiteral("Login Page");
inline const QString kSignUp = QStringLiteral("Sign Up Page");
inline const QString kAddNewServer = QStringLiteral("Add New Server Page");
inline const QString kTrialLocation = QStringLiteral("Trial location");
inline const QString kOneTimeLocation = QStringLiteral("One-time purchase location");
inline const QString kChangeLocation = QStringLiteral("Change Location Page");
inline const QString kReferral = QStringLiteral("Referral Page");
inline const QString kAnnouncements = QStringLiteral("Announcements Page");
inline const QString kSubscription = QStringLiteral("Subscription Page");
inline const QString kNopayPicking = QStringLiteral("Nopay Picking Page");
inline const QString kNopayEnded = QStringLiteral("Nopay Ended Page");
inline const QString kNopayQuiz = QStringLiteral("Nopay Quiz Page");
inline const QString kNopayTestDrive = QStringLiteral("Nopay Test Drive Page");
inline const QString kNopayGate = QStringLiteral("Nopay Gate Page");
inline const QString kNopayServerSettings = QStringLiteral("Nopay Server Settings Page");
inline const QString kNopayChangeLocation = QStringLiteral("Nopay Change Location Page");
inline const QString kNopayBestLocation = QStringLiteral("Nopay Best Location Page");
inline const QString kNopayYours = QStringLiteral("Nopay Yours Page");

// Route name → page file, relative to the app's QML module unless absolute;
// tests may point a route at a page of their own.
std::map<QString, QUrl>& pageUrls();
QUrl pageUrl(const QString& routeName);
QUrl homePageUrl();

inline PageSpec giftPage(const QString& code) {
  return {pageUrl(kGift), {{"code", code}, {"fromLink", true}}};
}
inline PageSpec businessPage(const QString& token) {
  return {pageUrl(kBusiness), {{"token", token}}};
}
inline PageSpec deviceLinkPage(const QString& code) {
  return {pageUrl(kDeviceLink), {{"code", code}}};
}
inline PageSpec externalServerPage(const QString& payload) {
  return {pageUrl(kExternalServer), {{"payload", payload}}};
}
inline PageSpec acceptSharePage(const QString& token) {
  return {pageUrl(kAcceptShare), {{"token", token}}};
}
inline PageSpec loginPage() {
  return {pageUrl(kLogin), {}};
}
// The sign-in page that starts the sign-in of the provider `autoStart` at once.
inline PageSpec loginPage(const QString& autoStart) {
  return {pageUrl(kLogin), {{"autoStart", autoStart}}};
}
// The sign-up page in its stand-alone form.
inline PageSpec signUpPage() {
  return {pageUrl(kSignUp), {{"signUp", true}}};
}
inline PageSpec freeVpnPage(const QString& placement) {
  return {pageUrl(kFreeVpn), {{"locations", QVariantList()}, {"placement", placement}}};
}

// The change-location page: `scope` the account it was opened for (a
// ScopePtr), `serviceId` the service to move (empty: order a new one).
struct ChangeLocationInputs {
  QVariant scope;
  QString serviceId;
  bool offerFree = false;
  QVariantMap freeLimits;
  QString freePosition = QStringLiteral("hidden");
  bool initialSharedTab = false;
};
inline PageSpec changeLocationPage(const QString& routeName, const ChangeLocationInputs& in) {
  return {pageUrl(routeName),
          {{"accountScope", in.scope},
           {"serviceId", in.serviceId},
           {"offerFree", in.offerFree},
           {"freeLimits", in.freeLimits},
           {"freePosition", in.freePosition},
           {"initialSharedTab", in.initialSharedTab}}};
}

}  // namespace tolvan::app::routes
