// The real home page QML with its view model in an offscreen window: it
// loads without a QML warning, shows what its state says, and each phase of
// the ring is saved as a screenshot. Its own program run: no other screen's
// leftovers share its event loop.

#include "tests/app/pages/home_screen_fixture.h"

namespace tolvan::app {
namespace {

// The accent design's status line in each phase: colour, mark and text.
TEST_F(HomeScreen, StatusLocationRowFollowsThePhase) {
  open(QUrl::fromLocalFile(QStringLiteral(PAGES_TEST_QML_DIR "/status_row.qml")), {420, 80});
  QQuickItem* row = find("statusRow");
  ASSERT_NE(row, nullptr);
  const auto line = [&] { return text("vpn-status-location-row-text"); };
  row->setProperty("address", "198.51.100.7");
  EXPECT_EQ(line(), tr("vpn_status_not_connected") + " · 198.51.100.7");
  shoot(kHomeShots, "status_row_off");
  row->setProperty("phase", "connecting");
  EXPECT_EQ(line(), tr("connect_label_busy_connecting") + " · 198.51.100.7");
  shoot(kHomeShots, "status_row_connecting");
  row->setProperty("phase", "on");
  row->setProperty("connectedTime", "1:05");
  EXPECT_EQ(line(), tr("vpn_status_connected") + " · 1:05 · 198.51.100.7");
  EXPECT_EQ(row->property("tint").value<QColor>(), QColor("#3ddc84"));
  shoot(kHomeShots, "status_row_on");
  row->setProperty("phase", "disconnecting");
  EXPECT_EQ(line(), tr("connect_label_busy_disconnecting") + " · 198.51.100.7")
      << "the time shows only while on";
}

// The home list against the testbed backend's account of every service
// shape: personal, shared, corporate, a friend's share, free, one being set
// up, one under a restart, and suspended services.
class HomeServiceList : public HomeScreen {
 protected:
  using Json = nlohmann::ordered_json;
  void SetUp() override {
    HomeScreen::SetUp();
    MyVPN::driverFactory = [](vpn::VPNProtocolType) { return DriverPtr(); };
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    // The log in memory outlives a test: the suspended services' reminders an
    // earlier test planned two minutes ahead would be delivered rows here.
    ReminderLog::clear();
    services::ActiveServicesCacheService::install(
        {[p = dir.path()] { return std::optional<QString>(p); },
         std::make_shared<sys::MemorySecureStore>()});
    const Json account = testbed::Backend::homeAccount(std::time(nullptr));
    backend.patchAccount({{"services", account["services"]},
                          {"suspended", account["suspended"]},
                          {"recurring", account["recurring"]}});
    // The past-due sheet put off, so that the list stays in reach; its own test shows it.
    PastDueFlow::resetForTest();
    std::vector<models::ActiveService> listed;
    for (const auto& s : account["services"]) listed.push_back(*models::ActiveService::fromJson(s));
    std::vector<models::RecurringSubscription> subscriptions;
    for (const auto& r : account["recurring"])
      subscriptions.push_back(models::RecurringSubscription::fromJson(r));
    async::waitFor(
        PastDueDismissals::instance().dismiss(PastDuePrompt::entries(listed, subscriptions)));
    services::ApiDeployment::current().baseOverride = {backend.base()};
    services::ApiEndpoint::resetForTesting();
    services::MyAPI::resetForTesting();
    services::MyAPI::setSessionStoreForTesting(std::make_unique<services::SessionStore>(
        std::make_shared<sys::MemorySecureStore>(),
        [d = dir.path()]() -> std::optional<QString> { return d; }));
    const Json session = backend.session();
    services::MyAPI::accessToken =
        QString::fromStdString(session["access_token"].get<std::string>());
    services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  }
  void TearDown() override {
    HomeScreen::TearDown();
    PastDueFlow::resetForTest();
    services::ApiDeployment::current().baseOverride = test::ownDeployment().baseOverride;
    services::ApiEndpoint::resetForTesting();
    services::MyAPI::setSessionStoreForTesting(nullptr);
    services::MyAPI::resetForTesting();
    services::ActiveServicesCacheService::install({});
    MyVPN::resetForTesting();
  }
  // The route frame from the source tree, as this program carries no app resources; answers
  // the base it replaced.
  static QString useSourceRouteFrame() {
    return std::exchange(appQmlBase(),
                         QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString());
  }
  // An empty first page for a navigator of the test's own.
  QUrl blankPage() {
    QFile first(dir.filePath("First.qml"));
    EXPECT_TRUE(first.open(QIODevice::WriteOnly));
    first.write("import QtQuick\nItem {}\n");
    return QUrl::fromLocalFile(first.fileName());
  }
  int servicesReads() {
    int n = 0;
    for (const auto& target : backend.loggedTargets())
      if (target.rfind("/services/active", 0) == 0) ++n;
    return n;
  }
  tolvan::testing::TestbedBackend backend;
  QTemporaryDir dir;
};

// The real home page with its state: the sheet's selected location and home
// error and the ring's phase follow the state; each phase of the ring is saved as a screenshot.
TEST_F(HomeServiceList, FollowsItsState) {
  // No engine runs here: the page's status reads find every engine down.
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 760});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->services().size() == 7; }, 10'000));
  state->setServices({});
  auto* model = root()->findChild<HomeStatusModel*>();
  ASSERT_NE(model, nullptr);
  // The design hides labels: no status or location line stands under the ring.
  EXPECT_EQ(find("homeStatus"), nullptr);
  EXPECT_EQ(find("homeLocation"), nullptr);
  EXPECT_EQ(model->phase(), QStringLiteral("off"));
  EXPECT_FALSE(find("selectedLocationHeading")->isVisible());
  // The page lies on the circle background; the sheet's handle is its image.
  EXPECT_EQ(find("homeBackground")->property("primaryBackgroundKind").toInt(), 1);
  QQuickItem* handleImage = find("locationSheetHandleImage");
  ASSERT_NE(handleImage, nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return handleImage->property("status").toInt() == 1; }, 3'000))
      << "the handle's image did not load";

  auto service = vpn::fixtures::service(vpn::fixtures::fullService());
  service.location = "Amsterdam";
  service.ipv6Enabled = true;
  service.ipv6 = "2001:db8::7";
  service.ipv4 = "203.0.113.9";
  state->setServices({service});
  const auto above = [](QQuickItem* upper, QQuickItem* lower) {
    return QTest::qWaitFor(
        [&] {
          return upper->mapToScene({0, 0}).y() + 1 < lower->mapToScene({0, 0}).y();
        },
        2'000);
  };
  // The selected location's block heads the sheet's list.
  QQuickItem* heading = find("selectedLocationHeading");
  EXPECT_TRUE(heading->isVisible());
  EXPECT_FALSE(textOf("selected-location-title").isEmpty());
  EXPECT_EQ(find("selectedIpv6")->property("trimmed").toString(), QStringLiteral("2001:db8::7"));
  EXPECT_TRUE(find("selectedIpv6")->isVisible());
  // The address line is drawn at 16, larger than the list's 14.
  const auto* ipv6Line = find("selectedIpv6")->findChild<QQuickItem*>();
  ASSERT_NE(ipv6Line, nullptr);
  EXPECT_EQ(ipv6Line->property("fontSize").toDouble(), 16);
  // Outside the accent design the service's address is its caption, dimmed.
  QQuickItem* caption = find("serviceConnectionCaption");
  EXPECT_TRUE(caption->isVisible());
  EXPECT_EQ(textOf("serviceConnectionCaption"), QStringLiteral("203.0.113.9"));
  EXPECT_EQ(caption->property("color").value<QColor>(), QColor("#8c97b4"));
  EXPECT_TRUE(above(heading, caption));
  EXPECT_TRUE(above(caption, find("selectedIpv6")));
  EXPECT_TRUE(above(heading, find("vpnGroupedList")));
  shoot(kHomeShots, "home_idle");

  state->connectState_ = ConnectState::connecting;
  Q_EMIT state->changed();
  EXPECT_EQ(model->phase(), QStringLiteral("connecting"));
  // The block stays while the state moves on.
  EXPECT_TRUE(heading->isVisible() && caption->isVisible() && find("selectedIpv6")->isVisible());
  shoot(kHomeShots, "home_connecting");

  state->connectState_ = ConnectState::connect;
  state->setHomeError(QStringLiteral("disconnect_stop_unconfirmed"));
  Q_EMIT state->changed();
  EXPECT_EQ(model->phase(), QStringLiteral("on"));
  EXPECT_EQ(textOf("homeError"), QStringLiteral("disconnect_stop_unconfirmed"));
  // The home error stands in the sheet, above the locations, not under the ring.
  QQuickItem* error = find("homeError");
  QQuickItem* sheet = find("locationSheet");
  EXPECT_TRUE(error->isVisible());
  EXPECT_TRUE(sheet->isAncestorOf(error));
  EXPECT_FALSE(find("belowRing")->isAncestorOf(error));
  EXPECT_TRUE(above(error, heading));
  EXPECT_TRUE(heading->isVisible() && caption->isVisible() && find("selectedIpv6")->isVisible());
  shoot(kHomeShots, "home_connected");

  // A refused VPN permission offers to try again and the system's settings.
  EXPECT_FALSE(find("homeVpnPermissionActions")->isVisible());
  state->connectState_ = ConnectState::disconnect;
  state->setHomeError(home::tr_("vpn_permission_denied"), std::nullopt, true);
  Q_EMIT state->changed();
  EXPECT_TRUE(find("homeVpnPermissionActions")->isVisible());
  EXPECT_TRUE(find("home-vpn-perm-retry")->isVisible());
  EXPECT_TRUE(find("home-vpn-perm-settings")->isVisible());
  shoot(kHomeShots, "home_vpn_permission");
  view_.reset();
}

TEST_F(HomeServiceList, GroupsBadgesAndTheSuspendedNoticeFromTheBackend) {
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return state->services().size() == 7 && state->suspendedServices_.size() == 3; },
      10'000));
  QTest::qWait(50);
  for (const char* key :
       {"vpn-subscription-personal", "vpn-subscription-shared", "vpn-subscription-org-7",
        "vpn-subscription-friend:Mira", "vpn-subscription-free", "vpn-group-header-personal",
        "vpn-group-header-company:org-7", "vpn-tier-badge-SHARED", "vpn-tier-badge-FREE",
        "vpn-service-206", "server-list-reload"})
    EXPECT_NE(find(key), nullptr) << key;
  EXPECT_TRUE(find("vpn-group-count-personal")->isVisible());
  EXPECT_EQ(text("vpn-group-count-personal"), "3");
  EXPECT_FALSE(find("vpn-group-count-shared")->isVisible()) << "one service shows no count";
  // Only the selected service's group is highlighted.
  ASSERT_TRUE(state->selectedService());
  int highlighted = 0;
  for (const QVariant& g : state->serviceGroups()) {
    const QVariantMap group = g.toMap();
    bool holds = false;
    for (const QVariant& tile : group.value("services").toList())
      holds = holds ||
              tile.toMap().value("id").toString().toStdString() == state->selectedService()->id;
    EXPECT_EQ(group.value("selected").toBool(), holds)
        << group.value("key").toString().toStdString();
    highlighted += holds ? 1 : 0;
  }
  EXPECT_EQ(highlighted, 1);
  // The card keys of the restart and of the service still being set up.
  std::map<std::string, std::string> cards;
  for (const auto& s : state->services())
    cards[s.id] = HomePageState::operationCardKey(s).value_or("");
  EXPECT_EQ(cards["202"], "op:202:restart");
  EXPECT_EQ(cards["206"], "setup:206");
  EXPECT_EQ(cards["201"], "");

  // The notice lists the two services not being restored, dated one first.
  QQuickItem* banner = find("suspended-banner");
  ASSERT_NE(banner, nullptr);
  EXPECT_TRUE(banner->isVisible());
  // In the card slot above the collapsed sheet, whole, not inside the sheet.
  QQuickItem* sheet = find("locationSheet");
  EXPECT_FALSE(sheet->isAncestorOf(banner));
  EXPECT_LE(banner->mapToScene(QPointF(0, banner->height())).y(), sheet->mapToScene({0, 0}).y());
  EXPECT_EQ(state->suspendedNotice().value("title").toString(), "2 VPNs are paused");
  EXPECT_EQ(state->suspendedNotice().value("renewId").toString(), "301");
  EXPECT_TRUE(find("suspended-banner-show")->isVisible());
  EXPECT_EQ(text("suspended-price-301"), "9.50 USD");
  EXPECT_FALSE(find("suspended-renew-303")->isVisible()) << "a restoring service only refreshes";
  EXPECT_TRUE(find("suspended-reload-303")->isVisible());
  EXPECT_TRUE(find("suspended-delete-note")->isVisible());
  shoot(kHomeShots, "home_services_grouped");
  reveal("suspended-section-title");
  shoot(kHomeShots, "home_suspended_section");

  reveal("suspended-banner");
  click(QStringLiteral("suspended-banner-dismiss"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !find("suspended-banner")->isVisible(); }, 2'000));
  const auto stored =
      async::waitFor(SharedPreferences::getInstance())->getString("suspended_notice_dismissed");
  ASSERT_TRUE(stored);
  const auto map = nlohmann::json::parse(stored->toStdString());
  EXPECT_TRUE(map.contains("301") && map.contains("302") && !map.contains("303"));
  shoot(kHomeShots, "home_suspended_dismissed");
}

TEST_F(HomeServiceList, PastDueSheetOffersTheRenewalOnceAndLaterPutsItOff) {
  // A run where the sheet was never put off.
  async::waitFor(async::waitFor(SharedPreferences::getInstance())
                     ->setString(PastDueDismissals::kPreferenceKey, "{}"));
  PastDueFlow::resetForTest();
  ::tolvan::testing::clearRecordedEvents();
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("pastdue-later") != nullptr; }, 10'000));
  QTest::qWait(300);  // the popup's entry transition
  EXPECT_EQ(text("pastdue-place"), "Germany · Frankfurt");
  EXPECT_TRUE(text("pastdue-until").startsWith("Works until "));
  EXPECT_FALSE(find("pastdue-others")->isVisible()) << "only one service is past due";
  EXPECT_TRUE(find("pastdue-rebind")->isVisible()) << "the payment method can be bound again";
  EXPECT_TRUE(find("pastdue-pay-once-secondary")->isVisible()) << "and the term paid once";
  shoot(kHomeShots, "home_pastdue_sheet");

  click(QStringLiteral("pastdue-later"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto stored = async::waitFor(SharedPreferences::getInstance())
                                ->getString(PastDueDismissals::kPreferenceKey);
        return stored && nlohmann::json::parse(stored->toStdString()).contains("201");
      },
      30'000));
  std::vector<std::string> later;
  for (const auto& e : ::tolvan::testing::recordedActions())
    if (e.name == "pastdue_sheet_later") later.push_back(e.properties["via"]);
  EXPECT_EQ(later, std::vector<std::string>{"button"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("pastdue-later") == nullptr; }, 30'000));

  // The reload reads the list again: the same owner gets no second sheet.
  // Limits for faults only: a loaded machine took more than 5 s for a read.
  const auto reload = [&] {
    const int reads = servicesReads();
    async::detach(state->refreshActiveServers());
    ASSERT_TRUE(QTest::qWaitFor([&] { return servicesReads() > reads; }, 30'000));
    QTest::qWait(200);
  };
  reload();
  EXPECT_EQ(find("pastdue-later"), nullptr);

  // A new run with the put-off gone: a dialog over the page holds the sheet
  // back, and the next load after it closed shows it.
  async::waitFor(async::waitFor(SharedPreferences::getInstance())
                     ->setString(PastDueDismissals::kPreferenceKey, "{}"));
  PastDueFlow::resetForTest();
  async::detach(showAppConfirmDialog(root(), "Covering", "confirm", "OK", "Title"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("appConfirmTitle") != nullptr; }, 2'000));
  reload();
  EXPECT_EQ(find("pastdue-later"), nullptr) << "the dialog covers the page";
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("appConfirmTitle") == nullptr; }, 2'000));
  reload();
  EXPECT_TRUE(QTest::qWaitFor([&] { return find("pastdue-later") != nullptr; }, 3'000));
}

TEST_F(HomeServiceList, DeleteButtonRemovesAStoppedServiceOnTheBackend) {
  StoppedVpnDeletion::confirm = [](QQuickItem*, std::string) -> async::Task<std::optional<bool>> {
    co_return true;
  };
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->suspendedServices_.size() == 3; }, 10'000));
  EXPECT_FALSE(reveal("suspended-delete-302")->isEnabled()) << "302 cannot be deleted";
  revealAndClick("suspended-delete-301");
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->suspendedServices_.size() == 2; }, 30'000));
  EXPECT_EQ(backend.account()["suspended"].size(), 2u);
  EXPECT_EQ(find("suspended-row-301"), nullptr);
  EXPECT_EQ(state->noticeText(), tr("suspended_deleted_message"));
  StoppedVpnDeletion::confirm = {};
  reveal("suspended-section-title");
  shoot(kHomeShots, "home_suspended_deleted");
}

TEST_F(HomeServiceList, FreeTierEntryIsListedButNeverCached) {
  const Json account = testbed::Backend::homeAccount(std::time(nullptr));
  backend.patchAccount(
      {{"services", Json::array({account["services"][0], account["services"][2]})},
       {"answers",
        {{"free-vpn/capabilities",
          {{"available", true},
           {"limits", {{"max_clients", 3}, {"rate_mbps", 10}, {"free_expires_at", "2027-02-01"}}},
           {"ui_policy", {{"configured_card_position", "before_paid"}}}}},
         {"free-vpn/config", {{"city_ids", {3, 9}}, {"domestic_country_code", "RU"}}},
         {"free-vpn/locations",
          {{"locations",
            Json::array(
                {{{"city_id", 3}, {"label", "Russia · Moscow"}},
                 {{"city_id", 9}, {"label", "Finland · Helsinki"}, {"country_code", "FI"}}})}}}}}});
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->services().size() == 3; }, 10'000));
  const auto entry = std::find_if(state->services().begin(), state->services().end(),
                                  [](const auto& s) { return s.id == "free:saved"; });
  ASSERT_NE(entry, state->services().end());
  EXPECT_EQ(entry->location, "Helsinki") << "the last city id names the location";
  EXPECT_EQ(entry->flag, "fi");
  EXPECT_EQ(entry->dateRenews, "2027-02-01");
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("vpn-subscription-free") != nullptr; }, 2'000));
  EXPECT_NE(find("vpn-tier-badge-FREE"), nullptr);
  // The list the cache keeps is the server's alone.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return services::ActiveServicesCacheService::instance().saved().size() == 2; }, 5'000));
  const auto cached = async::waitFor(services::ActiveServicesCacheService::instance().getCached());
  ASSERT_TRUE(cached);
  for (const auto& s : cached->services) EXPECT_NE(s.id, "free:saved");
  shoot(kHomeShots, "home_free_entry");
}

TEST_F(HomeServiceList, ReloadButtonRereadsTheListAndWaitsMeanwhile) {
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->services().size() == 7; }, 10'000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return servicesReads() >= 1; }, 2'000));
  const int before = servicesReads();
  // The next read takes a while, so the button shows its busy state.
  backend.fault({{"route", "GET /services/active"}, {"mode", "stall"}, {"delay_ms", 1'200}});
  Json shared = testbed::Backend::homeAccount(std::time(nullptr))["services"][2];
  shared["location"] = "Tampere";
  backend.patchAccount({{"services", Json::array({shared})}});
  revealAndClick("server-list-reload");
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->refreshingServices(); }, 2'000));
  QTest::qWait(100);
  EXPECT_FALSE(findIn(find("server-list-reload"), "textByIconControl")->isEnabled())
      << "no second reload while one runs";
  shoot(kHomeShots, "home_reloading");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state->refreshingServices(); }, 10'000));
  // The page's own 5 s poll also rereads a list with an unconfigured service, so on a slow
  // run a poll's read may fall in here; the disabled button above is what rules out a
  // second reload.
  EXPECT_GE(servicesReads(), before + 1);
  ASSERT_EQ(state->services().size(), 1u);
  EXPECT_EQ(state->services()[0].location, "Tampere");
  // A selected shared plan names the reload after shared VPNs.
  EXPECT_EQ(state->reloadLabel(), tr("shared_vpn_refresh_list"));
  EXPECT_TRUE(find("vpn-group-header-shared")->isVisible()) << "one non-personal group is boxed";
  shoot(kHomeShots, "home_reloaded_shared");
}

// The owner's speed limit under Mira's share, the source chip, and the
// autofix card taking the card slot once connects of the selected service fail.
TEST_F(HomeServiceList, SpeedLimitSourceChipAndTheAutofixCard) {
  const Json account = testbed::Backend::homeAccount(std::time(nullptr));
  backend.patchAccount({{"answers", account["answers"]}});
  auto clock = std::make_shared<std::chrono::milliseconds>(1'800'000'000'000);
  services::AutofixTrigger::now = [clock] { return *clock; };
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->services().size() == 7; }, 10'000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("shared-vpn-speed-limit-205") != nullptr; }, 5'000))
      << "the line shows once the incoming limits load";
  EXPECT_EQ(state->speedLimitLine(QStringLiteral("205")),
            QStringLiteral("Owner's speed limit: ↓ 20 · ↑ 5 Mbit/s"));
  EXPECT_TRUE(find("vpn-source-filter")->isVisible()) << "the services come from five sources";
  EXPECT_TRUE(reveal("shared-vpn-speed-limit-205")->isVisible());
  shoot(kHomeShots, "home_speed_limit_line");

  ASSERT_TRUE(state->selectedService());
  const std::string id = state->selectedService()->id;
  services::AutofixTrigger::recordStuck("wireguard", id);
  *clock += std::chrono::milliseconds(30'000);
  services::AutofixTrigger::recordStuck("wireguard", id);
  const std::string card = "autofix-card-" + id;
  ASSERT_TRUE(QTest::qWaitFor([&] { return find(card.c_str()) && find(card.c_str())->isVisible(); },
                              2'000));
  EXPECT_EQ(state->homeCard(), "autofix");
  EXPECT_FALSE(find("suspended-banner")->isVisible()) << "one card at a time";
  EXPECT_EQ(text("autofix-card-title"), tr("autofix_card_title_connect"));
  EXPECT_EQ(text("autofix-card-subtitle"), tr("autofix_card_subtitle"));
  ASSERT_TRUE(find("autofix-card-fix") && find("autofix-card-fix")->isVisible());
  EXPECT_GE(find("autofix-card-fix")->width(), 160);
  shoot(kHomeShots, "home_autofix_card");
  // Seen once on screen: one impression, one card event for this account.
  reveal(card.c_str());
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        for (const auto& e : ::tolvan::testing::recordedActions())
          if (e.name == "autofix_card_shown") return true;
        return false;
      },
      5'000));
  int impressions = 0;
  for (const auto& e : ::tolvan::testing::recordedEvents())
    if (e.name == "ui_notice_shown" && e.properties.value("reason", "") == "vpn_connect_failed")
      ++impressions;
  EXPECT_EQ(impressions, 1);
  services::AutofixTrigger::resetForTesting();
}

int distance(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
         std::abs(qBlue(a) - qBlue(b));
}

// The location sheet: its handle toggles between the collapsed and the
// largest size, a drag moves it within them, and a tap on the page collapses it.
TEST_F(HomeScreen, SheetHandleTogglesAndDragsWithinItsBounds) {
  MyVPN::driverFactory = [](vpn::VPNProtocolType) { return DriverPtr(); };
  services::MyAPI::accessToken = QStringLiteral("token");
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {400, 720});
  QQuickItem* sheet = find("locationSheet");
  ASSERT_NE(sheet, nullptr);
  const auto settled = [&](double share) {
    return QTest::qWaitFor([&] { return std::abs(sheet->height() - 720 * share) < 1; }, 2000);
  };
  ASSERT_TRUE(settled(0.2));
  click("locationSheetHandle");
  EXPECT_TRUE(settled(0.4));
  click("locationSheetHandle");
  EXPECT_TRUE(settled(0.2));

  QQuickItem* handle = find("locationSheetHandle");
  const QPoint start = handle->mapToScene({handle->width() / 2, handle->height() / 2}).toPoint();
  // A held button's moves, as a real drag sends them.
  const auto dragTo = [&](QPoint at) {
    QMouseEvent move(QEvent::MouseMove, at, view_->mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(view_.get(), &move);
  };
  QTest::mousePress(view_.get(), Qt::LeftButton, Qt::NoModifier, start);
  for (int dy = 10; dy <= 400; dy += 10) dragTo(start - QPoint(0, dy));
  EXPECT_NEAR(sheet->height(), 720 * 0.4, 1) << "a drag stops at the largest size";
  dragTo(start - QPoint(0, 36));
  EXPECT_NEAR(sheet->height(), 720 * 0.25, 1);
  QTest::mouseRelease(view_.get(), Qt::LeftButton, Qt::NoModifier, start - QPoint(0, 36));
  // A tap on the page's empty top collapses the sheet.
  QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 100));
  EXPECT_TRUE(settled(0.2));
  view_.reset();
  services::MyAPI::resetForTesting();
  MyVPN::resetForTesting();
}

// The share of pixels in `area` that stand out from the page's own colour.
double standOut(const QImage& image, const QRect& area, QRgb page) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (distance(image.pixel(x, y), page) > 36) ++n;
  return double(n) / (area.width() * area.height());
}

// Every status design in every state on the real page at the program's
// window size: saved as screenshots, no QML warning, the ring never blank,
// and the painted art really inside the ring.
TEST_F(HomeScreen, DrawsEveryDesignInEveryState) {
  MyVPN::driverFactory = [](vpn::VPNProtocolType) { return DriverPtr(); };
  // The states are set by hand and no tunnel runs: the page's 5 s live read
  // finds none, and its second such read while a connected state shows puts
  // the page back to "off" before the shot (a slow run reaches that).
  HomePage::pollIntervalForTesting = std::chrono::hours(1);
  struct PollBack {
    ~PollBack() { HomePage::pollIntervalForTesting.reset(); }
  } pollBack;
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {400, 720});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  auto service = vpn::fixtures::service(vpn::fixtures::fullService());
  service.location = "Tokyo";
  service.flag = "jp";
  state->setServices({service});
  // The ring grows to its size over 300 ms once the window is laid out.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const double before = find("powerButton")->width();
        QTest::qWait(350);
        return before > 150 && find("powerButton")->width() == before;
      },
      5000));
  auto& flag = VpnStatusDesignFlag::instance();
  const QString dir = kHomeShots + "/designs";
  // Signed in: the sheet lists the locations.
  services::MyAPI::accessToken = QStringLiteral("token");
  // Still frames at a quarter of each loop, the same in every run.
  MotionSetting::instance().setAnimationsDisabled(true);

  struct Shot {
    const char* name;
    ConnectState button;
    bool error;
  };
  const std::vector<Shot> states{{"idle", ConnectState::disconnect, false},
                                 {"connecting", ConnectState::connecting, false},
                                 {"connected", ConnectState::connect, false},
                                 {"error", ConnectState::disconnect, true}};
  std::map<std::string, QImage> plainArt;
  for (int d = int(VpnStatusDesign::current); d >= 0; --d) {
    const auto design = VpnStatusDesign(d);
    flag.setForTest(design, ConnectLabelVariant::b);
    const bool art = design == VpnStatusDesign::globe || design == VpnStatusDesign::jelly ||
                     design == VpnStatusDesign::liquid;
    for (const Shot& shot : states) {
      state->connectState_ = shot.button;
      state->setHomeError(shot.error
                              ? std::optional<QString>(QStringLiteral("vpn_permission_denied"))
                              : std::nullopt);
      Q_EMIT state->changed();
      const QString name = designName(design) + "_" + shot.name;
      QQuickItem* ring = find("powerButton");
      ASSERT_NE(ring, nullptr);
      // The ring's size follows the layout through a short animation: on a
      // loaded machine it may still be growing. The fit sizes it to the room
      // the labels and the sheet leave, which moves with each state and with
      // what the sheet holds (147 has been seen), so the shot waits for the
      // fitted ring and asks only for a real size.
      EXPECT_TRUE(ringSettled()) << name.toStdString();
      EXPECT_GT(ring->width(), 120) << name.toStdString();
      const QImage image = shoot(dir, name);
      const QRectF box = tolvan::testing::sceneRect(ring);
      const qreal ratio = image.width() / double(view_->width());
      const QRect area = QRectF(box.topLeft() * ratio, box.size() * ratio).toRect();
      ASSERT_GT(area.width(), 120) << name.toStdString();
      const QRgb page = image.pixel(2, image.height() / 2);
      EXPECT_GT(standOut(image, area, page), 0.3) << name.toStdString() << ": blank ring";
      // The art square: it must differ from the plain design's in the same state.
      const QRect middle(area.center() - QPoint(area.width() / 4, area.height() / 4),
                         area.size() / 2);
      const QImage crop = image.copy(middle);
      if (design == VpnStatusDesign::current) plainArt[shot.name] = crop;
      if (art) {
        // The plain ring drawn at this ring's size.
        const QImage plain = plainArt[shot.name].scaled(crop.size());
        // Where the art shows and the plain ring has neither symbol nor border:
        // the band round the symbol, or for the glass the bottom, where water stands.
        const bool glass = design == VpnStatusDesign::liquid;
        int changed = 0, band = 0;
        const QPointF mid(crop.width() / 2.0, crop.height() / 2.0);
        const double d = area.width();
        for (int y = 0; y < crop.height(); ++y)
          for (int x = 0; x < crop.width(); ++x) {
            const double dx = x - mid.x(), dy = y - mid.y();
            const bool inside =
                glass ? (dy > 0.2 * d && dy < 0.24 * d && std::abs(dx) < 0.1 * d)
                      : (std::hypot(dx, dy) > 0.18 * d && std::hypot(dx, dy) < 0.24 * d);
            if (!inside) continue;
            ++band;
            if (distance(crop.pixel(x, y), plain.pixel(x, y)) > 30) ++changed;
          }
        ASSERT_GT(band, 100);
        const std::string what = name.toStdString() + ": " + std::to_string(changed) + " of " +
                                 std::to_string(band) + " changed";
        if (glass && shot.button == ConnectState::disconnect)
          EXPECT_LT(changed, band / 10) << what << ", water in an empty glass";
        else
          EXPECT_GT(changed, band / 10) << what << ", no art";
      }
      const bool gear = design == VpnStatusDesign::gearA || design == VpnStatusDesign::gearB ||
                        design == VpnStatusDesign::gearC;
      EXPECT_EQ(find("vpnGearStatus")->isVisible(), gear) << name.toStdString();
    }
  }

  // The design an empty word gives: "VPN", the mini switch and ON/OFF at the top right.
  flag.setForTest(parseStatusDesign(""), ConnectLabelVariant::b);
  state->setHomeError(std::nullopt);
  state->connectState_ = ConnectState::connect;
  Q_EMIT state->changed();
  EXPECT_EQ(textOf("gearVpnWord"), "VPN");
  EXPECT_TRUE(find("gearMiniSwitch")->isVisible());
  EXPECT_EQ(textOf("gearStateWord"), "ON");
  EXPECT_FALSE(find("connectStatusLabel")->isVisible());
  state->connectState_ = ConnectState::disconnect;
  Q_EMIT state->changed();
  EXPECT_EQ(textOf("gearStateWord"), "OFF");
  // The pill: 284 wide for short names, never wider than the window less 32.
  QQuickItem* pill = find("protocolPill");
  ASSERT_NE(pill, nullptr);
  EXPECT_TRUE(pill->isVisible());
  EXPECT_GE(pill->width(), 284);
  EXPECT_LE(pill->width(), 400 - 32);
  // Its menu is drawn in the page's dark colours, and the divider is only its 13-pixel line.
  QQuickItem* box = find("protocolPillBox");
  auto* popup = box->property("popup").value<QObject*>();
  ASSERT_NE(popup, nullptr);
  QMetaObject::invokeMethod(popup, "open");
  ASSERT_TRUE(QTest::qWaitFor([&] { return popup->property("opened").toBool(); }, 3'000));
  auto* menu = popup->property("background").value<QQuickItem*>();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->objectName(), "protocolPillMenu");
  const QImage frame = view_->grabWindow();
  const QPoint inside = menu->mapToScene(QPointF(menu->width() - 12, menu->height() / 2)).toPoint();
  EXPECT_LT(qGray(frame.pixel(inside)), 80) << "a light menu";
  auto* list = popup->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(list, nullptr);
  if (QQuickItem* divider = findIn(list, "protocolPillItem-divider")) {
    EXPECT_EQ(divider->height(), 13);
  }
  shoot(dir, "protocol_menu");
  QMetaObject::invokeMethod(popup, "close");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !popup->property("visible").toBool(); }, 3'000));

  // A guest gets the sign-in buttons in the sheet instead.
  EXPECT_TRUE(find("homeLocations")->isVisible());
  services::MyAPI::accessToken.reset();
  Q_EMIT state->changed();
  EXPECT_FALSE(find("homeLocations")->isVisible());
  EXPECT_TRUE(find("guestAuthActions")->isVisible());
  QTest::qWait(400);
  shoot(dir, "guest");

  flag.resetForTest();
  MotionSetting::instance().setAnimationsDisabled(false);
  view_.reset();
  MyVPN::resetForTesting();
}

// A window left open all day draws nothing while nothing changes: once a
// steady state's transitions and art have settled, the home page swaps at
// most the frame of a clock's tick a second, in the default design and in an
// art design; while the window is hidden nothing runs even in a busy state.
TEST_F(HomeScreen, AnIdlePageDrawsNoFramesOnceItsArtHasSettled) {
  MyVPN::driverFactory = [](vpn::VPNProtocolType) { return DriverPtr(); };
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {400, 720});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  // No poll may change the page while it is watched.
  state->dispose();
  const auto pieces = root()->findChildren<RingArtItem*>();
  ASSERT_FALSE(pieces.empty());
  const auto anyRunning = [&] {
    return std::any_of(pieces.begin(), pieces.end(),
                       [](const RingArtItem* piece) { return piece->running(); });
  };
  // Whether a window of 1.2 s passes with at most two frames swapped. A loaded
  // machine draws fewer frames, never more: only a page that keeps drawing
  // never gets there.
  const auto quiet = [&] {
    int frames = 0;
    const auto link = QObject::connect(view_.get(), &QQuickWindow::frameSwapped, [&] { ++frames; });
    QTest::qWait(1'200);
    QObject::disconnect(link);
    return frames <= 2;
  };
  // Two loops of the slowest piece (the jelly's 6 s) and a margin for a loaded machine.
  constexpr int kSettleMs = 60'000;
  auto& flag = VpnStatusDesignFlag::instance();
  for (const auto design : {parseStatusDesign(""), VpnStatusDesign::jelly}) {
    flag.setForTest(design, ConnectLabelVariant::b);
    for (const auto button : {ConnectState::disconnect, ConnectState::connect}) {
      state->connectState_ = button;
      Q_EMIT state->changed();
      const std::string what = designName(design).toStdString() + " " + valueName(button);
      EXPECT_TRUE(QTest::qWaitFor([&] { return !anyRunning(); }, kSettleMs)) << what;
      EXPECT_TRUE(QTest::qWaitFor(quiet, kSettleMs)) << what << " keeps drawing";
    }
  }
  // Hidden while connecting: the border, the spinners and the art all stand still.
  state->connectState_ = ConnectState::connecting;
  Q_EMIT state->changed();
  EXPECT_TRUE(anyRunning());
  auto& lifecycle = services::AppLifecycle::instance().state();
  const std::string before = lifecycle.value();
  lifecycle.setValue("hidden");
  EXPECT_FALSE(anyRunning());
  EXPECT_TRUE(QTest::qWaitFor(quiet, kSettleMs)) << "a hidden window keeps drawing";
  lifecycle.setValue("resumed");
  EXPECT_TRUE(anyRunning());
  lifecycle.setValue(before);
  flag.resetForTest();
  view_.reset();
}

// The ring's pictures are decoded for the size the ring rests at, not at
// every step of its 300 ms size animation: each size an Image is asked for is
// a decode of the PNG (and a tint). A smaller window moves the ring through
// a few dozen steps, its fit following the sheet's own animation, and each
// picture is asked for one new size per rest: the fit may take a last step of
// under a pixel after the ring first comes to rest, so at most two.
TEST_F(HomeScreen, RingDecodesItsPicturesPerSizeNotPerAnimationStep) {
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {400, 720});
  ASSERT_TRUE(ringSettled());
  QQuickItem* ring = find("powerButton");
  // Each size asked of an image, as QML sees it change.
  QQmlComponent recorder(view_->engine());
  recorder.setData(
      "import QtQuick\n"
      "Connections {\n"
      "  property var sizes: []\n"
      "  function onSourceSizeChanged() {\n"
      "    const size = target.sourceSize.width + 'x' + target.sourceSize.height\n"
      "    if (sizes.length === 0 || sizes[sizes.length - 1] !== size) sizes.push(size)\n"
      "  }\n"
      "}\n",
      QUrl());
  std::vector<std::pair<QString, std::unique_ptr<QObject>>> asked;
  for (QQuickItem* item : ring->findChildren<QQuickItem*>()) {
    if (!item->inherits("QQuickImage") || !item->isVisible()) continue;
    const QString source = item->property("source").toUrl().toString();
    if (source.isEmpty()) continue;
    asked.emplace_back(source, recorder.createWithInitialProperties(
                                   {{"target", QVariant::fromValue<QObject*>(item)}}));
    ASSERT_NE(asked.back().second, nullptr) << recorder.errorString().toStdString();
  }
  ASSERT_GE(asked.size(), 3u) << "the background, the border and the symbol";
  const double from = ring->width();
  std::set<double> steps;
  const auto stepped =
      QObject::connect(ring, &QQuickItem::widthChanged, [&] { steps.insert(ring->width()); });
  view_->resize(400, 440);
  // A picture on the way, for the eye: the ring scales the pictures of the
  // size it rested at.
  if (QTest::qWaitFor([&] { return steps.size() >= 3; }, 5'000))
    shoot(kHomeShots, "home_ring_resizing");
  ASSERT_TRUE(ringSettled());
  QObject::disconnect(stepped);
  const double to = ring->width();
  ASSERT_GT(from - to, 20);
  steps.erase(to);
  // Without steps between, a decode per step could not be told from one per rest.
  ASSERT_GE(steps.size(), 4u) << "the ring jumped to its size";
  for (const auto& [source, sizes] : asked) {
    const QStringList seen = sizes->property("sizes").toStringList();
    EXPECT_LE(seen.size(), 2) << source.toStdString() << " over " << steps.size()
                              << " steps: " << seen.join(' ').toStdString();
  }
  shoot(kHomeShots, "home_ring_resized");
}

// What a screen reader and the keyboard find on the home page and the
// settings hub: every focusable control on screen has a name and a role to
// announce, and Tab goes through them in reading order, each wearing the
// focus ring while it holds the focus.
TEST_F(HomeScreen, EveryFocusableControlHasAnAccessibleNameAndARingInReadingOrder) {
  MyVPN::driverFactory = [](vpn::VPNProtocolType) { return DriverPtr(); };
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {400, 720});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("homeLocations") != nullptr; }, 10'000));
  // The ring and the sheet take their places once the page has laid out.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return find("powerButton")->width() > 0 &&
               find("locationSheetHandle")->mapToScene({0, 0}).y() < view_->height();
      },
      10'000));
  EXPECT_GT(tolvan::testing::focusableControls(*view_), 3);
  EXPECT_EQ(tolvan::testing::unnamedFocusableControls(*view_), std::vector<std::string>{});
  expectTabWalksInReadingOrderWithARing("home");
  state->dispose();
  view_.reset();

  HomePageState home;
  home.setServices({vpn::fixtures::service(vpn::fixtures::fullService())});
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/SettingsPage.qml")), {400, 720});
  root()->setProperty("home", QVariant::fromValue<QObject*>(&home));
  EXPECT_GT(tolvan::testing::focusableControls(*view_), 3);
  EXPECT_EQ(tolvan::testing::unnamedFocusableControls(*view_), std::vector<std::string>{});
  expectTabWalksInReadingOrderWithARing("settings hub");
  view_.reset();
  home.dispose();
}

// A free-only account against the testbed backend's capabilities answer:
// the upsell card, the strip and their purchase of a shared plan.
class HomeFreeTier : public HomeServiceList {
 protected:
  void SetUp() override {
    HomeServiceList::SetUp();
    const Json account = testbed::Backend::homeAccount(std::time(nullptr));
    backend.patchAccount({{"services", Json::array({account["services"][6]})},
                          {"suspended", Json::array()},
                          {"answers", account["answers"]}});
    savedRouter = purchaseEntryRouter();
    purchaseEntryRouter() = [this](NavigatorState*, PurchaseEntry entry, QString source,
                                   std::optional<QString>) -> async::Task<> {
      entries.push_back({std::move(entry), std::move(source)});
      co_return;
    };
    savedGateway = gatewayCheckoutAllowed();
    gatewayCheckoutAllowed() = []() -> async::Task<bool> { co_return true; };
    ::tolvan::testing::clearRecordedEvents();
  }
  void TearDown() override {
    purchaseEntryRouter() = savedRouter;
    gatewayCheckoutAllowed() = savedGateway;
    HomeServiceList::TearDown();
  }
  int reads(const std::string& path) {
    int n = 0;
    for (const auto& target : backend.loggedTargets())
      if (target.rfind(path, 0) == 0) ++n;
    return n;
  }
  std::vector<nlohmann::ordered_json> events(const std::string& name) {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : ::tolvan::testing::recordedActions())
      if (e.name == name) out.push_back(e.properties);
    return out;
  }
  static async::Task<QVariant> pushedPage() { co_return QVariant(); }
  PurchaseEntryRouter savedRouter;
  std::function<async::Task<bool>()> savedGateway;
  std::vector<std::pair<PurchaseEntry, QString>> entries;
};

TEST_F(HomeFreeTier, UpsellCardBuysASharedPlanPresetToTheUpsellsExit) {
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return state->services().size() == 1 && state->freeCapabilities_.has_value(); },
      10'000));
  EXPECT_TRUE(state->freeReady_);
  EXPECT_EQ(state->selectedService()->id, "free-9");
  // The prices show once the route check of this upsell allowed them.
  const QString price = tr("free_upsell_shared_short").replace("{price}", "$4.99");
  ASSERT_TRUE(QTest::qWaitFor([&] { return text("free-upsell-badge").contains(price); }, 5'000));
  EXPECT_EQ(text("free-upsell-badge"), tr("free_upsell_speed_short").replace("{speed}", "400") +
                                           " • " + price + " • −25% YEAR25");
  EXPECT_TRUE(find("free-home-upgrade-strip")->isVisible());
  EXPECT_EQ(text("free-home-upgrade-strip"),
            "FREE cap: 10 Mbps · Unlock up to 400 Mbps (" + price + ") →");
  EXPECT_FALSE(find("free-home-continue-shared")->isVisible());
  EXPECT_EQ(find("free-upsell-trial"), nullptr) << "no trial offer";
  reveal("free-upsell-card");
  shoot(kHomeShots, "home_free_upsell");

  const int capabilityReads = reads("/free-vpn/capabilities");
  const int serviceReads = servicesReads();
  const int epoch = state->listEpoch_;
  revealAndClick("free-upsell-shared");
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->listEpoch_ == epoch + 1; }, 10'000));
  ASSERT_EQ(entries.size(), 1u);
  const PurchaseEntry& entry = entries[0].first;
  EXPECT_EQ(entries[0].second, "home");
  EXPECT_EQ(entry.tab, PurchaseTab::shared);
  EXPECT_FALSE(entry.trial);
  EXPECT_EQ(entry.term, 12);
  EXPECT_TRUE(entry.order);
  EXPECT_FALSE(entry.renew);
  EXPECT_EQ(entry.exitCountry, "FI");
  EXPECT_EQ(entry.exitCity, "Helsinki");
  EXPECT_FALSE(entry.freeRoute) << "the upsell names an exit";
  ASSERT_TRUE(entry.upsell);
  EXPECT_EQ(entry.upsell->sharedMonth, "$4.99");
  const auto clicks = events("free_upsell_click");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0]["placement"], "home_card");
  EXPECT_EQ(clicks[0]["target"], "shared");
  // Afterwards the free availability and the services are read again.
  EXPECT_GT(reads("/free-vpn/capabilities"), capabilityReads);
  EXPECT_GT(servicesReads(), serviceReads);

  // The strip goes the same way; without an exit the order takes the free route.
  Json answers = testbed::Backend::homeAccount(std::time(nullptr))["answers"];
  answers["free-vpn/capabilities"]["upsell"].erase("exit_country");
  backend.patchAccount({{"answers", answers}});
  async::waitFor(state->loadFreeAvailable());
  revealAndClick("free-home-upgrade-strip");
  ASSERT_TRUE(QTest::qWaitFor([&] { return entries.size() == 2; }, 10'000));
  EXPECT_FALSE(entries[1].first.exitCountry);
  EXPECT_TRUE(entries[1].first.freeRoute);
  EXPECT_EQ(events("free_upsell_click").back()["placement"], "home_strip");
}

TEST_F(HomeFreeTier, EndedFreePeriodOffersOnlyTheWayOn) {
  Json answers = testbed::Backend::homeAccount(std::time(nullptr))["answers"];
  answers["free-vpn/capabilities"]["available"] = false;
  answers["free-vpn/capabilities"]["blocked_reason"] = "free_period_expired";
  answers["free-vpn/capabilities"]["ui_policy"]["upsell_card_enabled"] = false;
  backend.patchAccount({{"answers", answers}});
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return state->services().size() == 1 && state->freeCapabilities_.has_value(); },
      10'000));
  QTest::qWait(50);
  EXPECT_TRUE(find("free-home-continue-shared")->isVisible());
  EXPECT_FALSE(find("free-home-upgrade-strip")->isVisible());
  EXPECT_FALSE(find("free-upsell-card")->isVisible()) << "the policy turned the card off";
  shoot(kHomeShots, "home_free_ended");
  revealAndClick("free-home-continue-shared");
  ASSERT_TRUE(QTest::qWaitFor([&] { return entries.size() == 1; }, 10'000));
  EXPECT_EQ(entries[0].first.tab, PurchaseTab::shared);
  ASSERT_FALSE(events("free_upsell_click").empty());
  EXPECT_EQ(events("free_upsell_click").back()["placement"], "home_ended");
}

// The caption under the free service's heading as the free tier's answer
// changes: its rate, seats and days left, then paused and ended in the
// warning colour, each drawn in its own colour on the screen.
TEST_F(HomeFreeTier, CaptionFollowsTheFreeTiersAnswer) {
  const auto nearColour = [](const QImage& image, const QRectF& area, QColor want) {
    const QRect box = area.toAlignedRect().intersected(image.rect());
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) +
                std::abs(c.blue() - want.blue()) <
            24)
          return true;
      }
    return false;
  };
  Json answers = testbed::Backend::homeAccount(std::time(nullptr))["answers"];
  answers["free-vpn/capabilities"]["limits"]["free_days_left"] = 12;
  backend.patchAccount({{"answers", answers}});
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return state->services().size() == 1 && state->freeCapabilities_.has_value(); },
      10'000));
  struct Step {
    const char* shot;
    Json patch;
    QString text;
    QColor colour;
    const char* key;
  } steps[] = {
      {"home_free_caption_days", Json::object(),
       "Free · 10 Mbit/s · up to 3 users · 12 of 30 days left", QColor("#ffffff"), ""},
      {"home_free_caption_paused",
       {{"available", false}, {"blocked_reason", "free_paused"}},
       tr("free_error_free_paused"),
       QColor("#ffbaaa"),
       "free-caption-paused"},
      {"home_free_caption_ended",
       {{"available", false}, {"blocked_reason", "free_period_expired"}},
       "Your free period has ended",
       QColor("#ffbaaa"),
       "free-caption-ended"},
  };
  for (const auto& step : steps) {
    Json caps = answers["free-vpn/capabilities"];
    caps.update(step.patch);
    Json patched = answers;
    patched["free-vpn/capabilities"] = caps;
    backend.patchAccount({{"answers", patched}});
    async::waitFor(state->loadFreeAvailable());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return text("serviceConnectionCaption") == step.text; }, 5'000))
        << step.shot << ": " << text("serviceConnectionCaption").toStdString();
    QQuickItem* caption = find("serviceConnectionCaption");
    EXPECT_TRUE(caption->isVisible()) << step.shot;
    EXPECT_EQ(caption->property("color").value<QColor>(), step.colour) << step.shot;
    for (const char* other : {"free-caption-paused", "free-caption-ended"}) {
      QQuickItem* keyed = find(other);
      const bool wanted = std::string_view(step.key) == other;
      EXPECT_EQ(keyed != nullptr && keyed->isVisible(), wanted) << step.shot << " " << other;
    }
    EXPECT_LE(caption->width(), caption->parentItem()->width()) << step.shot;
    // The frame that shows the new text in its colour, however many frames
    // a loaded machine draws before it: none of the old white may remain.
    const bool white = step.colour == QColor("#ffffff");
    const auto drawn = [&] {
      const QImage image = view_->grabWindow();
      const QRectF area = tolvan::testing::sceneRect(caption);
      return nearColour(image, area, step.colour) &&
             (white || !nearColour(image, area, QColor("#ffffff")));
    };
    EXPECT_TRUE(QTest::qWaitFor(drawn, 5'000)) << step.shot;
    shoot(kHomeShots, step.shot);
  }
}

// Compare opens the plans dialog, whose personal plan leads to the location
// page; with a trial offer the card offers the trial too.
TEST_F(HomeFreeTier, CompareDialogAndTheTrialOfTheCard) {
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return state->services().size() == 1 && state->freeCapabilities_.has_value(); },
      10'000));
  std::vector<QString> routes;
  state->pushPage = [&routes](QString route, PageSpec) {
    routes.push_back(route);
    return pushedPage();
  };
  // The dialog's table is 440 points wide in a window of 504 (16 points of
  // margin and 16 of padding each side): the table form; one point less, the stacked form.
  const auto openCompare = [&] {
    revealAndClick("free-upsell-compare");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          QQuickItem* dialog = find("free-compare-plans-dialog");
          return dialog != nullptr && dialog->isVisible();
        },
        5'000));
  };
  const auto tableForm = [&](int windowWidth) {
    view_->resize(windowWidth, 900);
    QQuickItem* table = nullptr;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          table = find("free-compare-panel");
          return table != nullptr && table->width() == windowWidth - 64;
        },
        5'000))
        << (table ? table->width() : -1);
    QTest::qWait(50);
    const bool wide = find("free-compare-row-wide") != nullptr;
    EXPECT_NE(wide, find("free-compare-row-stacked") != nullptr);
    return wide;
  };
  view_->resize(504, 900);
  openCompare();
  EXPECT_TRUE(tableForm(504));
  shoot(kHomeShots, "home_free_compare_440");
  EXPECT_FALSE(tableForm(503));
  shoot(kHomeShots, "home_free_compare_439");
  view_->resize(420, 900);
  // Its close button closes and leads nowhere.
  click(QStringLiteral("free-compare-dialog-close"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("free-compare-plans-dialog") == nullptr; }, 5'000));
  QTest::qWait(100);
  EXPECT_TRUE(routes.empty());
  EXPECT_TRUE(entries.empty());
  openCompare();
  click(QStringLiteral("free-compare-dialog-personal"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !routes.empty(); }, 5'000));
  EXPECT_EQ(routes[0], QStringLiteral("Add New Server Page"));
  EXPECT_TRUE(entries.empty()) << "the personal plan is no shared purchase";
  EXPECT_EQ(events("free_upsell_click").back()["target"], "compare");

  // With a window offer the card offers the trial, which opens with the card's source.
  std::vector<QString> trials;
  state->trialCheckout = [&trials](QString source, bool) -> async::Task<> {
    trials.push_back(source);
    co_return;
  };
  EXPECT_EQ(find("free-upsell-trial"), nullptr);
  backend.patchAccount(
      {{"answers", {{"trial_offer", {{"eligible", true}, {"price", "4.99"}, {"months", 1}}}}}});
  state->trialOffer_ = TrialOffer{GatewayTrialOffer{}, QString()};
  Q_EMIT state->changed();
  reveal("free-upsell-trial");
  EXPECT_TRUE(find("free-upsell-trial")->isVisible());
  click(QStringLiteral("free-upsell-trial"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !trials.empty(); }, 5'000));
  EXPECT_EQ(trials[0], "free_home_card");
}

// The community card under the connected free service: it shows, copies
// the account's referral link and hides for good once dismissed.
TEST_F(HomeFreeTier, CommunityCardOfTheConnectedFreeService) {
  std::vector<QString> copied, snacks;
  auto& factory = FreeCommunityCardState::portsFactory();
  const auto realPorts = factory;
  factory = [&] {
    auto p = FreeCommunityCardState::Ports::real();
    p.tunnelStatus = [](FreeCommunityCardState::Check) -> async::Task<vpn::ConnectionStatus> {
      co_return vpn::ConnectionStatus::connected;
    };
    p.referralSummary = [](services::ScopePtr, FreeCommunityCardState::Check)
        -> async::Task<services::DataOrFailure<models::ReferralSummary>> {
      models::ReferralSummary summary;
      summary.link = "https://www.tolvanvpn.com/r/FRIEND";
      co_return services::DataOrFailure<models::ReferralSummary>::success(summary);
    };
    p.copy = [&copied](const QString& text) { copied.push_back(text); };
    p.snack = [&snacks](const QString& text) { snacks.push_back(text); };
    return p;
  };
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->services().size() == 1; }, 10'000));
  models::ActiveService free = state->services()[0];
  free.id = "free:s1";
  state->setServices({free});
  state->selectServiceById(QStringLiteral("free:s1"));
  state->connectState_ = ConnectState::connect;
  MyVPN::activeServiceId = "free:s1";
  Q_EMIT state->changed();
  QQuickItem* card = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (card = find("free-community-free:s1")) != nullptr && card->isVisible(); },
      5'000));
  reveal("free-community-free:s1");
  shoot(kHomeShots, "home_free_community");
  // The card may still be growing into its place: click once it holds still.
  revealAndClick("free-community-invite");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !copied.empty(); }, 5'000));
  EXPECT_EQ(copied, std::vector<QString>{"https://www.tolvanvpn.com/r/FRIEND"});
  EXPECT_EQ(snacks, std::vector<QString>{tr("free_community_link_copied")});
  revealAndClick("free-community-dismiss");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !card->isVisible(); }, 5'000));
  MyVPN::activeServiceId.clear();
  factory = realPorts;
}

// The free problem sheet over the home page: the actions that fit the
// reason, and "connect here" asks the next allocation to take over.
TEST_F(HomeFreeTier, ProblemSheetOffersTheActionsOfItsReason) {
  const OfflineCheckOnThisMachine offlineCheck;  // the takeover connects
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->services().size() == 1; }, 10'000));
  services::FreeVpnConnection::resetForTesting();
  const services::FreeVpnError error{QStringLiteral("free_session_other_device"),
                                     QStringLiteral("Free VPN is in use on another device")};
  async::detach(state->showFreeProblem(error, state->services()[0]));
  QQuickItem* sheet = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (sheet = find("free-problem")) != nullptr && sheet->isVisible(); }, 5'000));
  QTest::qWait(300);
  EXPECT_EQ(text("free-problem-text"), error.describe()) << "a known reason has its own text";
  std::map<std::string, bool> shown;
  for (const char* action : {"free-takeover", "free-sign-in", "free-problem-shared",
                             "free-problem-compare", "free-problem-retry"})
    shown[action] = find(action) != nullptr && find(action)->isVisible();
  EXPECT_EQ(shown, (std::map<std::string, bool>{{"free-problem-compare", true},
                                                {"free-takeover", true},
                                                {"free-problem-retry", false},
                                                {"free-sign-in", false},
                                                {"free-problem-shared", false}}));
  shoot(kHomeShots, "home_free_problem");
  click(QStringLiteral("free-takeover"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !events("free_takeover_click").empty(); }, 5'000));
  EXPECT_EQ(events("free_takeover_click")[0]["placement"], "home");
  EXPECT_TRUE(services::FreeVpnConnection::takeoverRequested());
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("free-problem") == nullptr; }, 5'000));
  services::FreeVpnConnection::resetForTesting();
}

// The change-location page lists the catalogue's countries under the
// account's scope, with the free row where the opener puts it.
TEST_F(HomeFreeTier, ChangeLocationPageListsTheCatalogue) {
  open(QUrl::fromLocalFile(QStringLiteral(PAGES_TEST_QML_DIR "/change_location.qml")), {420, 760});
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("country-9") != nullptr; }, 10'000));
  EXPECT_NE(find("country-7"), nullptr);
  EXPECT_TRUE(find("change-location-free-top")->isVisible());
  EXPECT_FALSE(find("change-location-free-bottom")->isVisible());
  // The free entry is the checkout kit's activation entry, with the opener's limits.
  auto* entry =
      find("change-location-free-top")->findChild<QQuickItem*>("checkout-free-activation");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->property("label").toString(), tr("free_entry_button", {{"rate", "10"}}));
  auto* subtitle =
      find("change-location-free-top")->findChild<QQuickItem*>("checkout-free-activation-subtitle");
  ASSERT_NE(subtitle, nullptr);
  EXPECT_TRUE(subtitle->property("body").toString().contains("3"));
  EXPECT_EQ(reads("/packages/full-list"), 1);
  shoot(kHomeShots, "change_location");
  // The search narrows the list to the matching city.
  QQuickItem* search = find("location-search");
  ASSERT_NE(search, nullptr);
  search->forceActiveFocus();
  for (const char key : std::string("hel")) QTest::keyClick(view_.get(), key);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("location-result-9-hel") != nullptr; }, 10'000));
  EXPECT_EQ(find("country-7"), nullptr);
  EXPECT_TRUE(find("location-search-count")->isVisible());
  shoot(kHomeShots, "change_location_search");
}
// Until the list arrives a tall page shows its picture at 92 px, drawn from
// its own vector art; a compact page and a page with its list show none.
TEST_F(HomeFreeTier, ChangeLocationPageShowsItsPictureUntilTheListArrives) {
  backend.fault({{"route", "GET /packages/full-list"},
                 {"mode", "status"},
                 {"status", 400},
                 {"body", {{"error", "no list"}}},
                 {"times", 10}});
  open(QUrl::fromLocalFile(QStringLiteral(PAGES_TEST_QML_DIR "/change_location.qml")), {420, 600});
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("change-location-retry")->isVisible(); }, 10'000));
  QQuickItem* picture = find("changeLocationPicture");
  ASSERT_NE(picture, nullptr);
  EXPECT_FALSE(picture->isVisible()) << "a compact page has no picture";

  view_->resize(420, 760);
  ASSERT_TRUE(QTest::qWaitFor([&] { return picture->isVisible(); }, 5'000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return picture->property("status").toInt() == 1; }, 5'000))
      << "the picture did not load";
  EXPECT_EQ(picture->width(), 92);
  EXPECT_EQ(picture->height(), 92);
  EXPECT_EQ(picture->property("sourceSize").toSize(), QSize(92, 92));
  const QImage image = shoot(kHomeShots, "change_location_picture");
  const QRect box = tolvan::testing::sceneRect(picture).toRect();
  const auto count = [&](QColor want) {
    int n = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) +
                std::abs(c.blue() - want.blue()) <
            30)
          ++n;
      }
    return n;
  };
  // Its disc, globe and signal, each in its own colour, fill the square.
  EXPECT_GT(count(QColor("#13233f")), 92 * 92 / 3);
  EXPECT_GT(count(QColor("#4265e8")), 200);
  EXPECT_GT(count(QColor("#78d6a2")), 80);
  EXPECT_LT(count(QColor("#13233f")), 92 * 92 * 9 / 10) << "a disc leaves its corners to the page";

  backend.clearFaults();
  click(QStringLiteral("change-location-retry"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("country-9") != nullptr; }, 10'000));
  EXPECT_FALSE(picture->isVisible()) << "the list took its place";
}

// The home page's ways out to the split and settings pages against the
// testbed backend. Pushes are caught where the navigator would take them;
// each waits until the test answers it.
class HomeRoutes : public HomeServiceList {
 protected:
  void SetUp() override {
    HomeServiceList::SetUp();
    ::tolvan::testing::clearRecordedEvents();
    services::SplitMissingExitsWatch::instance().resetForTesting();
    backend.patchAccount(
        {{"split",
          {{"entry_service_id", "201"},
           {"others", "direct"},
           {"rules", Json::array({{{"preset_id", "video"}, {"destination", "203"}}})}}},
         {"answers",
          {{"split-presets",
            Json::array(
                {{{"id", "video"}, {"name", "Video"}, {"names", {{"en", "Video sites"}}}}})}}}});
  }
  void TearDown() override {
    for (auto& p : pushes)
      if (!p.answer->isCompleted()) p.answer->complete(QVariant());
    services::SplitMissingExitsWatch::instance().resetForTesting();
    HomeServiceList::TearDown();
    HomePage::pollIntervalForTesting.reset();
  }
  struct Push {
    QString route;
    PageSpec page;
    std::shared_ptr<async::Completer<QVariant>> answer;
    QObject* model() const { return page.properties.value("model").value<QObject*>(); }
  };
  static async::Task<QVariant> pushAnswer(std::shared_ptr<async::Completer<QVariant>> answer) {
    co_return co_await *answer;
  }
  void catchPushes(HomePageState& s) {
    s.pushPage = [this](QString route, PageSpec page) {
      pushes.push_back({route, page, async::Completer<QVariant>::create()});
      return pushAnswer(pushes.back().answer);
    };
  }
  // A page without a window, showing the backend's list.
  HomePageState& windowless() {
    own = std::make_unique<HomePageState>();
    catchPushes(*own);
    own->startServiceList();
    EXPECT_TRUE(QTest::qWaitFor([&] { return own->services().size() == 7; }, 10'000));
    return *own;
  }
  bool waitPushes(size_t n) {
    return QTest::qWaitFor([&] { return pushes.size() >= n; }, 10'000);
  }
  std::vector<std::string> splitTargets() {
    std::vector<std::string> out;
    for (const auto& t : backend.loggedTargets())
      if (t.rfind("/split-tunneling", 0) == 0 || t.rfind("/services/active", 0) == 0)
        out.push_back(t.substr(0, t.find('?')));
    return out;
  }
  void reconnectAs(const char* why) {
    SCOPED_TRACE(why);
    const Json session = backend.session();
    services::MyAPI::accessToken =
        QString::fromStdString(session["access_token"].get<std::string>());
    services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  }

  std::vector<Push> pushes;
  std::unique_ptr<HomePageState> own;
};

TEST_F(HomeRoutes, SplitRoutesReadThreeThingsInOrderAndThePageSavesItsChoice) {
  HomePageState& page = windowless();
  backend.clearLog();
  async::detach(page.openSplitRoutes());
  ASSERT_TRUE(waitPushes(1));
  EXPECT_EQ(splitTargets(),
            (std::vector<std::string>{"/split-tunneling", "/split-tunneling/presets",
                                      "/services/active"}));
  EXPECT_EQ(pushes[0].route, "Location Split Page");
  auto* model = qobject_cast<LocationSplitPageModel*>(pushes[0].model());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->entryServiceId(), "201");
  EXPECT_EQ(model->entryField()["label"].toString(), "Frankfurt");
  EXPECT_EQ(model->services().size(), 7u);
  const QVariantList rules = model->ruleRows();
  ASSERT_EQ(rules.size(), 1);
  const QVariantMap row = rules[0].toMap();
  EXPECT_EQ(row["name"].toString(), "Video sites");
  EXPECT_EQ(row["field"].toMap()["label"].toString(), QString::fromUtf8("Helsinki · SHARED"));
  EXPECT_TRUE(model->current());

  model->pick("others", "203");
  async::waitFor(model->saveNow());
  ASSERT_TRUE(model->saved().has_value());
  EXPECT_EQ(backend.account()["split"]["others"], "203");
  EXPECT_EQ(backend.account()["split"]["rules"][0]["preset_id"], "video");
  pushes[0].answer->complete(QVariant(true));
  QTest::qWait(20);
  EXPECT_TRUE(page.noticeText().isEmpty());
}

TEST_F(HomeRoutes, SplitRoutesFailuresReachTheHealthNotice) {
  struct Case {
    const char* name;
    Json fault;        // null: none
    Json presets;      // null: the default list
    const char* text;  // the notice, or its start
  };
  const Json refused = {{"status", "error"}, {"message", "Routing is resting"}};
  for (const Case& c :
       {Case{"configuration refused",
             {{"route", "GET /split-tunneling"}, {"status", 409}, {"body", refused}},
             nullptr,
             "Bad state: Routing is resting"},
        Case{"presets no list", nullptr, Json{{"video", 1}}, "split presets: not a list"},
        Case{"services refused",
             {{"route", "GET /services/active"},
              {"status", 403},
              {"body", {{"status", "error"}, {"message", "Services are locked"}}}},
             nullptr,
             "Bad state: "}}) {
    SCOPED_TRACE(c.name);
    HomePageState& page = windowless();
    pushes.clear();
    if (!c.presets.is_null()) backend.patchAccount({{"answers", {{"split-presets", c.presets}}}});
    if (!c.fault.is_null()) backend.fault(c.fault);
    async::waitFor(page.openSplitRoutes());
    EXPECT_TRUE(pushes.empty());
    EXPECT_TRUE(page.noticeText().startsWith(c.text)) << page.noticeText().toStdString();
    backend.clearFaults();
    backend.patchAccount({{"answers", {{"split-presets", Json::array()}}}});
  }
}

TEST_F(HomeRoutes, LateSplitFailureOfAnOlderOpeningOrAnotherAccountIsDropped) {
  HomePageState& page = windowless();
  const Json late = {{"route", "GET /split-tunneling"},
                     {"status", 409},
                     {"delay_ms", 400},
                     {"body", {{"status", "error"}, {"message", "first"}}}};
  backend.fault(late);
  backend.clearLog();
  auto first = page.openSplitRoutes();
  // The second fault is queued once the first opening's read took the first.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto targets = splitTargets();
        return std::find(targets.begin(), targets.end(), "/split-tunneling") != targets.end();
      },
      5000));
  backend.fault({{"route", "GET /split-tunneling"},
                 {"status", 409},
                 {"body", {{"status", "error"}, {"message", "second"}}}});
  async::waitFor(page.openSplitRoutes());
  EXPECT_EQ(page.noticeText(), "Bad state: second");
  async::waitFor(std::move(first));
  EXPECT_EQ(page.noticeText(), "Bad state: second") << "the older opening stays silent";

  HomePageState& again = windowless();
  backend.fault(late);
  auto moved = again.openSplitRoutes();
  QTest::qWait(100);
  reconnectAs("another session of the account");
  async::waitFor(std::move(moved));
  EXPECT_TRUE(again.noticeText().isEmpty());
  EXPECT_TRUE(pushes.empty());
}

TEST_F(HomeRoutes, MissingExitsCardOpensTheSplitPageOrFallsBackToTheServerSettings) {
  backend.patchAccount({{"split", {{"entry_service_id", "201"}, {"others", "707"}}}});
  Json services = backend.account()["services"];
  services[0]["split_tunneling"] = true;
  backend.patchAccount({{"services", services}});
  HomePageState& page = windowless();
  auto& watch = services::SplitMissingExitsWatch::instance();
  // The page's own check of its fresh list may be the one that runs.
  async::waitFor(watch.check(page.services(), true));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !watch.missing().empty(); }, 5000));
  ASSERT_EQ(watch.missing(), std::vector<std::string>{"707"});

  // Saved: the watch looks again at once and finds nothing missing.
  auto saved = page.openSplitMissing();
  ASSERT_TRUE(waitPushes(1));
  EXPECT_EQ(pushes[0].route, "Location Split Page");
  const auto events = ::tolvan::testing::recordedActions();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "split_rule_changed");
  EXPECT_EQ(events.back().properties.dump(),
            R"({"action":"missing_exit_card_open","editor":"split","service_id":"201"})");
  auto* model = qobject_cast<LocationSplitPageModel*>(pushes[0].model());
  ASSERT_NE(model, nullptr);
  model->pick("others", "direct");
  async::waitFor(model->saveNow());
  pushes[0].answer->complete(QVariant(true));
  async::waitFor(std::move(saved));
  EXPECT_TRUE(watch.missing().empty());

  // The split page cannot open: the entry service's settings open instead.
  backend.patchAccount({{"split", {{"entry_service_id", "201"}, {"others", "707"}}}});
  async::waitFor(watch.check(page.services(), true));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !watch.missing().empty(); }, 5000));
  backend.fault({{"route", "GET /split-tunneling"},
                 {"status", 409},
                 {"body", {{"status", "error"}, {"message", "resting"}}}});
  auto fallBack = page.openSplitMissing();
  ASSERT_TRUE(waitPushes(2));
  EXPECT_EQ(pushes[1].route, "Server Settings Page");
  auto* settings = qobject_cast<ServerSettingsPageModel*>(pushes[1].model());
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->serviceId(), "201");
  EXPECT_TRUE(page.noticeText().isEmpty()) << "the card's failure is no notice";
  pushes[1].answer->complete(QVariant());
  async::waitFor(std::move(fallBack));
}

TEST_F(HomeRoutes, CardSlotAndTileLeadToTheirPages) {
  Json services = backend.account()["services"];
  services[0]["split_tunneling"] = true;
  services[2]["share_load"] = {
      {"guests", 3}, {"measured", true}, {"now_pct", 72}, {"peak_24h_pct", 90}, {"fresh", true}};
  // No suspended services: their notice would hold the card slot.
  backend.patchAccount({{"services", services},
                        {"suspended", Json::array()},
                        {"split", {{"entry_service_id", "201"}, {"others", "707"}}}});
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  catchPushes(*state);
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->services().size() == 7; }, 10'000));
  // No operation card of the selected service takes the slot.
  state->selectServiceById("201");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return find("split-missing-card") != nullptr && find("split-missing-card")->isVisible();
      },
      5000));
  shoot(kHomeShots, "home-split-missing-card");
  click("split-missing-card-open");
  ASSERT_TRUE(waitPushes(1));
  EXPECT_EQ(pushes[0].route, "Location Split Page");
  pushes[0].answer->complete(QVariant());

  // The shared service's load strip opens its settings.
  state->selectServiceById("203");
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("share-load-strip")->isVisible(); }, 5000));
  click("share-load-strip");
  ASSERT_TRUE(waitPushes(2));
  EXPECT_EQ(pushes[1].route, "Server Settings Page");
  EXPECT_EQ(qobject_cast<ServerSettingsPageModel*>(pushes[1].model())->shareLoad()["now"], 72);
  pushes[1].answer->complete(QVariant());

  // A tile's settings button opens that service's settings, the free tier's its own page.
  for (const auto& [tile, route] : {std::pair{"vpn-service-201", "Server Settings Page"},
                                    std::pair{"vpn-service-free-9", "FREE VPN"}}) {
    SCOPED_TRACE(tile);
    QQuickItem* item = reveal(tile);
    ASSERT_NE(item, nullptr);
    QQuickItem* button = findIn(item, "location-tile-trailing");
    ASSERT_NE(button, nullptr);
    const size_t before = pushes.size();
    ASSERT_TRUE(tolvan::testing::clickPlaced(button));
    ASSERT_TRUE(waitPushes(before + 1));
    EXPECT_EQ(pushes.back().route, route);
    pushes.back().answer->complete(QVariant());
  }
  EXPECT_EQ(pushes.back().page.properties.value("placement").toString(), "free_page");
  // Back from the free page: the free tier and the list are read again.
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->listEpoch_ == 1; }, 10'000));

  // The connection check's advice and the split notice ask for the split routes.
  Q_EMIT state->splitRoutesRequested();
  ASSERT_TRUE(waitPushes(pushes.size() + 1));
  EXPECT_EQ(pushes.back().route, "Location Split Page");
}

// The two pages in the window through a real navigator: they show what home
// gives them and answer through it.
TEST_F(HomeRoutes, SplitAndSettingsPagesShowTheirInputsAndAnswerThroughTheNavigator) {
  // The reads counted below are the pages' own: the 5 s poll stays out of them.
  HomePage::pollIntervalForTesting = std::chrono::hours(1);
  Json services = backend.account()["services"];
  services[0]["ipv6_available"] = true;
  backend.patchAccount({{"services", services}});
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->services().size() == 7; }, 10'000));
  const QString appBase = useSourceRouteFrame();
  // A pushed route lies above the whole page, its bar too.
  auto* host = new QQuickItem(root());
  host->setZ(10);
  host->setSize(root()->size());
  QQmlEngine::setContextForObject(host, qmlContext(root()));
  auto* navigator = new NavigatorState(host);
  async::detach(navigator->push("First", {blankPage(), {}}));
  state->pushPage = [navigator](QString route, PageSpec page) {
    return navigator->push(std::move(route), std::move(page));
  };

  auto split = state->openSplitRoutes();
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("locationSplitPage") != nullptr; }, 10'000));
  QTest::qWait(350);  // the slide
  auto* splitPage = qobject_cast<LocationSplitPageModel*>(
      find("locationSplitPage")->property("model").value<QObject*>());
  ASSERT_NE(splitPage, nullptr);
  EXPECT_NE(find("destination-video"), nullptr);
  EXPECT_NE(find("destination-others"), nullptr);
  EXPECT_EQ(splitPage->ruleRows()[0].toMap()["field"].toMap()["label"].toString(),
            QString::fromUtf8("Helsinki · SHARED"));
  // Neither a company service nor the free tier is an exit for the rest; a friend's share is.
  std::set<std::string> rest;
  for (const auto& d : splitPage->fieldDestinations("others")) rest.insert(d.id);
  for (const char* none : {"204", "free-9"}) EXPECT_EQ(rest.count(none), 0u) << none;
  EXPECT_EQ(rest.count("205"), 1u);
  splitPage->pick("others", "203");
  shoot(kHomeShots, "location-split-page");
  click("locationSplitSave");
  async::waitFor(std::move(split));
  EXPECT_EQ(navigator->depth(), 1);
  EXPECT_EQ(backend.account()["split"]["others"], "203");

  const auto listed = std::find_if(state->services().begin(), state->services().end(),
                                   [](const auto& s) { return s.id == "201"; });
  ASSERT_NE(listed, state->services().end());
  const models::ActiveService frankfurt = *listed;  // the list is replaced by each reload
  auto settings = state->openServerSettings(frankfurt);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("serverSettingsPage") != nullptr; }, 10'000));
  QTest::qWait(350);
  EXPECT_EQ(text("serverSettingsAddress"), "Address: 198.51.100.1");
  EXPECT_EQ(text("serverSettingsProtocols"), "Protocols: wireguard, tolvan-orvix");
  shoot(kHomeShots, "server-settings-page");
  const auto closeSettings = [&] {
    QQuickItem* back = findIn(navigator->currentPage(), "pageBack");
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(tolvan::testing::clickPlaced(back));
  };
  backend.clearLog();
  closeSettings();
  async::waitFor(std::move(settings));
  EXPECT_EQ(navigator->depth(), 1);
  EXPECT_EQ(servicesReads(), 1) << "closed without an answer: the plain reload";

  // The IP-family switch asks the server; closing then reloads with the IP-family flag.
  Json offersIpv6 = backend.account()["services"];
  offersIpv6[0]["settings"]["ip-family"] = {{"ipv4_enabled", true}, {"ipv6_available", true}};
  backend.patchAccount({{"services", offersIpv6}});
  bool sawIpFamily = false;
  QObject::connect(state, &HomePageState::changed,
                   [&] { sawIpFamily = sawIpFamily || state->ipFamilyChanging_; });
  auto again = state->openServerSettings(frankfurt);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        QQuickItem* ipv6 = find("ip-family-ipv6-switch");
        return ipv6 != nullptr && ipv6->isVisible() && ipv6->isEnabled();
      },
      10'000));
  QTest::qWait(350);
  auto* model = qobject_cast<ServerSettingsPageModel*>(
      navigator->currentPage()->property("model").value<QObject*>());
  ASSERT_NE(model, nullptr);
  click("ip-family-ipv6-switch");
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->backResult().toString() == "ip_family_changed"; },
                              10'000));
  EXPECT_EQ(backend.account()["services"][0]["settings"]["ip-family"]["ipv6_enabled"], true);
  closeSettings();
  async::waitFor(std::move(again));
  EXPECT_TRUE(sawIpFamily);
  EXPECT_FALSE(state->ipFamilyChanging_);

  // A confirmed new address ends the page with true (the reload that follows
  // is the forced one); a refusal stays on the page as its error.
  auto moved = state->openServerSettings(frankfurt);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("change-ip-button") != nullptr; }, 10'000));
  QTest::qWait(350);
  backend.fault({{"route", "POST /services/{id}/change-ip"},
                 {"status", 500},
                 {"body", {{"status", "error"}, {"message", "No free addresses"}}}});
  for (const char* round : {"refused", "done"}) {
    SCOPED_TRACE(round);
    click("change-ip-button");
    ASSERT_TRUE(QTest::qWaitFor([&] { return find("change-ip-confirm") != nullptr; }, 5000));
    QTest::qWait(100);
    click("change-ip-confirm");
    if (std::string(round) == "refused") {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !text("serverSettingsError").isEmpty(); }, 10'000));
      EXPECT_EQ(text("serverSettingsError"), "No free addresses");
      EXPECT_EQ(navigator->depth(), 2);
    }
  }
  async::waitFor(std::move(moved));
  EXPECT_EQ(navigator->depth(), 1);
  int changes = 0;
  for (const auto& t : backend.loggedTargets()) changes += t == "/services/201/change-ip";
  EXPECT_EQ(changes, 2);
  appQmlBase() = appBase;
}

// A down split exit: the card alone in the slot, the strip under an
// operation card; both lead to the exit's settings and dismiss what they show.
// Its tile names the exit's place in a row of its own.
TEST_F(HomeRoutes, DownSplitExitShowsAsCardOrAsStripUnderAnOperationCard) {
  services::SplitExitDismissals::instance().resetForTesting();
  Json services = backend.account()["services"];
  services[0]["split_exit"] = {{"state", "down"}, {"entry", "e"}, {"via", "203"}};
  // No suspended services: their notice would take the slot and bring the strip.
  backend.patchAccount({{"services", services}, {"suspended", Json::array()}});
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  catchPushes(*state);
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->services().size() == 7; }, 10'000));
  const auto shown = [&](const char* name) {
    QQuickItem* item = find(name);
    return item != nullptr && item->isVisible();
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("split-exit-row-201"); }, 5000));
  EXPECT_EQ(find("split-exit-row-201")
                ->findChild<QQuickItem*>("split-exit-row-text")
                ->property("text")
                .toString(),
            Translations::instance().t("split_exit_unavailable_row", {{"0", "Helsinki"}}));
  state->selectServiceById("201");
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("split-exit-card"); }, 5000));
  EXPECT_FALSE(shown("split-exit-strip"));
  EXPECT_EQ(find("split-exit-card-title")->property("text").toString(),
            Translations::instance().t("split_exit_card_title", {{"0", "Frankfurt"}}));
  EXPECT_EQ(find("split-exit-card-body")->property("text").toString(),
            Translations::instance().t("split_exit_card_rules", {{"0", "Helsinki"}}))
      << "the exit's place, by its via";
  shoot(kHomeShots, "home-split-exit-down-card");
  click("split-exit-card-open");
  ASSERT_TRUE(waitPushes(1));
  EXPECT_EQ(pushes[0].route, "Server Settings Page");
  EXPECT_EQ(qobject_cast<ServerSettingsPageModel*>(pushes[0].model())->serviceId(), "201");
  pushes[0].answer->complete(QVariant());

  // 202 is being restarted: its operation card takes the slot, the strip follows.
  state->selectServiceById("202");
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("split-exit-strip"); }, 5000));
  EXPECT_TRUE(shown("operation-card"));
  EXPECT_FALSE(shown("split-exit-card"));
  EXPECT_EQ(find("split-exit-strip-title")->property("text").toString(),
            Translations::instance().t("split_exit_card_title", {{"0", "Frankfurt"}}));
  shoot(kHomeShots, "home-split-exit-strip");
  {
    QQuickItem* close = findIn(find("split-exit-strip"), "split-exit-dismiss");
    ASSERT_NE(close, nullptr);
    ASSERT_TRUE(tolvan::testing::clickPlaced(close));
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shown("split-exit-strip"); }, 5000));
  EXPECT_EQ(services::SplitExitDismissals::instance().dismissed(), std::set<std::string>{"201"});
  services::SplitExitDismissals::instance().resetForTesting();
}
// The layers of the page while the account has no service: the invitation's
// offer and a ready update show, and a running trial hides both and brings
// its card; without a selected service the protocol pill gives way to the
// trial's pill, which TV layouts never show.
TEST_F(HomeScreen, TrialHidesTheBannersAndTakesThePillAndCardSlots) {
  MyVPN::driverFactory = [](vpn::VPNProtocolType) { return DriverPtr(); };
  services::MyAPI::accessToken.reset();
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 760});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  state->servicesLoading_ = false;
  state->setServices({});
  // The bar: the bell's unread count.
  Announcements::unread().setValue(3);
  // Signed out: neither the gift button, the bell nor the referral button,
  // and no room kept for them.
  for (const char* name : {"home-gift-button", "announcementBell", "referralButton"}) {
    EXPECT_FALSE(find(name)->isVisible()) << name;
    EXPECT_EQ(find(name)->width(), 0) << name;
  }
  // The ring keeps clear of the update card once it shows.
  auto* status = root()->findChild<HomeStatusModel*>();
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return status->ringSpaceOrNone() > 0; }, 2'000));
  const double roomWithoutCard = status->ringSpaceOrNone();
  UpdateState ready;
  ready.phase = UpdatePhase::ready;
  ready.offer =
      services::UpdateOffer{QStringLiteral("2.4.0"), services::UpdateTarget::download, QUrl()};
  ready.canInstallInApp = true;
  AppUpdater::instance().stateNotifier.setValue(ready);
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return status->ringSpaceOrNone() < roomWithoutCard - 40; }, 2'000))
      << roomWithoutCard << " " << status->ringSpaceOrNone();
  // The sheet ends in a spacer of 23 % of the screen (a narrow one).
  EXPECT_NEAR(find("sheetBottomSpacer")->height(), 760 * 0.23, 0.5);
  // The ring itself follows the new fit, not only the fit's figure.
  const auto ringFollowsTheFit = [&] {
    QQuickItem* slot = find("ringSlot");
    const double wanted = home::ringDiameter(slot->width(), slot->height(), root()->height(),
                                             status->fitState().ringSpace);
    return std::abs(find("powerButton")->property("diameter").toDouble() - wanted) < 0.5;
  };
  EXPECT_TRUE(QTest::qWaitFor(ringFollowsTheFit, 2'000))
      << find("powerButton")->property("diameter").toDouble();
  // What stands under the ring stays above the card, not behind it.
  const auto box = [&](const char* name) { return tolvan::testing::sceneRect(find(name)); };
  ASSERT_TRUE(find("updateAvailableCard")->isVisible());
  for (const char* above : {"belowRing", "powerButton"})
    EXPECT_LE(box(above).bottom(), box("updateAvailableCard").top()) << above;
  ReferralLinks::inviteOffer().setValue(PendingInvite{QStringLiteral("shared"), QString(), 20});
  QTest::qWait(50);
  EXPECT_TRUE(find("invite-offer-banner")->isVisible());
  EXPECT_EQ(text("inviteOfferDetail"), tr("invite_offer_discount").replace("{percent}", "20"));
  EXPECT_TRUE(find("updateAvailableCard")->isVisible());
  EXPECT_FALSE(find("nopay-trial-card")->isVisible());
  // Both above the sheet: the invitation stands on the update card.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return box("invite-offer-banner").bottom() <= box("updateAvailableCard").top(); },
      2'000))
      << box("invite-offer-banner").bottom() << " " << box("updateAvailableCard").top();
  shoot(kHomeShots, "home_banners");

  struct Case {
    NopayHomeStage stage;
    bool hides;
  };
  for (const Case c : {Case{NopayHomeStage::picking, true}, Case{NopayHomeStage::running, true},
                       Case{NopayHomeStage::vpnOff, true}, Case{NopayHomeStage::offer, false},
                       Case{NopayHomeStage::returnWindow, false}}) {
    NopayHomeView view;
    view.stage = c.stage;
    // An offered test shows its card to a signed-in user only.
    view.trial.signedIn = true;
    state->nopay().setView(view);
    QTest::qWait(20);
    EXPECT_EQ(find("invite-offer-banner")->isVisible(), !c.hides) << int(c.stage);
    EXPECT_EQ(find("updateAvailableCard")->isVisible(), !c.hides) << int(c.stage);
    EXPECT_TRUE(QTest::qWaitFor([&] { return find("nopay-trial-card")->isVisible(); }, 2'000))
        << int(c.stage);
  }
  shoot(kHomeShots, "home_trial_card");

  // A service without a selection: no protocol pill, the trial's pill instead.
  auto service = vpn::fixtures::service(vpn::fixtures::fullService());
  state->setServices({service});
  state->clearSelectionForTest();
  NopayHomeView running;
  running.stage = NopayHomeStage::running;
  state->nopay().setView(running);
  QTest::qWait(20);
  EXPECT_FALSE(find("protocolPill")->isVisible());
  EXPECT_TRUE(find("nopay-protocol-pill")->isVisible());
  EXPECT_LE(find("nopay-protocol-pill")->width(), root()->width() - 32);
  // Its drop-down opens on a press and holds the test's one protocol; choosing it changes nothing.
  QQuickItem* trialBox = find("nopay-protocol-pill-box");
  ASSERT_NE(trialBox, nullptr);
  EXPECT_TRUE(trialBox->isEnabled());
  auto* trialPopup = trialBox->property("popup").value<QObject*>();
  ASSERT_NE(trialPopup, nullptr);
  ASSERT_TRUE(tolvan::testing::clickPlaced(trialBox));
  ASSERT_TRUE(QTest::qWaitFor([&] { return trialPopup->property("opened").toBool(); }, 3'000));
  auto* trialList = trialPopup->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(trialList, nullptr);
  EXPECT_EQ(trialList->property("count").toInt(), 1);
  QQuickItem* only = findIn(trialList, "nopay-protocol-pill-item");
  ASSERT_NE(only, nullptr);
  shoot(kHomeShots, "home_trial_pill_menu");
  ASSERT_TRUE(tolvan::testing::clickPlaced(only));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !trialPopup->property("visible").toBool(); }, 3'000));
  EXPECT_TRUE(find("nopay-protocol-pill")->isVisible());
  EXPECT_EQ(trialBox->property("currentIndex").toInt(), 0);
  NopayHomeView switching = running;
  switching.trial.switchingTo = nopay::NopayPlace{};
  state->nopay().setView(switching);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !trialBox->isEnabled(); }, 3'000))
      << "closed while the test moves";
  state->nopay().setView(running);
  EXPECT_TRUE(QTest::qWaitFor([&] { return trialBox->isEnabled(); }, 3'000));
  shoot(kHomeShots, "home_trial_pill");
  services::TvDevice::adoptLaunchArguments({"--television"});
  Q_EMIT state->changed();
  EXPECT_FALSE(find("nopay-protocol-pill")->isVisible()) << "no trial pill in TV layouts";
  services::TvDevice::adoptLaunchArguments({});
  // With the service selected again the real pill returns and the trial's goes.
  state->setServices({service});
  QTest::qWait(20);
  EXPECT_TRUE(find("protocolPill")->isVisible());
  EXPECT_FALSE(find("nopay-protocol-pill")->isVisible());

  AppUpdater::instance().stateNotifier.setValue(UpdateState{});
  ReferralLinks::inviteOffer().setValue(std::nullopt);
  Announcements::unread().setValue(0);
  view_.reset();
  MyVPN::resetForTesting();
}

// TV layouts show the protocol row instead of the pill: the shown protocol,
// or "automatic" without a preferred one; the row rests while the tunnel moves.
TEST_F(HomeScreen, TvLayoutShowsTheProtocolRow) {
  MyVPN::driverFactory = [](vpn::VPNProtocolType) { return DriverPtr(); };
  services::TvDevice::adoptLaunchArguments({"--television"});
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {960, 540});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  state->setServices({vpn::fixtures::service(vpn::fixtures::fullService())});
  QTest::qWait(20);
  EXPECT_TRUE(find("tvProtocolRow")->isVisible());
  EXPECT_FALSE(find("protocolPill")->isVisible());
  MyVPN::preferredProtocol.reset();
  Q_EMIT state->changed();
  EXPECT_EQ(text("tvProtocolRowValue"), tr("tv_protocol_automatic"));
  MyVPN::preferredProtocol = state->selectedProtocol_;
  Q_EMIT state->changed();
  EXPECT_EQ(text("tvProtocolRowValue"), state->protocolName());
  EXPECT_TRUE(find("tvProtocolRow")->isEnabled());
  int opened = 0;
  QObject::connect(state, &HomePageState::tvProtocolPageRequested, [&] { ++opened; });
  state->openTvProtocolPage();
  EXPECT_EQ(opened, 1);
  shoot(kHomeShots, "home_tv_protocol_row");
  state->connectState_ = ConnectState::connecting;
  Q_EMIT state->changed();
  EXPECT_FALSE(find("tvProtocolRow")->isEnabled()) << "no protocol change while connecting";
  state->openTvProtocolPage();
  EXPECT_EQ(opened, 1);
  services::TvDevice::adoptLaunchArguments({});
  MyVPN::preferredProtocol.reset();
  view_.reset();
  MyVPN::resetForTesting();
}

// A guest never sees the connection check, the operation card or the trial
// welcome, even with an offer, no services and a service under a restart.
async::Task<QVariant> guestPageClosed() {
  co_return QVariant();
}
async::Task<> settingsClosed() {
  co_return;
}
TEST_F(HomeScreen, GuestSeesNoSignedInPieces) {
  MyVPN::driverFactory = [](vpn::VPNProtocolType) { return DriverPtr(); };
  services::MyAPI::accessToken.reset();
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 760});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  state->servicesLoading_ = false;
  state->trialOffer_ = TrialOffer{GatewayTrialOffer{}, QString()};
  state->trialOffer_->offer.price = QStringLiteral("4.99");
  state->setServices({});
  QTest::qWait(20);
  EXPECT_FALSE(find("trialWelcomeBanner")->isVisible());
  EXPECT_TRUE(find("homeAppBar")->isVisible());
  EXPECT_FALSE(find("homeConnectionCheck")->isVisible());
  // The guest's buttons open the sign-in and the sign-up page.
  std::vector<QString> routes;
  state->pushPage = [&routes](QString route, PageSpec) {
    routes.push_back(route);
    return guestPageClosed();
  };
  // As the buttons in the sheet ask, which lie below this window.
  auto* status = root()->findChild<HomeStatusModel*>();
  ASSERT_NE(status, nullptr);
  status->openAuth(false);
  status->openAuth(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return routes.size() == 2; }, 2'000));
  EXPECT_EQ(routes, (std::vector<QString>{"Login Page", "Sign Up Page"}));
  // A tap on the guest's ring, and on the gear where the design shows it, goes on to sign up.
  for (const char* control : {"powerButton", "vpnGearStatus"}) {
    QQuickItem* item = find(control);
    if (!item->isVisible()) continue;
    ASSERT_TRUE(QTest::qWaitFor([&] { return item->width() > 40 && item->isEnabled(); }, 5'000));
    const size_t before = routes.size();
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centre.toPoint());
    ASSERT_TRUE(QTest::qWaitFor([&] { return routes.size() == before + 1; }, 5'000)) << control;
    EXPECT_EQ(routes.back(), "Sign Up Page") << control;
  }
  const auto restarting = [] {
    const auto account = testbed::Backend::homeAccount(std::time(nullptr));
    for (const auto& s : account["services"])
      if (auto service = models::ActiveService::fromJson(s); service && service->id == "202")
        return service;
    return std::optional<models::ActiveService>();
  }();
  ASSERT_TRUE(restarting);
  state->setServices({*restarting});
  QTest::qWait(20);
  ASSERT_TRUE(state->operationCard()->property("active").toBool());
  EXPECT_FALSE(find("operation-card")->isVisible());
  shoot(kHomeShots, "home_guest_layers");
  view_.reset();
  MyVPN::resetForTesting();
}

// A signed-in account without services and with a windowed trial offer from
// the backend sees only the welcome; an error or a service brings the page
// back while they last, and "later" puts the offer off for this account.
TEST_F(HomeServiceList, TrialWelcomeTakesOverAnEmptyAccount) {
  backend.patchAccount({{"services", Json::array()},
                        {"suspended", Json::array()},
                        {"answers",
                         {{"trial_offer",
                           {{"eligible", true},
                            {"days", 7},
                            {"price", "4.99"},
                            {"first_charge", "2027-01-10"},
                            {"months", 1}}}}}});
  TrialWelcome::resetForTesting();
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 760});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->trialWelcomeShown(); }, 10'000));
  QTest::qWait(50);
  EXPECT_TRUE(find("trialWelcomeBanner")->isVisible());
  EXPECT_FALSE(find("homeAppBar")->isVisible()) << "the welcome has no app bar";
  EXPECT_EQ(text("trialWelcomeTitle"), tr("trial_welcome_title").replace("{days}", "7"));
  EXPECT_TRUE(text("trialWelcomeTerms").contains("4.99 USD"));
  shoot(kHomeShots, "home_trial_welcome");

  state->setHomeError(QStringLiteral("load failed"));
  Q_EMIT state->changed();
  EXPECT_FALSE(find("trialWelcomeBanner")->isVisible()) << "an error shows the page";
  state->setHomeError(std::nullopt);
  Q_EMIT state->changed();
  EXPECT_TRUE(find("trialWelcomeBanner")->isVisible());
  state->setServices({vpn::fixtures::service(vpn::fixtures::fullService())});
  EXPECT_FALSE(find("trialWelcomeBanner")->isVisible()) << "a service shows the page";
  state->setServices({});
  EXPECT_TRUE(find("trialWelcomeBanner")->isVisible());
  NopayHomeView running;
  running.stage = NopayHomeStage::running;
  state->nopay().setView(running);
  EXPECT_FALSE(find("trialWelcomeBanner")->isVisible()) << "a running trial shows the page";
  state->nopay().setView({});
  // The test offered: its action stands in the welcome and starts it.
  EXPECT_FALSE(find("nopay-banner-action")->isVisible());
  int starts = 0;
  NopayHomeView offer;
  offer.stage = NopayHomeStage::offer;
  offer.minutes = 30;
  offer.startTapped = [&] { ++starts; };
  state->nopay().setView(offer);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("nopay-banner-action")->isVisible(); }, 2'000));
  EXPECT_EQ(find("nopay-banner-action")->property("label").toString(),
            Translations::instance().t("nopay.a4.banner_try", {{"minutes", "30"}}));
  shoot(kHomeShots, "home_trial_welcome_test_action");
  click(QStringLiteral("nopay-banner-action"));
  EXPECT_EQ(starts, 1);
  state->nopay().setView({});

  services::ClientDiagnostics::clearForTesting();
  ::tolvan::testing::clearRecordedEvents();
  // "Later" is the welcome's last choice: scrolled into view first.
  QQuickItem* scroll = find(QStringLiteral("trialWelcomeScroll"));
  ASSERT_NE(scroll, nullptr);
  scroll->setProperty(
      "contentY", std::max(0.0, scroll->property("contentHeight").toDouble() - scroll->height()));
  QTest::qWait(50);
  click(QStringLiteral("trial-offer-defer"));
  EXPECT_FALSE(find("trialWelcomeBanner")->isVisible());
  EXPECT_TRUE(find("homeAppBar")->isVisible());
  EXPECT_TRUE(TrialWelcome::deferred());
  EXPECT_TRUE(state->trialOfferDismissed_);
  state->dismissTrial(QStringLiteral("close_button"));  // already dismissed: nothing
  std::vector<std::string> events;
  for (const auto& e : ::tolvan::testing::recordedEvents())
    if (e.name.rfind("trial_offer_", 0) == 0)
      events.push_back(e.name + ":" + e.fields.value("reason", std::string()));
  EXPECT_EQ(events, std::vector<std::string>{"trial_offer_deferred:think_later"});
  shoot(kHomeShots, "home_trial_dismissed");
}

// The settings page's sign-out ends the session here (tokens and the
// tunnel identity of the account's owner) and empties the home list; a
// return while still signed in with an empty list reloads it.
TEST_F(HomeServiceList, SettingsSignOutEmptiesTheListAndForgetsTheIdentity) {
  auto keys = std::make_shared<sys::MemorySecureStore>();
  orvix::OrvixIdentityStore::setStoreForTesting(keys);
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 760});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->services().size() == 7; }, 10'000));
  const QString owner = services::MyAPI::accessTokenOwner(services::MyAPI::accessToken);
  ASSERT_FALSE(owner.isEmpty());
  async::waitFor(orvix::OrvixIdentityStore::load(owner));
  ASSERT_TRUE(keys->values.count(orvix::OrvixIdentityStore::nameFor(owner)));

  // A return with services: no reload.
  int pushed = 0;
  state->pushSettingsPage = [&]() -> async::Task<> {
    ++pushed;
    co_return;
  };
  const int reads = servicesReads();
  async::waitFor(state->openSettings_());
  EXPECT_EQ(pushed, 1);
  EXPECT_EQ(servicesReads(), reads);

  // A return with an empty list reloads it.
  state->setServices({});
  async::waitFor(state->openSettings_());
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->services().size() == 7; }, 10'000));
  EXPECT_EQ(servicesReads(), reads + 1);

  state->connectState_ = ConnectState::connect;
  bool stopAsked = false;
  QObject::connect(state, &HomePageState::changed, [&] {
    stopAsked = stopAsked || state->connectState_ == ConnectState::disconnecting;
  });
  SettingsPageState settings;
  settings.setSignedOutTarget(state);
  int signedOut = 0;
  QObject::connect(&settings, &SettingsPageState::signedOut, [&] { ++signedOut; });
  state->pushSettingsPage = [&]() -> async::Task<> { co_await settings.signOut_(); };
  async::waitFor(state->openSettings_());
  EXPECT_EQ(signedOut, 1);
  EXPECT_FALSE(services::MyAPI::auth());
  EXPECT_TRUE(state->services().empty());
  EXPECT_FALSE(state->selectedService());
  EXPECT_FALSE(keys->values.count(orvix::OrvixIdentityStore::nameFor(owner)))
      << "the owner's tunnel identity is forgotten";
  EXPECT_TRUE(stopAsked) << "the tunnel is stopped";
  QTest::qWait(50);
  EXPECT_EQ(servicesReads(), reads + 1) << "no reload once signed out";
  EXPECT_TRUE(find("guestAuthActions")->isVisible());
  orvix::OrvixIdentityStore::setStoreForTesting(nullptr);
}

// The accent design's status row carries the connected time, fed by the
// connected clock from the moment the ring turns on; a tap on the app bar
// collapses an opened sheet.
TEST_F(HomeScreen, AccentRowShowsTheConnectedTimeAndTheBarCollapsesTheSheet) {
  MyVPN::driverFactory = [](vpn::VPNProtocolType) { return DriverPtr(); };
  auto& flag = VpnStatusDesignFlag::instance();
  flag.setForTest(VpnStatusDesign::accent, ConnectLabelVariant::b);
  qint64 now = 5'000'000;
  auto& clock = ConnectStatusLabelState::clock();
  const auto savedClock = clock;
  clock = [&] { return now; };
  services::MyAPI::accessToken = QStringLiteral("token");
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 760});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  state->setServices({vpn::fixtures::service(vpn::fixtures::fullService())});
  const auto line = [&] { return text("vpn-status-location-row-text"); };
  const QString elapsed = connectedClockText(std::chrono::milliseconds(65'000));
  EXPECT_FALSE(line().contains(elapsed));
  state->connectState_ = ConnectState::connect;
  Q_EMIT state->changed();
  now += 65'000;
  ASSERT_TRUE(QTest::qWaitFor([&] { return line().contains(elapsed); }, 3'000))
      << line().toStdString();
  shoot(kHomeShots, "home_accent_connected_time");
  // The accent row carries the address, so a paid service has no caption
  // under its heading; a free service keeps its own, undimmed.
  EXPECT_FALSE(find("serviceConnectionCaption")->isVisible());
  auto free = vpn::fixtures::service(vpn::fixtures::fullService());
  free.serviceTier = models::ConsumerVpnTier::free;
  state->setServices({free});
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return find("serviceConnectionCaption")->isVisible(); }, 2'000));
  EXPECT_EQ(text("serviceConnectionCaption"), app::tr(QStringLiteral("free_home_caption_plain")));
  EXPECT_EQ(find("serviceConnectionCaption")->property("color").value<QColor>(), QColor("#ffffff"));
  shoot(kHomeShots, "home_accent_free_caption");
  state->setServices({vpn::fixtures::service(vpn::fixtures::fullService())});

  QQuickItem* sheet = find("locationSheet");
  const double initial = sheet->property("size").toDouble();
  QMetaObject::invokeMethod(sheet, "toggle");
  ASSERT_GT(sheet->property("size").toDouble(), initial);
  QQuickItem* bar = find("homeAppBar");
  // Between the assistant's trigger at the leading side and the bar's buttons
  // (gift, referral, bell, settings take its right end).
  QQuickItem* trigger = find("qelTrigger");
  ASSERT_NE(trigger, nullptr);
  const double past = trigger->mapToItem(bar, QPointF(trigger->width(), 0)).x() + 16;
  ASSERT_LT(past, bar->width() * 0.6);
  const QPointF middle = bar->mapToScene(QPointF(past, bar->height() - 10));
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, middle.toPoint());
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return sheet->property("size").toDouble() == initial; }, 2'000));

  clock = savedClock;
  flag.resetForTest();
  services::MyAPI::accessToken.reset();
  view_.reset();
  MyVPN::resetForTesting();
}

// A system-extension error: its actions under the notice and the sheet
// opened to 0.42; the retry of a replaced notice does nothing, the current
// one clears the error and connects.
TEST_F(HomeScreen, SystemExtensionErrorOffersItsActions) {
  MyVPN::driverFactory = [](vpn::VPNProtocolType) { return DriverPtr(); };
  services::MyAPI::accessToken = QStringLiteral("token");
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 760});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  state->setServices({vpn::fixtures::service(vpn::fixtures::fullService())});
  QQuickItem* sheet = find("locationSheet");
  const double usual = sheet->property("sizes").toMap().value("initial").toDouble();
  EXPECT_EQ(find("home-macos-sysext-approval"), nullptr);
  const HomeErrorOrigin origin{AccountSnapshot::capture()};
  state->setHomeError(home::tr_("macos_sysext_title_approval"), origin, false,
                      MacSysextIssue::approval);
  Q_EMIT state->changed();
  QQuickItem* actions = find("home-macos-sysext-approval");
  ASSERT_NE(actions, nullptr);
  EXPECT_TRUE(actions->isVisible());
  EXPECT_TRUE(find("home-macos-sysext-settings")->isVisible());
  EXPECT_DOUBLE_EQ(sheet->property("sizes").toMap().value("initial").toDouble(), 0.42);
  EXPECT_NE(usual, 0.42);
  shoot(kHomeShots, "home_sysext_error");

  const int built = state->homeErrorSeq_;
  state->setHomeError(home::tr_("macos_sysext_title_blocked"), origin, false,
                      MacSysextIssue::blocked);
  Q_EMIT state->changed();
  state->retryAfterSysext(built);
  EXPECT_TRUE(state->homeError_.has_value()) << "an outdated notice's retry does nothing";
  EXPECT_EQ(state->connectState_, ConnectState::disconnect);

  bool connecting = false;
  QObject::connect(state, &HomePageState::changed, [&] {
    connecting = connecting || state->connectState_ == ConnectState::connecting;
  });
  const OfflineCheckOnThisMachine offlineCheck;
  // The sheet opens wider for these actions; the retry lies in its list.
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(sheet->height() - 760 * 0.42) < 1; }, 2'000));
  revealAndClick("home-macos-sysext-retry");
  EXPECT_TRUE(QTest::qWaitFor([&] { return connecting; }, 2'000)) << "the retry connects";
  EXPECT_FALSE(state->homeError_ && *state->homeError_ == home::tr_("macos_sysext_title_blocked"));
  services::MyAPI::accessToken.reset();
  view_.reset();
  MyVPN::resetForTesting();
}

// The settings page itself: the account card's sign-out, once confirmed,
// ends the session and runs the home page's callback once.
TEST_F(HomeServiceList, SettingsPageSignOutButtonRunsTheHomeCallback) {
  HomePageState home;
  home.setServices({vpn::fixtures::service(vpn::fixtures::fullService())});
  SettingsPageState::resetCacheForTesting();
  SettingsPageState::accountInfo =
      []() -> async::Task<services::DataOrFailure<models::AccountInfo>> {
    models::AccountInfo info;
    info.email = "home@example.test";
    info.clientId = "7001";
    info.currency = "USD";
    info.totalCredits = "3.00";
    co_return services::DataOrFailure<models::AccountInfo>::success(info);
  };
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/SettingsPage.qml")), {420, 760});
  root()->setProperty("home", QVariant::fromValue<QObject*>(&home));
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("settings-logout-button")->isVisible(); }, 5'000));
  shoot(kHomeShots, "settings_page");
  click(QStringLiteral("settings-logout-button"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("settings-logout-confirm")->isVisible(); }, 5'000));
  click(QStringLiteral("settings-logout-confirm"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !services::MyAPI::auth(); }, 5'000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return home.services().empty(); }, 2'000));
  EXPECT_FALSE(find("settings-logout-button")->isVisible()) << "nothing to sign out of any more";
  SettingsPageState::accountInfo = nullptr;
  home.dispose();
}

// The welcome's buttons: the trial reads the offer again and, with no trial
// flow to take it, opens the checkout; an offer gone meanwhile gives the
// "offer changed" note and no checkout; paying once dismisses the welcome.
TEST_F(HomeServiceList, TrialButtonsOpenTheCheckoutOrSayTheOfferChanged) {
  const Json offer = {{"eligible", true}, {"price", "4.99"}, {"months", 1}};
  backend.patchAccount({{"services", Json::array()},
                        {"suspended", Json::array()},
                        {"answers", {{"trial_offer", offer}}}});
  TrialWelcome::resetForTesting();
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 760});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->trialWelcomeShown(); }, 10'000));
  std::vector<std::pair<QString, bool>> checkouts;
  state->trialCheckout = [&](QString source, bool oneTime) -> async::Task<> {
    checkouts.emplace_back(source, oneTime);
    co_return;
  };
  QStringList snacks;
  QObject::connect(state, &HomePageState::snackBarRequested,
                   [&](const QString& text, const QString&) { snacks << text; });

  click(QStringLiteral("trial-offer-primary"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !checkouts.empty(); }, 5'000));
  EXPECT_EQ(checkouts[0], std::make_pair(QStringLiteral("trial_banner"), false));
  EXPECT_TRUE(snacks.isEmpty());
  // After the checkout the page reads the list and the offer again.
  const auto offerReads = [&] {
    int n = 0;
    for (const auto& target : backend.loggedTargets())
      n += target == "/subscriptions/recurring/trial" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return offerReads() == 3 && !state->openingTrial_; }, 5'000));
  QTest::qWait(50);

  backend.patchAccount({{"answers", {{"trial_offer", {{"eligible", false}}}}}});
  async::waitFor(state->openTrial(QStringLiteral("free_home_card")));
  EXPECT_EQ(checkouts.size(), 1u) << "no checkout for an offer that went";
  EXPECT_EQ(snacks, QStringList{tr("store_offer_changed")});
  EXPECT_FALSE(state->trialWelcomeShown());

  backend.patchAccount({{"answers", {{"trial_offer", offer}}}});
  async::waitFor(state->loadTrialOffer());
  ASSERT_TRUE(state->trialWelcomeShown());
  click(QStringLiteral("trial-offer-buy-once"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return checkouts.size() == 2; }, 5'000));
  EXPECT_EQ(checkouts[1], std::make_pair(QStringLiteral("trial_banner_once"), true));
  EXPECT_TRUE(state->trialOfferDismissed_);
  EXPECT_FALSE(TrialWelcome::deferred()) << "only \"later\" puts the offer off";
  EXPECT_FALSE(find("trialWelcomeBanner")->isVisible());
}

// The home error notice reports itself once it shows, with its reason; a
// notice whose origin went stale is not reported.
// Signed in against the local backend: the home error stands in the sheet's
// list, which a guest does not have.
TEST_F(HomeServiceList, HomeErrorNoticeReportsItsImpression) {
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 760});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->services().size() == 7; }, 10'000));
  const auto shown = [] {
    std::vector<std::string> reasons;
    for (const auto& e : ::tolvan::testing::recordedEvents())
      if (e.name == "ui_notice_shown" && e.properties["severity"] == "error")
        reasons.push_back(e.properties["reason"]);
    return reasons;
  };
  ::tolvan::testing::clearRecordedEvents();
  state->setHomeError(home::tr_("protocol_switch_stop_failed"),
                      HomeErrorOrigin{AccountSnapshot::capture()});
  Q_EMIT state->changed();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shown().empty(); }, 2'000));
  EXPECT_EQ(shown(), std::vector<std::string>{"switch_stop_failed"});

  // A notice of an account that changed meanwhile stays unreported.
  ::tolvan::testing::clearRecordedEvents();
  state->setHomeError(QStringLiteral("load failed"), HomeErrorOrigin{AccountSnapshot::capture()});
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  Q_EMIT state->changed();
  QTest::qWait(200);
  EXPECT_TRUE(shown().empty());
  view_.reset();
}

// The app bar against the backend's inbox and referral answers: the bell's
// badge counts the server's unread notifications with the announcements
// ("9+" from ten on), the bell opens the inbox with the backend's entries
// and the referral button the page with the account's link; signing out
// removes both at once.
TEST_F(HomeServiceList, AppBarBellAndReferralOpenTheirPages) {
  backend.patchAccount({{"answers", testbed::Backend::homeAccount(std::time(nullptr))["answers"]}});
  ServerNotifications::resetForTesting();
  Announcements::unread().setValue(0);
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->services().size() == 7; }, 10'000));
  for (const char* name : {"announcementBell", "referralButton"})
    EXPECT_TRUE(find(name)->isVisible()) << name;
  // The badge counts the server's two unread once its list has settled.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return find("announcementBellBadge")->isVisible() &&
               text("announcementBellBadgeText") == "2";
      },
      10'000))
      << text("announcementBellBadgeText").toStdString();
  struct Badge {
    int announcements;
    const char* shown;
  };
  for (const Badge b : {Badge{7, "9"}, Badge{8, "9+"}, Badge{40, "9+"}}) {
    Announcements::unread().setValue(b.announcements);
    EXPECT_EQ(text("announcementBellBadgeText"), b.shown) << b.announcements;
  }
  Announcements::unread().setValue(0);
  const int serverUnread = ServerNotifications::unread().value();
  ServerNotifications::unread().setValue(0);
  EXPECT_FALSE(find("announcementBellBadge")->isVisible()) << "nothing unread, no badge";
  ServerNotifications::unread().setValue(serverUnread);

  const QString appBase = useSourceRouteFrame();
  // Each push gets a navigator of its own over the home page, gone after the page closes: the
  // route frame takes the input while it shows.
  QQuickItem* host = nullptr;
  NavigatorState* navigator = nullptr;
  std::vector<QString> routes;
  state->pushPage = [&, firstUrl = blankPage()](QString route, PageSpec page) {
    routes.push_back(route);
    host = new QQuickItem(root());
    host->setZ(10);  // a pushed route lies above the whole page, its bar too
    QQmlEngine::setContextForObject(host, qmlContext(root()));
    host->setSize(root()->size());
    navigator = new NavigatorState(host);
    async::detach(navigator->push("First", {firstUrl, {}}));
    return navigator->push(std::move(route), std::move(page));
  };
  const auto back = [&] {
    QQuickItem* button = findIn(navigator->currentPage(), "pageBack");
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(tolvan::testing::clickPlaced(button));
    ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->depth() == 1; }, 5'000));
    delete std::exchange(host, nullptr);
  };

  click("announcementBell");
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("inbox-title-push:31") != nullptr; }, 10'000));
  QTest::qWait(350);  // the slide
  EXPECT_EQ(routes, std::vector<QString>{"Announcements Page"});
  EXPECT_EQ(text("inbox-title-push:33"), "Maintenance in Frankfurt");
  EXPECT_EQ(text("inbox-preview-push:33"), "The node restarts tonight at 02:00.");
  EXPECT_EQ(text("inbox-title-push:32"), "New location: Oslo");
  EXPECT_EQ(text("inbox-title-push:31"), "Welcome to Tolvan VPN");
  EXPECT_FALSE(text("inbox-when-push:31").isEmpty());
  EXPECT_TRUE(find("inbox-unread-push:33")->isVisible());
  EXPECT_TRUE(find("inbox-unread-push:32")->isVisible());
  EXPECT_FALSE(find("inbox-unread-push:31")->isVisible()) << "read on the server";
  // Newest first, as the server sends them.
  EXPECT_LT(find("inbox-row-push:33")->y(), find("inbox-row-push:32")->y());
  EXPECT_LT(find("inbox-row-push:32")->y(), find("inbox-row-push:31")->y());
  shoot(kHomeShots, "announcements_page");
  back();

  click("referralButton");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return find("referralLink") != nullptr && find("referralLink")->isVisible(); },
      10'000));
  QTest::qWait(350);
  EXPECT_EQ(routes.back(), "Referral Page");
  // The card shows the link without its scheme and copies it whole.
  EXPECT_EQ(text("referralLink"), "tolvan.example/r/MIRA42");
  EXPECT_EQ(text("referralCode"), "MIRA42");
  EXPECT_FALSE(find("referralError")->isVisible());
  click("referral-link-row");
  EXPECT_TRUE(QTest::qWaitFor(
      [] { return QGuiApplication::clipboard()->text() == "https://tolvan.example/r/MIRA42"; },
      10'000));
  click("referralCode");
  EXPECT_TRUE(
      QTest::qWaitFor([] { return QGuiApplication::clipboard()->text() == "MIRA42"; }, 10'000));
  shoot(kHomeShots, "referral_page");
  back();

  services::MyAPI::accessToken.reset();
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  for (const char* name : {"announcementBell", "referralButton"}) {
    EXPECT_FALSE(find(name)->isVisible()) << name;
    EXPECT_EQ(find(name)->width(), 0) << name;
  }
  // Signed in again, without a restart: the bell is back with its badge.
  const Json again = backend.session();
  services::MyAPI::accessToken = QString::fromStdString(again["access_token"].get<std::string>());
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("announcementBell")->isVisible(); }, 10'000));
  EXPECT_EQ(find("announcementBell")->width(), 48);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("announcementBellBadge")->isVisible(); }, 10'000));
  // The count adds up as its sources answer again: the server's two unread,
  // and the reminders due by then. On a slow machine the suspended services'
  // reminders an earlier test's sign-in planned two minutes ahead fall due
  // meanwhile, and the sign-in logs them again.
  const auto due = [] { return inboxUnreadCount(0, 0, ReminderLog::items().value()); };
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return text("announcementBellBadgeText") == QString::number(2 + due()); }, 30'000))
      << text("announcementBellBadgeText").toStdString() << " with " << due()
      << " reminders due; announcements=" << Announcements::unread().value()
      << " server=" << ServerNotifications::unread().value()
      << " invitations=" << BusinessState::instance().pendingInvitations.value()
      << " replies=" << BusinessState::instance().unreadReplies.value();
  appQmlBase() = appBase;
  view_.reset();
  MyVPN::resetForTesting();
}

// A pending company invitation's strip stands under the bar, clear of the
// gear status at the top right: the gear lies above it and took the taps on
// the strip's chevron.
TEST_F(HomeServiceList, TheInvitationStripStandsClearOfTheGearStatus) {
  backend.call(
      "POST", "/_testbed/business",
      {{"invitations", Json::array({{{"id", "inv-1"},
                                     {"token", std::string(43, 'G')},
                                     {"organization", {{"id", "org-9"}, {"name", "Globex"}}},
                                     {"data", {{"company_name", "Globex"}}}}})}});
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {400, 720});
  QQuickItem* strip = find("businessInvitationStrip");
  QQuickItem* gear = find("vpnGearStatus");
  ASSERT_NE(strip, nullptr);
  ASSERT_NE(gear, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return strip->isVisible() && strip->height() > 0; }, 10'000));
  ASSERT_TRUE(gear->isVisible()) << "the shipped design shows the gear status";
  const QRectF stripRect = tolvan::testing::sceneRect(strip);
  const QRectF gearRect = tolvan::testing::sceneRect(gear);
  EXPECT_FALSE(stripRect.intersects(gearRect))
      << "strip y " << stripRect.top() << ".." << stripRect.bottom() << ", gear y "
      << gearRect.top() << ".." << gearRect.bottom();
  EXPECT_GE(stripRect.top(), 72) << "still under the bar";
  shoot(kHomeShots, "invitation_strip");
}

// Each page alone against the backend: the referral page's refused load
// shows the server's text with a retry that recovers; the inbox keeps what
// its feed held and says when it is empty; a feed without a count counts
// its unread items.
TEST_F(HomeServiceList, BarPagesShowTheirErrorAndEmptyStates) {
  ServerNotifications::resetForTesting();
  backend.fault({{"route", "GET /referral"},
                 {"mode", "status"},
                 {"status", 503},
                 {"body", {{"status", "error"}, {"message", "Referrals are resting"}}}});
  backend.patchAccount(
      {{"answers", {{"referral", {{"code", "ZED7"}, {"link", "https://tolvan.example/r/ZED7"}}}}}});
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/ReferralPage.qml")), {420, 760});
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("referralError")->isVisible(); }, 10'000));
  EXPECT_EQ(text("referralErrorText"), "Referrals are resting");
  EXPECT_FALSE(find("referralLink")->isVisible());
  shoot(kHomeShots, "referral_page_error");
  click("referralRetry");
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("referralLink")->isVisible(); }, 10'000));
  EXPECT_EQ(text("referralLink"), "tolvan.example/r/ZED7");
  EXPECT_FALSE(find("referralError")->isVisible());
  // A remote reaches the drawn QR button by Tab and presses it with Select.
  QQuickItem* qrFocus = find("referral-qr-button-focus");
  ASSERT_NE(qrFocus, nullptr);
  for (int tab = 0; tab < 40 && !qrFocus->hasActiveFocus(); ++tab)
    QTest::keyClick(view_.get(), Qt::Key_Tab);
  ASSERT_TRUE(qrFocus->hasActiveFocus()) << "Tab never reached the QR button";
  EXPECT_TRUE(qrFocus->childItems().at(0)->isVisible()) << "the focus ring shows";
  QTest::keyClick(view_.get(), Qt::Key_Select);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return find("referral-qr") && find("referral-qr")->isVisible(); }, 5'000));
  view_.reset();

  // A refused fetch keeps what the feed held: an empty inbox says so.
  backend.fault({{"route", "GET /notifications"}, {"mode", "status"}, {"status", 500}});
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/AnnouncementsPage.qml")), {420, 760});
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("announcementsEmpty")->isVisible(); }, 10'000));
  EXPECT_EQ(text("announcementsEmptyText"), tr("announcements_empty"));

  const auto notice = [](int id, bool read) {
    Json n{{"id", id},
           {"title", "Notice " + std::to_string(id)},
           {"created_at", "2026-03-05T10:00:00Z"}};
    if (read) n["read_at"] = "2026-03-06T10:00:00Z";
    return n;
  };
  backend.patchAccount(
      {{"answers",
        {{"notifications",
          {{"notifications", Json::array({notice(5, false),
                                          notice(4, true),
                                          notice(3, false),
                                          {{"id", "x"}, {"title", "no id"}}})}}}}}});
  auto* inbox = root()->findChild<AnnouncementsPageState*>();
  ASSERT_NE(inbox, nullptr);
  inbox->refresh();
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("inbox-title-push:3") != nullptr; }, 10'000));
  EXPECT_EQ(ServerNotifications::unread().value(), 2) << "no count given: the unread items";
  EXPECT_EQ(ServerNotifications::items().value().size(), 3u) << "the item without an id is dropped";
  EXPECT_TRUE(text("inbox-when-push:5").startsWith("Mar 5, "))
      << text("inbox-when-push:5").toStdString();
}

async::Task<> settingsShown(async::Task<QVariant> page) {
  co_await std::move(page);
}

// The bar's settings button opens the settings page in a navigator over the
// home page; its back arrow returns there, and its sign-out shows while
// signed in.
TEST_F(HomeServiceList, SettingsButtonOpensTheSettingsPageAndItsBackReturns) {
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->services().size() == 7; }, 10'000));
  const QString appBase = useSourceRouteFrame();
  QQuickItem* host = nullptr;
  NavigatorState* navigator = nullptr;
  state->pushSettingsPage = [&, firstUrl = blankPage()] {
    host = new QQuickItem(root());
    host->setZ(10);  // a pushed route lies above the whole page, its bar too
    QQmlEngine::setContextForObject(host, qmlContext(root()));
    host->setSize(root()->size());
    navigator = new NavigatorState(host);
    async::detach(navigator->push("First", {firstUrl, {}}));
    PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/SettingsPage.qml")),
                  {{"home", QVariant::fromValue<QObject*>(state)}}};
    return settingsShown(navigator->push(QStringLiteral("Settings Page"), std::move(page)));
  };
  click("homeSettingsButton");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return navigator != nullptr && findIn(navigator->currentPage(), "settingsBack"); },
      5'000));
  QQuickItem* settings = navigator->currentPage();
  EXPECT_TRUE(findIn(settings, "settings-delete-account")->isVisible());
  QQuickItem* back = findIn(settings, "settingsBack");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return back->mapToScene(QPointF(0, 0)).x() >= 0 && back->mapToScene({0, 0}).x() < 60;
      },
      3'000))
      << "the page did not slide in";
  ASSERT_TRUE(tolvan::testing::clickPlaced(back));
  EXPECT_TRUE(QTest::qWaitFor([&] { return navigator->depth() == 1; }, 5'000))
      << "the back arrow stayed";
  state->pushSettingsPage = nullptr;
  delete host;
  appQmlBase() = appBase;
}

// Every control a user sees on the home page does something when clicked: it
// opens a page or a menu, moves the sheet, changes the selection, the source
// filter, the card slot or the connection, or asks the backend.
class HomeControls : public HomeServiceList {
 protected:
  void TearDown() override {
    if (state_) {
      state_->pushPage = nullptr;
      state_->pushSettingsPage = nullptr;
    }
    HomeServiceList::TearDown();
  }
  HomePageState* openHome() {
    open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
    state_ = root()->property("homeState").value<HomePageState*>();
    EXPECT_NE(state_, nullptr);
    if (state_ == nullptr) return nullptr;
    state_->pushPage = [this](QString route, PageSpec) {
      routes_.push_back(route);
      return guestPageClosed();
    };
    state_->pushSettingsPage = [this] {
      routes_.push_back(QStringLiteral("Settings Page"));
      return settingsClosed();
    };
    return state_;
  }
  std::vector<QObject*> openPopups() const {
    std::vector<QObject*> open;
    for (QObject* o : view_->findChildren<QObject*>())
      if (o->inherits("QQuickPopup") && o->property("visible").toBool()) open.push_back(o);
    for (QObject* o : root()->findChildren<QObject*>())
      if (o->inherits("QQuickPopup") && o->property("visible").toBool()) open.push_back(o);
    return open;
  }
  // What a click may change.
  auto effects() {
    QQuickItem* sheet = find("locationSheet");
    return std::make_tuple(routes_.size(), sheet->property("size").toDouble(),
                           state_->selectedIndex(), state_->vpnSource(), state_->homeCard(),
                           state_->noticeText(), state_->homeErrorText(),
                           static_cast<int>(state_->connectState_), MyVPN::intentRevision,
                           backend.loggedTargets().size(), openPopups().size(),
                           // The assistant's trigger opens its panel, which lies outside this page.
                           QelController::instance().isOpen());
  }
  static QString nameOf(QQuickItem* item) {
    QString path;
    for (QQuickItem* i = item; i != nullptr; i = i->parentItem())
      if (!i->objectName().isEmpty()) path += i->objectName() + QStringLiteral("<");
    return path + QString::fromLatin1(item->metaObject()->className());
  }
  // Clicks each clickable item a user reaches (mouse areas and buttons, visible and enabled,
  // less the page-wide areas that only collapse the sheet) and expects an effect; answers how
  // many it clicked.
  size_t clickEveryControl() {
    QQuickItem* sheet = find("locationSheet");
    QQuickItem* list = find("homeLocations");
    std::vector<QPointer<QQuickItem>> controls;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (!item->isVisible() || !item->isEnabled()) return;
      const bool clickable =
          (item->inherits("QQuickMouseArea") || item->inherits("QQuickAbstractButton")) &&
          item->acceptedMouseButtons() != Qt::NoButton;
      const bool pageWide = item->width() >= root()->width() - 1 && item->height() >= 100;
      if (clickable && !pageWide && item->width() > 0 && item->height() > 0)
        controls.emplace_back(item);
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(root());
    size_t clicked = 0;
    for (const QPointer<QQuickItem>& control : controls) {
      if (!control || !control->isVisible() || !control->isEnabled()) continue;
      const QString name = nameOf(control);
      // From the collapsed sheet, where the last click may have moved it.
      QMetaObject::invokeMethod(sheet, "collapse");
      // A tap on the selected location selects what is selected already.
      if (state_->selectedService() &&
          name.contains(QStringLiteral("vpn-service-") +
                        QString::fromStdString(state_->selectedService()->id) + "<") &&
          !name.contains(QStringLiteral("trailing")))
        continue;
      const auto centre = [&] {
        return control->mapToScene(QPointF(control->width() / 2, control->height() / 2));
      };
      // The collapse slides the sheet: read its controls once it holds still.
      QPointF last(-1, -1);
      (void)QTest::qWaitFor(
          [&] {
            const QPointF now = centre();
            const bool still = now == last;
            last = now;
            if (!still) QTest::qWait(50);
            return still;
          },
          3'000);
      // Into view when it lies in the sheet's list.
      if (list->isVisible() && list->isAncestorOf(control)) {
        auto* content = list->property("contentItem").value<QQuickItem*>();
        const double y = control->mapToItem(content, QPointF(0, 0)).y();
        const double most =
            std::max(0.0, list->property("contentHeight").toDouble() - list->height());
        list->setProperty("contentY", std::clamp(y - 8, 0.0, most));
        const QRectF shown = tolvan::testing::sceneRect(list);
        if (!QTest::qWaitFor([&] { return shown.contains(centre()); }, 1'000)) continue;
      }
      if (!QRectF(QPointF(0, 0), root()->size()).contains(centre())) continue;
      const auto before = effects();
      QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, centre().toPoint());
      ++clicked;
      EXPECT_TRUE(QTest::qWaitFor([&] { return effects() != before; }, 3'000))
          << name.toStdString() << " did nothing";
      for (QObject* popup : openPopups()) QMetaObject::invokeMethod(popup, "close");
      EXPECT_TRUE(QTest::qWaitFor([&] { return openPopups().empty(); }, 2'000))
          << name.toStdString();
    }
    return clicked;
  }

  HomePageState* state_ = nullptr;
  std::vector<QString> routes_;
};

TEST_F(HomeControls, EveryControlOfTheSignedInHomeDoesSomething) {
  HomePageState* state = openHome();
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->services().size() == 7; }, 10'000));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return find("vpn-service-201") != nullptr && find("powerButton")->width() > 100; },
      5'000));
  // A press that cannot connect (no core runs here) opens the sheet for another choice.
  QQuickItem* sheet = find("locationSheet");
  const double collapsed = sheet->property("size").toDouble();
  click(QStringLiteral("powerButton"));
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return sheet->property("size").toDouble() > collapsed; }, 3'000))
      << "the sheet stayed down";
  EXPECT_GT(clickEveryControl(), 8u);
}

TEST_F(HomeControls, EveryControlOfTheGuestHomeDoesSomething) {
  services::MyAPI::accessToken.reset();
  HomePageState* state = openHome();
  ASSERT_NE(state, nullptr);
  // Laid out: the ring at its size, the sign-in buttons at theirs.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return find("guestAuthActions")->isVisible() && find("guestLogin")->width() > 40 &&
               find("powerButton")->width() > 100;
      },
      5'000));
  EXPECT_GE(clickEveryControl(), 4u) << "the ring, the gear and the two sign-in buttons";
  EXPECT_GE(std::count(routes_.begin(), routes_.end(), QStringLiteral("Sign Up Page")), 3)
      << "the sign-up button, the ring and the gear; routes: "
      << QStringList(routes_.begin(), routes_.end()).join(", ").toStdString();
}

}  // namespace
}  // namespace tolvan::app
