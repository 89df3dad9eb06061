#include "core/lifecycle/block_notice.h"

#include <charconv>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "common/crypto/crypto.h"
#include "common/json/json_text.h"
#include "common/text/utf8.h"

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
  static const std::set<std::string>& kNames = *new std::set<std::string>{"schema_version", "owner_epoch",   "auth_binding",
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

namespace orvix::lifecycle {
namespace {

constexpr std::size_t kMaxRequest = 8192;
constexpr const char* kAccepted = R"({"accepted":true})";

Error noticeError(const char* text) {
  return Error::New(text);
}

bool sameOwner(const noticeConfiguration& a, const noticeConfiguration& b) {
  return a.Owner == b.Owner && a.Auth == b.Auth && a.Payload == b.Payload &&
         a.Command == b.Command && a.Service == b.Service;
}

}  // namespace

// Carries one notice across the engine's restarts: a restart with the same
// routing keeps it under the new operation, another routing retires it.
class noticeRestarts : public engine::RestartBinder {
 public:
  noticeRestarts(blockNoticeState& state, blockNoticePtr notice)
      : state_(state), notice_(std::move(notice)) {}

  void PrepareRestart(tunnel::StartOperation& operation, const std::string& envelope) override {
    std::lock_guard lock(state_.mu_);
    ownedBlockNotice& n = *notice_;
    n.pendingOp.reset();
    n.pendingApplied.clear();
    if (n.retired || !n.eligible || state_.current_ != notice_) {
      return;
    }
    auto facts = noticeEnvelope(envelope);
    if (!facts || facts->routing != n.routing) {
      state_.retireLocked(notice_);
      return;
    }
    // Only a shared operation can outlive this call as the notice's.
    auto shared = operation.weak_from_this().lock();
    if (shared && shared->SetBlockedHistoryTicket(n.config->Command)) {
      n.pendingOp = std::move(shared);
      n.pendingApplied = facts->payloadSha256;
    }
  }

  void RestartStarted(tunnel::StartOperation& operation) override {
    std::lock_guard lock(state_.mu_);
    ownedBlockNotice& n = *notice_;
    if (n.pendingOp.get() != &operation || n.retired || state_.current_ != notice_) {
      return;
    }
    n.op = std::move(n.pendingOp);
    n.applied = std::move(n.pendingApplied);
    n.pendingOp.reset();
    n.pendingApplied.clear();
    n.generation = ++state_.sequence_;
  }

 private:
  blockNoticeState& state_;
  blockNoticePtr notice_;
};

blockNoticePtr prepareBlockedNotice(const std::string& id,
                                    std::shared_ptr<tunnel::StartOperation> operation,
                                    std::string_view raw) {
  auto notice = std::make_shared<ownedBlockNotice>();
  notice->id = id;
  notice->op = std::move(operation);
  notice->config = decodeNoticeConfiguration(raw);
  notice->eligible =
      notice->config && notice->op && notice->op->SetBlockedHistoryTicket(notice->config->Command);
  return notice;
}

void blockNoticeState::publish(const blockNoticePtr& notice) {
  std::lock_guard lock(mu_);
  if (notice->retired) {
    return;
  }
  notice->generation = ++sequence_;
  current_ = notice;
}

void blockNoticeState::retireLocked(const blockNoticePtr& notice) {
  notice->retired = true;
  if (current_ == notice) {
    current_.reset();
  }
}

void blockNoticeState::retire(const blockNoticePtr& notice) {
  std::lock_guard lock(mu_);
  retireLocked(notice);
}

void blockNoticeState::retire(const std::string& id) {
  std::lock_guard lock(mu_);
  if (current_ && current_->id == id) {
    retireLocked(current_);
  }
}

blockNoticePtr blockNoticeState::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::shared_ptr<engine::RestartBinder> blockNoticeState::bindRestarts(const blockNoticePtr& notice,
                                                                      std::string_view envelope) {
  auto facts = noticeEnvelope(envelope);
  if (!facts || !notice) {
    return nullptr;
  }
  std::lock_guard lock(mu_);
  if (notice->retired || !notice->eligible || facts->payloadSha256 != notice->config->Payload) {
    return nullptr;
  }
  notice->applied = facts->payloadSha256;
  notice->routing = facts->routing;
  return std::make_shared<noticeRestarts>(*this, notice);
}

std::optional<blockNoticeRequest> readBlockNoticeRequest(std::string_view raw) {
  if (raw.size() > kMaxRequest) {
    return std::nullopt;
  }
  blockNoticeRequest request;
  std::string top;
  std::set<std::string> configNames;
  njson doc = njson::parse(
      raw,
      [&](int depth, njson::parse_event_t event, njson& parsed) {
        if (event != njson::parse_event_t::key) return true;
        if (depth == 1) {
          top = parsed.get<std::string>();
        } else if (depth == 2 && top == "configuration" &&
                   !configNames.insert(parsed.get<std::string>()).second) {
          request.configurationRepeats = true;
        }
        return true;
      },
      false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::nullopt;
  }
  for (auto [name, field] :
       {std::pair{"orvix_request", &request.method}, std::pair{"owner_epoch", &request.owner},
        std::pair{"command_nonce", &request.command}, std::pair{"auth_binding", &request.auth}}) {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) {
      return std::nullopt;
    }
    *field = it->get<std::string>();
  }
  if (auto it = doc.find("configuration"); it != doc.end()) {
    if (!it->is_object()) {
      return std::nullopt;
    }
    request.configuration = it->dump();
  }
  if (!noticeHex(request.owner, 64) || !noticeHex(request.command, 32) ||
      !noticeHex(request.auth, 64)) {
    return std::nullopt;
  }
  return request;
}

Result<std::string> blockNoticeState::answer(const std::string& id, const blockNoticeRequest& req) {
  using R = Result<std::string>;
  const blockNoticeRequest* request = &req;
  std::lock_guard lock(mu_);
  const blockNoticePtr notice = current_;
  if (!notice || notice->id != id || notice->retired || !notice->eligible ||
      notice->config->Owner != request->owner || notice->config->Command != request->command ||
      notice->config->Auth != request->auth) {
    return R::Fail(noticeError("block notice original owner unavailable"));
  }
  const noticeConfiguration& config = *notice->config;
  const std::string applied = notice->applied.empty() ? config.Payload : notice->applied;
  const std::string history = notice->op->BlockedHistorySnapshot(config.Command, applied);
  const auto parsed = nlohmann::ordered_json::parse(history, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("supported") || parsed["supported"] != true) {
    return R::Fail(noticeError("block notice original history unavailable"));
  }
  if (!parsed.contains("profile_scope") || !parsed["profile_scope"].is_string() ||
      !parsed.contains("generation") || !parsed["generation"].is_string()) {
    return R::Fail(noticeError("block notice history malformed"));
  }
  const std::string scope = parsed["profile_scope"].get<std::string>();
  if (notice->startScope.empty()) {
    notice->startScope = scope;
    notice->startHistory = parsed["generation"].get<std::string>();
  }
  if (scope != notice->startScope) {
    return R::Fail(noticeError("block notice profile scope changed"));
  }
  if (request->method == "block_notice_retire") {
    retireLocked(notice);
    return R::Ok(kAccepted);
  }
  if (request->method == "block_notice_configure") {
    std::optional<noticeConfiguration> next;
    if (request->configuration && !request->configurationRepeats) {
      next = decodeNoticeConfiguration(*request->configuration);
    }
    if (!next || !sameOwner(*next, config)) {
      return R::Fail(noticeError("block notice configuration owner mismatch"));
    }
    notice->config = std::move(next);
    return R::Ok(kAccepted);
  }
  if (request->method != "block_notice_snapshot") {
    return R::Fail(noticeError("block notice method unavailable"));
  }
  // Sorted keys; the history's members keep their value, compact.
  std::map<std::string, std::string> members;
  auto text = [](std::string_view value) { return json::Quote(value); };
  const auto& events = parsed.contains("events") ? parsed["events"] : nlohmann::ordered_json();
  members["applied_payload_sha256"] = text(applied);
  members["auth_binding"] = text(config.Auth);
  members["command_nonce"] = text(config.Command);
  members["events"] = events.dump();
  members["generation"] = parsed["generation"].dump();
  members["history_generation"] = parsed["generation"].dump();
  members["native_generation"] = std::to_string(notice->generation);
  members["native_notice_producer"] = "false";
  members["owner_epoch"] = text(config.Owner);
  members["owner_start_history_generation"] = text(notice->startHistory);
  members["owner_start_profile_scope"] = text(notice->startScope);
  members["payload_sha256"] = text(config.Payload);
  members["profile_scope"] = parsed["profile_scope"].dump();
  members["schema_version"] = "1";
  members["service_id"] = text(config.Service);
  members["supported"] = "true";
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ",";
    out += text(key) + ":" + value;
  }
  out += "}";
  return R::Ok(std::move(out));
}

}  // namespace orvix::lifecycle
