// App route presets into the per-program route map, and program keys.

#include <gtest/gtest.h>

#include "app/models/app_route_preset.h"

namespace tolvan::models {
namespace {

// The id is the same for every preset built here; the tests using this helper depend only on
// packages and destination.
AppRoutePreset preset(std::vector<std::string> packages, std::string destination) {
  AppRoutePreset p;
  p.id = "p";
  p.packages = std::move(packages);
  p.destination = std::move(destination);
  return p;
}

// Copies the map in iteration order, so comparing the result checks the order of the routes as
// well as their content.
std::vector<std::pair<std::string, std::string>> entries(const AppRouteMap& map) {
  return {map.begin(), map.end()};
}

TEST(AppRoutePreset, ReadsCleanPackagesAndOnlyKnownDestinations) {
  const AppRoutePreset read = AppRoutePreset::fromJson(
      Json::parse(R"({"id": "x", "packages": [" /a ", "/a", "", "/b", 7], "destination": "42"})"));
  // Paths are trimmed, repeats and empty entries are dropped, and the number 7 becomes text.
  EXPECT_EQ(read.packages, (std::vector<std::string>{"/a", "/b", "7"}));
  EXPECT_EQ(read.exitServiceId(), std::string("42"));
  // A destination must be text: "direct", "vpn", or an id of at most 18 digits without a leading
  // zero. Anything else, including the number 42, reads as empty.
  const std::pair<const char*, const char*> destinations[] = {
      {R"("direct")", "direct"},
      {R"("vpn")", "vpn"},
      {R"("042")", ""},
      {R"("1234567890123456789")", ""},
      {R"(42)", ""},
      {R"("Direct")", ""},
      {R"("123456789012345678")", "123456789012345678"},
  };
  for (const auto& [json, expected] : destinations) {
    const auto p =
        AppRoutePreset::fromJson(Json::parse(std::string(R"({"destination": )") + json + "}"));
    EXPECT_EQ(p.destination, expected) << json;
  }
  EXPECT_FALSE(preset({}, "vpn").exitServiceId());
  // A mistyped id throws, while a bad destination is merely cleared.
  EXPECT_THROW(AppRoutePreset::fromJson(Json::parse(R"({"id": 5})")), JsonFormatError);
}

TEST(AppRouteMap, DirectBeatsExitsAndTheFirstExitWins) {
  // Program b is in an exit preset and a direct one, so direct wins. Program a is sent to 7 and
  // later to 9, so it keeps 7. Program c is direct twice but is listed once.
  const std::vector<AppRoutePreset> presets{
      preset({"/usr/bin/a", "/usr/bin/b"}, "7"),
      preset({"/usr/bin/b", "/usr/bin/c"}, "direct"),
      preset({"/usr/bin/a", "/usr/bin/d"}, "9"),
      preset({"/usr/bin/e"}, "vpn"),
      preset({"/usr/bin/f"}, ""),
      preset({"/usr/bin/c", "/usr/bin/g"}, "direct"),
  };
  EXPECT_EQ(appRouteExcludedPackages(presets),
            (std::vector<std::string>{"/usr/bin/b", "/usr/bin/c", "/usr/bin/g"}));
  EXPECT_EQ(entries(appRouteExits(presets)), (std::vector<std::pair<std::string, std::string>>{
                                                 {"/usr/bin/a", "7"}, {"/usr/bin/d", "9"}}));
  // Direct programs come first, then the exits, each group in preset order. Presets with "vpn" or
  // an empty destination add no route.
  EXPECT_EQ(entries(appRouteCoreRoutes(presets)),
            (std::vector<std::pair<std::string, std::string>>{{"/usr/bin/b", "direct"},
                                                              {"/usr/bin/c", "direct"},
                                                              {"/usr/bin/g", "direct"},
                                                              {"/usr/bin/a", "7"},
                                                              {"/usr/bin/d", "9"}}));
  EXPECT_TRUE(appRouteCoreRoutes({preset({"/x"}, "vpn"), preset({"/y"}, "")}).empty());
  // The second argument, "9", is left out of the result. "7" is used twice but listed once, and
  // "direct" is not an exit.
  EXPECT_EQ(appRouteDestinations({preset({"/a"}, "7"), preset({"/b"}, "9"), preset({"/c"}, "7"),
                                  preset({"/d"}, "direct")},
                                 "9"),
            std::vector<std::string>{"7"});
}

TEST(AppRouteMap, KnownExitsAndPlatformFilter) {
  AppRouteMap routes;
  routes["/usr/bin/a"] = "direct";
  routes["/usr/bin/b"] = "7";
  routes["/usr/bin/c"] = "8";
  // Without a set of known exits nothing is filtered. With {"8"} the route to 7 is dropped, and
  // the direct route stays because it needs no exit.
  EXPECT_EQ(appRoutesToKnownExits(routes, std::nullopt), routes);
  EXPECT_EQ(entries(appRoutesToKnownExits(routes, std::set<std::string>{"8"})),
            (std::vector<std::pair<std::string, std::string>>{{"/usr/bin/a", "direct"},
                                                              {"/usr/bin/c", "8"}}));

  int calls = 0;
  size_t dropped = 0;
  auto count = [&](size_t n) {
    ++calls;
    dropped = n;
  };
  EXPECT_EQ(appRoutesForPlatform(routes, count), routes);
  EXPECT_EQ(calls, 0) << "nothing dropped, no call";
  AppRouteMap mixed = routes;
  // A drive-letter path and a path with a comma do not fit this platform. Both are dropped and
  // reported in one call with the count 2.
  mixed["c:\\program files\\app\\app.exe"] = "direct";
  mixed["/opt/x,y"] = "direct";
  EXPECT_EQ(appRoutesForPlatform(mixed, count), routes);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 2u);
}

TEST(AppRouteMap, KeysOfThisPlatform) {
  // A key must start with a slash and contain no backslash, comma, newline or NUL. The NUL case
  // passes its length, 8, because a plain literal would end at the NUL. The last two rows set the
  // limit: 1024 bytes fit, 1025 do not.
  const std::pair<std::string, bool> keys[] = {
      {"/usr/bin/firefox", true},
      {"/opt/Chat/app-*/Chat", true},
      {"", false},
      {"usr/bin/firefox", false},
      {"c:\\users\\app.exe", false},
      {"/opt/a\\b", false},
      {"/opt/a,b", false},
      {"/opt/a\nb", false},
      {std::string("/opt/a\0b", 8), false},
      {"/" + std::string(1023, 'a'), true},
      {"/" + std::string(1024, 'a'), false},
  };
  for (const auto& [key, fits] : keys) EXPECT_EQ(appRouteKeyFits(key), fits) << key;
}

TEST(AppRouteMap, ProgramKeysWildcardVersionFolders) {
  // A folder that is a version of several numbers, alone or after "app-", becomes a wildcard, so
  // the key survives an update. A single number, five parts, a "v" or "APP-" prefix, and the final
  // path component are left as they are.
  const std::pair<const char*, const char*> paths[] = {
      {"/home/u/.local/Chat/app-1.0.9015/Chat", "/home/u/.local/Chat/app-*/Chat"},
      {"/opt/Tools/7.1.2/Run", "/opt/Tools/*/Run"},
      {"/opt/Tools/7/Run", "/opt/Tools/7/Run"},
      {"/opt/Tools/1.2.3.4.5/Run", "/opt/Tools/1.2.3.4.5/Run"},
      {"/opt/Tools/App/9.0", "/opt/Tools/App/9.0"},
      {"/opt/v1.2/a", "/opt/v1.2/a"},
      {"/opt/APP-1.2/a", "/opt/APP-1.2/a"},
  };
  for (const auto& [path, key] : paths) EXPECT_EQ(programKey(path), key) << path;
}

}  // namespace
}  // namespace tolvan::models
