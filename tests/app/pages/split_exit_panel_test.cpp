// The split-exit repair panel: its texts and steps, drawn alone and on a
// service's settings page, where its steps act on the page.

#include <gtest/gtest.h>

#include <QQmlContext>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/localization/translations.h"
#include "app/pages/pages_module.h"
#include "app/pages/settings/server_settings_page.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/my_api.h"
#include "app/utils/qml_urls.h"
#include "app/widgets/split_exit/split_exit_status_panel.h"
#include "common/text/text_codec.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/test_tokens.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using models::Json;
using models::SplitExitStep;

// Checks the split-exit repair panel at three levels: its model alone, the model drawn by its QML,
// and the panel as the server settings page builds it. A step is a set of texts with a key and an
// action; the key is used both to press the step on the model and to find its button in the
// window. The page takes the exit's name from the saved list of services, so the last test fills
// that cache before it builds a page. The fixture replaces several process-wide settings and puts
// them back after each test.
const QString kPanelShots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/split");

// The key also ends each text, so key `b` gives the button "Button b". An empty `action` makes a
// disabled step, while a lambda that does nothing still makes an enabled one.
SplitExitStep panelStep(const std::string& key, std::function<void()> action) {
  return {"Title " + key, "Text " + key, "Button " + key, std::move(action), key};
}

// The access token, the services cache, the QML base and the settings ports are shared by the
// whole process, so whatever `SetUp()` replaces must be undone in `TearDown()`.
class SplitExitPanel : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override {
    services::MyAPI::resetForTesting();
    services::MyAPI::accessToken = ::tolvan::testing::tokenFor("owner-1", 1);
    async::waitFor(Translations::instance().initialize(QString("en")));
    // The cache asks for its directory through a callback that holds `this`, so it must be
    // installed anew before the fixture is destroyed.
    services::ActiveServicesCacheService::install({[this] { return dir_.path(); }, nullptr});
    // The settings page's own entries are files of the app's module.
    savedBase_ = appQmlBase();
    appQmlBase() = QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString();
    // No backend here: the page's restart read answers nothing.
    savedPorts_ = ServerSettingsPorts::current();
    // Replaces just this one port; the others keep their current values, and the full set was
    // copied beforehand.
    ServerSettingsPorts::current().restart.status =
        [](QString) -> async::Task<std::optional<services::RestartStatus>> { co_return std::nullopt; };
  }
  void TearDown() override {
    // The view's teardown comes first, while the stubbed port and the QML base are still in place.
    QmlViewFixture::TearDown();
    ServerSettingsPorts::current() = savedPorts_;
    appQmlBase() = savedBase_;
    services::ActiveServicesCacheService::install({});
    services::MyAPI::resetForTesting();
  }
  void open(const QString& url, QObject* model, QSize size) {
    show(QUrl(url), size, [&](QQmlEngine& engine) {
      installPages(engine);
      // An empty QVariant appears in QML as `undefined`, so the name exists but leads nowhere.
      engine.rootContext()->setContextProperty("navigator", QVariant());
      view_->setInitialProperties({{"model", QVariant::fromValue(model)}});
    });
  }
  bool shown(const QString& name) const {
    QQuickItem* item = find(name);
    return item != nullptr && item->isVisible();
  }
  // A missing item gives an empty string, so a comparison fails instead of crashing.
  QString textOf(const QString& name) const {
    QQuickItem* item = find(name);
    return item ? item->property("text").toString() : QString();
  }
  // A service with one configured protocol, so that it can move.
  static models::ActiveService service(Json fields) {
    // A case written as `{}` arrives as JSON null, on which `value()` throws, so it is turned into
    // an object first.
    if (!fields.is_object()) fields = Json::object();
    // Keeps an id the caller gave and fills in the default otherwise. The location works the same
    // way, whereas `protocols` is always overwritten.
    fields["id"] = fields.value("id", "svc-1");
    fields["location"] = fields.value("location", "Berlin");
    const std::string link =
        "vless://b831381d-6324-4d53-ad4f-8cda48b30811@x.example.net:443?security=tls#X";
    fields["protocols"] =
        Json::array({{{"name", "vless"},
                      {"artefacts", {{"client_url_txt", models::text::encodeBase64(link)}}}}});
    return *models::ActiveService::fromJson(fields);
  }

  QTemporaryDir dir_;
  QString savedBase_;
  ServerSettingsPorts savedPorts_;
};

TEST_F(SplitExitPanel, TheBodyNamesTheExitAndTheStepsAreNumberedWithOnlyTheFirstFilled) {
  int pressed = 0;
  // Three kinds of step: one that counts its presses, one with no action and one whose action does
  // nothing.
  SplitExitStatusPanelModel rules(
      "Helsinki", "svc-1", false,
      {panelStep("a", [&] { ++pressed; }), panelStep("b", {}), panelStep("c", [] {})});
  EXPECT_EQ(rules.body(), app::tr("split_exit_panel_body", {{"0", "Helsinki"}}));
  EXPECT_TRUE(rules.body().contains("Helsinki"));
  // The third argument selects the other body text; the exit's name is filled into both.
  SplitExitStatusPanelModel others("Helsinki", "svc-1", true, {});
  EXPECT_EQ(others.body(), app::tr("split_exit_panel_body_others", {{"0", "Helsinki"}}));
  EXPECT_NE(others.body(), rules.body());

  const QVariantList steps = rules.steps();
  ASSERT_EQ(steps.size(), 3);
  // The third step is enabled yet not primary: being filled depends on coming first, not on having
  // an action.
  const struct {
    int number;
    bool enabled, primary, isLast;
  } expected[] = {{1, true, true, false}, {2, false, false, false}, {3, true, false, true}};
  for (int i = 0; i < 3; ++i) {
    const QVariantMap s = steps[i].toMap();
    EXPECT_EQ(s["number"].toInt(), expected[i].number) << i;
    EXPECT_EQ(s["enabled"].toBool(), expected[i].enabled) << i;
    EXPECT_EQ(s["primary"].toBool(), expected[i].primary) << i;
    EXPECT_EQ(s["isLast"].toBool(), expected[i].isLast) << i;
  }
  EXPECT_EQ(steps[1].toMap()["buttonLabel"].toString(), "Button b");

  EXPECT_TRUE(rules.press("a"));
  EXPECT_FALSE(rules.press("b")) << "a step without an action does nothing";
  // An unknown key is refused in the same way as a disabled step, and the counter stays at 1.
  EXPECT_FALSE(rules.press("missing"));
  EXPECT_EQ(pressed, 1);
}

TEST_F(SplitExitPanel, ItDrawsItsStepsAndADisabledStepCannotBePressed) {
  int first = 0;
  SplitExitStatusPanelModel none("Helsinki", "svc-1", false, {});
  open("qrc:/Tolvan/Widgets/split_exit/SplitExitStatusPanel.qml", &none, {420, 700});
  // No steps: the heading, then straight the footer.
  ASSERT_TRUE(shown("split-exit-steps-title"));
  EXPECT_EQ(textOf("split-exit-steps-title"), app::tr("split_exit_steps_title").toUpper());
  EXPECT_EQ(find("split-exit-step-1"), nullptr);
  // The heading and the footer may have different parents, so their positions are compared in
  // scene coordinates.
  EXPECT_LT(find("split-exit-steps-title")->mapToScene({0, 0}).y(),
            find("split-exit-panel-footer")->mapToScene({0, 0}).y());

  SplitExitStatusPanelModel one("Helsinki", "svc-1", true, {panelStep("only", [&] { ++first; })});
  open("qrc:/Tolvan/Widgets/split_exit/SplitExitStatusPanel.qml", &one, {420, 700});
  ASSERT_TRUE(shown("split-exit-step-1"));
  EXPECT_FALSE(shown("split-exit-step-line")) << "a single step has no connector";
  EXPECT_EQ(textOf("split-exit-panel-body"), one.body());
  click("only");
  EXPECT_EQ(first, 1);

  int later = 0;
  SplitExitStatusPanelModel three(
      "Helsinki", "svc-1", false,
      {panelStep("s1", [&] { ++first; }), panelStep("s2", {}), panelStep("s3", [&] { ++later; })});
  open("qrc:/Tolvan/Widgets/split_exit/SplitExitStatusPanel.qml", &three, {420, 900});
  ASSERT_TRUE(shown("split-exit-step-3"));
  // A real press on the disabled button; it must neither run anything nor get in the way of the
  // next step.
  click("s2");
  click("s3");
  EXPECT_EQ(later, 1) << "the disabled step's press reached nothing, the last one ran";
  // Still 1 from the single-step panel above, as `s1` is never pressed.
  EXPECT_EQ(first, 1);
  shoot(kPanelShots, "split-exit-panel");
}

TEST_F(SplitExitPanel, ServerSettingsShowThePanelOnlyForAManageableServiceWithADownExit) {
  // The exit's name comes from here: the status says `via` is `svc-2`, and the cache places
  // `svc-2` in Helsinki, while the page's own service is in Berlin.
  async::waitFor(services::ActiveServicesCacheService::instance().save(
      {service({{"id", "svc-1"}}), service({{"id", "svc-2"}, {"location", "Helsinki"}})}));
  // The service under test, `svc-1`, is the entry, and its exit through `svc-2` is down.
  const Json down = {{"state", "down"}, {"entry", "svc-1"}, {"via", "svc-2"}};
  const struct {
    const char* name;
    Json fields;
    bool panel;
    std::vector<std::string> keys;
  } cases[] = {
      {"own",
       {{"split_exit", down}},
       true,
       {"split-exit-restart", "split-exit-change-ip", "split-exit-change-location"}},
      {"shared tier", {{"split_exit", down}, {"vpn_tier", "shared"}}, true, {}},
      {"no status", {}, false, {}},
      {"guest", {{"split_exit", down}, {"access", "guest"}}, false, {}},
      {"operation running",
       {{"split_exit", down}, {"operation", {{"kind", "restart"}}}},
       false,
       {}},
  };
  for (const auto& c : cases) {
    ServerSettingsPageModel page(service(c.fields), nullptr, nullptr,
                                 services::ProtocolArtifactExporter());
    auto* panel = qobject_cast<SplitExitStatusPanelModel*>(page.splitExitPanel());
    // A null panel is how the page says there is nothing to repair. The ASSERT also guards the
    // dereferences that follow.
    ASSERT_EQ(panel != nullptr, c.panel) << c.name;
    if (!panel) continue;
    EXPECT_EQ(panel->exitName(), "Helsinki") << c.name;
    std::vector<std::string> keys;
    for (const QVariant& s : panel->steps())
      keys.push_back(s.toMap()["key"].toString().toStdString());
    // Compares the whole list, so the order of the steps counts as well as their presence.
    EXPECT_EQ(keys, c.keys) << c.name;
  }

  // On the page: the restart and the change of IP each ask first.
  ServerSettingsPageModel page(service({{"split_exit", down}}), nullptr, nullptr,
                               services::ProtocolArtifactExporter());
  open("qrc:/Tolvan/Pages/ServerSettingsPage.qml", &page, {460, 1300});
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("split-exit-panel"); }, 5000));
  // The window is 460 wide, so the panel must leave at least 40 for the margins.
  EXPECT_LE(find("split-exit-panel")->width(), 420);
  auto* panel = qobject_cast<SplitExitStatusPanelModel*>(page.splitExitPanel());
  EXPECT_TRUE(panel->steps()[0].toMap()["enabled"].toBool());
  shoot(kPanelShots, "server-settings-split-exit-panel");
  click("split-exit-restart");
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown("restart-vpn-confirm"); }, 5000));
  // Its cancel button carries its own name and only closes the dialog.
  ASSERT_TRUE(shown("restart-vpn-cancel"));
  click("restart-vpn-cancel");
  // The dialog has to be gone before the next click, so that the press lands on the page and not
  // on the dialog.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shown("restart-vpn-confirm"); }, 5000));
  click("split-exit-change-ip");
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown("change-ip-confirm"); }, 5000));
}

}  // namespace
}  // namespace tolvan::app
