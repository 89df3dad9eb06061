/*
 * Checks the two parsers behind the block notice, without a host or a tunnel. The configuration
 * tests start from one valid document, change a single thing and look at whether the decoder still
 * returns a value; refusal is an empty optional. The envelope test checks the two facts a notice
 * is later compared by, the hash of the payload and the text of the routing.
 */
#include "core/lifecycle/block_notice.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto/crypto.h"

namespace orvix::lifecycle {
namespace {

using json = nlohmann::ordered_json;

// The valid base of the table. ordered_json keeps the members in the order written here, so the
// dumped text always begins with schema_version.
json validConfiguration() {
  return {{"schema_version", 1},
          {"owner_epoch", std::string(64, 'a')},
          {"auth_binding", std::string(64, 'b')},
          {"payload_sha256", std::string(64, 'c')},
          {"command_nonce", std::string(32, '0')},
          {"service_id", "42"},
          {"title", "Site blocked"},
          {"body", "This site is blocked.\nAsk your administrator."},
          {"action_title", "Details"},
          {"enabled", true},
          {"permission", "authorized"}};
}

TEST(BlockNotice, ConfigurationTable) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool valid;
  };
  // Limits come in pairs, the last accepted value beside the first refused one: 160 and 161 bytes
  // of title, service 9223372036854775807 (2^63-1) and one more. Service ids must be plain decimal
  // strings, without a sign or leading zeros.
  const Case cases[] = {
      {"as given", [](json&) {}, true},
      {"a twelfth member", [](json& c) { c["extra"] = 1; }, false},
      {"no permission", [](json& c) { c.erase("permission"); }, false},
      {"schema 2", [](json& c) { c["schema_version"] = 2; }, false},
      {"enabled as 1", [](json& c) { c["enabled"] = 1; }, false},
      {"title of 160 bytes", [](json& c) { c["title"] = std::string(160, 't'); }, true},
      {"title of 161 bytes", [](json& c) { c["title"] = std::string(161, 't'); }, false},
      {"title with a line feed", [](json& c) { c["title"] = "a\nb"; }, false},
      {"body with a carriage return", [](json& c) { c["body"] = "a\rb"; }, false},
      {"body with a tab", [](json& c) { c["body"] = "a\tb"; }, false},
      {"title with U+200B", [](json& c) { c["title"] = "a\u200bb"; }, false},
      {"title with U+202E", [](json& c) { c["title"] = "a\u202eb"; }, false},
      {"title with C1 control", [](json& c) { c["title"] = "a\u0085b"; }, false},
      {"empty action", [](json& c) { c["action_title"] = ""; }, false},
      {"service 1", [](json& c) { c["service_id"] = "1"; }, true},
      {"service max", [](json& c) { c["service_id"] = "9223372036854775807"; }, true},
      {"service 0", [](json& c) { c["service_id"] = "0"; }, false},
      {"service 007", [](json& c) { c["service_id"] = "007"; }, false},
      {"service +5", [](json& c) { c["service_id"] = "+5"; }, false},
      {"service over", [](json& c) { c["service_id"] = "9223372036854775808"; }, false},
      {"service as number", [](json& c) { c["service_id"] = 42; }, false},
      {"owner in capitals", [](json& c) { c["owner_epoch"] = std::string(64, 'A'); }, false},
      {"short nonce", [](json& c) { c["command_nonce"] = std::string(31, '0'); }, false},
      {"permission other", [](json& c) { c["permission"] = "granted"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that changes don't add up.
    json config = validConfiguration();
    c.change(config);
    EXPECT_EQ(decodeNoticeConfiguration(config.dump()).has_value(), c.valid) << c.what;
  }
  // A repeated member counts as one too many.
  std::string repeated = validConfiguration().dump();
  // Position 1 is just behind the opening brace. The text now names `title` twice; read into an
  // ordinary JSON object the two would merge into eleven members and look valid.
  repeated.insert(1, "\"title\":\"x\",");
  EXPECT_FALSE(decodeNoticeConfiguration(repeated));
  EXPECT_FALSE(decodeNoticeConfiguration("[]"));
  json big = validConfiguration();
  big["body"] = std::string(500, 'b');
  std::string padded = big.dump();
  // Fills up with spaces before the closing brace to 4097 bytes, one over 4096: a text of 1000
  // bytes gets 3097 spaces. Spaces there are legal, so the text is still well-formed JSON.
  padded.insert(padded.size() - 1, std::string(4096 - padded.size() + 1, ' '));
  EXPECT_FALSE(decodeNoticeConfiguration(padded));
  // Invalid UTF-8 counts as U+FFFD, which is printable.
  EXPECT_TRUE(noticeText("caf\xe9", 10, false));
  const auto decoded = decodeNoticeConfiguration(validConfiguration().dump());
  ASSERT_TRUE(decoded);
  // The service id stays text after decoding; it is not turned into a number.
  EXPECT_EQ(decoded->Service, "42");
  EXPECT_TRUE(decoded->Enabled);
}

TEST(BlockNotice, EnvelopeFacts) {
  const std::string payload = R"({"device_id":"d"})";
  const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  const std::string envelope =
      json{{"routing", "{\"revision\":1}"}, {"payload", protocol::EncodeBase64(bytes)}}.dump();
  auto facts = noticeEnvelope(envelope);
  ASSERT_TRUE(facts);
  // The hash covers the decoded payload bytes, not their base64 text.
  EXPECT_EQ(facts->payloadSha256, protocol::LowerHex(protocol::Sha256(bytes)));
  // The routing is returned as it stands in JSON, with the outer quotes and the escapes, and not
  // as the string's value.
  EXPECT_EQ(facts->routing, "\"{\\\"revision\\\":1}\"");
  EXPECT_FALSE(noticeEnvelope(R"({"payload":""})"));
  EXPECT_FALSE(noticeEnvelope(R"({"payload":"not base64!"})"));
  EXPECT_FALSE(noticeEnvelope("[]"));
}

}  // namespace
}  // namespace orvix::lifecycle
