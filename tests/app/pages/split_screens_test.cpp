// The split routing pages in a real offscreen window: each loads without a
// QML warning, shows what its state says, and is kept as a screenshot.

#include <gtest/gtest.h>

#include <QQmlContext>
#include <QTest>

#include "app/features/notifications/local_notifier.h"
#include "app/localization/translations.h"
#include "app/pages/pages_module.h"
#include "app/pages/settings/app_route_preset_editor.h"
#include "app/pages/settings/blocked_sites_page.h"
#include "app/pages/settings/custom_preset_page.h"
#include "app/pages/settings/location_split_page.h"
#include "app/pages/settings/split_tunneling_page.h"
#include "app/services/my_api.h"
#include "app/services/split_blocked_sites.h"
#include "app/widgets/split_block/blocked_site_notice.h"
#include "platform/async/wait.h"
#include "platform/sys/notification_service.h"
#include "tests/app/services/support/test_tokens.h"
#include "tests/app/support/qml_view_fixture.h"
#include "tests/app/support/tab_through_list.h"

namespace tolvan::app {
namespace {

using models::Json;

// The macro has to expand to a plain string literal, because the "/split" beside it is joined to
// it at compile time. Every screenshot of this suite goes into this one folder, so the shot names
// have to differ from case to case.
const QString kSplitShots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/split");

// Turns a plain value into the answer of an asynchronous port. The value is taken by copy, so the
// coroutine frame owns it and the caller's temporary may be gone by the time the task is awaited.
template <typename T>
async::Task<T> readyNow(T value) {
  co_return value;
}

// Pastes the arguments into JSON text without escaping them, so they must hold no quotes. `extra`
// goes in raw before the closing brace and therefore has to start with a comma. splitService("5",
// "Frankfurt") parses {"id": "5", "location": "Frankfurt"}.
models::ActiveService splitService(const std::string& id, const std::string& location,
                                   const char* extra = "") {
  return *models::ActiveService::fromJson(
      Json::parse(R"({"id": ")" + id + R"(", "location": ")" + location + "\"" + extra + "}"));
}

// The blocked-sites source behind the page, held in memory. The case keeps a shared pointer to the
// installed object, so a change to `sites` shows in the next fetch.
class ScreenNotices : public services::BlockedSiteNotices {
 public:
  std::vector<models::BlockedSite> sites;
  async::Task<std::vector<models::BlockedSite>> fetch() override { co_return sites; }
  std::string availability() const override { return "available"; }
  // Accepts the call but leaves `sites` as it is, so a later fetch still gives the same list.
  async::Task<void> clear() override { co_return; }
  async::Task<void> setNotifications(bool) override { co_return; }
  async::Task<bool> notificationsOn() override { co_return true; }
};

class SplitScreens : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override {
    // The blocked-sites page's notices reach the notifier: in memory, not the
    // machine's notification server, which refuses here and warns whenever
    // the page's background work gets that far within a case.
    static const bool notifierInMemory = [] {
      // Runs in the first SetUp only, since the initialiser of a function's static is evaluated
      // once per process.
      LocalNotifier::resetForTesting(std::make_shared<sys::MemoryNotificationService>());
      return true;
    }();
    (void)notifierInMemory;
    // The reset comes before the token is set, so that it cannot take the new sign-in away with
    // the old state.
    services::MyAPI::resetForTesting();
    services::MyAPI::accessToken = ::tolvan::testing::tokenFor("owner-1", 1);
    async::waitFor(Translations::instance().initialize(QString("en")));
  }
  // The base fixture is taken down first; only then are the notices a case installed removed, so
  // that the next case starts without them.
  void TearDown() override {
    QmlViewFixture::TearDown();
    services::SplitBlockedSites::installNotices(nullptr);
    services::MyAPI::resetForTesting();
  }
  // Shows a page of the module with its model.
  void openPage(const char* file, QObject* model, QSize size = {420, 900}) {
    // Assigning the new view destroys the previous one together with its engine, so each page
    // loads into an engine of its own. The view gets a bare pointer to the model, which therefore
    // has to live as long as the page is shown.
    view_ = std::make_unique<QQuickView>();
    // The module, the context property and the initial properties must all be set before
    // setSource, which creates the root object from them.
    installPages(*view_->engine());
    // An empty QVariant defines the name without a value: a binding that reads `navigator` finds
    // it empty instead of raising a reference error.
    view_->engine()->rootContext()->setContextProperty("navigator", QVariant());
    view_->setInitialProperties({{"model", QVariant::fromValue(model)}});
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    // The root object follows the window, so `size` decides how much of a page is laid out. The
    // location page asks for a height of 2400 to have its rows on screen without scrolling.
    view_->resize(size);
    view_->setSource(QUrl(QStringLiteral("qrc:/Tolvan/Pages/") + file));
    // Every load error is reported before the status assertion leaves the helper, so a broken page
    // names all its causes. The assertion returns from this helper only, not from the calling
    // case.
    for (const auto& e : view_->errors()) ADD_FAILURE() << e.toString().toStdString();
    ASSERT_EQ(view_->status(), QQuickView::Ready);
    view_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
  }
  // Starts from the real ports and replaces just the loading of the program presets, so the rows
  // do not depend on what is stored on the machine. The preset's id "app:1" is what the row
  // "destination-app:1" is looked up by.
  LocationSplitPorts ports() {
    LocationSplitPorts p = LocationSplitPorts::real();
    p.loadAppPresets = [] {
      return readyNow(
          std::vector<models::AppRoutePreset>{models::AppRoutePreset::fromJson(Json::parse(
              R"({"id": "app:1", "name": "Work", "destination": "direct",
              "packages": ["/usr/bin/a", "/usr/bin/b", "/usr/bin/c", "/usr/bin/d", "/usr/bin/e", "/usr/bin/f"]})"))});
    };
    return p;
  }
};

TEST_F(SplitScreens, TheLocationSplitPageShowsRulesMissingExitsAndItsPickers) {
  std::vector<models::ActiveService> services{splitService("5", "Frankfurt"),
                                              splitService("6", "Helsinki")};
  // Seven more services, ids 10 to 16, named "City 0" to "City 6". They make the destination list
  // long, and "pick-10" below is the first of them.
  for (int i = 0; i < 7; ++i)
    services.push_back(splitService(std::to_string(10 + i), "City " + std::to_string(i)));
  // Each part feeds one check: "99" is no id among the services, which brings up the missing
  // banner; the block rule brings up the way to the blocked sites; the empty "others" makes the
  // save end in an error.
  const auto config = models::LocationSplitConfig::fromJson(Json::parse(R"({
      "entry_service_id": "5", "others": "",
      "presets": [{"id": "custom:1", "name": "Mine", "domains": ["example.org"], "networks": ["10.0.0.0/8"]}],
      "rules": [{"preset_id": "video", "destination": "99"},
                {"preset_id": "custom:1", "destination": "block"}]})"));
  const std::vector<models::TrafficPreset> library{models::TrafficPreset::fromJson(
      Json::parse(R"({"id": "video", "name": "Video sites", "network_count": 12})"))};
  LocationSplitPageModel model(
      config, services, library, "5", services::MyAPI::captureAccountRequestScope(),
      [] { return true; }, PagePush(), ports());
  // The program presets load asynchronously; without this wait their row could still be lacking
  // when the page is searched.
  async::waitFor(model.appPresetsLoaded());
  openPage("LocationSplitPage.qml", &model, {600, 2400});
  EXPECT_NE(find("split-missing-banner"), nullptr);
  EXPECT_TRUE(find("split-missing-banner")->isVisible());
  EXPECT_TRUE(find("location-split-blocked-sites")->isVisible()) << "a block rule shows the way";
  EXPECT_NE(find("destination-video"), nullptr);
  EXPECT_NE(find("destination-app:1"), nullptr);
  shoot(kSplitShots, "location-split-rules");

  async::waitFor(model.save());
  EXPECT_TRUE(find("locationSplitError")->isVisible());
  shoot(kSplitShots, "location-split-choose-required");

  click("destination-others");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // The pointer is tested first because the picker's items need not exist before it has
        // opened.
        return find("locationSplitSearch") != nullptr && find("locationSplitSearch")->isVisible();
      },
      5000));
  // The rows keep the dark sheet behind their white names.
  QQuickItem* row = find("pick-10");
  ASSERT_NE(row, nullptr);
  const auto* background = row->property("background").value<QQuickItem*>();
  ASSERT_NE(background, nullptr);
  // Alpha runs from 0 to 255, so below 128 the row is more than half transparent and the sheet
  // shows through.
  EXPECT_LT(background->property("color").value<QColor>().alpha(), 128);
  shoot(kSplitShots, "location-split-picker-search");
}

TEST_F(SplitScreens, TheCustomPresetPageNamesTheInvalidLine) {
  CustomPresetPageModel model(std::nullopt, [] { return 1LL; });
  openPage("CustomPresetPage.qml", &model);
  // The first line is a valid domain; the second is refused because an IPv4 prefix ends at 32. One
  // bad line is enough to make the whole save return false.
  EXPECT_FALSE(model.save("Mine", "example.com\n10.0.0.1/33"));
  // Gives the event loop a moment to update the bindings, as save() itself returns at once.
  QTest::qWait(50);
  EXPECT_TRUE(find("customPresetEntriesError")->isVisible());
  shoot(kSplitShots, "custom-preset-invalid-line");
}

TEST_F(SplitScreens, TheAppRouteEditorListsTheInstalledPrograms) {
  AppRoutePresetEditorModel::Ports p;
  p.listApps = [] {
    return readyNow(
        std::vector<models::InstalledAppInfo>{{"/usr/bin/chat", "Chat"}, {"/usr/bin/zed", "Zed"}});
  };
  AppRoutePresetEditorModel model(std::nullopt, {}, "app:2", p);
  async::waitFor(model.loaded());
  openPage("AppRoutePresetEditorPage.qml", &model);
  // Looks the row up afresh on each call, since a list may replace its row items and a kept
  // pointer could then dangle. A row that is missing counts as not ticked.
  const auto ticked = [&](const char* key) {
    QQuickItem* row = find(QStringLiteral("app-routes-item-") + key);
    return row != nullptr && row->property("checked").toBool();
  };
  // Both rows are required here because `ticked` also answers false for a missing row; the
  // negative checks below would otherwise pass on an empty list.
  ASSERT_NE(find("app-routes-item-/usr/bin/chat"), nullptr);
  ASSERT_NE(find("app-routes-item-/usr/bin/zed"), nullptr);
  EXPECT_FALSE(ticked("/usr/bin/zed"));
  // A press on a program's row ticks that program, and only that one.
  click("app-routes-item-/usr/bin/zed");
  ASSERT_TRUE(QTest::qWaitFor([&] { return ticked("/usr/bin/zed"); }, 10000));
  EXPECT_FALSE(ticked("/usr/bin/chat"));
  EXPECT_EQ(model.pickedCount(), 1);
  shoot(kSplitShots, "app-route-editor");
}

// Tab through a long list of rows made as the view scrolls.
class TabThroughList : public SplitScreens {};

TEST_F(TabThroughList, TheAppRouteEditorsPrograms) {
  AppRoutePresetEditorModel::Ports p;
  p.listApps = [] {
    std::vector<models::InstalledAppInfo> apps;
    for (int i = 0; i < 40; ++i) {
      // The zero padding makes text order and number order agree: 7 gives "/usr/bin/p07" and
      // "Program 07", ahead of "Program 10".
      const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
      apps.push_back({"/usr/bin/p" + n, "Program " + n});
    }
    return readyNow(std::move(apps));
  };
  AppRoutePresetEditorModel model(std::nullopt, {}, "app:3", p);
  async::waitFor(model.loaded());
  openPage("AppRoutePresetEditorPage.qml", &model, {420, 700});
  QQuickItem* list = find("app-routes-list");
  ASSERT_NE(list, nullptr);
  // The list makes its rows after the layout, so the walk with Tab has to wait until row 0 exists.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return tolvan::testing::listRowAt(list, 0) != nullptr; }, 5000));
  tolvan::testing::tabThroughScrolledList(view_.get(), list);
}

TEST_F(TabThroughList, TheLocationSplitPagesDestinations) {
  std::vector<models::ActiveService> services{splitService("5", "Frankfurt")};
  // The picker stands three quarters of the page high: enough rows for
  // twice that.
  for (int i = 0; i < 120; ++i)
    services.push_back(splitService(std::to_string(10 + i), "City " + std::to_string(i)));
  const auto config = models::LocationSplitConfig::fromJson(
      Json::parse(R"({"entry_service_id": "5", "others": "", "presets": [], "rules": []})"));
  LocationSplitPageModel model(
      config, services, {}, "5", services::MyAPI::captureAccountRequestScope(), [] { return true; },
      PagePush(), ports());
  async::waitFor(model.appPresetsLoaded());
  openPage("LocationSplitPage.qml", &model, {600, 2400});
  click("destination-others");
  // Assigned inside the wait's lambda, so that after the wait it points at the row that was found
  // last.
  QQuickItem* row = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (row = find("pick-10")) != nullptr && row->isVisible(); }, 5000));
  // A ListView parents its rows to its content item, and that item to itself: two steps up from
  // the row is the list.
  tolvan::testing::tabThroughScrolledList(view_.get(), row->parentItem()->parentItem());
}

TEST_F(SplitScreens, TheSplitTunnelingPageListsItsRules) {
  SplitTunnelApi api;
  api.getActiveServices = [] {
    return readyNow(services::DataOrFailure<std::vector<models::ActiveService>>::success(
        {splitService("5", "Frankfurt"), splitService("6", "Helsinki")}));
  };
  api.getRoutingRules = [] {
    return readyNow(services::DataOrFailure<std::vector<models::RelayRoutingRule>>::success(
        {models::RelayRoutingRule::fromJson(Json::parse(
            R"({"id": "r1", "service_id": "5", "target": "example.com", "target_type": "domain",
                "action": "direct", "destination_type": "service", "destination_service_id": "6"})"))}));
  };
  api.connectSplitTunnel = [](auto, auto) { return readyNow(false); };
  api.currentProtocol = [] { return std::optional<vpn::VPNProtocolType>(); };
  api.exclusionServiceId = [] { return std::optional<std::string>(); };
  SplitTunnelingPageModel model(api);
  // Nothing here asks for a load: the model begins it by itself, and the page is opened only once
  // the rule is in.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !model.loading(); }, 5000));
  openPage("SplitTunnelingPage.qml", &model);
  EXPECT_TRUE(find("split-tunnel-rule-r1")->isVisible());
  shoot(kSplitShots, "split-tunneling");
  // Its dialogs are the kit's dark frame with light text, not the default
  // style's light box, on which the page's light text did not read.
  namespace support = ::tolvan::testing;
  // Finds an open dialog by one of its controls, then checks the frame by a pixel of the grabbed
  // window and the text by a label's own colour. Its assertions return from the lambda only.
  const auto darkWithLightText = [&](const char* control, const char* texts) {
    QQuickItem* shown = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (shown = support::shownNamed(view_->contentItem(), control)) != nullptr; },
        5000))
        << control;
    ASSERT_TRUE(support::placedMiddle(shown).has_value());
    // Climbs to the popup's root item. The class is private to Qt, so it is matched by name;
    // without such a parent the walk stops at the topmost item.
    QQuickItem* frame = shown;
    while (frame->parentItem() && !frame->inherits("QQuickPopupItem")) frame = frame->parentItem();
    const QImage image = view_->grabWindow();
    // The grabbed image counts device pixels while mapToScene counts logical ones. At a ratio of 2
    // the logical point (30, 6) is pixel (60, 12).
    const qreal ratio = image.devicePixelRatio();
    const QPointF corner = frame->mapToScene({30, 6});
    EXPECT_LT(image.pixelColor((corner * ratio).toPoint()).lightness(), 80) << control;
    QQuickItem* label = support::shownNamed(frame, texts);
    ASSERT_NE(label, nullptr) << texts;
    EXPECT_GT(label->property("color").value<QColor>().lightness(), 180) << texts;
  };
  ASSERT_TRUE(support::clickPlaced(find("split-tunnel-add-rule")));
  darkWithLightText("split-tunnel-rule-save", "split-tunnel-destination-direct-text");
  shoot(kSplitShots, "split-tunneling-rule-form");
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  // The first dialog has to be gone before the next button is pressed, or the press would meet the
  // dialog still lying over the page.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return support::shownNamed(view_->contentItem(), "split-tunnel-rule-save") == nullptr;
      },
      5000));
  ASSERT_TRUE(support::clickPlaced(find("split-tunnel-apply-preset")));
  darkWithLightText("split-tunnel-preset-streaming", "split-tunnel-preset-destination-direct-text");
  shoot(kSplitShots, "split-tunneling-preset");
}

TEST_F(SplitScreens, TheBlockedSitesPageIsEmptyOrListed) {
  auto notices = std::make_shared<ScreenNotices>();
  // Installed before any model is built, because the model's real ports are to reach these notices
  // when it loads.
  services::SplitBlockedSites::installNotices(notices);
  // The empty pass comes first, as `sites` starts empty and stays filled once the second pass has
  // set it.
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed);
    if (listed) {
      models::BlockedSite s;
      s.seq = 1;
      s.host = "ads.example.com";
      s.rule = "Ads";
      s.count = 3;
      s.at = models::DateTime::now();
      notices->sites = {s};
    }
    BlockedSitesPageModel::Ports p = BlockedSitesPageModel::Ports::real();
    BlockedSitesPageModel model(p);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.loading(); }, 5000));
    openPage("BlockedSitesPage.qml", &model);
    EXPECT_EQ(find("blockedSitesEmpty")->isVisible(), !listed);
    EXPECT_EQ(find("blockedSite-ads.example.com") != nullptr, listed);
    shoot(kSplitShots, listed ? "blocked-sites-listed" : "blocked-sites-empty");
    // The model dies at the end of this pass while `view_` belongs to the fixture, so the view has
    // to go first.
    view_.reset();
  }
}

}  // namespace
}  // namespace tolvan::app
