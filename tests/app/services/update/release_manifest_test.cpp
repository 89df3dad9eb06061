// The release manifest's rules and the version numbers it compares.

#include "common/release/release_manifest.h"

#include <gtest/gtest.h>

namespace tolvan::update {
namespace {

using Json = nlohmann::json;

// 64 lower-case hex digits, the form in which a parsed digest is expected; the cases below cut,
// lengthen or change it.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A complete valid entry with `changes` laid over it, so that each case differs from a valid one
// only in the field it names.
Json entry(Json changes = Json::object()) {
  Json e = {{"key", "TolvanVPN-Setup.exe"},
            {"version", " 1.5.0 "},
            {"bytes", 100},
            {"sha256", kDigest},
            {"url", "https://bucket.example/releases/TolvanVPN-Setup.exe"}};
  for (const auto& [k, v] : changes.items()) {
    // Null removes the field instead of storing a null: entry({{"key", nullptr}}) has no key at
    // all.
    if (v.is_null())
      e.erase(k);
    else
      e[k] = v;
  }
  return e;
}

TEST(ReleaseFileTest, EntriesAreKeptOnlyWhenEveryRuleHolds) {
  struct Case {
    const char* name;
    Json entry;
    bool kept;
  };
  // The sizes 1.0 and 1e6 are put into the JSON text, because they must reach the parser as
  // floating-point numbers; both are refused although their values are whole. The keys are dumped
  // in sorted order, so the first "100" found is the value of "bytes". 18446744073709551615 fits
  // an unsigned 64-bit number but not a signed one.
  const Case cases[] = {
      {"complete", entry(), true},
      {"upper-case digest", entry({{"sha256", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"}}), true},
      {"63 digits", entry({{"sha256", kDigest.substr(1)}}), false},
      {"65 digits", entry({{"sha256", kDigest + "0"}}), false},
      {"a non-hex digit", entry({{"sha256", "g" + kDigest.substr(1)}}), false},
      {"size 1.0", Json::parse(entry().dump().replace(entry().dump().find("100"), 3, "1.0")), false},
      {"size 1e6", Json::parse(entry().dump().replace(entry().dump().find("100"), 3, "1e6")), false},
      {"size 0", entry({{"bytes", 0}}), false},
      {"size -5", entry({{"bytes", -5}}), false},
      {"size as text", entry({{"bytes", "100"}}), false},
      {"size beyond 63 bits", entry({{"bytes", 18446744073709551615ull}}), false},
      {"plain http", entry({{"url", "http://bucket.example/x.exe"}}), false},
      {"upper-case scheme", entry({{"url", "HTTPS://bucket.example/x.exe"}}), true},
      {"no host", entry({{"url", "https:///x.exe"}}), false},
      {"not a URL", entry({{"url", "bucket.example/x.exe"}}), false},
      {"no key", entry({{"key", nullptr}}), false},
      {"no digest", entry({{"sha256", nullptr}}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReleaseFile::tryParse(c.entry).has_value(), c.kept) << c.name;
  const auto file = ReleaseFile::tryParse(
      entry({{"sha256", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"},
             {"versioned_url", "https://bucket.example/releases/1.5.0/TolvanVPN-Setup.exe"}}));
  ASSERT_TRUE(file);
  // The entry holds " 1.5.0 "; the spaces around it are trimmed.
  EXPECT_EQ(file->version, "1.5.0");
  // The digest went in upper-case and comes out lower-case, so it can be compared as plain text.
  EXPECT_EQ(file->sha256, kDigest);
  // The versioned URL comes first and the fixed one after it.
  EXPECT_EQ(file->urls(), (std::vector<std::string>{"https://bucket.example/releases/1.5.0/TolvanVPN-Setup.exe",
                                                    "https://bucket.example/releases/TolvanVPN-Setup.exe"}));
  // A plain-http versioned URL is dropped, not the entry.
  const auto plain = ReleaseFile::tryParse(entry({{"versioned_url", "http://bucket.example/v.exe"}}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->urls(), std::vector<std::string>{"https://bucket.example/releases/TolvanVPN-Setup.exe"});
}

TEST(ReleaseManifestTest, VersionListAndValidFilesAreFilledApart) {
  EXPECT_FALSE(ReleaseManifest::tryParse(Json::array()));
  EXPECT_FALSE(ReleaseManifest::tryParse(Json("text")));
  EXPECT_FALSE(ReleaseManifest::tryParse(Json()));
  EXPECT_FALSE(ReleaseManifest::tryParse(Json::object()));
  // A blank version counts as none, and a file entry with a key but no version adds nothing, so
  // the manifest is refused as if it were empty.
  EXPECT_FALSE(ReleaseManifest::tryParse(Json{{"version", "  "}, {"files", {{{"key", "a"}}}}}));
  // A version alone is enough, without any files.
  const auto onlyVersion = ReleaseManifest::tryParse(Json{{"version", " 2.0 "}});
  ASSERT_TRUE(onlyVersion);
  EXPECT_EQ(onlyVersion->version, "2.0");

  // The first entry fills both maps with 1.5.0. The third has a key and version but no size,
  // digest or URL, so it moves only fileVersions on to 1.6.0. "other" has no version and ends up
  // in neither map, and the bare text is passed over without failing the whole document.
  const Json doc = {{"files",
                     {entry(), "not an entry",
                      // A later broken entry replaces the version, not the valid record.
                      Json{{"key", "TolvanVPN-Setup.exe"}, {"version", "1.6.0"}}, Json{{"key", "other"}}}},
                    {"channels", {{"play", "1.4.0"}, {"empty", ""}, {"number", 5}}}};
  const auto m = ReleaseManifest::tryParse(doc);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->fileVersions, (std::map<std::string, std::string>{{"TolvanVPN-Setup.exe", "1.6.0"}}));
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files.at("TolvanVPN-Setup.exe").version, "1.5.0");
  // Channels whose value is empty or not text are dropped one by one.
  EXPECT_EQ(m->channels, (std::map<std::string, std::string>{{"play", "1.4.0"}}));
  // A "files" that is not a list is ignored, and the version still carries the manifest.
  EXPECT_TRUE(ReleaseManifest::tryParse(Json{{"files", 5}, {"version", "1"}})->files.empty());
}

TEST(AppVersionTest, ParsingAndComparison) {
  // An empty `marketing` means that the text must be refused; `build` is then not looked at.
  struct Case {
    const char* text;
    std::optional<std::string> marketing;
    std::optional<std::int64_t> build;
  };
  // Missing parts are filled with zeros, so "7" becomes 7.0.0. A lower-case v and outer spaces are
  // allowed, while a capital V, a suffix, a fourth part, an empty part or a plus sign without a
  // build number is not.
  const Case cases[] = {
      {"1.4", "1.4.0", std::nullopt},   {"v1.4.0", "1.4.0", std::nullopt}, {"  1.4.0 ", "1.4.0", std::nullopt},
      {"1.4.0+57", "1.4.0", 57},        {"7", "7.0.0", std::nullopt},      {"1.4.0-beta", std::nullopt, {}},
      {"V1.4", std::nullopt, {}},       {"1.4.0.1", std::nullopt, {}},     {"", std::nullopt, {}},
      {"1..4", std::nullopt, {}},       {"1.4+", std::nullopt, {}},        {"+5", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    const auto v = AppVersion::tryParse(std::string(c.text));
    // ASSERT ends the test on a mismatch, so below the `continue` both optionals are known to hold
    // a value.
    ASSERT_EQ(v.has_value(), c.marketing.has_value()) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->marketing(), *c.marketing) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
  }
  EXPECT_FALSE(AppVersion::tryParse(std::nullopt));
  // A number too large for 64 bits throws instead of giving an empty result, which sets it apart
  // from malformed text. The largest signed value itself is still accepted.
  EXPECT_THROW(AppVersion::tryParse(std::string("1.99999999999999999999")), VersionOverflow);
  EXPECT_EQ(AppVersion::tryParse(std::string("9223372036854775807"))->major, INT64_MAX);

  const auto v = [](const char* t) { return *AppVersion::tryParse(std::string(t)); };
  // Builds decide only when both sides have one: 58 beats 57, but against a version without a
  // build the result is 0, whichever side lacks it.
  EXPECT_GT(v("1.4.0+58").compareFull(v("1.4.0+57")), 0);
  EXPECT_EQ(v("1.4.0+58").compareFull(v("1.4.0")), 0);
  EXPECT_EQ(v("1.4.0").compareFull(v("1.4.0+58")), 0);
  // Parts compare as numbers: 9 is below 10, though as text "1.10.0" would sort before "1.4.9".
  EXPECT_LT(v("1.4.9").compareFull(v("1.10.0")), 0);
  // The major number decides first, so larger later parts and a build of 1000 cannot outweigh it.
  EXPECT_GT(v("2.0").compareMarketing(v("1.99.99+1000")), 0);
}

}  // namespace
}  // namespace tolvan::update
