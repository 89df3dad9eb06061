// The real home page QML with its view model in an offscreen window: it
// loads without a QML warning, shows what its state says, and each phase of
// the ring is saved as a screenshot. Its own program run: no other screen's
// leftovers share its event loop.

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QTemporaryDir>
#include <cmath>
#include <ctime>

#include "app/features/checkout/purchase_entry.h"
#include "app/features/orvix/orvix_vpn_protocol.h"
#include "app/localization/translations.h"
#include "app/pages/home_page.h"
#include "app/pages/home_page_internal.h"
#include "app/pages/pages_module.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/app_action_events.h"
#include "app/services/autofix_trigger.h"
#include "app/services/free_vpn_connection.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/session_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/suspended_notice_dismissals.h"
#include "app/services/translate.h"
#include "app/widgets/home/status_design.h"
#include "app/widgets/suspended_services.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "testbed/backend/backend.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/services/vpn_protocol/protocol_fixtures.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

const QString kShots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/pages");

class HomeScreen : public testing::QmlViewFixture {
 protected:
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    services::translator() = [](const QString& key) { return app::tr(key); };
    // The program asks the tunnel core before its first page, and the page
    // picks its protocol by the answer. No runner answers here: the core is
    // known missing before any page opens, whichever test runs first.
    async::waitFor(orvix::OrvixVPNProtocol::nativeAvailable());
    ASSERT_TRUE(orvix::OrvixVPNProtocol::nativeUnavailable());
  }
  QQuickView* open(const QUrl& url, QSize size) {
    return show(url, size, [](QQmlEngine& engine) { installPages(engine); });
  }
  QString textOf(const char* name) { return find(name)->property("text").toString(); }
  QString text(const char* name) { return textOf(name); }
  // A status line as the page shows it in the running language.
  QString status(const char* key) {
    return Translations::instance().strings().value(key).toString().toUpper();
  }
};

// The real home page with its state: the list, the status and the error line
// follow the state; each phase of the ring is saved as a screenshot.
TEST_F(HomeScreen, FollowsItsState) {
  // No engine runs here: the page's status reads find every engine down.
  MyVPN::driverFactory = [](vpn::VPNProtocolType) { return DriverPtr(); };
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 760});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_NE(state, nullptr);
  ASSERT_FALSE(status("vpn_status_protected").isEmpty());
  EXPECT_EQ(textOf("homeStatus"), status("vpn_status_not_protected"));
  EXPECT_FALSE(find("homeLocation")->isVisible());

  auto service = vpn::fixtures::service(vpn::fixtures::fullService());
  service.location = "Amsterdam";
  state->setServices({service});
  EXPECT_TRUE(find("homeLocation")->isVisible());
  EXPECT_TRUE(textOf("homeLocation").startsWith(QStringLiteral("Amsterdam · ")));
  shoot(kShots, "home_idle");

  state->connectState_ = ConnectState::connecting;
  Q_EMIT state->changed();
  EXPECT_EQ(textOf("homeStatus"), status("vpn_status_connecting"));
  shoot(kShots, "home_connecting");

  state->connectState_ = ConnectState::connect;
  state->setHomeError(QStringLiteral("disconnect_stop_unconfirmed"));
  Q_EMIT state->changed();
  EXPECT_EQ(textOf("homeStatus"), status("vpn_status_protected"));
  EXPECT_EQ(textOf("homeError"), QStringLiteral("disconnect_stop_unconfirmed"));
  shoot(kShots, "home_connected");

  // A refused VPN permission offers to try again and the system's settings.
  EXPECT_FALSE(find("homeVpnPermissionActions")->isVisible());
  state->connectState_ = ConnectState::disconnect;
  state->setHomeError(home::tr_("vpn_permission_denied"), std::nullopt, true);
  Q_EMIT state->changed();
  EXPECT_TRUE(find("homeVpnPermissionActions")->isVisible());
  EXPECT_TRUE(find("home-vpn-perm-retry")->isVisible());
  EXPECT_TRUE(find("home-vpn-perm-settings")->isVisible());
  shoot(kShots, "home_vpn_permission");
  view_.reset();
  MyVPN::resetForTesting();
}

// The accent design's status line in each phase: colour, mark and text.
TEST_F(HomeScreen, StatusLocationRowFollowsThePhase) {
  open(QUrl::fromLocalFile(QStringLiteral(PAGES_TEST_QML_DIR "/status_row.qml")), {420, 80});
  QQuickItem* row = find("statusRow");
  ASSERT_NE(row, nullptr);
  const auto line = [&] { return text("vpn-status-location-row-text"); };
  row->setProperty("address", "198.51.100.7");
  EXPECT_EQ(line(), tr("vpn_status_not_connected") + " · 198.51.100.7");
  shoot(kShots, "status_row_off");
  row->setProperty("phase", "connecting");
  EXPECT_EQ(line(), tr("connect_label_busy_connecting") + " · 198.51.100.7");
  shoot(kShots, "status_row_connecting");
  row->setProperty("phase", "on");
  row->setProperty("connectedTime", "1:05");
  EXPECT_EQ(line(), tr("vpn_status_connected") + " · 1:05 · 198.51.100.7");
  EXPECT_EQ(row->property("tint").value<QColor>(), QColor("#3ddc84"));
  shoot(kShots, "status_row_on");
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
    services::ActiveServicesCacheService::install(
        {[p = dir.path()] { return std::optional<QString>(p); },
         std::make_shared<sys::MemorySecureStore>()});
    const Json account = testbed::Backend::homeAccount(std::time(nullptr));
    backend.patchAccount({{"services", account["services"]}, {"suspended", account["suspended"]}});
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
    services::ApiDeployment::current().baseOverride.clear();
    services::ApiEndpoint::resetForTesting();
    services::MyAPI::setSessionStoreForTesting(nullptr);
    services::MyAPI::resetForTesting();
    services::ActiveServicesCacheService::install({});
    MyVPN::resetForTesting();
  }
  int servicesReads() {
    int n = 0;
    for (const auto& target : backend.loggedTargets())
      if (target.rfind("/services/active", 0) == 0) ++n;
    return n;
  }
  // Scrolls the sheet so that the item shows, and answers it.
  QQuickItem* reveal(const char* name) {
    QTest::qWait(50);  // the sheet lays out what the last change built
    QQuickItem* item = find(name);
    EXPECT_NE(item, nullptr) << name;
    auto* sheet = find("homeLocations");
    if (item == nullptr || sheet == nullptr) return item;
    auto* content = sheet->property("contentItem").value<QQuickItem*>();
    const double y = item->mapToItem(content, QPointF(0, 0)).y();
    const double most =
        std::max(0.0, sheet->property("contentHeight").toDouble() - sheet->height());
    sheet->setProperty("contentY", std::clamp(y - 8, 0.0, most));
    QTest::qWait(30);
    return item;
  }
  tolvan::testing::TestbedBackend backend;
  QTemporaryDir dir;
};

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
  EXPECT_EQ(state->suspendedNotice().value("title").toString(), "2 VPNs are paused");
  EXPECT_EQ(state->suspendedNotice().value("renewId").toString(), "301");
  EXPECT_TRUE(find("suspended-banner-show")->isVisible());
  EXPECT_EQ(text("suspended-price-301"), "9.50 USD");
  EXPECT_FALSE(find("suspended-renew-303")->isVisible()) << "a restoring service only refreshes";
  EXPECT_TRUE(find("suspended-reload-303")->isVisible());
  EXPECT_TRUE(find("suspended-delete-note")->isVisible());
  shoot(kShots, "home_services_grouped");
  reveal("suspended-section-title");
  shoot(kShots, "home_suspended_section");

  reveal("suspended-banner");
  click(QStringLiteral("suspended-banner-dismiss"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !find("suspended-banner")->isVisible(); }, 2'000));
  const auto stored =
      async::waitFor(SharedPreferences::getInstance())->getString("suspended_notice_dismissed");
  ASSERT_TRUE(stored);
  const auto map = nlohmann::json::parse(stored->toStdString());
  EXPECT_TRUE(map.contains("301") && map.contains("302") && !map.contains("303"));
  shoot(kShots, "home_suspended_dismissed");
}

TEST_F(HomeServiceList, DeleteButtonRemovesAStoppedServiceOnTheBackend) {
  StoppedVpnDeletion::confirm = [](QQuickItem*, std::string) -> async::Task<std::optional<bool>> {
    co_return true;
  };
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->suspendedServices_.size() == 3; }, 10'000));
  EXPECT_FALSE(reveal("suspended-delete-302")->isEnabled()) << "302 cannot be deleted";
  reveal("suspended-delete-301");
  click(QStringLiteral("suspended-delete-301"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->suspendedServices_.size() == 2; }, 10'000));
  EXPECT_EQ(backend.account()["suspended"].size(), 2u);
  EXPECT_EQ(find("suspended-row-301"), nullptr);
  EXPECT_EQ(state->noticeText(), tr("suspended_deleted_message"));
  StoppedVpnDeletion::confirm = {};
  reveal("suspended-section-title");
  shoot(kShots, "home_suspended_deleted");
}

TEST_F(HomeServiceList, FreeTierEntryIsListedButNeverCached) {
  const Json account = testbed::Backend::homeAccount(std::time(nullptr));
  backend.patchAccount(
      {{"services", Json::array({account["services"][0], account["services"][2]})},
       {"answers",
        {{"free-vpn/capabilities",
          {{"available", true},
           {"limits", {{"free_expires_at", "2027-02-01"}}},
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
  shoot(kShots, "home_free_entry");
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
  reveal("server-list-reload");
  click(QStringLiteral("server-list-reload"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->refreshingServices(); }, 2'000));
  QTest::qWait(100);
  EXPECT_FALSE(findIn(find("server-list-reload"), "textByIconControl")->isEnabled())
      << "no second reload while one runs";
  shoot(kShots, "home_reloading");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state->refreshingServices(); }, 10'000));
  EXPECT_EQ(servicesReads(), before + 1);
  ASSERT_EQ(state->services().size(), 1u);
  EXPECT_EQ(state->services()[0].location, "Tampere");
  // A selected shared plan names the reload after shared VPNs.
  EXPECT_EQ(state->reloadLabel(), tr("shared_vpn_refresh_list"));
  EXPECT_TRUE(find("vpn-group-header-shared")->isVisible()) << "one non-personal group is boxed";
  shoot(kShots, "home_reloaded_shared");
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
  shoot(kShots, "home_speed_limit_line");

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
  shoot(kShots, "home_autofix_card");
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
  const QString dir = kShots + "/designs";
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
      // what the sheet holds (147 has been seen), so only a ring laid out at
      // a real size is asked for.
      EXPECT_TRUE(QTest::qWaitFor([&] { return ring->width() > 120; }, 3'000))
          << name.toStdString();
      const QImage image = shoot(dir, name);
      const QRectF box = ring->mapRectToScene(QRectF(0, 0, ring->width(), ring->height()));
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
    services::AppActionEvents::clearForTesting();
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
    for (const auto& e : services::AppActionEvents::recent())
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
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("freeUpsellPrice")->isVisible(); }, 5'000));
  EXPECT_EQ(text("freeUpsellPrice"), tr("free_upsell_shared_month").replace("{price}", "$4.99"));
  EXPECT_EQ(text("freeUpsellSpeed"), tr("free_upsell_speed").replace("{speed}", "400"));
  EXPECT_TRUE(find("freeHomeUpgradeStrip")->isVisible());
  EXPECT_FALSE(find("freeHomeContinueButton")->isVisible());
  EXPECT_FALSE(find("free-upsell-trial")->isVisible()) << "no trial offer";
  reveal("freeUpsellCard");
  shoot(kShots, "home_free_upsell");

  const int capabilityReads = reads("/free-vpn/capabilities");
  const int serviceReads = servicesReads();
  const int epoch = state->listEpoch_;
  reveal("free-upsell-shared");
  click(QStringLiteral("free-upsell-shared"));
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
  reveal("freeHomeUpgradeStrip");
  click(QStringLiteral("freeHomeUpgradeStrip"));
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
  EXPECT_TRUE(find("freeHomeContinueButton")->isVisible());
  EXPECT_FALSE(find("freeHomeUpgradeStrip")->isVisible());
  EXPECT_FALSE(find("freeUpsellCard")->isVisible()) << "the policy turned the card off";
  shoot(kShots, "home_free_ended");
  reveal("freeHomeContinueButton");
  click(QStringLiteral("freeHomeContinueButton"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return entries.size() == 1; }, 10'000));
  EXPECT_EQ(entries[0].first.tab, PurchaseTab::shared);
  EXPECT_EQ(events("free_upsell_click").back()["placement"], "home_ended");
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
  reveal("free-upsell-compare");
  click(QStringLiteral("free-upsell-compare"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("freeComparePlansDialog") != nullptr; }, 5'000));
  QTest::qWait(300);
  shoot(kShots, "home_free_compare");
  click(QStringLiteral("free_pre_offer_personal_cta"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !routes.empty(); }, 5'000));
  EXPECT_EQ(routes[0], QStringLiteral("Add New Server Page"));
  EXPECT_TRUE(entries.empty()) << "the personal plan is no shared purchase";
  EXPECT_EQ(events("free_upsell_click").back()["target"], "compare");

  std::vector<QString> trials;
  QObject::connect(state, &HomePageState::trialRequested,
                   [&trials](const QString& source) { trials.push_back(source); });
  EXPECT_FALSE(find("free-upsell-trial")->isVisible());
  state->trialOfferShown_ = true;
  Q_EMIT state->changed();
  reveal("free-upsell-trial");
  EXPECT_TRUE(find("free-upsell-trial")->isVisible());
  click(QStringLiteral("free-upsell-trial"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !trials.empty(); }, 5'000));
  EXPECT_EQ(trials[0], "free_home_card");
}

// The free problem sheet over the home page: the actions that fit the
// reason, and "connect here" asks the next allocation to take over.
TEST_F(HomeFreeTier, ProblemSheetOffersTheActionsOfItsReason) {
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/HomePage.qml")), {420, 900});
  auto* state = root()->property("homeState").value<HomePageState*>();
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->services().size() == 1; }, 10'000));
  services::FreeVpnConnection::resetForTesting();
  const services::FreeVpnError error{QStringLiteral("free_session_other_device"),
                                     QStringLiteral("Free VPN is in use on another device")};
  async::detach(state->showFreeProblem(error, state->services()[0]));
  QQuickItem* sheet = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (sheet = find("freeProblemCard")) != nullptr && sheet->isVisible(); }, 5'000));
  QTest::qWait(300);
  EXPECT_EQ(text("freeProblemMessage"), error.message);
  std::map<std::string, bool> shown;
  for (const char* action : {"free_action_connect_here", "free_action_sign_in",
                             "free_action_try_shared", "free_action_compare", "free_action_retry"})
    shown[action] = find(action)->isVisible();
  EXPECT_EQ(shown, (std::map<std::string, bool>{{"free_action_compare", true},
                                                {"free_action_connect_here", true},
                                                {"free_action_retry", false},
                                                {"free_action_sign_in", false},
                                                {"free_action_try_shared", false}}));
  shoot(kShots, "home_free_problem");
  click(QStringLiteral("free_action_connect_here"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !events("free_takeover_click").empty(); }, 5'000));
  EXPECT_EQ(events("free_takeover_click")[0]["placement"], "home");
  EXPECT_TRUE(services::FreeVpnConnection::consumeTakeoverRequest());
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("freeProblemCard") == nullptr; }, 5'000));
  services::FreeVpnConnection::resetForTesting();
}

// The change-location page lists the catalogue's countries under the
// account's scope, with the free row where the opener puts it.
TEST_F(HomeFreeTier, ChangeLocationPageListsTheCatalogue) {
  open(QUrl::fromLocalFile(QStringLiteral(PAGES_TEST_QML_DIR "/change_location.qml")), {420, 760});
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("location-9") != nullptr; }, 10'000));
  EXPECT_NE(find("location-7"), nullptr);
  EXPECT_TRUE(find("change-location-free-top")->isVisible());
  EXPECT_FALSE(find("change-location-free-bottom")->isVisible());
  EXPECT_EQ(reads("/packages/full-list"), 1);
  shoot(kShots, "change_location");
}

}  // namespace
}  // namespace tolvan::app
