// A change-IP link: "auto" takes the only service or asks which one in a
// real offscreen window; any other target is queued as it stands.

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include "app/features/renewal/change_ip_action.h"
#include "app/localization/translations.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/widgets/widgets_module.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/scoped_process_state.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/placed_click.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using Json = nlohmann::ordered_json;

// Searches depth first through childItems(), the visual tree, so it also reaches items whose
// QObject parent lies elsewhere. The first match wins, and a null item gives null, which lets the
// tests use "not found" as a condition to wait on.
QQuickItem* findIn(QQuickItem* item, const QString& name) {
  if (item == nullptr) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = findIn(child, name)) return found;
  return nullptr;
}

class ChangeIpLink : public ::testing::Test {
 protected:
  // One backend serves the whole suite. The service list read here is the untouched original that
  // keepServices filters and TearDown puts back.
  static void SetUpTestSuite() {
    backend_ = new tolvan::testing::TestbedBackend();
    services_ = backend_->account()["services"];
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    waitFor(Translations::instance().initialize(QString("en")));
    api.emplace(QStringList{backend_->base()},
                tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    // Each test gets a new in-memory store and drops the SharedPreferences instance an earlier
    // test may have left, so an id queued by one test is not read by the next.
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    ChangeIpAction::resetForTesting();
    // The queued request is what the test reads; its poll does not run.
    ChangeIpAction::startTimer = [](std::chrono::milliseconds, std::function<void()>) {
      return std::make_unique<ChangeIpAction::Timer>();
    };
    installWidgets(engine);
    window.resize(420, 720);
    window.show();
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to look for a
    // dialog in a window that never appeared.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nRectangle { color: '#101830' }", QUrl());
    page.reset(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_NE(page.get(), nullptr);
    // This sets only the visual parent. The page stays owned by the unique_ptr, and the window
    // merely shows it.
    page->setParentItem(window.contentItem());
    page->setSize(window.size());
    ChangeIpAction::dialogContext = [this] { return page.get(); };
  }
  void TearDown() override {
    backend_->patchAccount({{"services", services_}});
    ChangeIpAction::resetForTesting();
    SharedPreferences::resetInstance();
    api.reset();
  }
  void signIn() { tolvan::testing::ApiBaseOverride::signIn(backend_->session()); }
  // Filters the saved original list, not what the backend holds now, so calls do not add up: after
  // keepServices({}) a call with 101 and 102 brings both back. The result follows the order of
  // services_, not of ids, and an empty ids sends an empty array.
  void keepServices(const std::vector<std::string>& ids, const std::string& ipv4 = {}) {
    Json kept = Json::array();
    for (const auto& s : services_)
      if (std::find(ids.begin(), ids.end(), s["id"].get<std::string>()) != ids.end()) {
        kept.push_back(s);
        // push_back made a copy, so the address is written there and services_ keeps its own for
        // the restore in TearDown.
        if (!ipv4.empty()) kept.back()["ipv4"] = ipv4;
      }
    backend_->patchAccount({{"services", kept}});
  }
  std::optional<QString> pending() {
    return waitFor(SharedPreferences::getInstance())->getString(ChangeIpAction::kPendingKey);
  }
  QQuickItem* find(const QString& name) { return findIn(window.contentItem(), name); }
  // The ASSERT leaves only this helper. The calling test runs on after a failed click and then
  // fails at its next wait or check.
  void click(QQuickItem* item) {
    ASSERT_TRUE(tolvan::testing::clickPlaced(item));
  }

  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
  static inline Json services_;
  // The English texts it loads go when it ends.
  tolvan::testing::ScopedTranslations texts;
  QTemporaryDir dir;
  std::optional<tolvan::testing::ApiBaseOverride> api;
  QQmlEngine engine;
  QQuickWindow window;
  // Declared after the engine and the window, so it is destroyed before both of them.
  std::unique_ptr<QQuickItem> page;
};

TEST_F(ChangeIpLink, AutoNeedsASignedInAccountWithServices) {
  EXPECT_FALSE(waitFor(openChangeIpFromLink("auto"))) << "nobody is signed in";
  signIn();
  keepServices({});
  EXPECT_FALSE(waitFor(openChangeIpFromLink("auto"))) << "no services";
  // The fault is set before two services come back, so the refusal below can only stem from the
  // failed fetch and not from an empty list.
  backend_->fault({{"route", "GET /services/active"}, {"status", 500}, {"times", 5}});
  keepServices({"101", "102"});
  EXPECT_FALSE(waitFor(openChangeIpFromLink("auto"))) << "a failed fetch counts as no services";
  backend_->clearFaults();
  // None of the three refused links may have left a request behind.
  EXPECT_FALSE(pending());

  keepServices({"102"});
  EXPECT_TRUE(waitFor(openChangeIpFromLink("auto")));
  EXPECT_EQ(pending(), "102");
  EXPECT_EQ(find("change-ip-pick-service-title"), nullptr) << "one service needs no choice";

  // A plain id is queued without a look at the list.
  EXPECT_TRUE(waitFor(openChangeIpFromLink("42")));
  // The new id replaces the "102" queued just before, and no service kept in this test has the id
  // 42.
  EXPECT_EQ(pending(), "42");
}

TEST_F(ChangeIpLink, SeveralServicesAreAChoice) {
  signIn();
  keepServices({"101", "102"}, "203.0.113.7");
  // The task is held, not awaited, because it ends only once the dialog is answered. Waiting here
  // would keep the test from ever reaching the click.
  auto chosen = openChangeIpFromLink("auto");
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("change-ip-pick-102") != nullptr; }, 20000));
  EXPECT_EQ(find("change-ip-pick-service-title")->property("text").toString(),
            "Which VPN should get a new IP address?");
  QQuickItem* first = find("change-ip-pick-101");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->property("label").toString().endsWith(" · 203.0.113.7"))
      << first->property("label").toString().toStdString();
  // mapToScene brings both buttons into the same coordinates whatever their parents are. A smaller
  // y is higher up, so 101 stands above 102.
  EXPECT_LT(first->mapToScene({0, 0}).y(), find("change-ip-pick-102")->mapToScene({0, 0}).y())
      << "in list order";
  // Saving an image does not create folders, so the path is made first. Neither result is checked:
  // the picture is for looking at and does not decide the test.
  QDir().mkpath(CHANGE_IP_SCREENSHOT_DIR);
  window.grabWindow().save(CHANGE_IP_SCREENSHOT_DIR "/change_ip_pick_service.png");
  // Picks the second entry, so a dialog that merely took the first service would fail the check on
  // pending().
  click(find("change-ip-pick-102"));
  EXPECT_TRUE(waitFor(std::move(chosen)));
  EXPECT_EQ(pending(), "102");

  // Dismissed: handled, nothing queued.
  waitFor(waitFor(SharedPreferences::getInstance())->remove(ChangeIpAction::kPendingKey));
  auto dismissed = openChangeIpFromLink("auto");
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("change-ip-pick-101") != nullptr; }, 20000));
  // Escape closes the dialog without a choice. The task still yields true, which sets a dismissal
  // apart from the false of a link that could not be handled.
  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_TRUE(waitFor(std::move(dismissed)));
  EXPECT_FALSE(pending());

  // Without a page to ask on, the link is not handled.
  ChangeIpAction::dialogContext = [] { return static_cast<QQuickItem*>(nullptr); };
  // Two services are still in the account, so a choice would be needed. With a single one the link
  // would not have to ask.
  EXPECT_FALSE(waitFor(openChangeIpFromLink("auto")));
}

TEST(ChangeIpPickText, TitleCityNameAndAddress) {
  // Lays the extra keys over a minimal service, where a key given twice takes the extra value.
  // Each call thus names only what matters to its check.
  const auto service = [](models::Json extra) {
    models::Json json = {{"id", "5"}, {"location", "Frankfurt"}, {"flag", "de"}};
    for (auto& [k, v] : extra.items()) json[k] = v;
    return *models::ActiveService::fromJson(json);
  };
  // With neither label nor address there is no separator at all. This text then serves as the
  // expected start of the full one, so the test does not fix how the city itself is written.
  const QString bare = changeIpPickText(service({}), "en");
  EXPECT_FALSE(bare.contains(QStringLiteral(" · "))) << bare.toStdString();
  const QString full =
      changeIpPickText(service({{"label", "Office"}, {"ipv4", "198.51.100.4"}}), "en");
  EXPECT_TRUE(full.startsWith(bare)) << full.toStdString();
  EXPECT_TRUE(full.endsWith(QStringLiteral(" · Office · 198.51.100.4"))) << full.toStdString();
}

}  // namespace
}  // namespace tolvan::app
