// The checkout's screens in an offscreen window, each state saved as a
// screenshot: the recovery view over the testbed's unpaid orders, the
// trial's welcome (also where only crypto pays), the trial-activated page,
// the invitation sheet, the invitation banner and a notice sheet.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/features/checkout/checkout_window.h"
#include "app/features/support/outbound_links.h"
#include "app/localization/translations.h"
#include "app/pages/pages_module.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using Json = nlohmann::ordered_json;
const QString kCheckoutShots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/checkout");

class CheckoutScreens : public testing::QmlViewFixture {
 protected:
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    api_.emplace(QStringList{backend_.base() + "/api"},
                 tolvan::testing::ApiBaseOverride::memorySessions(dir_.path()));
    tolvan::testing::ApiBaseOverride::signIn(backend_.session());
  }
  void TearDown() override {
    QmlViewFixture::TearDown();
    api_.reset();
  }
  void open(const QString& page, const QVariantMap& properties = {}) {
    show(QUrl(QStringLiteral("qrc:/Tolvan/Pages/") + page + ".qml"), {400, 720},
         [](QQmlEngine& engine) { installPages(engine); });
    for (auto it = properties.begin(); it != properties.end(); ++it)
      root()->setProperty(it.key().toUtf8(), it.value());
  }
  QString text(const QString& name) {
    QQuickItem* item = find(name);
    return item ? item->property("text").toString() : QString();
  }
  bool visible(const QString& name) {
    QQuickItem* item = find(name);
    return item && item->isVisible();
  }

  tolvan::testing::TestbedBackend backend_;
  QTemporaryDir dir_;
  std::optional<tolvan::testing::ApiBaseOverride> api_;
};

TEST_F(CheckoutScreens, TheRecoveryViewListsTheUnpaidOrdersToPay) {
  backend_.patchAccount({{"pending_orders", Json::array({Json{{"invoice_id", "4711"},
                                                              {"location", "Oslo"},
                                                              {"amount", "9.99"},
                                                              {"currency", "EUR"}}})}});
  open("CheckoutRecoveryView");
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return find("checkout-recovery-pay-4711") != nullptr; }, 10000));
  EXPECT_EQ(text("checkout-recovery-hint"), tr("checkout_recovery_hint"));
  shoot(kCheckoutShots, "recovery_orders");

  backend_.patchAccount({{"pending_orders", Json::array()}});
  root()->setProperty("expectOrder", false);
  click("checkout-recovery-refresh");
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible("checkout-recovery-back"); }, 10000));
  EXPECT_EQ(text("checkout-recovery-empty"), tr("checkout_recovery_none"));
  shoot(kCheckoutShots, "recovery_none");
}

TEST_F(CheckoutScreens, TheTrialWelcomeAndItsCryptoOnlyForm) {
  const QVariantMap offer{
      {"days", 7},
      {"price", "4.99 USD"},
      {"firstCharge", "2027-01-20"},
      {"months", 1},
      {"cryptoOnly", false},
      {"terms",
       tr("trial_terms_then_gateway",
          {{"price", "4.99 USD"}, {"period", tr("store_period_month")}, {"date", "2027-01-20"}})},
      {"cancelText", tr("trial_welcome_cancel_gateway", {{"date", "2027-01-20"}})}};
  open("TrialWelcomeBanner", {{"offer", offer}});
  EXPECT_TRUE(visible("trial-offer-buy-once"));
  EXPECT_EQ(find("trial-offer-primary")->property("label").toString(), tr("store_try_free"));
  shoot(kCheckoutShots, "trial_welcome");
  QVariantMap crypto = offer;
  crypto["cryptoOnly"] = true;
  root()->setProperty("offer", crypto);
  EXPECT_FALSE(visible("trial-offer-buy-once"));
  EXPECT_TRUE(visible("crypto-only-note"));
  EXPECT_EQ(find("trial-offer-primary")->property("label").toString(), tr("crypto_only_pay_once"));
  shoot(kCheckoutShots, "trial_welcome_crypto_only");
}

TEST_F(CheckoutScreens, TheTrialActivatedPageManagesTheSubscriptionInTheBrowser) {
  std::vector<QString> opened;
  auto saved = urlOpener();
  urlOpener() = [&](const QUrl& url) {
    opened.push_back(url.toString());
    return true;
  };
  auto savedBase = siteBaseResolver();
  siteBaseResolver() = []() -> async::Task<QString> {
    co_return QStringLiteral("https://tolvanvpn.com");
  };
  open("TrialActivatedPage",
       {{"offer", QVariantMap{{"months", 1}, {"price", "4.99"}, {"firstCharge", "2027-01-20"}}}});
  EXPECT_EQ(text("trialActivatedCancel"),
            tr("trial_welcome_cancel_gateway", {{"date", "2027-01-20"}}));
  shoot(kCheckoutShots, "trial_activated");
  click("trial-activated-manage");
  EXPECT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, 5000));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].endsWith("/account-page/active-services")) << opened[0].toStdString();
  urlOpener() = saved;
  siteBaseResolver() = savedBase;
}

TEST_F(CheckoutScreens, TheInviteSheetBannerAndANoticeSheet) {
  open("InviteFriendSheet", {{"link", "https://tolvanvpn.com/r/FRIEND1"}, {"ratePercent", "10"}});
  EXPECT_EQ(text("invite-friend-link"), "https://tolvanvpn.com/r/FRIEND1");
  shoot(kCheckoutShots, "invite_sheet");
  open("InviteOfferBanner",
       {{"offer", QVariantMap{{"plan", "choice"}, {"code", "FRIEND1"}, {"percent", 15}}}});
  EXPECT_EQ(text("invite-offer-plan"), "PERSONAL / SHARED");
  EXPECT_EQ(text("inviteOfferDetail"), tr("invite_offer_discount", {{"percent", 15}}));
  shoot(kCheckoutShots, "invite_banner");
  open("NoticeSheet",
       {{"title", "Your order is waiting"},
        {"body", "Finish paying your order to get your server."},
        {"kind", "reminder"},
        {"actions", QVariantList{QVariantMap{
                        {"label", tr("pending_order_button_price", {{"price", "4.99 USD"}})},
                        {"key", "notice-action-order"}}}}});
  EXPECT_TRUE(QTest::qWaitFor([&] { return visible("notice-action-order"); }, 5000));
  shoot(kCheckoutShots, "notice_sheet");
}

}  // namespace
}  // namespace tolvan::app
