// The location split page's saves against the testbed backend program: the
// revision each save raises, the server's own refusals, the preset library,
// and the saved routing that the core's profiles carry from then on. No
// tunnel runs, so a save reconnects nothing.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/localization/translations.h"
#include "app/pages/settings/location_split_page.h"
#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"
#include "app/services/preferences_store.h"
#include "app/services/session_store.h"
#include "app/services/shared_preferences.h"
#include "common/crypto/crypto.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/own_deployment.h"

namespace tolvan::app {
namespace {

using SplitBackendJson = nlohmann::ordered_json;

class LocationSplitOnTheBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    services::ApiDeployment::current().baseOverride = {backend.base()};
    services::ApiEndpoint::resetForTesting();
    services::MyAPI::resetForTesting();
    services::MyAPI::setSessionStoreForTesting(std::make_unique<services::SessionStore>(
        std::make_shared<sys::MemorySecureStore>(),
        [d = dir.path()]() -> std::optional<QString> { return d; }));
    const SplitBackendJson session = backend.session();
    services::MyAPI::accessToken =
        QString::fromStdString(session["access_token"].get<std::string>());
    services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  }
  void TearDown() override {
    services::ApiDeployment::current().baseOverride = test::ownDeployment().baseOverride;
    services::ApiEndpoint::resetForTesting();
    services::MyAPI::setSessionStoreForTesting(nullptr);
    services::MyAPI::resetForTesting();
    SharedPreferences::resetInstance();
  }

  // Opens the page as the home's routes do, lets `edit` change it, saves,
  // and answers the footer's error key ("" after a save that closed the page).
  std::string openEditAndSave(const std::function<void(LocationSplitPageModel&)>& edit) {
    std::string key;
    const PagePush push = [&](QString, PageSpec spec) -> async::Task<QVariant> {
      auto* model =
          qobject_cast<LocationSplitPageModel*>(spec.properties["model"].value<QObject*>());
      EXPECT_NE(model, nullptr);
      if (!model) co_return QVariant();
      co_await model->appPresetsLoaded();
      library = model->presetChoices(QString());
      edit(*model);
      co_await model->saveNow();
      key = model->saved() ? std::string() : model->errorKey().toStdString();
      text = model->errorText();
      co_return QVariant(model->saved().has_value());
    };
    async::waitFor(openLocationSplitRoutes(
        push, [] { return true; }, services::MyAPI::captureAccountRequestScope()));
    return key;
  }
  int puts() {
    int n = 0;
    for (const auto& e : backend.log())
      n += e.value("method", "") == "PUT" && e.value("path", "") == "/split-tunneling";
    return n;
  }

  QTemporaryDir dir;
  tolvan::testing::TestbedBackend backend;
  QVariantList library;
  QString text;
};

TEST_F(LocationSplitOnTheBackend, ASaveRaisesTheRevisionAndBecomesTheProfilesRouting) {
  EXPECT_EQ(openEditAndSave([](LocationSplitPageModel& page) {
              page.pick("entry", "101");
              page.pick("others", "101");
              page.addRule("banking");
              page.pick("rule:banking", "block");
            }),
            "");
  // The library: names per language and a preset without prefixes, which no rule may take.
  ASSERT_EQ(library.size(), 3);
  EXPECT_EQ(library[0].toMap()["name"].toString(), "Streaming");
  EXPECT_FALSE(library[2].toMap()["enabled"].toBool()) << "a preset of no prefixes";
  QStringList counted;
  for (const QVariant& preset : library) counted << preset.toMap()["subtitle"].toString();
  EXPECT_EQ(counted, (QStringList{"2 ranges", "1 range", "0 ranges"}));
  SplitBackendJson account = backend.account();
  EXPECT_EQ(account["split"]["revision"], 1);
  EXPECT_TRUE(account["services"][0]["split_tunneling"].get<bool>());
  EXPECT_FALSE(account["services"][1]["split_tunneling"].get<bool>());
  const SplitBackendJson plan = account["orvix_routing"];
  EXPECT_EQ(plan["revision"], 1);
  EXPECT_EQ(plan["others"], "101");
  EXPECT_EQ(plan["rules"][0]["domains"], SplitBackendJson::array({"bank.example"}));
  EXPECT_EQ(plan["rules"][0]["destination"], "block");

  // The revision route names the saved plan, as the profiles it signs do.
  const auto revision = backend.request(
      "GET", "/services/101/orvix/revision?device_id=d1", nullptr,
      {{"Authorization",
        "Bearer " + services::MyAPI::accessToken.value_or(QString()).toStdString()}});
  ASSERT_EQ(revision.status, 200);
  const std::string dumped = plan.dump();
  EXPECT_EQ(revision.body["data"]["routing_sha256"],
            ::orvix::protocol::LowerHex(::orvix::protocol::Sha256(
                std::span(reinterpret_cast<const uint8_t*>(dumped.data()), dumped.size()))));
  EXPECT_EQ(revision.body["data"]["revision"], 1);

  // The next opening reads revision 1 and sends it back: saved as 2. Turned
  // off, the account's routing goes.
  EXPECT_EQ(openEditAndSave([](LocationSplitPageModel& page) { page.pick("entry", ""); }), "");
  account = backend.account();
  EXPECT_EQ(account["split"]["revision"], 2);
  EXPECT_FALSE(account.contains("orvix_routing"));
  EXPECT_FALSE(account["services"][0]["split_tunneling"].get<bool>());
}

TEST_F(LocationSplitOnTheBackend, TheServersOwnRefusalsReachTheFooter) {
  // The app looks only at custom presets for the service's own domains; the
  // server refuses a library preset that blocks one, and names it.
  backend.patchAccount(
      {{"answers",
        {{"split-presets",
          SplitBackendJson::array({{{"id", "mirror"},
                                    {"name", "Mirror"},
                                    {"domains", SplitBackendJson::array({"cdn.api.tolvan.app"})},
                                    {"network_count", 1}}})}}}});
  EXPECT_EQ(openEditAndSave([](LocationSplitPageModel& page) {
              page.pick("entry", "101");
              page.pick("others", "direct");
              page.addRule("mirror");
              page.pick("rule:mirror", "block");
            }),
            "location_split_rejected_split_block_protected");
  EXPECT_EQ(text, tr("location_split_block_protected", {{"0", "cdn.api.tolvan.app"}}));

  // Another device saved meanwhile: this page's revision is stale.
  backend.patchAccount(
      {{"split", {{"revision", 4}, {"entry_service_id", ""}, {"others", "direct"}}}});
  const int before = puts();
  EXPECT_EQ(openEditAndSave([&](LocationSplitPageModel& page) {
              backend.patchAccount({{"split", {{"revision", 5}, {"others", "direct"}}}});
              page.pick("entry", "102");
              page.pick("others", "102");
            }),
            "location_split_rejected_split_conflict");
  EXPECT_EQ(text, tr("location_split_err_conflict"));
  EXPECT_EQ(puts(), before + 1);
  EXPECT_EQ(backend.account()["split"]["revision"], 5) << "nothing was saved";

  // A bare status and a slow answer come from the route's faults.
  backend.fault({{"route", "PUT /split-tunneling"},
                 {"mode", "status"},
                 {"status", 502},
                 {"body", {{"status", "error"}}}});
  EXPECT_EQ(openEditAndSave([](LocationSplitPageModel& page) {
              page.pick("entry", "102");
              page.pick("others", "direct");
            }),
            "location_split_rejected_502");
}

}  // namespace
}  // namespace tolvan::app
