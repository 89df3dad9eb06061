// The plan catalogue request against a real local HTTPS backend, as a guest
// and signed in, and the place-name cache it feeds.

#include <gtest/gtest.h>

#include <QTimer>

#include "app/models/vpn_package_model.h"
#include "app/services/my_api.h"
#include "app/services/service_place.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/test_server.h"
#include "tests/app/services/support/test_tokens.h"

namespace tolvan::services {
namespace {

using namespace std::chrono_literals;
using async::waitFor;
using tolvan::testing::ServerReply;
using tolvan::testing::ServerRequest;
using tolvan::testing::TestPki;
using tolvan::testing::TestServer;

QString token(const std::string& owner, int n) {
  return tolvan::testing::tokenFor(owner, n);
}

const http::Json kCatalogue = {
    {"status", "success"},
    {"data",
     {{{"id", "1"},
       {"flag", "de"},
       {"packages",
        {{{"id", "10"},
          {"location", "FRA"},
          {"city_names",
           {{{"lang", "en"}, {"name", "Frankfurt"}}, {{"lang", "ru"}, {"name", "Франкфурт"}}}}}}}},
      "not a country"}}};

class PackageListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestPki::instance().trustInDefaultConfiguration();
    api.emplace(QStringList{server.base() + "/api"},
                tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    models::ServicePlaceCatalog::resetForTest();
    server.handler = [this](const ServerRequest& r) { return handle(r); };
  }
  void TearDown() override {
    models::ServicePlaceCatalog::resetForTest();
    api.reset();
  }

  ServerReply handle(const ServerRequest& r) {
    if (r.path == "/api/refresh-token") {
      live = token("owner-1", 2);
      return ServerReply::json(
          200, {{"status", "success"}, {"data", {{"access_token", live.toStdString()}}}});
    }
    if (r.path != "/api/packages/full-list") return ServerReply::json(404, {{"status", "error"}});
    const QString auth = r.header("Authorization");
    if (!auth.isEmpty() && auth != "Bearer " + live)
      return ServerReply::json(401, {{"status", "error"}});
    ServerReply reply = ServerReply::json(
        status, status == 200 ? kCatalogue
                              : http::Json{{"status", "error"}, {"message", "closed for now"}});
    reply.delayMs = delayMs;
    return reply;
  }

  QTemporaryDir dir;
  TestServer server;
  std::optional<tolvan::testing::ApiBaseOverride> api;
  QString live;
  int status = 200;
  int delayMs = 0;
};

TEST_F(PackageListTest, GuestGetsTheCatalogueWithoutCredentials) {
  auto r = waitFor(MyAPI::getFullPackageList());
  ASSERT_TRUE(r.isSuccess()) << r.message->toStdString();
  ASSERT_EQ(r.data->size(), 1u) << "elements that are no country are left out";
  EXPECT_EQ((*r.data)[0].flag, "de");
  ASSERT_EQ(server.requests.size(), 1);
  EXPECT_TRUE(server.requests[0].header("Authorization").isEmpty());

  status = 503;
  auto failed = waitFor(MyAPI::getFullPackageList());
  EXPECT_EQ(failed.message, "server_temporarily_unavailable");
  status = 401;
  EXPECT_EQ(waitFor(MyAPI::getFullPackageList()).message, "unauthorized_please_try_again");
}

TEST_F(PackageListTest, SignedInRefreshesOnceAfterA401AndDropsAStaleAnswer) {
  live = token("owner-1", 1);
  MyAPI::accessToken = token("owner-1", 0);  // outdated on the server
  MyAPI::currentRefreshToken = "r";
  auto r = waitFor(MyAPI::getFullPackageList());
  ASSERT_TRUE(r.isSuccess()) << r.message->toStdString();
  EXPECT_EQ(MyAPI::accessToken, live);
  EXPECT_EQ(server.count("/api/refresh-token"), 1);
  EXPECT_EQ(server.count("/api/packages/full-list"), 2);
  EXPECT_EQ(server.requests.last().header("Authorization"), "Bearer " + live);

  delayMs = 200;
  auto pending = MyAPI::getFullPackageList();
  QTimer::singleShot(
      50ms, [] { MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1); });
  auto stale = waitFor(std::move(pending));
  EXPECT_EQ(stale.code, "account_superseded");
  EXPECT_EQ(stale.message, "promo_account_changed");
}

TEST_F(PackageListTest, PlaceCacheLearnsFromTheCatalogueOnlyWhileSignedIn) {
  waitFor(models::ServicePlaceCatalog::warm());
  EXPECT_EQ(server.count("/api/packages/full-list"), 0) << "a guest warm does nothing";
  live = token("owner-1", 1);
  MyAPI::accessToken = live;
  waitFor(models::ServicePlaceCatalog::warm());
  EXPECT_EQ(server.count("/api/packages/full-list"), 1);
  EXPECT_EQ(models::ServicePlaceCatalog::revision(), 1);
  EXPECT_EQ(models::ServicePlaceCatalog::cityName("", "ru", "fra"), "Франкфурт");
}

}  // namespace
}  // namespace tolvan::services
