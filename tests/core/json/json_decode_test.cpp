// The decoder of outside JSON: the same document as the library's parse for
// every text it accepts, and a refusal (never a crash) for one nested too deep.

#include <gtest/gtest.h>

#include <string>

#include "common/json/json_decode.h"

namespace orvix::json {
namespace {

std::string nested(std::size_t depth, char open, char close) {
  std::string inner = open == '{' ? "{}" : "[]";
  if (depth == 0) return "0";
  std::string text;
  for (std::size_t i = 1; i < depth; ++i) text += open == '{' ? "{\"a\":" : "[";
  text += inner;
  for (std::size_t i = 1; i < depth; ++i) text += close;
  return text;
}

TEST(JsonDecode, GivesTheLibrarysDocumentForEveryTextItAccepts) {
  const char* texts[] = {
      R"({"status":"success","data":[1,2.5,-3,true,null,"x\u00e9",{"b":{}}]})",
      R"(  [ ]  )",
      R"("text")",
      R"(18446744073709551615)",
      R"({"z":1,"a":2,"z":3})",
  };
  for (const char* text : texts) {
    std::string why;
    const auto plain = Decode<nlohmann::json>(text, &why);
    ASSERT_FALSE(plain.is_discarded()) << text << ": " << why;
    EXPECT_EQ(plain, nlohmann::json::parse(text)) << text;
    const auto ordered = Decode<nlohmann::ordered_json>(text);
    EXPECT_EQ(ordered.dump(), nlohmann::ordered_json::parse(text).dump()) << text;
  }
}

TEST(JsonDecode, RefusesWhatTheLibraryRefusesWithItsMessage) {
  const char* texts[] = {"", "{", "[1,]", "{\"a\":1} x", "nul", "\"\xff\"", "{\"a\" 1}"};
  for (const char* text : texts) {
    std::string why;
    EXPECT_TRUE(Decode<nlohmann::json>(text, &why).is_discarded()) << text;
    EXPECT_NE(why.find("parse_error"), std::string::npos) << text << ": " << why;
    EXPECT_THROW(DecodeOrThrow<nlohmann::json>(text), nlohmann::json::parse_error) << text;
  }
}

TEST(JsonDecode, DepthIsCountedForArraysAndObjectsAlike) {
  for (const char open : {'[', '{'}) {
    const char close = open == '[' ? ']' : '}';
    const std::string atLimit = nested(kMaxDecodeDepth, open, close);
    EXPECT_FALSE(Decode<nlohmann::json>(atLimit).is_discarded()) << open;
    EXPECT_FALSE(DecodeOrThrow<nlohmann::ordered_json>(atLimit).is_discarded());

    std::string why;
    const std::string over = nested(kMaxDecodeDepth + 1, open, close);
    EXPECT_TRUE(Decode<nlohmann::json>(over, &why).is_discarded()) << open;
    EXPECT_EQ(why, "JSON nested deeper than 128 levels");
    EXPECT_THROW(DecodeOrThrow<nlohmann::ordered_json>(over), nlohmann::json::parse_error);
  }
  // Siblings do not add up: only the nesting counts.
  std::string wide = "[";
  for (int i = 0; i < 200; ++i) wide += nested(100, '[', ']') + ",";
  wide += "0]";
  EXPECT_FALSE(Decode<nlohmann::json>(wide).is_discarded());
  EXPECT_TRUE(Decode<nlohmann::json>("[[[0]]]", nullptr, 2).is_discarded());
}

TEST(JsonDecode, MillionsOfOpeningBracketsAreRefusedNotFollowed) {
  // Unclosed, and closed: both stop at the limit. Copying or dumping what
  // the library builds from these recursed until the stack ran out.
  const std::string open(2'000'000, '[');
  std::string why;
  EXPECT_TRUE(Decode<nlohmann::json>(open, &why).is_discarded());
  EXPECT_EQ(why, "JSON nested deeper than 128 levels");
  const std::string closed = open + std::string(2'000'000, ']');
  EXPECT_TRUE(Decode<nlohmann::ordered_json>(closed).is_discarded());
  const std::string objects = nested(30'000, '{', '}');
  EXPECT_TRUE(Decode<nlohmann::json>(objects).is_discarded());
}

}  // namespace
}  // namespace orvix::json
