// The free VPN page in an offscreen window against the testbed backend's
// free tier, each state kept as a screenshot: signed out, a load error with
// its retry, an ended period, the form as one city, a pair and a pair with
// split chips, the busy button, the problem cards, the pre-connect offer,
// the comparison on both sides of 440 points and the period card's states.

#include <gtest/gtest.h>

#include <QTest>
#include <QUrl>

#include "app/features/free/free_vpn_page.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/orvix_identity_store.h"
#include "platform/sys/secure_store.h"
#include "app/localization/translations.h"
#include "app/pages/pages_module.h"
#include "app/services/free_vpn_connection.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/utils/qml_urls.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using Json = nlohmann::ordered_json;

// Supplies the capabilities answer that tests vary, for a suite that loads the real QML page
// against one shared testbed backend. A test shapes the backend first, through account patches,
// canned answers or faults, then calls open(), which returns the page's state once loading has
// ended. From there it clicks items by object name or calls the state directly, waits for the
// state to change and takes a screenshot. The backend outlives each test, so SetUp wipes the
// account and faults, and TearDown undoes the process-wide overrides.
Json caps(Json limits = Json::object(), Json policy = Json::object()) {
  Json l = {{"max_clients", 50}, {"rate_mbps", 10}, {"period_days", 30}};
  // Merging keeps the defaults that the caller does not name: {"free_days_left", 3} yields the
  // three base limits plus that one. The guard matters because empty braces as an argument make a
  // null Json, and merging a null patch would replace the whole object with null.
  if (limits.is_object()) l.merge_patch(limits);
  return {{"available", true},
          {"limits", l},
          {"recommended_country_code", "RU"},
          {"domestic_profiles",
           {{{"country_code", "RU"}, {"rules_version", "1"}, {"domains", {"ya.ru"}}}}},
          {"ui_policy", policy}};
}

class FreePageScreens : public tolvan::testing::QmlViewFixture {
 protected:
  // Started once for the suite, so whatever one test changes on it is still there for the next
  // unless it is reset.
  static void SetUpTestSuite() { backend_ = new tolvan::testing::TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    // Fixes the language, so that labels and screenshots do not depend on the machine.
    waitFor(Translations::instance().initialize(QString("en")));
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    services::FreeVpnConnection::resetForTesting();
    orvix::OrvixIdentityStore::setStoreForTesting(keys);
    // Maps the key id "testbed-1" to the backend's own public key, so the envelopes it signs pass
    // the real verification installed below.
    orvix::OrvixVPNProtocol::setTrustRootsForTesting(
        nlohmann::json{{"testbed-1", backend_->signingPublicBase64()}}.dump());
    services::FreeVpnConnection::verifyEnvelope = [](const std::string& envelope) {
      return orvix::OrvixVPNProtocol::verifyEnvelope(envelope);
    };
    // Sends API calls to the testbed and keeps session files in the temporary directory. The
    // sign-in that follows relies on this override being in place.
    api.emplace(QStringList{backend_->base()},
                tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    tolvan::testing::ApiBaseOverride::signIn(backend_->session());
    // appQmlBase() returns a reference to a global; the old value is kept so TearDown can put it
    // back.
    savedBase = appQmlBase();
    appQmlBase() = QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString();
    // Clears the free tier's state and the canned answers that an earlier test may have left on
    // the shared backend.
    backend_->patchAccount({{"free_vpn", nullptr}, {"answers", Json::object()}});
    backend_->clearFaults();
  }
  void TearDown() override {
    // The base class goes first, while the API override and the test stores that the page works
    // with are still in place.
    tolvan::testing::QmlViewFixture::TearDown();
    appQmlBase() = savedBase;
    // Reset here rather than left to the destructor, so the override ends before the services
    // below are returned to their defaults.
    api.reset();
    services::FreeVpnConnection::resetForTesting();
    orvix::OrvixVPNProtocol::setTrustRootsForTesting(std::nullopt);
    orvix::OrvixIdentityStore::setStoreForTesting(nullptr);
    SharedPreferences::resetInstance();
  }
  // Reads the current answers, changes one and sends the whole map back, so answers set earlier
  // for other actions remain. Setting the same action twice replaces its value.
  void answer(const char* action, Json data) {
    Json answers = backend_->account().value("answers", Json::object());
    answers[action] = std::move(data);
    backend_->patchAccount({{"answers", answers}});
  }
  // Call it after the backend is prepared, since the page loads its data on opening. Tests that
  // open the page again take the newly returned pointer instead of keeping the old one.
  FreeVpnPageState* open(QSize size = {440, 1400}) {
    const QUrl url =
        QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR "features/free/FreeVpnPage.qml"));
    show(url, size, [&](QQmlEngine& engine) {
      installPages(engine);
      // The page's QML gets an explicit null navigator, as it runs here without the app around it.
      engine.rootContext()->setContextProperty("navigator", nullptr);
      view_->setInitialProperties({{"placement", QStringLiteral("deeplink")}});
    });
    auto* st = root()->property("pageState").value<FreeVpnPageState*>();
    // An ASSERT cannot be used in a function that returns a value, so a missing state is recorded
    // here and the wait below guards against null itself.
    EXPECT_NE(st, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([st] { return st && !st->loading(); }, 20'000));
    return st;
  }
  // A missing item and a hidden one both give false. isVisible also takes the parents into
  // account, so an item inside a hidden card does not count as shown.
  bool shown(const char* name) const {
    QQuickItem* item = find(name);
    return item != nullptr && item->isVisible();
  }

  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
  const QString shots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/free_page");
  QTemporaryDir dir;
  std::optional<tolvan::testing::ApiBaseOverride> api;
  QString savedBase;
  // A new store for each test, because the framework builds a new fixture object every time; no
  // identity keys carry over.
  std::shared_ptr<sys::MemorySecureStore> keys = std::make_shared<sys::MemorySecureStore>();
};

TEST_F(FreePageScreens, SignedOutLoadErrorAndAnEndedPeriod) {
  // A copy, taken so that the session can be restored after the signed-out view; the later
  // openings need it.
  const auto token = services::MyAPI::accessToken;
  services::MyAPI::accessToken.reset();
  FreeVpnPageState* st = open();
  EXPECT_EQ(st->screen(), "signed_out");
  EXPECT_TRUE(shown("free-sign-in"));
  shoot(shots, "free_signed_out");
  services::MyAPI::accessToken = token;

  // The fault applies once. The page's first load uses it up, so the retry click reaches a working
  // endpoint and ends in the form.
  backend_->fault({{"route", "GET /free-vpn/capabilities"}, {"mode", "status"}, {"status", 503},
                   {"times", 1}});
  st = open();
  EXPECT_EQ(st->screen(), "load_error");
  EXPECT_TRUE(shown("free-problem-retry"));
  shoot(shots, "free_load_error");
  click("free-problem-retry");
  ASSERT_TRUE(QTest::qWaitFor([st] { return st->screen() == "form"; }, 20'000));

  // Set after the form has loaded; the new state shows when the page is opened again.
  backend_->patchAccount({{"free_vpn", {{"switches", {{"period_expired", true}}}}}});
  st = open();
  EXPECT_EQ(st->screen(), "unavailable");
  EXPECT_TRUE(shown("free-expired-shared"));
  EXPECT_TRUE(shown("free-see-paid"));
  shoot(shots, "free_period_expired");
}

TEST_F(FreePageScreens, TheFormAsOneCityAPairAndAPairWithSplitChips) {
  // Has to be in place before open(), so that the selector has these two presets to offer.
  answer("split-presets", Json::array({{{"id", "country:DE"}, {"name", "Germany"}},
                                       {{"id", "country:US"}, {"name", "United States"}}}));
  FreeVpnPageState* st = open();
  ASSERT_EQ(st->screen(), "form");
  EXPECT_TRUE(shown("free-vpn-primary"));
  EXPECT_TRUE(shown("free-direct-country"));
  EXPECT_FALSE(shown("free-vpn-delete-button")) << "nothing saved yet";
  // The home country: the local-direct card, on and locked, then the free
  // tier's selector with the home's flag; the exit's selector flags the exit.
  QQuickItem* directSwitch = find("nopay-local-direct-switch");
  ASSERT_NE(directSwitch, nullptr);
  EXPECT_TRUE(directSwitch->property("checked").toBool());
  // Checked but disabled: the user sees that local traffic goes direct and cannot turn it off
  // here.
  EXPECT_FALSE(directSwitch->isEnabled());
  ASSERT_TRUE(st->form().domestic);
  const QString home = QString::fromStdString(st->form().domestic->countryCode);
  EXPECT_NE(findIn(find("free-direct-country-field"), "free-flag-" + home), nullptr) << home.toStdString();
  // The last city id is the exit. The label and flag are compared with the form's own data rather
  // than fixed names, so the test does not depend on which city the backend suggests.
  const auto* exit = st->form().location(st->form().cityIds.back());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(find("free-exit-field")->property("label").toString(),
            QString::fromStdString(exit->label));
  EXPECT_NE(findIn(find("free-exit-field"), "free-flag-" + QString::fromStdString(exit->countryCode)),
            nullptr);
  ASSERT_EQ(st->form().cityIds.size(), 2u);
  shoot(shots, "free_form_pair");

  // The form opens with two cities. Switching the entry off leaves one, and switching it on again
  // brings back the pair.
  click("free-entry-switch");
  ASSERT_TRUE(QTest::qWaitFor([st] { return st->form().cityIds.size() == 1; }, 5'000));
  shoot(shots, "free_form_single");

  click("free-entry-switch");
  ASSERT_TRUE(QTest::qWaitFor([st] { return st->form().cityIds.size() == 2; }, 5'000));
  click("free-split-checkbox");
  ASSERT_TRUE(QTest::qWaitFor([st] { return st->form().splitEnabled; }, 5'000));
  // The preset is picked from the selector's sheet, which lists its choices
  // inside the window; they are rebuilt on every change.
  ASSERT_TRUE(shown("free-split-presets"));
  click("free-split-presets");
  // The sheet is looked up through the QObject tree, because a popup is not itself a visual item.
  QObject* sheet = root()->findChild<QObject*>(QStringLiteral("free-split-presets-sheet"));
  ASSERT_NE(sheet, nullptr);
  // Clicking before the sheet has fully opened could miss the choice while it is still moving.
  ASSERT_TRUE(QTest::qWaitFor([sheet] { return sheet->property("opened").toBool(); }, 5'000));
  QQuickItem* choice = find(QStringLiteral("free-split-presets-country:DE"));
  ASSERT_NE(choice, nullptr);
  ASSERT_TRUE(tolvan::testing::clickPlaced(choice));
  ASSERT_TRUE(QTest::qWaitFor([this] { return shown("free-split-chip-0"); }, 5'000));
  // Mixed case and a semicolon between names are deliberate input: the form must still turn the
  // text into valid rules.
  st->setDomains(QStringLiteral("Example.com; news.org"));
  EXPECT_TRUE(st->form().rulesOrNull());
  shoot(shots, "free_form_split");
}

TEST_F(FreePageScreens, ASavedRouteShowsItsDeleteButton) {
  // Gives the account a saved route with a single city, so the form opens as saved and offers
  // deletion, which the unsaved form does not show.
  backend_->patchAccount({{"free_vpn",
                           {{"config",
                             {{"city_ids", {7}},
                              {"domestic_country_code", "RU"},
                              {"split_rules", Json::array()},
                              {"config_revision", "r1"}}}}}});
  FreeVpnPageState* st = open();
  ASSERT_EQ(st->screen(), "form");
  EXPECT_TRUE(st->form().saved);
  ASSERT_TRUE(QTest::qWaitFor([this] { return shown("free-vpn-delete-button"); }, 5'000));
  shoot(shots, "free_form_saved");
}

TEST_F(FreePageScreens, BusyThenTheProblemCardsOfEachRefusal) {
  FreeVpnPageState* st = open();
  ASSERT_EQ(st->screen(), "form");
  // Holds the save request for three seconds, long enough to check the busy label and take the
  // screenshot.
  backend_->fault({{"route", "PUT /free-vpn/config"}, {"mode", "stall"}, {"delay_ms", 3000},
                   {"times", 1}});
  // Switched on after the form has loaded, so the refusal meets the connection attempt and not the
  // page load.
  backend_->patchAccount({{"free_vpn", {{"switches", {{"other_device", true}}}}}});
  click("free-vpn-primary");
  // Waiting for busy to begin comes first; otherwise the later wait for it to end could pass
  // before the attempt had started.
  ASSERT_TRUE(QTest::qWaitFor([st] { return st->busy(); }, 5'000));
  EXPECT_EQ(st->bottomView()["label"], app::tr(QStringLiteral("free_wait")));
  shoot(shots, "free_busy");
  ASSERT_TRUE(QTest::qWaitFor([st] { return !st->busy(); }, 30'000));
  ASSERT_TRUE(st->problem());
  EXPECT_EQ(st->problem()->reason, "free_session_other_device");
  EXPECT_TRUE(shown("free-takeover"));
  // This refusal offers a takeover in place of a plain retry.
  EXPECT_FALSE(shown("free-problem-retry"));
  shoot(shots, "free_problem_other_device");

  struct Case {
    const char* switchName;
    const char* reason;
    const char* shot;
  } cases[] = {
      {"no_seats", "free_no_seats", "free_problem_no_seats"},
      {"profile_mismatch", "free_domestic_profile_mismatch", "free_problem_mismatch"},
  };
  for (const auto& c : cases) {
    // Clears the free tier's state first, so that a switch from an earlier case cannot decide this
    // one's refusal.
    backend_->patchAccount({{"free_vpn", nullptr}});
    backend_->patchAccount({{"free_vpn", {{"switches", {{c.switchName, true}}}}}});
    st = open();
    st->primary();
    // Both conditions are needed: a page that has not started yet is not busy either, so the
    // problem shows that the attempt has run.
    ASSERT_TRUE(QTest::qWaitFor([st] { return !st->busy() && st->problem(); }, 30'000)) << c.reason;
    EXPECT_EQ(st->problem()->reason, c.reason);
    shoot(shots, c.shot);
  }
}

TEST_F(FreePageScreens, ThePreConnectOfferAndTheComparisonOnBothSidesOf440) {
  // The empty braces arrive as null limits, so the defaults stay and only the offer policy is
  // added.
  answer("free-vpn/capabilities", caps({}, {{"pre_connect_offer_enabled", true}}));
  FreeVpnPageState* st = open();
  ASSERT_EQ(st->screen(), "form");
  click("free-vpn-primary");
  // With the offer enabled, the first press on the primary button brings up the offer.
  ASSERT_TRUE(QTest::qWaitFor([this] { return shown("free-pre-offer-continue"); }, 10'000));
  shoot(shots, "free_pre_offer");
  click("free-pre-offer-personal");
  ASSERT_TRUE(QTest::qWaitFor([this] { return !shown("free-pre-offer-continue"); }, 10'000));
  EXPECT_FALSE(st->busy()) << "a paid choice does not connect";

  // The content is the window less 32 points: 472 gives a 440-point table.
  for (const auto& [width, wide, shot] :
       {std::tuple{472, true, "free_compare_440"}, std::tuple{471, false, "free_compare_439"}}) {
    // At 471 the table gets 439 points, one short of the limit, and its rows must be stacked; at
    // 472 they must be wide.
    open({width, 2400});
    QQuickItem* table = find("free-compare-panel");
    ASSERT_NE(table, nullptr);
    // The rows are looked for by name, which differs between the two layouts, so finding the
    // expected one shows which layout was built.
    ASSERT_TRUE(QTest::qWaitFor([&] { return find(wide ? "free-compare-row-wide"
                                                        : "free-compare-row-stacked"); },
                                5'000))
        << table->width();
    shoot(shots, shot);
  }
}

TEST_F(FreePageScreens, ThePeriodCardActiveExpiringAndUnlocked) {
  struct Case {
    Json limits;
    const char* state;
    const char* shot;
  } cases[] = {
      {{{"free_days_left", 20}}, "active", "free_period_active"},
      {{{"free_days_left", 3}}, "expiring", "free_period_expiring"},
      {{{"free_days_left", 9}, {"free_unlocked_by_paid", true}}, "unlocked", "free_period_unlocked"},
  };
  // Twenty days left reads as active and three as expiring. Nine days with the paid unlock reads
  // as unlocked, so the flag sets the state there.
  for (const auto& c : cases) {
    // Replaces the capabilities answer of the previous round; the page is then opened again to
    // load it.
    answer("free-vpn/capabilities", caps(c.limits));
    FreeVpnPageState* st = open();
    ASSERT_EQ(st->screen(), "form") << c.state;
    EXPECT_EQ(st->periodView()["state"], c.state);
    EXPECT_TRUE(shown("free-period-status-card")) << c.state;
    // The shared-period item is expected in the first two states and must be hidden once unlocked.
    // The std::string makes this a comparison of text, not of pointers.
    EXPECT_EQ(shown("free-period-shared"), std::string(c.state) != "unlocked") << c.state;
    shoot(shots, c.shot);
  }
}

}  // namespace
}  // namespace tolvan::app
