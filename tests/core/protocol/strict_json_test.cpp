#include "core/protocol/strict_json.h"

#include <gtest/gtest.h>

#include "core/protocol/limits.h"

namespace orvix::protocol {
namespace {

std::string nested(int depth) {
  // A scalar at `depth`: depth arrays around it.
  return std::string(static_cast<size_t>(depth), '[') + "1" +
         std::string(static_cast<size_t>(depth), ']');
}

TEST(StrictJSONTest, AcceptsAndRefusesDocuments) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"object", R"({"a":1,"b":[true,false,null,"x"]})", true},
      {"keys differing in case", R"({"a":1,"A":2})", true},
      {"largest number", "4294967295", true},
      {"spaces and line feed after", "{}  \n", true},
      {"depth 16", nested(16), true},
      {"depth 16 object", std::string(16, '[') + R"({})" + std::string(16, ']'), true},
      {"escaped keys", R"({"\u0041":1,"a":2})", true},
      {"surrogate pair", R"("\ud83d\ude00")", true},
      {"duplicate key", R"({"a":1,"a":2})", false},
      {"duplicate key after escape", R"({"a":1,"\u0061":2})", false},
      {"duplicate nested key", R"({"x":{"a":1,"a":1}})", false},
      {"minus one", "-1", false},
      {"minus zero", "-0", false},
      {"fraction", "1.5", false},
      {"exponent", "1e3", false},
      {"too large", "4294967296", false},
      {"far too large", "123456789012345678901234567890", false},
      {"two objects", "{}{}", false},
      {"stray letter", "{} x", false},
      {"depth 17", nested(17), false},
      {"depth 17 object", std::string(16, '[') + R"({"a":1})" + std::string(16, ']'), false},
      {"invalid utf-8", "\"\xC3\x28\"", false},
      {"invalid utf-8 outside strings", "{}\xFF", false},
      {"overlong utf-8", "\"\xC0\xAF\"", false},
      {"unterminated", R"({"a":1)", false},
      {"missing colon", R"({"a" 1})", false},
      {"trailing comma", R"({"a":1,})", false},
      {"array trailing comma", "[1,]", false},
      {"array closed by brace", "[1}", false},
      {"raw control character", "\"a\tb\"", false},
      {"bad escape", R"("\x")", false},
      {"leading zero", "01", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StrictParse(c.text).ok(), c.ok) << c.text;
  }
}

TEST(StrictJSONTest, RefusalsAreProtocolErrorsAndSyntaxErrorsKeepTheirText) {
  for (const char* text : {R"({"a":1,"a":2})", "1.5", "4294967296", "{}{}", "[1}"}) {
    EXPECT_EQ(StrictParse(text).error(), ErrProtocol) << text;
  }
  auto syntax = StrictParse(R"({"a":tru})");
  ASSERT_FALSE(syntax.ok());
  EXPECT_FALSE(syntax.error().Is(ErrProtocol));
  EXPECT_NE(syntax.error().message().find("invalid character"), std::string::npos);
}

struct Record {
  std::string name;
  uint16_t port = 0;
  std::vector<std::string> tags;
};

Error decodeValue(const Json& j, Record& r) {
  return decodeObject(j, "Record",
                      {field("name", r.name), field("port", r.port), field("tags", r.tags)});
}

TEST(StrictJSONTest, DecodesRecordsByExactThenFoldedName) {
  Record r;
  ASSERT_FALSE(StrictJSON(R"({"NAME":"a","port":443,"tags":["x"],"other":{"deep":[1]}})", r));
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.port, 443);
  EXPECT_EQ(r.tags, std::vector<std::string>{"x"});

  Record last;
  ASSERT_FALSE(StrictJSON(R"({"name":"first","Name":"second"})", last));
  EXPECT_EQ(last.name, "second");  // members apply in document order

  Record kept{.name = "kept"};
  ASSERT_FALSE(StrictJSON(R"({"name":null})", kept));
  EXPECT_EQ(kept.name, "kept");

  Record wrong;
  EXPECT_TRUE(StrictJSON(R"({"port":70000})", wrong));
  EXPECT_TRUE(StrictJSON(R"({"name":5})", wrong));
  EXPECT_TRUE(StrictJSON(R"([1])", wrong));
}

}  // namespace
}  // namespace orvix::protocol
