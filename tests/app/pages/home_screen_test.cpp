// The real home page QML with its view model in an offscreen window: it
// loads without a QML warning, shows what its state says, and each phase of
// the ring is saved as a screenshot. Its own program run: no other screen's
// leftovers share its event loop.

#include <gtest/gtest.h>

#include "app/localization/translations.h"
#include "app/pages/home_page.h"
#include "app/pages/home_page_internal.h"
#include "app/pages/pages_module.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/translate.h"
#include "platform/async/wait.h"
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
  }
  QQuickView* open(const QUrl& url, QSize size) {
    return show(url, size, [](QQmlEngine& engine) { installPages(engine); });
  }
  QString textOf(const char* name) { return find(name)->property("text").toString(); }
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

}  // namespace
}  // namespace tolvan::app
