// Referral codes from links: the shapes a code is found in, the plan and
// promo a link leaves for the invitation, the attach to a signed-in account
// against the testbed backend (a throttled attach keeps the code), the
// deferred match's limits, and the bare free link.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/features/checkout/promo_links.h"
#include "app/features/links/free_personal_offer.h"
#include "app/features/links/free_vpn_links.h"
#include "app/features/links/referral_links.h"
#include "app/localization/translations.h"
#include "app/services/api_deployment.h"
#include "app/services/atomic_prefs_store.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using services::MyAPI;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;
using Json = nlohmann::ordered_json;
using Status = models::ReferralDeferredStatus;

// Runs each case against one testbed backend shared by the suite, with preferences in a temporary
// directory of the case's own. The code notifier, the launch limit and the backend's log and
// faults outlive a case, so SetUp puts them back. Account patches are not reset there: a case sets
// the statuses it depends on. Cases then compare stored values, notifiers and logged requests.
class ReferralLinksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    SharedPreferences::resetInstance();
    AtomicPrefsOptions o;
    o.directoryProvider = [p = dir_.path()] { return std::optional<QString>(p); };
    AtomicPrefsStore::install(o);
    api_.emplace(QStringList{backend_->base()}, ApiBaseOverride::memorySessions(dir_.path()));
    backend_->clearLog();
    backend_->clearFaults();
    ReferralLinks::codeNotifier().setValue(std::nullopt);
    ReferralLinks::launchLinkLimit = std::chrono::milliseconds(10'000);
  }
  void TearDown() override {
    // The flush comes while the directory still exists: dir_ is removed only with the fixture,
    // after TearDown. The in-memory store then replaces the one that pointed there.
    api_.reset();
    waitFor(AtomicPrefsStore::flushInstalled());
    SharedPreferences::resetInstance();
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
  }
  // Stands for a launch link already dealt with: the coroutine never suspends, so a match has
  // nothing to wait for.
  static SharedTask<std::monostate> handled() {
    return SharedTask<std::monostate>(
        []() -> async::Task<std::monostate> { co_return std::monostate{}; }());
  }
  static int heard(const std::string& path) {
    int n = 0;
    for (const auto& e : backend_->log()) n += e["path"] == path;
    return n;
  }
  SharedPreferences* prefs() { return waitFor(SharedPreferences::getInstance()); }

  QTemporaryDir dir_;
  std::optional<ApiBaseOverride> api_;
  static inline TestbedBackend* backend_ = nullptr;
};

TEST_F(ReferralLinksTest, ACodeIsFoundInTheShapesLinksCarry) {
  const QString site = services::ApiDeployment::current().siteHost;
  // Dashes are dropped and letters upper-cased: ab-cd-ef gives ABCDEF. A single segment after r/
  // decides alone, so BAD fails even with a good ref behind it, while r/a/b falls through to ref.
  // A bad query value is passed over: ref=ZZZZZZ yields to ref_code. The ABCDE rows show I, O, S,
  // 0, 1 and 5 refused; a 17-character value or a 601-character text gives nothing.
  struct Case {
    QString text;
    std::optional<QString> code;
  } cases[] = {
      {"tolvanvpn://r/ab-cd-ef", "ABCDEF"},
      {"https://" + site + "/r/ABCDEF", "ABCDEF"},
      {"https://www." + site + "/?ref=abcdef", "ABCDEF"},
      {"ref_code=ABCDEF", "ABCDEF"},
      {"  abcdef  ", "ABCDEF"},
      {"tolvanvpn://x/r/ABCDEF", "ABCDEF"},
      {"tolvanvpn://r/a/b?ref=ABCDEF", "ABCDEF"},
      {"tolvanvpn://r/BAD?ref=ABCDEF", std::nullopt},
      {"https://" + site + "/?ref=ZZZZZZ&ref_code=ABCDEF", "ABCDEF"},
      {"http://elsewhere.example/r/ABCDEF", std::nullopt},
      {"ref=ABCDEFGHJKLMNPQRT", std::nullopt},
      {"ABCDEI", std::nullopt},
      {"ABCDEO", std::nullopt},
      {"ABCDES", std::nullopt},
      {"ABCDE0", std::nullopt},
      {"ABCDE1", std::nullopt},
      {"ABCDE5", std::nullopt},
      {"a=b", std::nullopt},
      {QString(601, 'A'), std::nullopt},
      {QString(), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReferralLinks::codeFromText(c.text), c.code) << c.text.toStdString();
  // The percent is read from the digits at the end of a promo: FRIEND20 gives 20. Zero counts as
  // no percent, the same as no digits.
  EXPECT_EQ(ReferralLinks::percentFromCode("FRIEND20"), 20);
  EXPECT_EQ(ReferralLinks::percentFromCode("FRIEND0"), std::nullopt);
  EXPECT_EQ(ReferralLinks::percentFromCode("FRIEND"), std::nullopt);
}

TEST_F(ReferralLinksTest, ALinkLeavesItsPlanAndPromoForTheInvitation) {
  // True means a code was found and stored. The plan is kept in lower case, the promo in upper
  // case, and the 15 comes from the digits of SPRING15.
  EXPECT_TRUE(
      waitFor(ReferralLinks::consider("tolvanvpn://r/ABCDEF?plan=Shared&promo=spring15", "link")));
  EXPECT_EQ(waitFor(ReferralLinks::pendingCode()), "ABCDEF");
  EXPECT_EQ(waitFor(ReferralLinks::pendingSource()), "link");
  EXPECT_EQ(ReferralLinks::codeNotifier().value(), "ABCDEF");
  EXPECT_EQ(waitFor(ReferralLinks::pendingInvite()),
            (PendingInvite{QStringLiteral("shared"), QStringLiteral("SPRING15"), 15}));
  EXPECT_EQ(ReferralLinks::inviteOffer().value(), waitFor(ReferralLinks::pendingInvite()));

  // A dismissed banner stays dismissed until a link brings a plan again.
  waitFor(ReferralLinks::dismissInviteBanner());
  EXPECT_TRUE(waitFor(ReferralLinks::inviteBannerDismissed()));
  EXPECT_EQ(ReferralLinks::inviteOffer().value(), std::nullopt);
  EXPECT_FALSE(waitFor(ReferralLinks::consider("https://elsewhere.example/?plan=free", "link")));
  EXPECT_EQ(waitFor(ReferralLinks::pendingPlan()), "shared")
      << "a link without a code changes nothing";
  EXPECT_TRUE(waitFor(ReferralLinks::consider("tolvanvpn://r/ABCDEF?plan=free", "link")));
  EXPECT_FALSE(waitFor(ReferralLinks::inviteBannerDismissed()));

  // A stored percent wins; a promo without digits has none; no promo drops the percent.
  waitFor(ReferralLinks::setPendingPlan(QStringLiteral("choice"), 30));
  EXPECT_EQ(waitFor(ReferralLinks::pendingInvite())->percent, 30);
  waitFor(PromoLinks::save(QStringLiteral("SPRING")));
  waitFor(ReferralLinks::setPendingPlan(QStringLiteral("choice")));
  EXPECT_EQ(waitFor(ReferralLinks::pendingInvite())->percent, 0);
  waitFor(PromoLinks::clear());
  // Now 30 is stored but no promo is, and the invitation shows 0: a percent counts only together
  // with its promo.
  waitFor(ReferralLinks::setPendingPlan(QStringLiteral("choice"), 30));
  EXPECT_EQ(waitFor(ReferralLinks::pendingInvite()),
            (PendingInvite{QStringLiteral("choice"), QString(), 0}));

  // A code without a plan removes the earlier plan and percent.
  EXPECT_TRUE(waitFor(ReferralLinks::consider("ref=GHJKLM", "universal_link")));
  EXPECT_EQ(waitFor(ReferralLinks::pendingPlan()), std::nullopt);
  // Read from the preferences directly, because pendingInvite can give 0 while a percent is still
  // stored, as the step above shows.
  EXPECT_FALSE(prefs()->getInt(ReferralLinks::kPendingPercentKey));
  EXPECT_EQ(waitFor(ReferralLinks::pendingSource()), "universal_link");
}

TEST_F(ReferralLinksTest, AttachingKeepsACodeUntilTheServerGivesADefiniteAnswer) {
  waitFor(ReferralLinks::setPendingCode(QStringLiteral("ABCDEF"), QStringLiteral("link")));
  EXPECT_FALSE(waitFor(ReferralLinks::attachIfPending())) << "signed out";
  EXPECT_EQ(heard("/referral/attach"), 0);
  ApiBaseOverride::signIn(backend_->session());

  backend_->patchAccount({{"referral_attach_status", 429}});
  EXPECT_FALSE(waitFor(ReferralLinks::attachIfPending()));
  EXPECT_EQ(waitFor(ReferralLinks::pendingCode()), "ABCDEF") << "a throttled attach keeps it";
  EXPECT_FALSE(waitFor(ReferralLinks::attachedOnce()));

  // A 403 is final: the call still returns false, but the code is dropped and the account is
  // marked as attached, so the refusal is not asked for again.
  backend_->patchAccount({{"referral_attach_status", 403}});
  EXPECT_FALSE(waitFor(ReferralLinks::attachIfPending())) << "the user's own code";
  EXPECT_EQ(waitFor(ReferralLinks::pendingCode()), std::nullopt);
  EXPECT_TRUE(waitFor(ReferralLinks::attachedOnce()));
  EXPECT_EQ(ReferralLinks::codeNotifier().value(), std::nullopt);

  // Attached once for this account; another account attaches its own.
  backend_->patchAccount({{"referral_attach_status", 200}});
  waitFor(ReferralLinks::setPendingCode(QStringLiteral("GHJKLM"), QStringLiteral("link")));
  // The server would now accept, yet the mark left by the 403 stops the call before it sends.
  EXPECT_FALSE(waitFor(ReferralLinks::attachIfPending()));
  // Clears the mark but not the pending code: the next attach sends GHJKLM.
  waitFor(ReferralLinks::reset());
  EXPECT_TRUE(waitFor(ReferralLinks::attachIfPending()));
  // The three are the 429, the 403 and the 200; the signed-out call and the already marked one
  // sent nothing.
  EXPECT_EQ(heard("/referral/attach"), 3);
  EXPECT_EQ(backend_->lastTo("POST", "/referral/attach")["body"],
            R"({"code":"GHJKLM","source":"link"})");
}

TEST_F(ReferralLinksTest, TheDeferredMatchAsksAtMostThreeTimesAndNeverWhenSignedIn) {
  backend_->patchAccount({{"referral_deferred_status", 429}});
  // Each round stands for a program start. The 429 settles nothing, so starts one to three ask
  // again, and four and five send nothing.
  for (int start = 0; start < 5; ++start)
    EXPECT_EQ(waitFor(ReferralLinks::matchDeferredOnce(handled())), std::nullopt);
  EXPECT_EQ(heard("/referral/deferred"), 3) << "at most three requests per installation";
  const auto id = prefs()->getString(ReferralLinks::kInstallIdKey);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36);

  // With the attempt count and the checked mark gone, only the sign-in can be what keeps the next
  // calls silent.
  waitFor(prefs()->remove(ReferralLinks::kDeferredAttemptsKey));
  waitFor(prefs()->remove(ReferralLinks::kDeferredCheckedKey));
  ApiBaseOverride::signIn(backend_->session());
  backend_->clearLog();
  EXPECT_EQ(waitFor(ReferralLinks::matchDeferredOnce(handled())), std::nullopt);
  // Dropping the token leaves the program signed out again, so the refusal after it must come from
  // something remembered, not from the present session.
  MyAPI::accessToken.reset();
  EXPECT_EQ(waitFor(ReferralLinks::matchDeferredOnce(handled())), std::nullopt);
  EXPECT_EQ(heard("/referral/deferred"), 0) << "signed in once: never on this installation";
}

TEST_F(ReferralLinksTest, AMatchLeavesItsCodeAndWaitsBoundedlyForTheLaunchLink) {
  // The null status lifts a 429 that an earlier case may have left on the shared backend. The
  // answer is cleaned up like a link: gh-jk-lm is stored as GHJKLM, Free as free.
  backend_->patchAccount({{"referral_deferred_status", nullptr},
                          {"referral_deferred",
                           {{"matched", true},
                            {"code", "gh-jk-lm"},
                            {"plan", "Free"},
                            {"promo", {{"code", "WELCOME25"}, {"percent", 25}}}}}});
  // A launch link that never finishes: the match goes on after its limit.
  ReferralLinks::launchLinkLimit = std::chrono::milliseconds(200);
  auto never = async::Completer<>::create();
  // The completer is passed as a parameter, not captured: parameters live in the coroutine's
  // frame, while the lambda object is gone once this statement ends.
  SharedTask<std::monostate> stuck(
      [](std::shared_ptr<async::Completer<>> c) -> async::Task<std::monostate> {
        co_await *c;
        co_return std::monostate{};
      }(never));
  EXPECT_EQ(waitFor(ReferralLinks::matchDeferredOnce(stuck)), Status::matched);
  EXPECT_EQ(waitFor(ReferralLinks::pendingCode()), "GHJKLM");
  EXPECT_EQ(waitFor(ReferralLinks::pendingSource()), "deferred_match");
  EXPECT_EQ(waitFor(ReferralLinks::pendingInvite()),
            (PendingInvite{QStringLiteral("free"), QStringLiteral("WELCOME25"), 25}));
  const Json asked = backend_->lastTo("POST", "/referral/deferred");
  EXPECT_FALSE(asked["headers"].contains("authorization"));
  EXPECT_EQ(waitFor(ReferralLinks::matchDeferredOnce(handled())), std::nullopt) << "asked once";
  never->complete();

  // The attach of a matched code names the installation.
  ApiBaseOverride::signIn(backend_->session());
  EXPECT_TRUE(waitFor(ReferralLinks::attachIfPending()));
  const Json attach =
      Json::parse(backend_->lastTo("POST", "/referral/attach")["body"].get<std::string>());
  EXPECT_EQ(attach["source"], "deferred_match");
  EXPECT_EQ(attach["install_id"], prefs()->getString(ReferralLinks::kInstallIdKey)->toStdString());
}

TEST(FreeVpnLinksTest, OnlyTheBareFreeLink) {
  // Only the bare scheme and host count, in any letter case. A slash, query, fragment, user or
  // port, or another scheme or host, makes the link an ordinary one.
  struct Case {
    const char* link;
    bool free;
  } cases[] = {{"tolvanvpn://free", true},      {"TOLVANVPN://FREE", true},
               {"tolvanvpn://free/", false},    {"tolvanvpn://free?x=1", false},
               {"tolvanvpn://free#top", false}, {"tolvanvpn://u@free", false},
               {"tolvanvpn://free:80", false},  {"https://free", false},
               {"tolvanvpn://r/free", false}};
  for (const auto& c : cases) {
    // The flag is process-wide, so it is lowered before each row; a true left by the row before
    // would otherwise be read as this row's result.
    FreeVpnLinks::pending().setValue(false);
    EXPECT_EQ(FreeVpnLinks::consider(QUrl(c.link, QUrl::StrictMode)), c.free) << c.link;
    EXPECT_EQ(FreeVpnLinks::pending().value(), c.free) << c.link;
  }
  FreeVpnLinks::pending().setValue(false);
}

TEST(FreePersonalOffer, TrialThenPriceThenThePlainLabel) {
  models::FreeUpsell trial;
  trial.trialAvailable = true;
  trial.currency = "EUR";
  trial.personalMonth = "4.99 EUR";
  trial.sharedYear = "29 EUR";
  models::FreeUpsell priced = trial;
  priced.trialAvailable = false;
  // The currency says roubles while the price text is in dollars. Such a price is not shown, and
  // the label falls back to the plain one.
  models::FreeUpsell dollarsUnderRoubles = priced;
  dollarsUnderRoubles.currency = "RUB";
  dollarsUnderRoubles.personalMonth = "$4.99";
  // An available trial wins unless UpsellAlt::personal asks for the price of the same upsell.
  // Without a usable price, or without an upsell, the plain label remains.
  struct Case {
    std::optional<models::FreeUpsell> upsell;
    std::optional<UpsellAlt> alt;
    QString label;
    bool trial;
  } cases[] = {
      {trial, std::nullopt, tr("free_period_cta_personal_trial"), true},
      {trial, UpsellAlt::trial, tr("free_period_cta_personal_trial"), true},
      {trial, UpsellAlt::personal, tr("free_period_cta_personal_price", {{"price", "4.99 EUR"}}),
       false},
      {priced, std::nullopt, tr("free_period_cta_personal_price", {{"price", "4.99 EUR"}}), false},
      {dollarsUnderRoubles, std::nullopt, tr("free_period_cta_personal"), false},
      {std::nullopt, std::nullopt, tr("free_period_cta_personal"), false},
  };
  for (const auto& c : cases) {
    const PersonalOffer offer = personalOfferFor(c.upsell, c.alt);
    EXPECT_EQ(offer.label, c.label);
    EXPECT_EQ(offer.trial, c.trial);
    const PurchaseEntry entry = offer.entry();
    EXPECT_EQ(entry.tab, PurchaseTab::personal);
    EXPECT_EQ(entry.trial, c.trial);
    EXPECT_TRUE(entry.resumeUnpaid);
    EXPECT_TRUE(entry.freeRoute);
    EXPECT_FALSE(entry.renew);
  }
  EXPECT_EQ(sharedOfferLabel(trial), tr("free_period_cta_shared_year", {{"price", "29 EUR"}}));
  EXPECT_EQ(sharedOfferLabel(std::nullopt), tr("free_period_cta_shared"));
  // If the two texts were equal, the rows above could not tell a priced label from the plain one.
  EXPECT_NE(tr("free_period_cta_personal_price", {{"price", "4.99 EUR"}}),
            tr("free_period_cta_personal"));
}

}  // namespace
}  // namespace tolvan::app
