// The account's cached service list on disk and in the secure store: what a
// later run reads back, which stored documents count as none, and the merge
// that keeps configured copies of services that came back bare.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/services/active_services_cache_service.h"
#include "app/services/my_api.h"
#include "app/services/service_configuration_cache.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"

namespace tolvan::services {
namespace {

using async::waitFor;
using models::ActiveService;
using models::Json;

// Builds a service that counts as configured, since it has a protocol. Entries in extra are
// written last and so replace a default of the same name. The result of fromJson is dereferenced
// unchecked, so the JSON passed in must be parseable.
ActiveService cachedService(const std::string& id, Json extra = Json::object()) {
  Json json = {{"id", id},
               {"location", "City " + id},
               {"protocols", Json::array({{{"id", "wireguard"}, {"name", "wireguard"}}})}};
  for (auto& [k, v] : extra.items()) json[k] = v;
  return *ActiveService::fromJson(json);
}

// The cache is a single static instance that install replaces, while the folder and the secure
// store belong to the fixture. Installing again inside a test therefore drops the memory copy and
// keeps what was stored, which is how a later run is imitated.
class ActiveServicesCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing the list clears the configuration cache too: one of this test's own.
    ServiceConfigurationCache::Options configurations;
    // Keeps the configuration cache off the disk, so clearing it touches nothing outside the test.
    configurations.memoryOnly = true;
    ServiceConfigurationCache::install(configurations);
    install(true);
  }
  // Default options release the secure store and the path of the folder that is about to be
  // deleted.
  void TearDown() override { ActiveServicesCacheService::install({}); }
  // A new run: the memory copy is gone, the stored list stays.
  void install(bool withFolder) {
    // Without a folder the function returns an empty optional, and the cache then turns to the
    // secure store. Both settings share the same secure store, so a test can switch between them.
    ActiveServicesCacheService::Options o;
    o.supportFolder = [withFolder, p = dir.path()] {
      return withFolder ? std::optional<QString>(p) : std::nullopt;
    };
    o.secureStore = secure;
    ActiveServicesCacheService::install(o);
  }
  ActiveServicesCacheService& cache() { return ActiveServicesCacheService::instance(); }
  QString file() const { return dir.path() + "/active_services_cache.json"; }
  // The file is closed and flushed when f goes out of scope, so the text is on disk before the
  // cache reads it. A failed ASSERT leaves just this helper, not the test that called it.
  void write(const QByteArray& text) {
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  }
  QTemporaryDir dir;
  std::shared_ptr<sys::MemorySecureStore> secure = std::make_shared<sys::MemorySecureStore>();
};

TEST_F(ActiveServicesCache, SavedListComesBackInALaterRun) {
  // The ids are out of numeric order on purpose: the list has to come back as it was given, not
  // sorted.
  const std::vector<ActiveService> list = {cachedService("2"),
                                           cachedService("1", {{"vpn_tier", "shared"}})};
  waitFor(cache().save(list));
  QFile f(file());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const auto stored = nlohmann::ordered_json::parse(f.readAll().toStdString());
  // The two members are the timestamp and the services. The parser keeps the stored key order, so
  // the next check really sees what was written first.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.begin().key(), "timestamp");
  EXPECT_TRUE(stored["timestamp"].get<std::string>().ends_with("Z"));
  EXPECT_TRUE(secure->values.empty()) << "a file keeps the secure store out of it";
  // It may hold protocol files: for its owner only, in a folder only the owner opens.
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(file()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(QFile::encodeName(dir.path()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  install(true);
  // Installing reads nothing by itself. The stored list reaches memory when prime is called.
  EXPECT_FALSE(cache().hasSaved());
  waitFor(cache().prime());
  ASSERT_EQ(cache().saved().size(), 2u);
  EXPECT_EQ(cache().saved()[0].id, "2");
  // Comparing the whole JSON shows that the extra vpn_tier and the protocols survive, not just the
  // id.
  EXPECT_EQ(cache().saved()[1].toJson().dump(), list[1].toJson().dump());

  // Without a support folder the secure store holds the list.
  install(false);
  waitFor(cache().save({cachedService("9")}));
  EXPECT_TRUE(secure->values.count("active_services_cache"));
  const auto fromSecure = waitFor(cache().getCached());
  ASSERT_TRUE(fromSecure);
  EXPECT_EQ(fromSecure->services.at(0).id, "9");
  // An existing file wins over the secure store's copy.
  install(true);
  // At this point the file still holds "2" and "1" from the first save, while the secure store
  // holds the newer "9". The file is chosen because it exists, not because it is more recent.
  EXPECT_EQ(waitFor(cache().getCached())->services.at(0).id, "2");

  // Both stored copies have to go, together with the one in memory. If just the file were removed,
  // the next read would find "9" in the secure store.
  waitFor(cache().clear());
  EXPECT_FALSE(QFile::exists(file()));
  EXPECT_FALSE(secure->values.count("active_services_cache"));
  EXPECT_FALSE(cache().hasSaved());
}

TEST_F(ActiveServicesCache, UnusableDocumentsReadAsNone) {
  const std::string stamp = R"("timestamp":"2026-12-15T10:00:00.000Z")";
  const std::string one = R"({"id":"1","protocols":[]})";
  // Most rows break one thing in the usable document of the last row: the timestamp is missing, is
  // not a date or is not a string, or the services are missing. A single element that is not a
  // service makes the whole list unusable instead of being skipped.
  const std::pair<std::string, bool> documents[] = {
      {"", false},
      {"null", false},
      {"[]", false},
      {"{not json", false},
      {"{" + stamp + "}", false},
      {R"({"services":[)" + one + "]}", false},
      {R"({"timestamp":"yesterday","services":[)" + one + "]}", false},
      {R"({"timestamp":5,"services":[)" + one + "]}", false},
      {"{" + stamp + R"(,"services":[)" + one + ",1]}", false},
      {"{" + stamp + R"(,"services":[)" + one + "]}", true},
  };
  for (const auto& [text, usable] : documents) {
    write(QByteArray::fromStdString(text));
    // No new instance is installed between rows, so this also shows that getCached reads the
    // stored text again on each call.
    EXPECT_EQ(waitFor(cache().getCached()).has_value(), usable) << text;
  }
  // An empty stored list is a result, but priming keeps what memory holds.
  waitFor(cache().save({cachedService("5")}));
  write(QByteArray::fromStdString("{" + stamp + R"(,"services":[]})"));
  const auto empty = waitFor(cache().getCached());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->services.empty());
  waitFor(cache().prime());
  // The stored list is empty but the saved one still has service "5", so an empty document cannot
  // wipe a list that is in use.
  ASSERT_EQ(cache().saved().size(), 1u);
  EXPECT_EQ(cache().saved()[0].id, "5");
}

TEST_F(ActiveServicesCache, InvalidationStopsWhereItsGuardFails) {
  // Both counters are compared with their starting values, because other tests in the same process
  // may have raised them.
  const int generation = MyAPI::configurationGeneration;
  const int refreshes = cache().refreshRequests.value();
  waitFor(cache().invalidateAfterReinstallOrChangeLocation("7"));
  EXPECT_EQ(MyAPI::configurationGeneration, generation + 2);
  EXPECT_EQ(cache().refreshRequests.value(), refreshes + 1);
  // A test that turns false after the first step lets only that step happen.
  int asked = 0;
  // Returns true for the first question and false from then on, because asked is raised with every
  // call.
  const std::function<bool()> once = [&asked] { return asked++ < 1; };
  waitFor(cache().invalidateAfterReinstallOrChangeLocation("7", nullptr, once));
  // An unguarded call raises the generation by 2 and asks for one refresh. The guarded call adds 1
  // and stops, so the total is 3 and the refresh count stays where it was.
  EXPECT_EQ(MyAPI::configurationGeneration, generation + 3);
  EXPECT_EQ(cache().refreshRequests.value(), refreshes + 1);
}

TEST(ActiveServicesCacheReconcile, BareServicesKeepTheirConfiguredCopies) {
  // Has neither protocols nor a mark that explains their absence, so the configured copy is
  // preferred. The marks on the next three services each give such a reason.
  const ActiveService bare = *ActiveService::fromJson({{"id", "1"}, {"location", "new"}});
  const ActiveService summary =
      *ActiveService::fromJson({{"id", "2"}, {"configuration_summary", true}});
  const ActiveService building =
      *ActiveService::fromJson({{"id", "3"}, {"provisioning", {{"eta_seconds", 60}}}});
  const ActiveService running =
      *ActiveService::fromJson({{"id", "4"}, {"operation", {{"kind", "restart"}}}});
  const ActiveService unknown = *ActiveService::fromJson({{"id", "5"}});
  // Service "6" is known here but missing from the new list. It must not be brought back, which
  // the size of 5 checks below.
  const std::vector<ActiveService> previous = {cachedService("1"), cachedService("2"),
                                               cachedService("3"), cachedService("4"),
                                               cachedService("6")};
  const auto merged =
      ActiveServicesCacheService::reconcile({bare, summary, building, running, unknown}, previous);
  ASSERT_EQ(merged.size(), 5u);
  // The whole earlier entry is taken, not just its protocols: the location is "City 1" and no
  // longer "new".
  EXPECT_EQ(merged[0].location, "City 1") << "the bare copy gives way";
  EXPECT_TRUE(merged[1].protocols.empty()) << "a summary stays";
  EXPECT_TRUE(merged[2].protocols.empty()) << "a service being set up stays";
  EXPECT_TRUE(merged[3].protocols.empty()) << "a service under an operation stays";
  // Service "5" has no earlier copy, so it stays in the list although it is bare.
  EXPECT_EQ(merged[4].id, "5");
}

TEST(ActiveServicesCacheReconcile, AResponseIsDegradedWhenAConfiguredServiceLostEveryProtocol) {
  const auto service = [](const std::string& id, Json protocols, Json extra = Json::object()) {
    Json json = {{"id", id}, {"protocols", protocols}};
    for (auto& [k, v] : extra.items()) json[k] = v;
    return *ActiveService::fromJson(json);
  };
  const Json three = Json::array({{{"id", "wireguard"}, {"name", "wireguard"}},
                                  {{"id", "openvpn"}, {"name", "openvpn"}},
                                  {{"id", "tolvan-orvix"}, {"name", "tolvan-orvix"}}});
  const Json other = Json::array({{{"id", "openvpn"}, {"name", "openvpn"}}});
  const Json none = Json::array();
  // Id "2" appears twice with different contents. The lookup stops at the first entry, which had
  // no protocols to lose, so a fresh "2" without any is not a degradation.
  const std::vector<ActiveService> cached = {service("1", three), service("2", none),
                                             service("2", three)};
  struct Case {
    std::vector<ActiveService> fresh;
    bool degraded;
    const char* why;
  };
  // Degraded means that a service went from some protocols to none. Going from three to one does
  // not count, and neither does a summary. Provisioning does not excuse the loss here, although
  // reconcile leaves such a service as it came.
  const Case cases[] = {
      {{}, false, "an empty answer"},
      {{service("1", none)}, true, "three protocols down to none"},
      {{service("1", none, {{"provisioning", {{"eta_seconds", 60}}}})}, true, "even provisioning"},
      {{service("1", none, {{"configuration_summary", true}})}, false, "a summary"},
      {{service("1", other)}, false, "other protocols are still protocols"},
      {{service("2", none)}, false, "the first cached entry of an id counts"},
      {{service("9", none), service("1", three)}, false, "unknown ids are skipped"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ActiveServicesCacheService::isResponseDegraded(c.fresh, cached), c.degraded) << c.why;
}

}  // namespace
}  // namespace tolvan::services
