// The location split configuration's JSON, and which exits the account lost.

#include <gtest/gtest.h>

#include "app/models/location_split_config.h"
#include "app/models/split_exits.h"

namespace tolvan::models {
namespace {

TEST(LocationSplitConfig, EmptyObjectHasDefaultsAndWritesFiveKeys) {
  const auto config = LocationSplitConfig::fromJson(Json::object());
  EXPECT_EQ(config.revision, 0);
  EXPECT_EQ(config.entryServiceId, "");
  EXPECT_EQ(config.others, "direct");
  EXPECT_FALSE(config.appDestinations);
  EXPECT_FALSE(config.appPresets);
  EXPECT_EQ(config.toJson().dump(),
            R"({"revision":0,"entry_service_id":"","others":"direct","presets":[],"rules":[]})");
}

TEST(LocationSplitConfig, RoundTripDropsNamesAndCounts) {
  const auto config = LocationSplitConfig::fromJson(Json::parse(R"({
    "revision": 3, "entry_service_id": "5", "others": "9",
    "presets": [{"id": "ru", "name": "Russia", "names": {"ru": "Россия"}, "networks": ["10.0.0.0/8"],
                 "domains": ["example.ru"], "network_count": 120}],
    "rules": [{"preset_id": "ru", "destination": "direct"}],
    "app_destinations": [7, "8"],
    "app_presets": [1, {"id": "a", "packages": ["/usr/bin/a"], "destination": "7"}]})"));
  ASSERT_EQ(config.presets.size(), 1u);
  EXPECT_EQ(config.presets[0].networkCount, 120);
  EXPECT_EQ(config.presets[0].localizedName("ru"), "Россия");
  EXPECT_EQ(config.presets[0].localizedName("de"), "Russia");
  EXPECT_EQ(config.appDestinations, (std::vector<std::string>{"7", "8"}));
  ASSERT_TRUE(config.appPresets);
  ASSERT_EQ(config.appPresets->size(), 1u) << "elements that are no object are skipped";
  EXPECT_EQ(
      config.toJson().dump(),
      R"({"revision":3,"entry_service_id":"5","others":"9","presets":[{"id":"ru","name":)"
      R"("Russia","networks":["10.0.0.0/8"],"domains":["example.ru"]}],"rules":[{"preset_id":)"
      R"("ru","destination":"direct"}],"app_destinations":["7","8"],"app_presets":[{"id":"a",)"
      R"("name":"","packages":["/usr/bin/a"],"destination":"7","labels":{}}]})");

  const auto nulls = LocationSplitConfig::fromJson(
      Json::parse(R"({"app_destinations": null, "app_presets": null})"));
  EXPECT_EQ(nulls.appDestinations, std::vector<std::string>{});
  EXPECT_EQ(nulls.appPresets, std::vector<AppRoutePreset>{});
}

TEST(LocationSplitConfig, WrongTypesFailTheRead) {
  for (const char* json : {
           R"({"revision": "3"})",
           R"({"revision": 3.5})",
           R"({"entry_service_id": 5})",
           R"({"others": false})",
           R"({"presets": {}})",
           R"({"presets": [7]})",
           R"({"presets": [{"id": "a"}]})",
           R"({"presets": [{"id": "a", "name": "A", "networks": [1]}]})",
           R"({"presets": [{"id": "a", "name": "A", "names": {"en": 1}}]})",
           R"({"rules": [{"preset_id": "a"}]})",
           R"({"app_destinations": "7"})",
           R"({"app_presets": {}})",
           R"({"app_presets": [{"id": 5}]})",
       }) {
    EXPECT_THROW(LocationSplitConfig::fromJson(Json::parse(json)), JsonFormatError) << json;
  }
}

ActiveService service(const std::string& id, const char* extra = "") {
  return *ActiveService::fromJson(
      Json::parse(std::string(R"({"id": ")") + id + "\"" + extra + "}"));
}

TEST(SplitExits, CleanIdsAndReachability) {
  EXPECT_EQ(cleanExitIds({" 12 ", "x", "3", "12", "012", ""}),
            (std::vector<std::string>{"12", "3"}));
  EXPECT_TRUE(splitDestinationReachable(service("1")));
  EXPECT_TRUE(splitDestinationReachable(service("1", R"(, "access": "guest")")));
  EXPECT_FALSE(splitDestinationReachable(service("1", R"(, "access": "corporate")")));
  EXPECT_FALSE(splitDestinationReachable(
      service("1", R"(, "access": "guest", "corporate_organization_id": "org")")));
}

TEST(SplitExits, MissingDestinations) {
  LocationSplitConfig config;
  config.entryServiceId = "5";
  config.others = "10";
  config.rules = {{"a", "direct"}, {"b", "block"}, {"c", "9"}, {"d", "5"}, {"e", "11"}, {"f", "9"}};
  AppRoutePreset viaExit;
  viaExit.destination = "12";
  AppRoutePreset direct;
  direct.destination = "direct";
  const std::vector<ActiveService> services{service("5"), service("11"),
                                            service("12", R"(, "access": "corporate")")};
  EXPECT_EQ(splitMissingDestinations(config, services, {viaExit, direct}),
            (std::vector<std::string>{"10", "12", "9"}));

  config.others = "5";  // the entry itself
  config.rules.clear();
  EXPECT_TRUE(splitMissingDestinations(config, services, {}).empty());
  config.others = "direct";
  EXPECT_TRUE(splitMissingDestinations(config, services, {}).empty());
  config.entryServiceId = "";
  config.others = "10";
  EXPECT_TRUE(splitMissingDestinations(config, services, {}).empty());
}

}  // namespace
}  // namespace tolvan::models
