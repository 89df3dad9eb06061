// The protocols-and-ports screens in an offscreen window against the testbed
// backend, each state kept as a screenshot: the server settings entry, the
// page idle, pending, applying, slow and done, the detail pages of the core
// protocol, the tolvan protocol and a two-slot protocol, the edit sheet free,
// refused and in conflict with each fix, and the review sheet with an error.

#include <gtest/gtest.h>

#include <QTemporaryFile>
#include <QTest>
#include <QUrl>

#include "app/features/protocol_ports/port_edit_sheet.h"
#include "app/features/protocol_ports/protocol_detail_page.h"
#include "app/features/protocol_ports/protocol_ports_entry.h"
#include "app/features/protocol_ports/protocol_ports_page.h"
#include "app/localization/translations.h"
#include "app/pages/pages_module.h"
#include "app/pages/settings/server_settings_page.h"
#include "app/services/my_api.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/utils/qml_urls.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using models::PortPlan;
using models::ProtocolKind;
using services::MyAPI;
using Json = nlohmann::ordered_json;

// Used for reading the plan, for sending a change and as the page's own service, so all of them
// work on one record in the testbed. The service built in the settings entry test carries the same
// id.
const QString kService = QStringLiteral("101");

// Holds one backend for the whole suite and a new API override, preferences store and set of gates
// for each test. Whatever a test writes into the backend's account therefore outlives it, unless
// SetUp puts it back.
class PortsScreens : public tolvan::testing::QmlViewFixture {
 protected:
  static void SetUpTestSuite() { backend_ = new tolvan::testing::TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    // The tests compare texts with app::tr, so the English strings have to be loaded before a
    // model or page asks for them.
    waitFor(Translations::instance().initialize(QString("en")));
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    // The override has to stand before signIn below, so that the session belongs to the testbed's
    // address and to the session storage under this test's own directory.
    api.emplace(QStringList{backend_->base()},
                tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    tolvan::testing::ApiBaseOverride::signIn(backend_->session());
    savedBase = appQmlBase();
    appQmlBase() = QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString();
    // The backend is shared by the suite, so ports and rollouts left by an earlier test are
    // emptied here. Without this the page could open on a changed plan, and the idle state would
    // depend on the order of the tests.
    backend_->patchAccount(
        {{"protocol_ports", Json::object()}, {"protocol_ports_rollout", Json::object()}});
    // This is reached through the class and not through a page object, so its content would pass
    // from one test to the next.
    ProtocolPortsPageModel::confirming().clear();
  }
  void TearDown() override {
    // The base fixture goes first, while the API override and the QML base are still in place for
    // anything its teardown touches.
    tolvan::testing::QmlViewFixture::TearDown();
    appQmlBase() = savedBase;
    api.reset();
    SharedPreferences::resetInstance();
  }
  // Shows a page file with its model. The model stays the caller's: start it before this call if
  // the page should find it running, and keep it alive while the page is used.
  QQuickView* open(const QString& file, QObject* model, QSize size = {420, 900}) {
    return show(appQmlUrl(file), size, [&](QQmlEngine& engine) {
      installPages(engine);
      engine.rootContext()->setContextProperty("navigator", nullptr);
      // Initial properties are set while the root object is being created, so the page's bindings
      // see the model from their first evaluation and not a null one.
      view_->setInitialProperties({{"model", QVariant::fromValue(model)}});
    });
  }
  // An empty window for a sheet to open over.
  void blank() {
    // A QTemporaryFile gets its real name only on opening, so this has to come before fileName()
    // is asked for below.
    host.open();
    host.write("import QtQuick\nRectangle { color: \"#0a1225\" }\n");
    // The engine reads the file by its name, so the buffered text must reach the disk before
    // show() loads it.
    host.flush();
    show(QUrl::fromLocalFile(host.fileName()), {420, 900}, [&](QQmlEngine& engine) {
      installPages(engine);
      engine.rootContext()->setContextProperty("navigator", nullptr);
    });
  }
  // Lays out every item now that would be laid out before the next frame.
  static void polishAll(QQuickItem* item) {
    // Children are polished before their parent, so that a parent that sizes itself from them
    // works with their final sizes.
    for (QQuickItem* child : item->childItems()) polishAll(child);
    item->ensurePolished();
  }
  // False for a missing item as well as a hidden one, so it can be polled while the item is still
  // to be created. isVisible() also takes hidden ancestors into account, but not opacity or a
  // place outside the window.
  bool shown(const char* name) const {
    QQuickItem* item = find(QString::fromLatin1(name));
    return item != nullptr && item->isVisible();
  }
  // Scene coordinates let items under different parents be compared directly.
  QRectF sceneRect(const char* name) const {
    return tolvan::testing::sceneRect(find(QString::fromLatin1(name)));
  }
  // The lightest pixel the item covers in a picture of the window: its label
  // reads on a dark sheet only when this is light.
  static int lightest(const QImage& image, const QRectF& rect) {
    // Item geometry is in logical units and the image in device pixels. At a ratio of 2, an item
    // at (10, 20) sized 50 by 30 covers the pixels from (20, 40) on, 100 wide and 60 high.
    const qreal ratio = image.devicePixelRatio();
    int best = 0;
    // Clipping to the image keeps pixelColor in range. An item wholly outside gives an empty area,
    // the loops do not run and the result is 0, which fails a check for a light label.
    const QRect area = QRectF(rect.topLeft() * ratio, rect.size() * ratio).toRect() & image.rect();
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        best = std::max(best, image.pixelColor(x, y).lightness());
    return best;
  }
  // The real operations, with three replaced: reconnecting reports success at once, dropping the
  // cache does nothing, and sleeping waits for the test. Reads and updates still go to the
  // testbed. The sleep uses this fixture's list of gates, so the operations must not be used after
  // the fixture is gone.
  ProtocolPortsOps ops() {
    ProtocolPortsOps o = ProtocolPortsOps::real();
    o.reconnect = [](std::string, ReconnectOptions) -> async::Task<bool> { co_return true; };
    o.dropCache = [](std::string) -> async::Task<> { co_return; };
    // No time passes here. Each sleep adds a gate to the list and stays suspended until release()
    // completes it, so the test decides when polling goes on. The coroutine holds its own
    // reference to the gate, which therefore survives the list being emptied.
    o.sleep = [this](std::chrono::milliseconds) -> async::Task<> {
      auto gate = async::Completer<>::create();
      gates.push_back(gate);
      co_await *gate;
    };
    return o;
  }
  void release() {
    // The list is moved out before a gate is completed, because completing one may resume its
    // coroutine at once, and that may sleep again and add a new gate. Looping over the member
    // itself would break when it grows, and clearing it afterwards would lose the new gate.
    auto held = std::move(gates);
    gates.clear();
    for (auto& g : held) g->complete();
  }
  // Asks the backend at the moment of the call, so it gives the untouched plan only when called
  // before a test changes anything.
  static PortPlan serverPlan() {
    const auto state = waitFor(MyAPI::getProtocolPorts(kService));
    EXPECT_TRUE(state.isSuccess());
    return state.data->plan;
  }

  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
  const QString shots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/protocol_ports");
  std::vector<std::shared_ptr<async::Completer<>>> gates;
  QTemporaryDir dir;
  // Qt replaces the run of X with a unique part, so the name still ends in .qml.
  QTemporaryFile host{QDir::tempPath() + QStringLiteral("/ports-host-XXXXXX.qml")};
  // Optional, so that the override begins in SetUp and ends in TearDown, at a fixed place among
  // the other steps.
  std::optional<tolvan::testing::ApiBaseOverride> api;
  QString savedBase;
};

TEST_F(PortsScreens, TheServerSettingsEntryFollowsTheIpFamilySectionAndOpensThePage) {
  models::ActiveService service = *models::ActiveService::fromJson({{"id", "101"},
                                                                    {"location", "Frankfurt"},
                                                                    {"ipv4", "198.51.100.7"},
                                                                    {"ipv6_available", true}});
  service.ipv6Available = true;
  ServerSettingsPageModel settings(service, nullptr, nullptr, services::ProtocolArtifactExporter());
  // The cast gives null both for a missing entry and for an object of another type, so the
  // assertion below covers the two cases.
  auto* entry = qobject_cast<ProtocolPortsEntryModel*>(settings.portsEntry());
  ASSERT_NE(entry, nullptr);
  show(QUrl(QStringLiteral("qrc:/Tolvan/Pages/ServerSettingsPage.qml")), {420, 900},
       [&](QQmlEngine& engine) {
         installPages(engine);
         engine.rootContext()->setContextProperty("navigator", nullptr);
         view_->setInitialProperties({{"model", QVariant::fromValue<QObject*>(&settings)}});
       });
  // The entry fetches its state by itself. Waiting for the model first and the tile second tells a
  // failed read from a page that does not draw it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !entry->state().isEmpty(); }, 30'000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("open-protocol-ports"); }, 10'000));
  QQuickItem* ipv6 = find("ip-family-section");
  QQuickItem* tile = find("open-protocol-ports");
  ASSERT_NE(ipv6, nullptr);
  // Scene y grows downwards, so the larger value means that the tile stands below the section.
  EXPECT_GT(tile->mapToScene({0, 0}).y(), ipv6->mapToScene({0, 0}).y());
  EXPECT_EQ(entry->line(), app::tr(QStringLiteral("ports_entry_default")));
  shoot(shots, "entry");

  // The same service with only its access changed, so the missing entry can come from nothing but
  // the guest access.
  models::ActiveService guest = service;
  guest.access = "guest";
  ServerSettingsPageModel guestSettings(guest, nullptr, nullptr,
                                        services::ProtocolArtifactExporter());
  EXPECT_EQ(guestSettings.portsEntry(), nullptr);
}

TEST_F(PortsScreens, ThePageIdlePendingApplyingSlowAndDone) {
  const PortPlan server = serverPlan();
  std::shared_ptr<ReviewSheetModel> review;
  // The two callbacks stand in for the screens the page would open. The first applies the review
  // sheet at once and returns the state it closed with, or nothing if it did not close. The second
  // answers as if the user had edited a port on the detail page.
  ProtocolPortsPageModel page(
      kService, QStringLiteral("Frankfurt · 198.51.100.7"), ops(),
      [&](std::shared_ptr<ReviewSheetModel> sheet)
          -> async::Task<std::optional<models::ProtocolPortsState>> {
        // Keeps the sheet alive past the end of this callback.
        review = sheet;
        std::optional<models::ProtocolPortsState> out;
        QObject::connect(sheet.get(), &ReviewSheetModel::closed,
                         [&out](const std::optional<models::ProtocolPortsState>& s) { out = s; });
        co_await sheet->applyNow();
        co_return out;
      },
      [&](ProtocolDetailArgs) -> async::Task<std::optional<PortPlan>> {
        // The server plan is const, so this returns a changed copy. It differs from the original
        // in one slot, which is why the page then counts one pending change.
        co_return server.apply(ProtocolKind::vless, 0, 8443);
      });
  page.start();
  open(QStringLiteral("features/protocol_ports/ProtocolPortsPage.qml"), &page);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.loaded(); }, 30'000));
  EXPECT_TRUE(shown("ports-intro"));
  // A way back of its own: no page stack holds the navigator's pages.
  EXPECT_TRUE(shown("ports-back"));
  EXPECT_TRUE(shown("proto-orvix"));
  EXPECT_FALSE(shown("pending-bar"));
  shoot(shots, "page_idle");

  click("proto-vless");
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.pendingCount() == 1; }, 10'000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("pending-bar"); }, 5'000));
  shoot(shots, "page_pending");

  // The rollout is set up before the press that starts it. The page's sleeps wait on gates, so the
  // applying state holds for the checks and the picture until the loop below lets it go on.
  backend_->patchAccount({{"protocol_ports_rollout", {{"polls", 2}}}});
  click("apply");
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.status() == ApplyStatus::applying; }, 30'000));
  EXPECT_TRUE(shown("ports-applying"));
  EXPECT_FALSE(shown("pending-bar"));
  shoot(shots, "page_applying");
  // Each turn waits for a held sleep or for the end of the applying state. The second condition is
  // needed because the page may finish after a release without sleeping again, and a wait for
  // gates alone would then run out.
  while (page.status() == ApplyStatus::applying) {
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !gates.empty() || page.status() != ApplyStatus::applying; }, 30'000));
    release();
  }
  EXPECT_EQ(page.status(), ApplyStatus::done);
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("ports-done"); }, 5'000));
  shoot(shots, "page_done");

  // A rollout that never becomes active ends slow.
  backend_->patchAccount({{"protocol_ports", Json::object()},
                          {"protocol_ports_rollout", {{"polls", 1}, {"slow", true}}}});
  (void)waitFor(MyAPI::updateProtocolPorts(kService, {{"vless:0", 8443}}));
  // The change above went straight through the API, past the page, so the page learns of it and of
  // its rollout only by loading again.
  page.load();
  // Only the slow state ends this loop. If the page settled in another one, no gate would appear
  // and the wait would fail the test after 30 seconds.
  while (page.status() != ApplyStatus::slow) {
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !gates.empty() || page.status() == ApplyStatus::slow; }, 30'000));
    release();
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("ports-check-again"); }, 5'000));
  shoot(shots, "page_slow");
}

TEST_F(PortsScreens, DetailPagesOfTheCoreProtocolTolvanAndATwoSlotProtocol) {
  // Slots count from 0, so this gives the core protocol a second one on port 30000. The change is
  // made only in this copy of the plan and is not sent to the backend.
  const PortPlan plan = serverPlan().apply(ProtocolKind::orvix, 1, 30000);
  const struct {
    ProtocolKind kind;
    const char* shot;
    // The item whose appearance tells that the page has drawn the part it is pictured for.
    const char* marker;
  } pages[] = {{ProtocolKind::orvix, "detail_orvix", "orvix-pool-port-8443"},
               {ProtocolKind::tolvan, "detail_tolvan", "mask-advanced"},
               {ProtocolKind::openvpn, "detail_openvpn", "edit-slot-1"}};
  for (const auto& p : pages) {
    ProtocolDetailPageModel model({p.kind, plan, kService, true}, ops());
    model.start();
    open(QStringLiteral("features/protocol_ports/ProtocolDetailPage.qml"), &model);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown(p.marker); }, 10'000)) << p.shot;
    // The mask arrives apart from the page's own items, so the marker can be visible while it is
    // still empty. Waiting for it keeps the picture from depending on timing.
    if (p.kind == ProtocolKind::tolvan) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !model.mask().isEmpty(); }, 30'000));
    }
    // The row for the slot added to the plan above offers its removal.
    if (p.kind == ProtocolKind::orvix) {
      EXPECT_TRUE(shown("remove-slot-1"));
    }
    shoot(shots, p.shot);
  }
}

TEST_F(PortsScreens, TheEditSheetFreeRefusedAndInConflictWithEachFix) {
  const PortPlan plan = serverPlan();
  PortEditSheetModel sheet(plan, ProtocolKind::vless, 0);
  blank();
  // The sheet is created in the engine of the blank window, which already has the pages and the
  // context property set up.
  QQmlComponent component(view_->engine(),
                          appQmlUrl(QStringLiteral("features/protocol_ports/PortEditSheet.qml")));
  // The parent property places the popup in the window but does not own it. The object returned by
  // the component belongs to the test, which deletes it at the end.
  QObject* popup = component.createWithInitialProperties(
      {{"model", QVariant::fromValue<QObject*>(&sheet)},
       {"parent", QVariant::fromValue(view_->contentItem())}});
  ASSERT_NE(popup, nullptr) << component.errorString().toStdString();
  QMetaObject::invokeMethod(popup, "open");
  // One sheet goes through these in order. For vless slot 0 in the testbed's plan, 8443 is free,
  // 53 is refused and 2053 conflicts with another slot. An empty fix means that none is chosen.
  const struct {
    const char* text;
    const char* fix;
    const char* shot;
  } states[] = {{"8443", "", "sheet_free"},
                {"53", "", "sheet_refused"},
                {"2053", "", "sheet_conflict"},
                {"2053", "swap", "sheet_conflict_swap"},
                {"2053", "moveOther", "sheet_conflict_move"},
                {"2053", "manual", "sheet_conflict_manual"}};
  for (const auto& s : states) {
    sheet.setText(QString::fromLatin1(s.text));
    // Tests the first character, so the rows with an empty string choose nothing.
    if (*s.fix) sheet.chooseFix(QString::fromLatin1(s.fix));
    if (QString::fromLatin1(s.fix) == "manual") sheet.setManualText(QStringLiteral("30000"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("sheet-done"); }, 5'000));
    if (sheet.stateName() == "conflict") {
      EXPECT_TRUE(shown("conflict-panel")) << s.shot;
    }
    if (QString::fromLatin1(s.fix) == "manual") {
      EXPECT_TRUE(QTest::qWaitFor([&] { return shown("manual-field"); }, 5'000));
    }
    // The notice's room grows over a moment, then holds all of it, above the button.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          // Without this the sizes compared below could be those from before the last text change,
          // and the check could pass on a stale layout.
          polishAll(view_->contentItem());
          // The two heights differ as long as the growth is still running, so equal heights mean
          // that it has ended.
          if (find("sheet-status-room")->implicitHeight() != find("sheet-status")->implicitHeight())
            return false;
          const QRectF room = sceneRect("sheet-status-room");
          for (const char* notice : {"port-status", "conflict-panel"})
            if (shown(notice) && !room.contains(sceneRect(notice))) return false;
          return room.bottom() <= sceneRect("sheet-done").top();
        },
        5'000))
        << s.shot;
    const QImage image = shoot(shots, s.shot);
    // The button is drawn lit exactly when it saves.
    QQuickItem* done = find("sheet-done");
    // A point 14 units in from the left edge at half height, meant to meet the button's fill and
    // not its label.
    const QPointF edge = done->mapToScene({14, done->height() / 2});
    const qreal ratio = image.devicePixelRatio();
    const QColor fill = image.pixelColor(int(edge.x() * ratio), int(edge.y() * ratio));
    // Lit means a clear blue. White fails on its red of 255, and the blank window's colour, (10,
    // 18, 37), fails on its blue of 37.
    const bool lit = fill.blue() > 200 && fill.red() < 140;
    EXPECT_EQ(lit, sheet.canSave()) << s.shot << " " << fill.name().toStdString();
  }
  // Deleted while the sheet model and the engine it uses still exist.
  delete popup;
}

TEST_F(PortsScreens, TheReviewSheetWithAnError) {
  const PortPlan server = serverPlan();
  // The port that conflicts in the edit sheet test. It is put into the plan directly, past the
  // sheet's own check, so that the backend is the one to refuse it.
  const PortPlan edited = server.apply(ProtocolKind::vless, 0, 2053);
  // The sheet gets the list of changes to show and a function that sends them. The function holds
  // copies of both plans and runs only when apply is pressed.
  ReviewSheetModel sheet(edited.diff(server), [edited, server]() {
    return MyAPI::updateProtocolPorts(kService,
                                      nlohmann::json(models::protocolPortsBody(edited, server)));
  });
  blank();
  QQmlComponent component(view_->engine(),
                          appQmlUrl(QStringLiteral("features/protocol_ports/ReviewSheet.qml")));
  QObject* popup = component.createWithInitialProperties(
      {{"model", QVariant::fromValue<QObject*>(&sheet)},
       {"parent", QVariant::fromValue(view_->contentItem())}});
  ASSERT_NE(popup, nullptr) << component.errorString().toStdString();
  QMetaObject::invokeMethod(popup, "open");
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("review-apply"); }, 5'000));
  click("review-apply");
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("review-error"); }, 30'000));
  EXPECT_EQ(sheet.error()["title"].toString(), app::tr(QStringLiteral("ports_err_title")));
  const QImage image = shoot(shots, "review_error");
  // Lightness runs from 0 to 255. One light pixel of the label is enough to pass, whereas a label
  // drawn dark on the dark sheet stays below 180 everywhere.
  EXPECT_GT(lightest(image, sceneRect("review-cancel")), 180)
      << "Cancel is drawn dark on the sheet";
  delete popup;
}

}  // namespace
}  // namespace tolvan::app
