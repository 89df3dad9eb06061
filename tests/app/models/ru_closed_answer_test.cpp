#include <gtest/gtest.h>

#include "app/models/installed_app_info.h"
#include "app/models/reinstall_service_request.h"
#include "app/models/ru_closed_answer.h"

using namespace tolvan::models;

TEST(RuClosedAnswer, ReadsOnlyTheClosedLocationRefusal) {
  const Json body = Json::parse(R"({"error_code": "location_not_open_from_russia", "alternatives": [
      {"group_id": "g1", "package_id": "p1", "flag": "de",
       "names": [{"lang": "en", "name": "Germany"}, {"lang": 1, "name": "x"}],
       "city_names": [{"lang": "en", "name": "Frankfurt"}]},
      {"group_id": "g2", "package_id": 7},
      {"group_id": "g3", "package_id": "p3", "flag": "nl",
       "city_names": [{"lang": "en", "name": "Pays-Bas"}]},
      {"group_id": "g4", "package_id": "p4", "flag": "zz"}]})");
  auto answer = RuClosedAnswer::fromResponse(409, body);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->alternatives.size(), 3u);
  EXPECT_EQ(answer->alternatives[0].names.size(), 1u);
  EXPECT_EQ(answer->alternatives[0].label("en"), "Germany · Frankfurt");
  // Without names the built-in name for the flag is used, only in the languages that have one.
  EXPECT_EQ(answer->alternatives[1].label("fr"), "Pays-Bas");  // city equals country
  EXPECT_EQ(answer->alternatives[1].label("en"), "NL · Pays-Bas");
  EXPECT_EQ(answer->alternatives[2].label("ru"), "ZZ");

  EXPECT_FALSE(RuClosedAnswer::fromResponse(200, body));
  EXPECT_FALSE(RuClosedAnswer::fromResponse(409, Json::parse(R"({"error_code": "other"})")));
  auto bare = RuClosedAnswer::fromResponse(
      409, Json::parse(R"({"error_code": "location_not_open_from_russia"})"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->alternatives.empty());
  EXPECT_EQ(RuClosedAnswer::requestFlags(false),
            (std::map<std::string, bool>{{"ru_open_check", true}}));
  EXPECT_EQ(RuClosedAnswer::requestFlags(true).size(), 2u);
}

TEST(InstalledAppInfo, LabelFallsBackToPackageName) {
  auto app =
      InstalledAppInfo::fromMap(Json::parse(R"({"packageName": "/usr/bin/firefox", "label": ""})"));
  EXPECT_EQ(app.label, "/usr/bin/firefox");
  EXPECT_EQ(app.toString(), "InstalledAppInfo(/usr/bin/firefox, /usr/bin/firefox)");
  EXPECT_NE(app, (InstalledAppInfo{"/usr/bin/firefox", "Firefox"}));
  EXPECT_EQ(ReinstallServiceRequest{"  42 "}.toJson(), Json::parse(R"({"service_id": "42"})"));
}
