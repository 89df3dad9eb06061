// The sharing pages drawn in an offscreen window against a scripted local
// backend: the share VPN page with its QR code and after a refused link,
// the sharing page's tabs with a measured load card, cards and badges, the
// share speed limit page with its device states, and the load card of a
// service's settings in each zone. Each state is kept as a screenshot.

#include <gtest/gtest.h>

#include <QQmlContext>
#include <QQuickView>
#include <QTest>

#include "app/pages/pages_module.h"
#include "app/pages/settings/server_settings_page.h"
#include "app/pages/settings/share_speed_limit_page.h"
#include "app/pages/settings/share_vpn_page.h"
#include "app/pages/settings/sharing_page.h"
#include "app/services/protocol_artifact_exporter.h"
#include "app/utils/qml_urls.h"
#include "tests/app/pages/pages_backend.h"
#include "tests/app/support/placed_click.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using nlohmann::json;
using tolvan::testing::ServerReply;
using tolvan::testing::ServerRequest;

// Drives the sharing pages' models and their QML in an offscreen window, with HTTP replies
// scripted per test. Where a page fetches data, the test first assigns `answer`, then builds the
// model, and `open()` loads the QML with that model as its `model` property. `settle()` then runs
// the event loop until the model is idle or a named item is visible, since replies and drawing
// arrive asynchronously. Items are looked up by object name, and a screenshot is kept once the
// state has been reached.
const QString kSharingShots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/sharing");

// Wraps the payload in the success envelope these handlers share, so a test spells out just the
// `data` part.
ServerReply sharingOk(const json& data) {
  return ServerReply::json(200, {{"status", "success"}, {"data", data}});
}

// Only the two percentages vary. The hourly series is fixed, so `loadOf(20, 45)` still holds an
// hour of 90, and a check must not expect the bars to agree with the peak passed in.
json loadOf(int now, int peak) {
  return {{"guests", 3},
          {"guests_today", 5},
          {"measured", true},
          {"now_pct", now},
          {"peak_24h_pct", peak},
          {"hourly", {-1, 10, 30, 55, 62, 70, 90, 40, 12, -1, 5, 20}},
          {"orvix_count_semantics", "distinct_non_revoked_keys_rolling_24h"},
          {"orvix_key_limit", 3},
          {"orvix_key_window_hours", 24},
          {"orvix_keys_used", 2}};
}

// Points the process-wide QML base at the app's QML directory for one test and puts the old value
// back afterwards, so that later tests in the same binary see the base they started with.
class SharingScreens : public tolvan::testing::PagesBackendOn<tolvan::testing::QmlViewFixture> {
 protected:
  void SetUp() override {
    tolvan::testing::PagesBackendOn<tolvan::testing::QmlViewFixture>::SetUp();
    signIn();
    savedBase_ = appQmlBase();
    // The accessor returns a reference, so this assignment changes the base for the whole process;
    // the old value has to be saved first.
    appQmlBase() = QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString();
  }
  void TearDown() override {
    // The backend and the view are torn down while the QML base still points at the test's
    // directory; it is restored last.
    tolvan::testing::PagesBackendOn<tolvan::testing::QmlViewFixture>::TearDown();
    appQmlBase() = savedBase_;
  }
  QString savedBase_;
  // `model` is passed as a plain pointer and stays the caller's. The set-up callback is the place
  // for initial properties because QQuickView applies them when it creates the root object, so
  // setting them after loading would have no effect.
  void open(const char* page, QObject* model, QSize size = {420, 1100}) {
    show(QUrl(QStringLiteral("qrc:/Tolvan/Pages/") + page), size, [&](QQmlEngine& engine) {
      installPages(engine);
      // Defines the name `navigator` in the page's context as null, so QML that mentions it finds
      // a value although no navigator runs here.
      engine.rootContext()->setContextProperty("navigator", nullptr);
      view_->setInitialProperties({{"model", QVariant::fromValue(model)}});
    });
  }
  // `isVisible()` is the effective visibility, so an item under a hidden parent counts as not
  // shown. A missing item also gives false, which means `EXPECT_FALSE(shown(...))` passes for an
  // item that was never created.
  bool shown(const char* name) const {
    QQuickItem* item = find(name);
    return item != nullptr && item->isVisible();
  }
  // Processes events for up to 20 seconds until the condition holds. A timeout is recorded as a
  // failure but does not end the test, so the checks that follow still report which items are
  // missing.
  void settle(const std::function<bool()>& done) {
    EXPECT_TRUE(QTest::qWaitFor(done, 20'000));
  }
};

TEST_F(SharingScreens, ShareVpnPageShowsTheLinkOrItsRefusal) {
  bool refuse = false;
  // Captures `refuse` by reference, so the same handler grants a link to the first page and
  // refuses the second once the flag is flipped.
  answer = [&refuse](const ServerRequest& r) {
    if (r.method == "POST") {
      if (refuse) return ServerReply::json(409, {{"status", "error"}, {"error_code", "share_limit"}});
      return sharingOk({{"id", 7}, {"url", "https://tolvan.example/s/AbCdEfGhIjKlMnOpQrStUvWxYz012345"}});
    }
    // The innermost braces make an object and the pair around it an array, so `shares` is a list
    // with one entry.
    return sharingOk({{"shares", {{{"id", 1}, {"scope", "account"}}}}});
  };
  json svc = {{"id", "svc-1"}, {"location", "Berlin"}, {"ipv4", "198.51.100.7"}};
  ShareVpnPageModel page(*models::ActiveService::fromJson(svc));
  open("ShareVpnPage.qml", &page);
  // The model can finish before the QR code is drawn, so both conditions are awaited.
  settle([&] { return !page.creating() && shown("share-qr"); });
  EXPECT_TRUE(shown("share-scope-switch"));
  shoot(kSharingShots, "share_vpn_qr");

  // A refusal keeps a link shown before; a page without one offers a new link.
  refuse = true;
  // The first window goes away before the second page is built, so the lookups below can only find
  // items of the refused page.
  view_.reset();
  // Built without a service, unlike the first page; the scope switch seen there is expected to be
  // absent here.
  ShareVpnPageModel refused(std::nullopt);
  open("ShareVpnPage.qml", &refused);
  settle([&] { return !refused.creating() && shown("share-retry"); });
  EXPECT_EQ(refused.error(), tr("share_limit_reached"));
  EXPECT_FALSE(shown("share-scope-switch"));
  // The copy button exists but is disabled, so it is looked up directly; `shown()` would not tell
  // the two states apart.
  EXPECT_FALSE(find("share-copy-link")->isEnabled());
  shoot(kSharingShots, "share_vpn_refused");
}

TEST_F(SharingScreens, SharingPageTabsCardsAndLoad) {
  answer = [](const ServerRequest& r) {
    // An exact match, so that `/api/shares/incoming` falls through to its own branch. Branch order
    // matters too: a path under `/api/services` is answered there even if it contains
    // `/speed-limit`.
    if (r.path == "/api/shares")
      return sharingOk(
          {{"shares",
            {{{"id", 5}, {"scope", "service"}, {"grantee_email_masked", "a***@example.test"},
              {"service_id", "svc-1"}, {"service_location", "Berlin"},
              {"last_used_at", "2025-12-30T10:15:00Z"},
              {"speed_limit", {{"mode", "limit"}, {"download_kbps", 5000}, {"upload_kbps", 2000}}}}}},
           {"invites", {{{"id", 8}, {"scope", "account"}, {"invited_email_masked", "f***@x.io"}}}}});
    if (r.path == "/api/shares/incoming")
      return sharingOk({{"shares",
                         {{{"id", 3}, {"scope", "service"}, {"owner_email_masked", "o***@x.io"},
                           {"services", {{{"id", "g1"}, {"location", "Oslo"}}}},
                           {"speed_limit", {{"download_kbps", 3000}}}}}}});
    if (r.path.startsWith("/api/services"))
      return ServerReply::json(
          200, {{"status", "success"},
                {"data", {{{"id", "svc-1"}, {"location", "Berlin"}, {"share_load", loadOf(72, 90)}}}}});
    // Feeds `speedLimitAvailable()`, which the wait below depends on.
    if (r.path.contains("/speed-limit")) return sharingOk({{"available", true}});
    return ServerReply::json(404, {{"status", "error"}});
  };
  SharingPageModel page(false, std::nullopt);
  open("SharingPage.qml", &page);
  // The shares and the speed limit's availability come from separate replies that may arrive in
  // either order, so the wait covers both before anything is checked.
  settle([&] { return !page.loading() && page.speedLimitAvailable() && shown("sharing-card-5"); });
  EXPECT_TRUE(shown("share-load-card"));
  // The load is 72 now, so the buy button is expected; the zone test below expects it at 70 and 92
  // but not at 20.
  EXPECT_TRUE(shown("share-load-buy"));
  // The number at the end of an item's name is the id from the reply: 5 is the outgoing share, 8
  // the invite and 3 the incoming share.
  EXPECT_TRUE(shown("sharing-speed-badge-5"));
  EXPECT_TRUE(shown("sharing-speed-limit-5"));
  EXPECT_TRUE(shown("sharing-invite-8"));
  shoot(kSharingShots, "sharing_outgoing");
  page.setIncoming(true);
  settle([&] { return shown("sharing-incoming-3"); });
  EXPECT_TRUE(shown("sharing-incoming-speed-3"));
  shoot(kSharingShots, "sharing_incoming");
}

TEST_F(SharingScreens, SpeedLimitPageDrawsTheEditorsAndDeviceStates) {
  // Every request gets this one reply, whatever its path. The second device has no service name
  // and no effective limit, so its row is drawn from a sparse entry.
  answer = [](const ServerRequest&) {
    return sharingOk(
        {{"available", true},
         {"guest", {{"speed_limit", {{"mode", "limit"}, {"download_kbps", 8000}}}}},
         {"devices",
          {{{"device_id", "d1"}, {"label", "Laptop"}, {"service_name", "Berlin"},
            {"status", {{"state", "applied"}}}, {"effective", {{"download_kbps", 8000}}}},
           {{"device_id", "d2"}, {"label", "Phone"}, {"status", {{"state", "unsupported"}}}}}}});
  };
  models::OutgoingShare share = models::OutgoingShare::fromJson(
      {{"id", 5}, {"scope", "service"}, {"grantee_email_masked", "a***@example.test"}});
  ShareSpeedLimitPageModel page(share, "svc-1", "Berlin", {});
  open("ShareSpeedLimitPage.qml", &page);
  // `d2` is the last device in the reply.
  settle([&] { return !page.loading() && shown("speed-limit-device-d2"); });
  EXPECT_TRUE(shown("speed-limit-guest-editor"));
  EXPECT_TRUE(shown("speed-limit-guest-download"));
  // Compared with the helper's text rather than a literal, so a change of wording does not break
  // the test.
  EXPECT_EQ(find("speed-limit-device-state-d2")->property("text").toString(),
            speedLimitStateText(SpeedLimitState::unsupported));
  shoot(kSharingShots, "speed_limit_page");
}

// The device sheet lies over the device list: a press on its chips must not
// also reach the row under it, which would swap the sheet's device.
TEST_F(SharingScreens, APressInTheDeviceSheetStaysInTheSheet) {
  answer = [](const ServerRequest&) {
    json devices = json::array();
    // Fourteen rows make the list long enough to run on beneath the sheet; the overlap is verified
    // further down rather than assumed.
    for (int i = 1; i <= 14; ++i)
      devices.push_back({{"device_id", "d" + std::to_string(i)},
                         {"label", "Laptop " + std::to_string(i)},
                         {"status", {{"state", "applied"}}}});
    return sharingOk({{"available", true}, {"devices", devices}});
  };
  models::OutgoingShare share = models::OutgoingShare::fromJson({{"id", 5}, {"scope", "service"}});
  ShareSpeedLimitPageModel page(share, "svc-1", "Berlin", {});
  open("ShareSpeedLimitPage.qml", &page);
  settle([&] { return !page.loading() && shown("speed-limit-device-d1"); });
  // Opens the sheet for `d1`, whose label is "Laptop 1"; the last check relies on that name.
  ASSERT_TRUE(tolvan::testing::clickPlaced(find("speed-limit-device-d1")));
  settle([&] { return shown("speed-limit-device-mode-unlimited"); });
  QQuickItem* chip = find("speed-limit-device-mode-unlimited");
  const auto middle = tolvan::testing::placedMiddle(chip);
  ASSERT_TRUE(middle);
  bool rowBelow = false;
  for (int i = 1; i <= 14; ++i) {
    QQuickItem* row = find(QStringLiteral("speed-limit-device-d%1").arg(i));
    // Maps the chip's middle into each row's own coordinates, as `contains()` works in local ones.
    // A single hit is enough.
    rowBelow |= row->contains(row->mapFromScene(QPointF(*middle)));
  }
  ASSERT_TRUE(rowBelow) << "the chip must lie over a device row for this test to mean anything";
  // Sends the press to the window at a point rather than to the chip, so Qt's own delivery decides
  // which items receive it.
  QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, *middle);
  settle([&] { return chip->property("selected").toBool(); });
  // Had the press also reached the row of, say, `d9`, the sheet would now read "Laptop 9".
  EXPECT_EQ(find("speed-limit-device-sheet-name")->property("text").toString(), "Laptop 1");
}

TEST_F(SharingScreens, ServerSettingsDrawTheLoadCardInEachZone) {
  struct Zone {
    int now, peak;
    const char* name;
    bool buy;
  } zones[] = {{20, 45, "green", false}, {70, 80, "yellow", true}, {92, 95, "red", true}};
  for (const Zone& z : zones) {
    // The load travels inside the service's own JSON, so this test scripts no reply for it.
    json svc = {{"id", "svc-1"}, {"location", "Berlin"}, {"share_load", loadOf(z.now, z.peak)}};
    ServerSettingsPageModel page(*models::ActiveService::fromJson(svc), nullptr, nullptr,
                                 services::ProtocolArtifactExporter());
    open("ServerSettingsPage.qml", &page, {420, 1300});
    settle([&] { return shown("share-load-card"); });
    // Compares both ways: the green zone at 20 must not offer the button, while 70 and 92 must.
    EXPECT_EQ(shown("share-load-buy"), z.buy) << z.name;
    EXPECT_TRUE(shown("share-load-chart"));
    EXPECT_TRUE(shown("open-share-vpn"));
    shoot(kSharingShots, QStringLiteral("server_settings_load_") + z.name);
    // `page` dies at the end of each pass, so the window that binds to it is dropped first.
    view_.reset();
  }
}

}  // namespace
}  // namespace tolvan::app
