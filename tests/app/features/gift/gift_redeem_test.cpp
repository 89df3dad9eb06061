// The redeem page against the testbed backend: the card, the claim with its
// sign-in detour and own-gift question, the preselected place, the pending
// activations on a clock the test moves, and the pending code's life.

#include <gtest/gtest.h>

#include <QTest>

#include "app/features/gift/gift_api.h"
#include "app/features/gift/gift_redeem_page.h"
#include "app/features/links/gift_links.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "tests/app/services/support/commerce_fixture.h"
#include "tests/app/widgets/manual_checkout_clock.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using services::MyAPI;
using Json = nlohmann::ordered_json;
using Step = GiftRedeemPageState::Step;

// Takes a gift code through GiftRedeemPageState against the testbed: page() opens the code and
// waits for the card, claim() leads through the own-gift question or the sign-in to the place, and
// activate() posts the redemption, with pauses on the manual clock while the backend says pending.
// The code kept by GiftLinks lives in the preferences, apart from the page, so tests read it
// there. countryJson makes one country with one package in one city; without an offer the price
// list is empty, and the page's preselection passes such a country over.
Json countryJson(const std::string& id, bool recommended, bool offered, const std::string& city) {
  const Json names = Json::array({{{"lang", "en"}, {"name", city + " town"}}});
  Json pricing = offered ? Json::array({{{"id", "pr" + id}, {"price", "5.00"}, {"currency", "EUR"},
                                         {"term", "1"}, {"period", "month"}}})
                         : Json::array();
  return {{"id", id},
          {"flag", "de"},
          {"names", Json::array({{{"lang", "en"}, {"name", "Land " + id}}})},
          {"recommended", recommended},
          {"packages", Json::array({{{"id", "p" + id}, {"names", names},
                                     {"location", city + ".example"}, {"city_id", city},
                                     {"city_names", names}, {"pricing", pricing}}})}};
}

class GiftRedeem : public tolvan::testing::CommerceApi {
 protected:
  void SetUp() override {
    CommerceApi::SetUp();
    // The in-memory store goes in before the cached instance is dropped, so the next read builds
    // on it; clearing the pending code comes after both.
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    waitFor(GiftLinks::instance().clearPending());
    clock = std::make_shared<tolvan::testing::ManualClock>();
    refreshes = 0;
    savedRefresh = GiftRedeemPageState::refreshVpnList();
    GiftRedeemPageState::refreshVpnList() = [this]() -> async::Task<void> {
      ++refreshes;
      co_return;
    };
  }
  void TearDown() override {
    GiftRedeemPageState::refreshVpnList() = savedRefresh;
    waitFor(GiftLinks::instance().clearPending());
    CommerceApi::TearDown();
  }
  // Buys with the same account that later redeems, so the tests meet the own-gift question; the
  // code comes with the reply to the payment.
  QString paidCode() {
    GiftForm f;
    f.termMonths = 3;
    f.senderName = QStringLiteral("Bo");
    const auto created = waitFor(GiftApi::create(f, QStringLiteral("stripe_card")));
    EXPECT_TRUE(created.isSuccess());
    const Json paid = backend_->call("POST", "/_testbed/gifts/pay", {{"id", created.data->giftId}});
    return QString::fromStdString(paid.value("code", ""));
  }
  std::unique_ptr<GiftRedeemPageState> page(const QString& code) {
    auto p = std::make_unique<GiftRedeemPageState>();
    GiftRedeemPageState::Ports ports;
    ports.clock = clock;
    ports.languageCode = QStringLiteral("en");
    ports.confirmOwn = [this]() -> async::Task<bool> {
      ++ownAsked;
      co_return ownAnswer;
    };
    // The sign-in is answered with false each time; duringSignIn lets a test act while that page
    // is up, and the check is needed because calling an empty function throws.
    ports.signIn = [this]() -> async::Task<bool> {
      if (duringSignIn) duringSignIn();
      co_return false;
    };
    ports.home = [this] { wentHome = true; };
    p->start(code, std::move(ports));
    // The card step is reached for a code the backend refuses too; card() is then empty and
    // loadError() is set.
    EXPECT_TRUE(QTest::qWaitFor([&] { return p->step() == Step::card; }, 30'000));
    return p;
  }
  static std::optional<QString> storedCode() {
    return waitFor(SharedPreferences::getInstance())->getString(GiftLinks::kPendingKey);
  }
  // Sets a fixed reply for the packages route. All three countries are recommended, but 3 has no
  // price, so 7 is the first that can be chosen.
  static void offerCountries() {
    backend_->fault({{"route", "GET /packages/full-list"},
                     {"body", {{"status", "success"},
                               {"data", {countryJson("3", true, false, "aaa"),
                                         countryJson("7", true, true, "fra"),
                                         countryJson("9", true, true, "hel")}}}}});
  }
  int redeems() {
    int n = 0;
    for (const auto& e : backend_->log()) n += e["method"] == "POST" && e["path"] == "/gifts/redeem";
    return n;
  }

  std::shared_ptr<tolvan::testing::ManualClock> clock;
  int refreshes = 0;
  int ownAsked = 0;
  bool ownAnswer = false;
  bool wentHome = false;
  std::function<void()> duringSignIn;
  std::function<async::Task<void>()> savedRefresh;
};

TEST_F(GiftRedeem, AnOwnGiftAsksFirstThenTheFirstRecommendedPlaceIsChosen) {
  const QString code = paidCode();
  auto p = page(GiftCode::format(code).toLower());
  EXPECT_EQ(p->code(), code) << "the page asks with the normalised code";
  ASSERT_TRUE(p->card());
  // The card can come up before the preview, so canActivate may be empty at first and has to be
  // waited for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return p->card()->canActivate.has_value(); }, 30'000))
      << "the preview preload replaces the card";
  EXPECT_EQ(p->card()->canActivate, true);
  EXPECT_TRUE(p->card()->ownGift);

  waitFor(p->claim());
  EXPECT_EQ(ownAsked, 1);
  EXPECT_EQ(p->step(), Step::card) << "declined: the card stays, without a note";
  EXPECT_EQ(p->claimError(), "");

  ownAnswer = true;
  offerCountries();
  waitFor(p->claim());
  EXPECT_EQ(p->step(), Step::location);
  ASSERT_TRUE(p->country());
  EXPECT_EQ(p->country()->id, "7");
  ASSERT_TRUE(p->city());
  EXPECT_EQ(p->city()->cityId, "fra");
  EXPECT_EQ(p->placeName(), "Land 7") << "a country with one city is named alone";
  EXPECT_FALSE(p->canPop());
  // A back press the page did not allow is reported with false, and the page uses it to step back
  // to the card.
  p->popped(false);
  EXPECT_EQ(p->step(), Step::card);
}

TEST_F(GiftRedeem, TwelvePendingAnswersFiveSecondsApartEndOnTheLocationStep) {
  const QString code = paidCode();
  ownAnswer = true;
  auto p = page(code);
  offerCountries();
  waitFor(p->claim());
  ASSERT_EQ(p->step(), Step::location);
  // Twelve pending answers match kAttempts, so the whole first press is used up on them.
  backend_->patchAccount({{"gift_redeem_pending", 12}});
  backend_->clearLog();
  auto activating = p->activate();
  for (int wait = 0; wait < GiftRedeemPageState::kAttempts; ++wait) {
    // The clock may move once the page's timer is set; advanced too early, the pause would start
    // after the jump and not end. After the twelfth answer there is one more pause but no
    // thirteenth request.
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->pending() == 1; }, 30'000)) << wait;
    EXPECT_EQ(redeems(), wait + 1);
    clock->advance(GiftRedeemPageState::kPendingRetryEvery);
  }
  waitFor(std::move(activating));
  EXPECT_EQ(redeems(), 12);
  EXPECT_EQ(p->step(), Step::location);
  EXPECT_EQ(p->claimError(), "gift_err_gift_activation_pending");

  // The next press starts over and this time it goes through.
  waitFor(GiftLinks::instance().setPending(code));
  waitFor(p->activate());
  EXPECT_EQ(p->step(), Step::done);
  ASSERT_TRUE(p->redeemed());
  EXPECT_EQ(p->redeemed()->termMonths, 3);
  EXPECT_EQ(storedCode(), std::nullopt) << "the activation forgets the pending code";
  EXPECT_TRUE(QTest::qWaitFor([&] { return refreshes == 1; }, 30'000));
  p->toVpns();
  EXPECT_TRUE(wentHome);
}

TEST_F(GiftRedeem, ACodeRedeemedAfterItsPageWentIsForgottenToo) {
  const QString code = paidCode();
  ownAnswer = true;
  auto p = page(code);
  offerCountries();
  waitFor(p->claim());
  ASSERT_EQ(p->step(), Step::location);
  waitFor(GiftLinks::instance().setPending(code, false));
  // One pending answer puts a pause between the two attempts, which is where the page is dropped.
  backend_->patchAccount({{"gift_redeem_pending", 1}});
  backend_->clearLog();
  auto activating = p->activate();
  ASSERT_TRUE(QTest::qWaitFor([&] { return clock->pending() == 1; }, 30'000));
  p.reset();  // gone during the pause: the next attempt is still sent, and goes through
  clock->advance(GiftRedeemPageState::kPendingRetryEvery);
  waitFor(std::move(activating));
  EXPECT_EQ(redeems(), 2);
  EXPECT_EQ(storedCode(), std::nullopt) << "a spent code is not left pending";
  EXPECT_TRUE(QTest::qWaitFor([&] { return refreshes == 1; }, 30'000));
}

TEST_F(GiftRedeem, AnUnavailablePlaceGoesBackToTheLocationStep) {
  const QString code = paidCode();
  ownAnswer = true;
  auto p = page(code);
  offerCountries();
  waitFor(p->claim());
  // 7 is the id of the country chosen by claim(), so the activation runs into it.
  backend_->patchAccount({{"gift_unavailable_groups", {7}}});
  waitFor(p->activate());
  EXPECT_EQ(p->step(), Step::location);
  EXPECT_EQ(p->claimError(), "gift_err_gift_location_unavailable");
  const Json body = Json::parse(backend_->lastTo("POST", "/gifts/redeem")["body"].get<std::string>());
  // The country id goes out as the number 7 and the city id as text. Json is the ordered kind, so
  // the order of members counts in this comparison as well.
  EXPECT_EQ(body, (Json{{"code", code.toStdString()}, {"group_id", 7}, {"city_id", "fra"}}));
  backend_->patchAccount({{"gift_unavailable_groups", nullptr}});
}

TEST_F(GiftRedeem, ASignedOutClaimKeepsTheCodeAndClosingForgetsIt) {
  const QString code = paidCode();
  const std::optional<QString> token = MyAPI::accessToken;
  // The token goes before the page is opened, so that no preview is loaded for the account. It is
  // static and so put back below.
  MyAPI::accessToken.reset();
  auto p = page(code);
  EXPECT_FALSE(p->card()->canActivate) << "no preview without an account";
  // The page is closed while the sign-in page it opened is on top.
  duringSignIn = [&] { p->popped(true); };
  waitFor(p->claim());
  EXPECT_EQ(p->step(), Step::card);
  EXPECT_EQ(storedCode(), code);
  EXPECT_EQ(GiftLinks::instance().code.value(), std::nullopt) << "kept without an announcement";
  MyAPI::accessToken = token;

  // close() forgets the code; the earlier popped(true), during the sign-in, left it stored.
  waitFor(p->close());
  EXPECT_EQ(storedCode(), std::nullopt);
}

TEST_F(GiftRedeem, ACodeThatDoesNotNormaliseIsAskedForAsGivenInOneSegment) {
  backend_->clearLog();
  auto p = page(QStringLiteral("A/../B"));
  EXPECT_EQ(p->code(), "A/../B");
  EXPECT_FALSE(p->card());
  EXPECT_EQ(p->loadError(), "gift_err_gift_not_found");
  // Slashes are sent as %2F and the dots as they are, so the whole text stays one segment after
  // card.
  const Json asked = backend_->lastTo("GET", "/gifts/card/A%2F..%2FB");
  EXPECT_FALSE(asked.is_null()) << "the path stays one segment";
}

}  // namespace
}  // namespace tolvan::app
