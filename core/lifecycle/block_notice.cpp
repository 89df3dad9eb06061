#include "core/lifecycle/block_notice.h"

#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "core/protocol/crypto.h"
#include "platform/text/utf8.h"

namespace orvix::lifecycle {
namespace {

using njson = nlohmann::json;

constexpr std::size_t kMaxConfiguration = 4096;

// Unicode's format characters (category Cf).
bool formatCharacter(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}};
  for (const auto& [first, last] : kRanges) {
    if (c >= first && c <= last) return true;
  }
  return false;
}

}  // namespace

bool noticeText(std::string_view value, std::size_t maximum, bool body) {
  if (value.empty() || value.size() > maximum) {
    return false;
  }
  for (std::size_t i = 0; i < value.size();) {
    char32_t c = 0xFFFD;
    std::size_t n = tolvan::text::utf8SequenceLength(value.substr(i), &c);
    if (n == 0) {
      c = 0xFFFD;
      n = 1;
    }
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if ((control && !(body && c == '\n')) || formatCharacter(c)) {
      return false;
    }
    i += n;
  }
  return true;
}

bool noticeHex(std::string_view value, std::size_t size) {
  if (value.size() != size) return false;
  for (char c : value) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<noticeConfiguration> decodeNoticeConfiguration(std::string_view raw) {
  if (raw.size() > kMaxConfiguration) return std::nullopt;
  // Repeated names would hide one of the eleven: count them as parsed.
  std::multiset<std::string> names;
  njson doc = njson::parse(
      raw,
      [&](int d, njson::parse_event_t event, njson& parsed) {
        if (event == njson::parse_event_t::key && d == 1) names.insert(parsed.get<std::string>());
        return true;
      },
      false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  static const std::set<std::string> kNames = {"schema_version", "owner_epoch",   "auth_binding",
                                               "payload_sha256", "command_nonce", "service_id",
                                               "title",          "body",          "action_title",
                                               "enabled",        "permission"};
  if (names.size() != kNames.size() ||
      std::set<std::string>(names.begin(), names.end()) != kNames) {
    return std::nullopt;
  }
  for (const auto& name : kNames) {
    const njson& v = doc[name];
    const bool ok = name == "schema_version" ? v.is_number_integer()
                    : name == "enabled"      ? v.is_boolean()
                                             : v.is_string();
    if (!ok) return std::nullopt;
  }
  noticeConfiguration c;
  c.Schema = doc["schema_version"].get<std::int64_t>();
  if (c.Schema != 1) return std::nullopt;
  c.Service = doc["service_id"].get<std::string>();
  std::int64_t service = 0;
  const auto [end, err] =
      std::from_chars(c.Service.data(), c.Service.data() + c.Service.size(), service);
  if (err != std::errc() || end != c.Service.data() + c.Service.size() || service < 1 ||
      std::to_string(service) != c.Service) {
    return std::nullopt;
  }
  c.Owner = doc["owner_epoch"].get<std::string>();
  c.Auth = doc["auth_binding"].get<std::string>();
  c.Payload = doc["payload_sha256"].get<std::string>();
  c.Command = doc["command_nonce"].get<std::string>();
  if (!noticeHex(c.Owner, 64) || !noticeHex(c.Auth, 64) || !noticeHex(c.Payload, 64) ||
      !noticeHex(c.Command, 32)) {
    return std::nullopt;
  }
  c.Title = doc["title"].get<std::string>();
  c.Body = doc["body"].get<std::string>();
  c.Action = doc["action_title"].get<std::string>();
  if (!noticeText(c.Title, 160, false) || !noticeText(c.Body, 512, true) ||
      !noticeText(c.Action, 100, false)) {
    return std::nullopt;
  }
  c.Permission = doc["permission"].get<std::string>();
  if (c.Permission != "authorized" && c.Permission != "denied" && c.Permission != "unknown") {
    return std::nullopt;
  }
  c.Enabled = doc["enabled"].get<bool>();
  return c;
}

std::optional<noticeEnvelopeFacts> noticeEnvelope(std::string_view envelope) {
  njson doc = njson::parse(envelope, nullptr, false);
  if (!doc.is_object() || !doc.contains("payload") || !doc["payload"].is_string()) {
    return std::nullopt;
  }
  auto payload = protocol::DecodeBase64Strict(doc["payload"].get<std::string>());
  if (!payload || payload.value().empty()) return std::nullopt;
  noticeEnvelopeFacts facts;
  facts.payloadSha256 = protocol::LowerHex(protocol::Sha256(payload.value()));
  if (doc.contains("routing")) facts.routing = doc["routing"].dump();
  return facts;
}

}  // namespace orvix::lifecycle
