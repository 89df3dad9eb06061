// The one writer of JSON strings: the tunnel's reports, the service's texts
// for the core and the journal all quote through it.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "common/json/json_text.h"

namespace orvix::json {
namespace {

TEST(JsonText, QuotesEveryTextAsOneRule) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      // Replies may end up inside HTML.
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      // DEL and every character of valid UTF-8 pass through as they are...
      {"\x7f\xc3\xa4\xe2\x82\xac\xf0\x9f\x94\x92", "\"\x7f\xc3\xa4\xe2\x82\xac\xf0\x9f\x94\x92\""},
      // ...except the two that end a JavaScript string literal.
      {"\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9", "\"\xC3\xA9\\u2028\\u2029\""},
      // Each invalid byte is its own replacement; overlong and surrogate forms too.
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"a\xFF" "b", R"("a\ufffdb")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.text), c.quoted) << c.text;
    std::string appended = "x";
    AppendString(appended, c.text);
    EXPECT_EQ(appended, "x" + c.quoted);
    // Whatever it writes, a JSON reader reads back as one string.
    EXPECT_TRUE(nlohmann::json::parse(c.quoted).is_string()) << c.quoted;
  }
}

TEST(JsonText, DumpsADocumentInTheSameForm) {
  const auto doc = nlohmann::ordered_json::parse(
      R"({"z":[1,-2.5,true,null,"<a&b>"],"a\nb":{"k":"\u2028\"q\""},"e":{},"l":[]})");
  EXPECT_EQ(Dump(doc),
            R"({"z":[1,-2.5,true,null,"\u003ca\u0026b\u003e"],"a\nb":{"k":"\u2028\"q\""},)"
            R"("e":{},"l":[]})");
  EXPECT_EQ(nlohmann::ordered_json::parse(Dump(doc)), doc);
  EXPECT_EQ(Dump(nlohmann::ordered_json("x")), R"("x")");
  EXPECT_EQ(Dump(nlohmann::ordered_json(18446744073709551615ull)), "18446744073709551615");
}

}  // namespace
}  // namespace orvix::json
