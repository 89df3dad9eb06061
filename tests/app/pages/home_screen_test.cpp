// The real home page QML with its view model in an offscreen window: it
// loads without a QML warning, shows what its state says, and each phase of
// the ring is saved as a screenshot. Its own program run: no other screen's
// leftovers share its event loop.

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <cmath>

#include "app/localization/translations.h"
#include "app/pages/home_page.h"
#include "app/pages/pages_module.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/translate.h"
#include "app/widgets/home/status_design.h"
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
  view_.reset();
  MyVPN::resetForTesting();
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
      const QImage image = shoot(dir, name);
      QQuickItem* ring = find("powerButton");
      ASSERT_NE(ring, nullptr);
      const QRectF box = ring->mapRectToScene(QRectF(0, 0, ring->width(), ring->height()));
      const qreal ratio = image.width() / double(view_->width());
      const QRect area = QRectF(box.topLeft() * ratio, box.size() * ratio).toRect();
      ASSERT_GT(area.width(), 150) << name.toStdString();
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

}  // namespace
}  // namespace tolvan::app
