/*
 * Runs the site endpoint against two local servers that act as its candidate bases. Set-up puts
 * both addresses into the deployment's site override and gives the servers the same good manifest,
 * so a test changes just the handler or choice fetcher it is about. Request counts per server then
 * show which base was probed and how often. The last test leaves the endpoint alone and checks the
 * request that asks the API for a recommended base.
 */
#include <gtest/gtest.h>

#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"
#include "app/services/preference_access.h"
#include "app/services/site_endpoint.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/test_server.h"
#include "tests/app/support/own_deployment.h"

namespace tolvan::services {
namespace {

using async::waitFor;
using tolvan::testing::ServerReply;
using tolvan::testing::ServerRequest;
using tolvan::testing::TestPki;
using tolvan::testing::TestServer;

ServerReply manifest(const char* name) {
  return ServerReply::json(200, {{"short_name", name}, {"name", "VPN"}});
}

class SiteEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestPki::instance().trustInDefaultConfiguration();
    prefs = &PreferenceAccess::useInMemory();
    ApiDeployment::current().siteOverride = {first.base(), second.base("localhost")};
    SiteEndpoint::resetForTesting();
    first.handler = [](const ServerRequest&) { return manifest("Tolvan"); };
    second.handler = first.handler;
  }
  void TearDown() override {
    // The deployment is shared by the whole process, so the override must not outlive the servers
    // it points to.
    ApiDeployment::current().siteOverride = test::ownDeployment().siteOverride;
    // A test's fetcher captures locals by reference, and those are gone once the test body
    // returns.
    SiteEndpoint::serverChoiceFetcher = nullptr;
    SiteEndpoint::resetForTesting();
  }
  std::map<QString, QString>* prefs = nullptr;
  TestServer first;
  TestServer second;
};

TEST_F(SiteEndpointTest, TheBackendsChoiceIsProbedFirstAndAdoptedOnce) {
  int asked = 0;
  SiteEndpoint::serverChoiceFetcher = [&]() -> async::Task<std::optional<QString>> {
    ++asked;
    // The choice ends in a slash, while the result and both stored preferences are expected
    // without it.
    co_return second.base("localhost") + "/";
  };
  EXPECT_EQ(waitFor(SiteEndpoint::ready()), second.base("localhost"));
  EXPECT_EQ(first.requests.size(), 0) << "the recommended base answered first";
  EXPECT_EQ((*prefs)["site_endpoint_selected"], second.base("localhost"));
  EXPECT_EQ((*prefs)["site_endpoint_server_choice"], second.base("localhost"));
  EXPECT_EQ(waitFor(SiteEndpoint::ready()), second.base("localhost"));
  EXPECT_EQ(second.requests.size(), 1) << "no new probe within 120 s";
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(SiteEndpoint::url("/checkout"), second.base("localhost") + "/checkout");
}

TEST_F(SiteEndpointTest, ManifestRules) {
  // One redirect within the origin is followed: the second path gets the good manifest.
  first.handler = [](const ServerRequest& r) {
    if (r.path == "/site.webmanifest")
      return ServerReply::text(302, "").with("Location", "/m/site.webmanifest");
    return manifest("Tolvan");
  };
  EXPECT_TRUE(waitFor(SiteEndpoint::probe(first.base())));
  first.handler = [&](const ServerRequest&) {
    return ServerReply::text(302, "").with("Location",
                                           second.base("localhost") + "/site.webmanifest");
  };
  EXPECT_FALSE(waitFor(SiteEndpoint::probe(first.base()))) << "a redirect to another origin";
  first.handler = [](const ServerRequest&) {
    // The target answers with the same redirect, so the first hop only leads to another one.
    return ServerReply::text(302, "").with("Location", "/again");
  };
  EXPECT_FALSE(waitFor(SiteEndpoint::probe(first.base()))) << "a second redirect";
  first.handler = [](const ServerRequest&) { return manifest("Other"); };
  EXPECT_FALSE(waitFor(SiteEndpoint::probe(first.base())));
}

TEST_F(SiteEndpointTest, GuestRecommendationSendsNoAuthorization) {
  TestServer api;
  api.handler = [](const ServerRequest&) {
    return ServerReply::json(
        200, {{"status", "success"}, {"data", {{"site_base_url", "https://x.test"}}}});
  };
  // The base already holds "/api", hence the full path in the count below.
  tolvan::testing::ApiBaseOverride pointed({api.base() + "/api"});
  EXPECT_EQ(waitFor(MyAPI::fetchSiteBase()), "https://x.test");
  ASSERT_EQ(api.count("/api/site-base"), 1);
  EXPECT_EQ(api.requests.last().headerCount("Authorization"), 0);
}

}  // namespace
}  // namespace tolvan::services
