// The subscription page in the real program under Xvfb, in the bed of
// app_bed.h, driven by the names of its controls, which the map probe reads
// off the window. From home's add-location button through the
// change-location page to Germany's order: the personal tab, the shared tab
// with its discount, the free tab with its route, and the free card of a
// session held on another device, whose "connect here" takes it over; the
// change-location page's free entry, the form's fade over its action bar,
// the inline trial card with its quantity note, accepted; the
// gateway-unavailable sheet and its hint; the shared-capacity sheet, whose
// seats left are ordered; an order link for the trial, which opens the
// gateway trial checkout; unpaid orders of two places opened from their
// links, with the card of each and its payment's note, the second paid.
// Each state is kept as a screenshot.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdlib>

#include "testbed/backend/backend.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_road.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

class SubscriptionPageRoad : public UiRoad {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "sb6"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
    backend->patchAccount(
        {{"shop", Json::object()},
         {"answers",
          {{"packages/full-list", catalogue()}, {"free-vpn/capabilities", capabilities()}}},
         {"free_vpn",
          {{"locations", Json::array({city(12, "fra-01", "DE"), city(31, "hel-01", "FI")})},
           {"switches", {{"other_device", true}}}}}});
  }
  // The free tier's capabilities; `pickerPlace` puts its entry on the change-location page.
  static Json capabilities(const char* pickerPlace = nullptr) {
    Json c = {
        {"available", true},
        {"limits", {{"rate_mbps", 10}, {"max_clients", 1}, {"devices", 1}, {"period_days", 30}}},
        {"recommended_country_code", "DE"},
        {"recommended_entry_city_id", 12},
        {"recommended_exit_city_id", 31},
        {"domestic_profiles", Json::array({{{"rules_version", "1"},
                                            {"country_code", "DE"},
                                            {"domains", Json::array({"example.de"})}}})},
        {"ui_policy", {{"pre_connect_offer_enabled", false}}}};
    if (pickerPlace) {
      c["ui_policy"]["show_with_trial"] = true;
      c["ui_policy"]["location_picker_free_position"] = pickerPlace;
    }
    return c;
  }
  static Json city(int id, const char* label, const char* code) {
    return Json{{"city_id", id}, {"label", label}, {"country_code", code}, {"available", true}};
  }
  // Germany's four terms, each with a shared quote.
  static Json catalogue() {
    return Json::array({country("7", "de", "Germany", "fra", "Frankfurt", terms("de"))});
  }
  // A country's four terms (ids "<prefix>-<months>m"), each with a shared quote.
  static Json terms(const std::string& prefix) { return testbed::Backend::sharedTerms(prefix); }
  static Json country(const std::string& id, const std::string& flag, const std::string& name,
                      const std::string& city, const std::string& cityName, Json pricing) {
    const Json names = Json::array({{{"lang", "en"}, {"name", cityName}}});
    return Json{{"id", id},
                {"flag", flag},
                {"mobile_price_group", "standard"},
                {"names", Json::array({{{"lang", "en"}, {"name", name}}})},
                {"recommended", true},
                {"packages", Json::array({{{"id", "p" + id},
                                           {"names", names},
                                           {"location", city + ".probe.invalid"},
                                           {"city_id", city},
                                           {"city_names", names},
                                           {"ready", 1},
                                           {"pricing", pricing}}})}};
  }
  // The bodies of the requests of this method to this path, oldest first.
  std::vector<Json> bodies(const std::string& method, const std::string& path) const {
    std::vector<Json> out;
    for (const auto& entry : backend->log())
      if (entry["method"] == method && entry["path"] == path)
        out.push_back(Json::parse(entry.value("body", std::string()), nullptr, false));
    return out;
  }
  // From home through the change-location page to the order of `countryKey`.
  void openOrder(const QString& countryKey) {
    ASSERT_NO_FATAL_FAILURE(click(reach("add_new_server", "homeLocations")));
    ASSERT_TRUE(ui.waitSettled("changeLocationPage")) << shown();
    ASSERT_NO_FATAL_FAILURE(click(reach(countryKey, "changeLocationPage")));
    ASSERT_NO_FATAL_FAILURE(click(reach("change-location-main", "changeLocationPage")));
    ASSERT_TRUE(program.waitFor(running, output, "[SUBSCRIPTION] shown ", 30000))
        << output.toStdString();
  }

  // The app bar's bottom edge. The form scrolls under the bar, and a click on a
  // control the bar covers lands on the bar.
  int appBarBottom() {
    const auto bar = ui.waitSettled("tolvanAppBar");
    return bar ? bar->rect.bottom() : 0;
  }
  // The named control of the form, wheeled up or down until the app bar does not cover it.
  std::optional<UiItem> clearOfAppBar(const QString& name) {
    const WheelBand band{.top = appBarBottom(), .up = true};
    const auto item = wheelTo(ui, x, name, "subscriptionPage", band);
    return item && item->rect.top() > band.top ? item : std::nullopt;
  }
  // Clicks the shared tab until the tab's subtitle says it is chosen: a
  // loaded run's first click changed nothing in 30 s.
  void chooseShared() {
    const auto personal = ui.waitSettled("shared-vpn-subtitle");
    ASSERT_TRUE(personal) << shown();
    ASSERT_TRUE(test::clickUntil(
        x, [&] { return clearOfAppBar("shared-tariff-select"); },
        [&] {
          return QTest::qWaitFor(
              [&] {
                const auto subtitle = ui.find("shared-vpn-subtitle");
                return subtitle && subtitle->text != personal->text;
              },
              15000);
        }))
        << shown();
  }
  // Where the form shows clear of the app bar and the action bar, which cover the form's
  // top and bottom, and of the fade above the action bar, which dims what scrolls under
  // it; none while the bars are not shown.
  std::optional<WheelBand> formBand() const {
    const auto top = ui.find("tolvanAppBar");
    const auto bar = ui.find("web-action-bar");
    if (!top || !bar) return std::nullopt;
    const auto fade = ui.find("checkout-scroll-fade");
    const int bottom = fade ? std::min(fade->rect.top(), bar->rect.top()) : bar->rect.top();
    return WheelBand{.top = top->rect.bottom(), .bottom = bottom, .at = {200, 300}};
  }
  // Scrolls the form until `name` stands in the form's band. The action bar grows and
  // shrinks with what the form chose, so the band is read again once the item is in it.
  std::optional<UiItem> reachAboveBar(const QString& name) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000) {
      const std::optional<WheelBand> band = formBand();
      if (!band) {
        (void)ui.settled("web-action-bar", 5000);
        continue;
      }
      const auto item = wheelTo(ui, x, name, "subscriptionPage", *band,
                                std::max<qint64>(1, 60000 - clock.elapsed()));
      const std::optional<WheelBand> now = formBand();
      if (item && now && item->rect.top() > now->top && item->rect.bottom() < now->bottom)
        return item;
    }
    return std::nullopt;
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/subscription_page";
  RoadScreen screen{x, kShots};
};

TEST_F(SubscriptionPageRoad, FromHomeThroughTheTabsToTheFreeCardsConnectHere) {
  // The shared year has no seat free now; more come within half an hour.
  // The account already pays a shared subscription of three through the gateway.
  backend->patchAccount({{"shared_capacity",
                          {{"de-12m",
                            {{"available_now", 0},
                             {"max_available", 5},
                             {"can_grow", true},
                             {"eta_minutes", 30}}}}},
                         {"recurring", Json::array({{{"id", 7},
                                                     {"provider", "gateway"},
                                                     {"payment_method", "card"},
                                                     {"status", "active"},
                                                     {"term_months", 1},
                                                     {"quantity", 3},
                                                     {"unit_amount", "5.00"},
                                                     {"total_amount", "15.00"},
                                                     {"currency", "EUR"},
                                                     {"vpn_tier", "shared"},
                                                     {"can_cancel", true},
                                                     {"can_change_quantity", true}}})}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(openOrder("country-7"));

  // The personal tab: Germany's four plans, the year chosen.
  ASSERT_TRUE(ui.waitSettled("web-plan-de-12m")) << shown();
  for (const char* plan : {"web-plan-de-1m", "web-plan-de-3m", "web-plan-de-6m", "web-pay"})
    EXPECT_TRUE(ui.find(plan)) << plan << ": " << shown();
  ASSERT_TRUE(ui.find("personal-tariff-select")) << shown();
  screen.shotWhenStill("personal_tab");
  // This platform has no app store: the page pays through the gateway only
  // and never offers the store's method, so its store route stays idle.
  ASSERT_TRUE(reach("promo-field", "subscriptionPage")) << shown();
  const auto methods = ui.find("web-methods");
  ASSERT_TRUE(methods) << shown();
  EXPECT_GT(methods->rect.top(), 0) << "the whole list of methods is in the window";
  EXPECT_TRUE(ui.find("web-method-stripe_card")) << shown();
  EXPECT_FALSE(ui.find("web-method-googlepay")) << shown();
  screen.shotWhenStill("personal_methods");

  // Back to the page's top, where the route stands above the tabs.
  ASSERT_TRUE(clearOfAppBar("purchase-route")) << shown();
  ASSERT_TRUE(ui.waitSettled("shared-tariff-select")) << shown();
  // The shared tab carries the discount of its quotes (59.99 against 47.99).
  EXPECT_TRUE(ui.find("shared-discount-badge")) << shown();
  ASSERT_NO_FATAL_FAILURE(chooseShared());
  ASSERT_TRUE(ui.waitSettled("web-pay")) << shown();
  screen.shotWhenStill("shared_tab");
  // Under the chosen shared plan, the page asked for its seats and says when more come.
  const auto capacity = reachAboveBar("shared-capacity-hint");
  ASSERT_TRUE(capacity) << shown();
  EXPECT_TRUE(capacity->text.contains("30")) << capacity->text.toStdString();
  screen.shotWhenStill("shared_capacity_hint");
  // A new shared subscription is a second one beside the one the account pays: the page says so.
  const auto another = reachAboveBar("shared-gateway-another");
  ASSERT_TRUE(another) << shown();
  EXPECT_TRUE(another->text.contains("7") && another->text.contains("3"))
      << another->text.toStdString();
  screen.shotWhenStill("shared_another_subscription");
  // The free tab: a DE entry and an FI exit.
  ASSERT_NO_FATAL_FAILURE(click(clearOfAppBar("free-tariff-select")));
  ASSERT_TRUE(ui.waitSettled("free-order-route")) << shown();
  // The route reads "chosen when you connect" until the tab's locations came.
  std::optional<UiItem> route;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        route = ui.find("free-order-route");
        return route && route->text.contains(QString::fromUtf8("→"));
      },
      30'000))
      << (route ? route->text.toStdString() : "no route");
  // The home country as the locked local-direct card, the home and the exit
  // in the free tier's selectors, the exit with its flag; the exit's sheet
  // checks the chosen city, and choosing it again keeps the route.
  // One user per server reads in the singular.
  const auto subtitle = ui.find("shared-vpn-subtitle");
  ASSERT_TRUE(subtitle) << shown();
  EXPECT_EQ(subtitle->text, "A free VPN shared with up to 1 user per server.");
  ASSERT_TRUE(ui.find("nopay-local-direct")) << shown();
  const auto directText = ui.find("nopay-local-direct-text");
  ASSERT_TRUE(directText) << shown();
  EXPECT_FALSE(directText->text.isEmpty());
  EXPECT_TRUE(ui.find("free-order-home-field")) << shown();
  ASSERT_TRUE(ui.find("free-order-exit-field")) << shown();
  EXPECT_TRUE(ui.find("free-flag-FI")) << shown();
  screen.shotWhenStill("free_tab");
  ASSERT_NO_FATAL_FAILURE(click(reach("free-order-exit-field", "subscriptionPage")));
  ASSERT_TRUE(ui.waitSettled("free-order-exit-31")) << shown();
  screen.shotWhenStill("free_exit_sheet");
  ASSERT_NO_FATAL_FAILURE(click(ui.find("free-order-exit-31")));
  ASSERT_TRUE(ui.waitGone("free-order-exit-31")) << shown();
  const auto kept = ui.find("free-order-route");
  ASSERT_TRUE(kept) << shown();
  EXPECT_EQ(kept->text, route->text);

  // The session is held on another device: the card offers to connect here.
  ASSERT_NO_FATAL_FAILURE(click(reach("free-order-submit", "subscriptionPage")));
  ASSERT_TRUE(ui.waitSettled("free-order-connect-here")) << shown();
  const auto problem = ui.find("free-order-error");
  ASSERT_TRUE(problem) << shown();
  EXPECT_FALSE(problem->text.isEmpty());
  screen.shotWhenStill("free_other_device");
  std::vector<Json> sessions = bodies("POST", "/free-vpn/session");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_FALSE(sessions[0].value("takeover", false));
  EXPECT_EQ(sessions[0]["city_ids"], Json::array({12, 31}));

  // Connecting here takes the session over, and the page closes.
  ASSERT_NO_FATAL_FAILURE(click(ui.find("free-order-connect-here")));
  ASSERT_TRUE(test::waitUntil([&] { return bodies("POST", "/free-vpn/session").size() == 2; }))
      << output.toStdString();
  sessions = bodies("POST", "/free-vpn/session");
  EXPECT_TRUE(sessions[1].value("takeover", false));
  EXPECT_EQ(sessions[1]["city_ids"], Json::array({12, 31}));
  // The page closes once the free tunnel is up: say how far its connect came when it does not.
  ASSERT_TRUE(ui.waitGone("subscriptionPage")) << shown() << "\n"
                                               << (output += running.readAll()).toStdString();
  screen.shotWhenStill("free_taken_over");
  EXPECT_FALSE(output.contains("qrc:/Tolvan/Pages/SubscriptionPage.qml")) << "no QML warning\n"
                                                                          << output.toStdString();
}

// An account the gateway offers a trial, with no recurring subscription: the
// personal form shows the trial's card, and accepting it turns the form into
// the trial's, paid later.
TEST_F(SubscriptionPageRoad, TheInlineTrialCardTurnsTheFormIntoTheTrial) {
  backend->patchAccount({{"recurring", Json::array()},
                         {"subscription_slots", Json::object()},
                         {"trial_offers",
                          {{"default",
                            {{"eligible", true},
                             {"days", 7},
                             {"first_charge", "2027-03-05"},
                             {"price", "59.99"},
                             {"currency", "USD"},
                             {"months", 12},
                             {"max_quantity", 2}}}}}});
  backend->patchAccount(
      {{"answers",
        {{"packages/full-list", catalogue()}, {"free-vpn/capabilities", capabilities("top")}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  // The change-location page puts the free tier's activation entry on top, with its rate.
  ASSERT_NO_FATAL_FAILURE(click(reach("add_new_server", "homeLocations")));
  ASSERT_TRUE(ui.waitSettled("changeLocationPage")) << shown();
  ASSERT_TRUE(ui.waitSettled("checkout-free-activation")) << shown();
  EXPECT_TRUE(ui.find("checkout-free-activation-subtitle")) << shown();
  screen.shotWhenStill("change_location_free_entry");
  ASSERT_NO_FATAL_FAILURE(click(reach("country-7", "changeLocationPage")));
  ASSERT_NO_FATAL_FAILURE(click(reach("change-location-main", "changeLocationPage")));
  ASSERT_TRUE(program.waitFor(running, output, "[SUBSCRIPTION] shown ", 30000))
      << output.toStdString();
  // The form fades into its action bar.
  ASSERT_TRUE(ui.waitSettled("web-action-bar")) << shown();
  const auto fade = ui.find("checkout-scroll-fade");
  const auto bar = ui.find("web-action-bar");
  ASSERT_TRUE(fade && bar) << shown();
  EXPECT_LE(std::abs(fade->rect.bottom() + 1 - bar->rect.top()), 2)
      << "fade " << fade->rect.bottom() << ", bar " << bar->rect.top();
  const auto accept = reach("purchase-trial-card-button", "subscriptionPage");
  ASSERT_TRUE(accept) << shown();
  screen.shotWhenStill("trial_card");
  ASSERT_NO_FATAL_FAILURE(click(accept));
  ASSERT_TRUE(ui.waitSettled("purchase-trial-on")) << shown();
  EXPECT_TRUE(ui.find("purchase-trial-on-today")) << shown();
  screen.shotWhenStill("trial_on");

  // Paying now leaves the trial and brings its card back; three VPNs are more
  // than the trial's two, and the quantity says so.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("trial-pay-now")));
  ASSERT_TRUE(ui.waitGone("purchase-trial-on")) << shown();
  for (const char* count : {"2", "3"}) {
    ASSERT_NO_FATAL_FAILURE(click(reach("subscription-quantity-plus", "subscriptionPage")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const auto value = ui.find("subscription-quantity-value");
          return value && value->text == count;
        },
        30000))
        << shown();
  }
  const auto note = reachAboveBar("trial-quantity-note");
  ASSERT_TRUE(note) << shown();
  EXPECT_TRUE(note->text.contains("3")) << note->text.toStdString();
  screen.shotWhenStill("trial_quantity_note");
}

// A suggested promo code is applied from its chip. The gateway refuses the
// card: the sheet offers the page's other methods and paying once;
// dismissed, it leaves the hint that reopens it.
TEST_F(SubscriptionPageRoad, AGatewayRefusalOpensTheSheetOfAlternativesAndLeavesItsHint) {
  backend->patchAccount({{"order_refusals", Json::array({"gateway"})},
                         {"promo_offers", Json::array({{{"code", "SPRING"}, {"percent", 20}}})}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(openOrder("country-7"));
  // The server's suggested code is a chip under the promo box; a tap applies it.
  const auto chip = reachAboveBar("promo-offer-SPRING");
  ASSERT_TRUE(chip) << shown();
  // Its label is drawn in the form's light text, as an enabled control's.
  const QImage chips = screen.shotWhenStill("promo_chips");
  const auto label = ui.find("promo-offer-label");
  ASSERT_TRUE(label) << shown();
  int light = 0;
  for (int y = label->rect.top(); y <= label->rect.bottom(); ++y)
    for (int x0 = label->rect.left(); x0 <= label->rect.right(); ++x0)
      light += chips.valid(x0, y) && chips.pixelColor(x0, y).lightness() > 160;
  EXPECT_GT(light, 20) << "the chip's label hardly shows against the page";
  ASSERT_NO_FATAL_FAILURE(click(chip));
  ASSERT_TRUE(ui.waitSettled("promo-applied")) << shown();
  EXPECT_FALSE(ui.find("promo-offer-SPRING")) << "an applied code is no longer suggested";
  const auto quotes = bodies("POST", "/orders/quote");
  ASSERT_FALSE(quotes.empty());
  EXPECT_EQ(quotes.back().value("promo_code", ""), "SPRING") << quotes.back().dump();
  // The quote prices the chosen year: 59.99 USD less a fifth.
  const auto before = ui.find("checkout-total-value-before");
  const auto due = ui.find("checkout-total-value-due");
  ASSERT_TRUE(before && due) << shown();
  EXPECT_TRUE(before->text.contains("59.99") && before->text.contains("USD"))
      << before->text.toStdString();
  EXPECT_TRUE(due->text.contains("48.00") && due->text.contains("USD")) << due->text.toStdString();
  screen.shotWhenStill("promo_applied");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("web-pay")));
  ASSERT_TRUE(ui.waitSettled("gateway-unavailable")) << shown();
  EXPECT_TRUE(ui.find("gateway-sheet-title")) << shown();
  screen.shotWhenStill("gateway_sheet");
  // A tap beside the sheet closes it.
  ASSERT_TRUE(x.click(200, 8));
  ASSERT_TRUE(ui.waitGone("gateway-unavailable")) << shown();
  ASSERT_NO_FATAL_FAILURE(click(reach("gateway-unavailable-hint", "subscriptionPage")));
  ASSERT_TRUE(ui.waitSettled("gateway-unavailable")) << "the hint reopens the sheet: " << shown();
  EXPECT_EQ(bodies("POST", "/orders/create").size(), 1u) << "one order, refused";
}

// A shared order refused for lack of seats: the capacity sheet offers the
// two seats left, and taking them orders two.
TEST_F(SubscriptionPageRoad, TheCapacitySheetOrdersTheSeatsLeft) {
  backend->patchAccount(
      {{"order_refusals", Json::array({{{"kind", "capacity"}, {"max_available", 2}}})}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(openOrder("country-7"));
  ASSERT_NO_FATAL_FAILURE(chooseShared());
  // Four seats asked for.
  for (int want = 2; want <= 4; ++want) {
    const auto plus = reachAboveBar("subscription-quantity-plus");
    ASSERT_NO_FATAL_FAILURE(click(plus));
    if (!QTest::qWaitFor(
            [&] {
              const auto value = ui.find("subscription-quantity-value");
              return value && value->text == QString::number(want);
            },
            30000)) {
      // A loaded run once lost this click: say where it went and keep the
      // screen. A black screen with the map still listing items is a program
      // that ended (the map is the last it wrote): say so, with what it printed.
      const auto now = ui.find("subscription-quantity-plus");
      screen.shot("quantity_plus_unchanged");
      output += running.readAll();
      FAIL() << (running.state() == QProcess::NotRunning
                     ? std::string(running.exitStatus() == QProcess::CrashExit
                                       ? "the program crashed; "
                                       : "the program ended; ")
                     : std::string())
             << "the click at (" << plus->rect.center().x() << ", " << plus->rect.center().y()
             << ") left the quantity short of " << want << "; the plus stands at "
             << (now ? std::to_string(now->rect.center().x()) + ", " +
                           std::to_string(now->rect.center().y())
                     : std::string("none"))
             << "\n"
             << shown() << "\n"
             << output.toStdString();
    }
  }
  ASSERT_NO_FATAL_FAILURE(click(reach("web-pay", "subscriptionPage")));
  ASSERT_TRUE(ui.waitSettled("shared-capacity-limited")) << shown();
  const auto take = ui.find("shared-capacity-take");
  ASSERT_TRUE(take) << shown();
  EXPECT_TRUE(ui.find("shared-capacity-other-city")) << shown();
  screen.shotWhenStill("shared_capacity_sheet");
  ASSERT_NO_FATAL_FAILURE(click(take));
  ASSERT_TRUE(test::waitUntil([&] { return bodies("POST", "/orders/create").size() == 2; }))
      << output.toStdString();
  const auto sent = bodies("POST", "/orders/create");
  EXPECT_EQ(sent[0].value("vpn_tier", ""), "shared");
  EXPECT_EQ(sent[0].value("quantity", 0), 4) << sent[0].dump();
  EXPECT_EQ(sent[1].value("vpn_tier", ""), "shared");
  EXPECT_EQ(sent[1].value("quantity", 0), 2) << sent[1].dump();
  ASSERT_TRUE(ui.waitGone("shared-capacity-limited")) << shown();
  screen.shotWhenStill("shared_capacity_taken");
}

// An order link that asks for the trial: Germany's page opens on the gateway
// trial checkout, whose confirm orders the trial.
TEST_F(SubscriptionPageRoad, AnOrderLinkForTheTrialOpensTheGatewayTrialCheckout) {
  backend->patchAccount({{"recurring", Json::array()},
                         {"trial_offers",
                          {{"default",
                            {{"eligible", true},
                             {"days", 7},
                             {"first_charge", "2027-03-05"},
                             {"price", "7.99"},
                             {"currency", "USD"},
                             {"months", 1},
                             {"max_quantity", 2}}}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  QProcess second;
  QProcessEnvironment env;
  env.insert("DISPLAY", x.display());
  ASSERT_TRUE(program.start(second, ns.host->name(), env, {"tolvanvpn://order?trial=1"}));
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
  // The trial's location list goes on to its one country by itself.
  ASSERT_TRUE(program.waitFor(running, output, "[SUBSCRIPTION] shown package=p7", 30000))
      << output.toStdString();
  ASSERT_TRUE(ui.waitSettled("gateway-trial-then")) << shown();
  EXPECT_FALSE(ui.find("in-app-checkout")) << "the form stays hidden: " << shown();
  EXPECT_FALSE(ui.find("shared-vpn-offer")) << "no shared quote here allows the trial";
  screen.shotWhenStill("gateway_trial_checkout");
  EXPECT_TRUE(reach("web-method-stripe_card", "gateway-trial-checkout")) << shown();
  const auto confirm = reach("gateway-trial-confirm", "gateway-trial-checkout");
  ASSERT_TRUE(confirm) << shown();
  screen.shotWhenStill("gateway_trial_confirm");
  ASSERT_NO_FATAL_FAILURE(click(confirm));
  ASSERT_TRUE(test::waitUntil([&] { return bodies("POST", "/orders/create").size() == 1; }))
      << output.toStdString();
  const Json order = bodies("POST", "/orders/create")[0];
  EXPECT_EQ(order.value("purchase_intent", ""), "trial") << order.dump();
  EXPECT_EQ(order.value("trial", false), true) << order.dump();
  EXPECT_EQ(order.value("pricing_id", ""), "de-1m") << order.dump();
  EXPECT_FALSE(output.contains("qrc:/Tolvan/Pages/SubscriptionPage.qml")) << "no QML warning\n"
                                                                          << output.toStdString();
}

// The browser does not open: xdg-open runs the BROWSER it is given, which
// fails. The page does not claim the payment page is open; it gives the
// order's payment address with a Copy button that puts it on the clipboard.
TEST_F(SubscriptionPageRoad, APaymentThatNoBrowserOpenedGivesItsAddressToCopy) {
  if (QStandardPaths::findExecutable("xdg-open").isEmpty()) GTEST_SKIP() << "needs xdg-utils";
  if (QStandardPaths::findExecutable("xclip").isEmpty()) GTEST_SKIP() << "needs xclip";
  QTemporaryDir tools;
  QFile browser(tools.filePath("failing-browser"));
  ASSERT_TRUE(browser.open(QIODevice::WriteOnly));
  browser.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" +
                tools.filePath("tried.txt").toUtf8() + "\"\nexit 1\n");
  browser.close();
  openToTheWindow(browser);
  extraEnvironment.insert("BROWSER", browser.fileName());
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(openOrder("country-7"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("web-pay")));
  std::optional<UiItem> message;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        message = ui.find("web-message");
        return message && message->text.startsWith("Your browser did not open.");
      },
      60000))
      << (message ? message->text.toStdString() : shown());
  const auto tried = [&] {
    QFile file(tools.filePath("tried.txt"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
  };
  ASSERT_TRUE(test::waitUntil([&] { return !tried().isEmpty(); })) << "the browser was never tried";
  // xdg-open may try the same BROWSER more than once: the first try names the address.
  const QString address = QString::fromUtf8(tried().split('\n').first());
  EXPECT_TRUE(address.startsWith("https://pay.tolvanvpn.test/invoice/")) << address.toStdString();
  const auto shownAddress = ui.find("web-payment-address");
  ASSERT_TRUE(shownAddress) << shown();
  EXPECT_EQ(shownAddress->text.toStdString(), address.toStdString());
  screen.shotWhenStill("payment_not_opened");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("web-payment-address-copy")));
  const auto clipboard = [&] {
    QProcess xclip;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", x.display());
    xclip.setProcessEnvironment(env);
    xclip.start("xclip", {"-selection", "clipboard", "-o"});
    if (!xclip.waitForFinished(20000)) return QString();
    return QString::fromUtf8(xclip.readAllStandardOutput());
  };
  EXPECT_TRUE(test::waitUntil([&] { return clipboard() == address; })) << clipboard().toStdString();
}

// The browser took the payment page and the order is paid there: the page
// does not go on saying that the payment page is open once the service
// says the order is paid; it says the payment went through.
TEST_F(SubscriptionPageRoad, AnOrderPaidInTheBrowserLeavesThePendingText) {
  // An xdg-open that takes the address and opens nothing.
  QTemporaryDir tools;
  QFile opener(tools.filePath("xdg-open"));
  ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
  opener.write("#!/bin/sh\nexit 0\n");
  opener.close();
  openToTheWindow(opener);
  extraEnvironment.insert("PATH", tools.path() + ":" + qEnvironmentVariable("PATH"));
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(openOrder("country-7"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("web-pay")));
  const auto messageStarts = [&](const char* start) {
    const auto message = ui.find("web-message");
    return message && message->text.startsWith(start);
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return messageStarts("The payment page is open"); }, 60000))
      << shown();
  const Json book = backend->call("GET", "/_testbed/orders")["orders"];
  ASSERT_EQ(book.size(), 1u) << book.dump();
  const qsizetype paidAt = output.size();
  backend->call("POST", "/_testbed/orders/" + book[0].value("invoice_id", "") + "/paid");
  EXPECT_TRUE(program.waitFor(running, output, paidAt, "[SUBSCRIPTION] success", 60000))
      << output.mid(paidAt).toStdString();
  EXPECT_FALSE(messageStarts("The payment page is open")) << shown();
  screen.shotWhenStill("order_paid");
}

// The same for an unpaid order reopened from its link after a restart: its
// card's page leaves the pending text once the service says it is paid.
TEST_F(SubscriptionPageRoad, AnUnpaidOrderPaidFromItsLinkLeavesThePendingText) {
  QTemporaryDir tools;
  QFile opener(tools.filePath("xdg-open"));
  ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
  opener.write("#!/bin/sh\nexit 0\n");
  opener.close();
  openToTheWindow(opener);
  extraEnvironment.insert("PATH", tools.path() + ":" + qEnvironmentVariable("PATH"));
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(openOrder("country-7"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("web-pay")));
  const auto messageStarts = [&](const char* start) {
    const auto message = ui.find("web-message");
    return message && message->text.startsWith(start);
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return messageStarts("The payment page is open"); }, 60000))
      << shown();
  const Json book = backend->call("GET", "/_testbed/orders")["orders"];
  ASSERT_EQ(book.size(), 1u) << book.dump();
  const std::string invoice = book[0].value("invoice_id", "");
  running.terminate();
  ASSERT_TRUE(running.waitForFinished(20000));
  output.clear();
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  QProcess second;
  QProcessEnvironment env;
  env.insert("DISPLAY", x.display());
  ASSERT_TRUE(program.start(second, ns.host->name(), env,
                            {QString::fromStdString("tolvanvpn://order?invoice_id=" + invoice)}));
  ASSERT_TRUE(second.waitForFinished(30000));
  ASSERT_TRUE(program.waitFor(
      running, output, QByteArray::fromStdString("[CHECKOUT] unpaid order " + invoice + " opened"),
      30000))
      << output.toStdString();
  ASSERT_NO_FATAL_FAILURE(click(reach("web-pay", "subscriptionPage")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return messageStarts("The payment page is open"); }, 60000))
      << shown();
  const qsizetype paidAt = output.size();
  backend->call("POST", "/_testbed/orders/" + invoice + "/paid");
  EXPECT_TRUE(program.waitFor(running, output, paidAt, "[SUBSCRIPTION] success", 60000))
      << output.mid(paidAt).toStdString() << backend->call("GET", "/_testbed/orders").dump();
  EXPECT_FALSE(messageStarts("The payment page is open")) << shown();
  screen.shotWhenStill("unpaid_order_paid");
}

// An order whose service the account lists from the moment it is made, as
// accounts other than the shop's do: paid in the browser, the page confirms
// it from the order's own state, though the list of services did not
// change. Home shows the service where it was bought, with its flag; "No
// server data yet" while the backend has none, and that its server is
// being prepared (under the ring and at a press of it), not that no
// protocol can be used; its server's address once the backend has it, and
// the ring connects it.
TEST_F(SubscriptionPageRoad, AnOrderListedBeforeItsPaymentIsConfirmedAndItsServiceConnects) {
  QTemporaryDir tools;
  QFile opener(tools.filePath("xdg-open"));
  ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
  opener.write("#!/bin/sh\nexit 0\n");
  opener.close();
  openToTheWindow(opener);
  extraEnvironment.insert("PATH", tools.path() + ":" + qEnvironmentVariable("PATH"));
  Json places = catalogue();
  places.push_back(country("9", "fi", "Finland", "hel", "Helsinki", terms("fi")));
  places[1]["recommended"] = false;
  backend->patchAccount(
      {{"unpaid_services_listed", true},
       {"answers", {{"packages/full-list", places}, {"free-vpn/capabilities", capabilities()}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(openOrder("country-9"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("web-pay")));
  const auto messageStarts = [&](const char* start) {
    const auto message = ui.find("web-message");
    return message && message->text.startsWith(start);
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return messageStarts("The payment page is open"); }, 60000))
      << shown();
  const Json book = backend->call("GET", "/_testbed/orders")["orders"];
  ASSERT_EQ(book.size(), 1u) << book.dump();
  const std::string bought = book[0].value("service_id", "");
  const Json listed = backend->call("GET", "/_testbed/account")["services"];
  ASSERT_TRUE(std::any_of(listed.begin(), listed.end(),
                          [&](const Json& s) { return s.value("id", "") == bought; }))
      << "the unpaid order's service is listed already: " << listed.dump();
  const qsizetype paidAt = output.size();
  backend->call("POST", "/_testbed/orders/" + book[0].value("invoice_id", "") + "/paid");
  EXPECT_TRUE(program.waitFor(running, output, paidAt, "[SUBSCRIPTION] success", 60000))
      << output.mid(paidAt).toStdString();
  EXPECT_FALSE(messageStarts("The payment page is open")) << shown();
  screen.shotWhenStill("listed_order_paid");

  // Home: the bought service as Finland, Helsinki, with Finland's flag, not
  // a new place of no name; chosen, its server's address and a tunnel through it.
  ASSERT_TRUE(ui.waitGone("subscriptionPage", 60000)) << shown();
  // The invitation a payment earns first, then the raised sheet's list.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("invite-friend-not-now", 60000)));
  ASSERT_TRUE(ui.waitGone("inviteFriendSheet")) << shown();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("locationSheetHandle")));
  std::optional<UiItem> tile;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        (void)ui.settled("locationSheet", 5000);
        for (const UiItem& item : ui.items())
          if (item.name == "location-tile-title" && item.text == "Finland") tile = item;
        return tile.has_value();
      },
      60000))
      << shown();
  bool flagged = false, city = false, chosen = false;
  for (const UiItem& item : ui.items()) {
    const int below = item.rect.center().y() - tile->rect.center().y();
    chosen = chosen || (item.name == "location-tile-selected" && std::abs(below) < 20);
    flagged =
        flagged || (item.name == "place-flag-code" && item.text == "FI" && std::abs(below) < 20);
    city = city || (item.name == "location-tile-place" && item.text.startsWith("Helsinki") &&
                    below > 0 && below < 40);
  }
  EXPECT_TRUE(flagged) << "no Finnish flag beside Finland: " << shown();
  EXPECT_TRUE(city) << "no Helsinki under Finland: " << shown();
  // Home chose the bought service; a press on a chosen tile would open the picker.
  if (!chosen) {
    ASSERT_NO_FATAL_FAILURE(click(tile));
  }
  const auto captionReads = [&](const QString& text) {
    return QTest::qWaitFor(
        [&] {
          const auto caption = ui.find("serviceConnectionCaption");
          return caption && caption->text == text;
        },
        60000);
  };
  EXPECT_TRUE(captionReads("No server data yet")) << shown();
  // A service being set up lacks no protocol: under the ring, and when the
  // ring is pressed, home says that its server is being prepared.
  const auto textOf = [&](const char* name) {
    const auto item = ui.find(name);
    return item ? item->text : QString();
  };
  const QString settingUp = "The server is being configured, please wait.";
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return textOf("homeProtocolUnavailable") == settingUp; }, 30000))
      << textOf("homeProtocolUnavailable").toStdString();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
  EXPECT_TRUE(QTest::qWaitFor([&] { return textOf("homeError") == settingUp; }, 30000))
      << textOf("homeError").toStdString();
  screen.shotWhenStill("bought_being_set_up");

  // The backend has its server now (the bed's node, with the bed's
  // service's protocols): home reads it without being asked.
  const Json own = account()["services"][0];
  backend->call(
      "POST", "/_testbed/services/" + bought + "/server",
      {{"protocol_id", own["protocol_id"]}, {"protocols", own["protocols"]}, {"ipv4", kNode}});
  EXPECT_TRUE(captionReads(kNode)) << shown();
  screen.shotWhenStill("bought_on_home");
  const qsizetype tap = output.size();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
  ASSERT_TRUE(program.waitFor(running, output, tap, "started, tunnel=", 120000))
      << output.mid(tap).toStdString() << program.bridgeLog();
  EXPECT_GT(logged("/services/" + bought + "/orvix/enroll"), 0u)
      << "the ring connected another service: " << output.mid(tap).toStdString();
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  // Connected, home no longer says the server is being prepared.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return textOf("homeError").isEmpty() && textOf("homeProtocolUnavailable").isEmpty(); },
      30000))
      << textOf("homeError").toStdString() << " / "
      << textOf("homeProtocolUnavailable").toStdString();
  screen.shot("bought_connected");
}

// Two unpaid orders of two places each (Frankfurt with Helsinki), each
// opened from its order link: the form carries the order's card with its
// places, its split lines and the note of its last failed payment. Paying
// the second, a subscription of two, orders both places at once, so the
// plan of places still to order goes: the change-location page of the next
// start preselects no place already bought.
TEST_F(SubscriptionPageRoad, AnUnpaidOrdersCardNotesItsPaymentAndItsOrderEndsThePlan) {
  // An xdg-open that notes the address it is given instead of starting a browser.
  QTemporaryDir tools;
  QFile opener(tools.filePath("xdg-open"));
  ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
  opener.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + tools.filePath("opened.txt").toUtf8() +
               "\"\n");
  opener.close();
  openToTheWindow(opener);
  extraEnvironment.insert("PATH", tools.path() + ":" + qEnvironmentVariable("PATH"));
  const auto unpaid = [](const char* invoice, bool subscription, Json failure) {
    return Json{{"invoice_id", invoice},
                {"service_id", std::string("3") + invoice},
                {"vpn_tier", "personal"},
                {"pricing_id", "de-12m"},
                {"package_id", "p7"},
                {"group_id", "7"},
                {"term_months", 12},
                {"amount", "119.980000"},
                {"currency", "USD"},
                {"subscription", subscription},
                {"quantity", 2},
                {"locations", Json::array({{{"group_id", "9"}, {"city_id", "hel"}}})},
                {"split",
                 {{"home_direct", true},
                  {"home_country_name", "Finland"},
                  {"rules", Json::array({{{"country", "RU"},
                                          {"country_name", "Russia"},
                                          {"exit_package_id", "p7"}}})}}},
                {"last_failure", std::move(failure)}};
  };
  Json places = catalogue();
  places.push_back(country("9", "fi", "Finland", "hel", "Helsinki", terms("fi")));
  places[1]["recommended"] = false;
  backend->patchAccount(
      {{"recurring", Json::array()},
       {"subscription_slots", Json::object()},
       {"answers", {{"packages/full-list", places}, {"free-vpn/capabilities", capabilities()}}},
       {"pending_orders",
        Json::array({unpaid("601", false, {{"reason", "method_unavailable"}}),
                     unpaid("602", true,
                            {{"reason", "failed"}, {"detail_reason", "confirmation_expired"}})})}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  const auto openLink = [&](const char* invoice) {
    QProcess second;
    QProcessEnvironment env;
    env.insert("DISPLAY", x.display());
    ASSERT_TRUE(program.start(second, ns.host->name(), env,
                              {QString("tolvanvpn://order?invoice_id=") + invoice}));
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
    ASSERT_TRUE(program.waitFor(running, output,
                                QByteArray("[CHECKOUT] unpaid order ") + invoice + " opened", 30000))
        << output.toStdString();
    ASSERT_TRUE(ui.waitSettled("pending-order-card")) << shown();
  };
  const auto texts = [&](const QString& name) {
    QStringList out;
    for (const UiItem& item : ui.items())
      if (item.name == name) out << item.text;
    return out;
  };
  // Each order's card: its number, both places, the split lines and its note.
  const struct {
    const char* invoice;
    const char* note;
  } orders[] = {{"601", "The last payment method is not available now. Pick another one."},
                {"602", "The payment confirmation expired. Please pay again."}};
  for (const auto& order : orders) {
    SCOPED_TRACE(order.invoice);
    ASSERT_NO_FATAL_FAILURE(openLink(order.invoice));
    const auto note = ui.waitSettled("pending-payment-recovery-note");
    ASSERT_TRUE(note) << shown();
    EXPECT_EQ(note->text.toStdString(), order.note);
    EXPECT_EQ(texts("pending-order-location"),
              QStringList({"Germany · Frankfurt", "Finland · Helsinki"}));
    EXPECT_EQ(texts("pending-order-split-line"),
              QStringList({"Traffic to Finland goes direct", "Russia through Frankfurt"}));
    screen.shotWhenStill(std::string("pending_order_") + order.invoice);
    if (order.invoice == std::string("601")) {
      // Changing the places leaves the form for the change-location page; back home.
      ASSERT_NO_FATAL_FAILURE(click(ui.find("pending-order-change")));
      ASSERT_TRUE(ui.waitGone("subscriptionPage")) << shown();
      ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("pageBack")));
      ASSERT_TRUE(ui.waitGone("changeLocationPage")) << shown();
    }
  }
  // The page planned Helsinki, the second place, for later.
  const auto storedPlan = [&]() -> std::string {
    QFile file(program.home.filePath("Tolvan/tolvan_vpn/shared_preferences.json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    const Json stored = Json::parse(file.readAll().toStdString(), nullptr, false);
    if (!stored.is_object()) return {};
    for (const auto& [key, value] : stored.items())
      if (key.ends_with("best_location_plan_v1") && value.is_string()) return value;
    return {};
  };
  EXPECT_TRUE(test::waitUntil([&] { return storedPlan().find("hel") != std::string::npos; }))
      << storedPlan();

  // The second order paid: one order of both places, and the browser opens its payment.
  ASSERT_NO_FATAL_FAILURE(click(reach("web-pay", "subscriptionPage")));
  ASSERT_TRUE(test::waitUntil([&] { return !bodies("POST", "/orders/create").empty(); }))
      << output.toStdString();
  const Json sent = bodies("POST", "/orders/create").back();
  EXPECT_EQ(sent["locations"].size(), 2u) << sent.dump();
  std::optional<UiItem> message;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        message = ui.find("web-message");
        return message && message->text.startsWith("The payment page is open in your browser");
      },
      30000))
      << (message ? message->text.toStdString() : shown());
  screen.shotWhenStill("pending_order_paid");
  EXPECT_TRUE(test::waitUntil([&] { return storedPlan().find("hel") == std::string::npos; }))
      << "the plan outlived the order of its places: " << storedPlan();

  // The change-location page of the next start (no list cached yet, where the page
  // preselects a planned place): Germany, not the planned Helsinki.
  running.terminate();
  ASSERT_TRUE(running.waitForFinished(20000));
  output.clear();
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  const qsizetype before = output.size();
  ASSERT_NO_FATAL_FAILURE(click(reach("add_new_server", "homeLocations")));
  ASSERT_TRUE(
      program.waitFor(running, output, before, "[CHANGE LOCATION] list shown countries=2", 30000))
      << output.toStdString();
  const auto country = ui.waitSettled("selected-country");
  const auto city = ui.find("selected-city");
  ASSERT_TRUE(country && city) << shown();
  EXPECT_EQ((country->text + city->text).toStdString(), "Germany · Frankfurt");
  screen.shotWhenStill("change_location_after_order");
}

}  // namespace
}  // namespace tolvan::test
