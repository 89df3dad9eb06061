#include "core/tunnel/blocked_history.h"

#include <openssl/rand.h>

#include "common/crypto/crypto.h"
#include "common/json/json_text.h"
#include "core/protocol/ssh_key.h"
#include "core/protocol/strict_json.h"

namespace orvix::tunnel {
namespace {

constexpr std::string_view kScopeContext = "tolvan-block-history-profile-v1\n";

std::string hexSha256(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return protocol::LowerHex(protocol::Sha256(std::span<const std::uint8_t>(bytes, text.size())));
}

bool systemRandom(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace

Context blockedHistoryLease::context() const {
  std::lock_guard lock(owner_->mu_);
  return context_ ? *context_ : Context::Background();
}

void blockedHistoryLease::setContext(const Context& ctx) {
  std::lock_guard lock(owner_->mu_);
  context_ = ctx;
}

void blockedHistoryLease::addSourced(const std::string& host, const std::string& rule,
                                     const std::string& network, int port, bool page,
                                     const std::string& source) {
  std::lock_guard lock(owner_->mu_);
  if (owner_->liveLocked(*this)) {
    log_->addSourced(host, rule, network, port, page, source);
  }
}

std::optional<std::string> blockedHistoryProfileScope(const protocol::Profile& profile) {
  auto key = protocol::ParseSingleKey(profile.credential.public_key);
  if (!key) {
    return std::nullopt;
  }
  const std::string keySHA = protocol::LowerHex(protocol::Sha256(key.value().wire));
  const std::string entry = profile.Routing ? profile.Routing->entry_service_id : "";
  std::string text = "[";
  json::AppendString(text, profile.device_id);
  text += ",";
  json::AppendString(text, profile.credential.key_id);
  text += ",";
  json::AppendString(text, keySHA);
  text += ",";
  json::AppendString(text, entry);
  text += "]";
  return hexSha256(std::string(kScopeContext) + text);
}

blockedHistoryRegistry::blockedHistoryRegistry(RandomFn random, blockedLog::Clock clock)
    : random_(random ? std::move(random) : RandomFn(systemRandom)), clock_(std::move(clock)) {}

Result<blockedHistoryLeasePtr> blockedHistoryRegistry::prepare(const protocol::Profile& profile) {
  using R = Result<blockedHistoryLeasePtr>;
  auto scope = blockedHistoryProfileScope(profile);
  if (!scope) {
    return R::Fail(Error::New("ORVIX blocked history scope unavailable"));
  }
  std::uint8_t bytes[16];
  if (!random_(bytes)) {
    return R::Fail(Error::New("ORVIX blocked history generation unavailable"));
  }
  auto lease = std::make_shared<blockedHistoryLease>();
  lease->owner_ = this;
  lease->profile_ = *scope;
  lease->generation_ = protocol::LowerHex(bytes);
  std::lock_guard lock(mu_);
  lease->ticket_ = ++prepared_;
  return lease;
}

Result<blockedHistoryLeasePtr> blockedHistoryRegistry::prepareVerified(
    const protocol::Profile& profile, std::string_view envelope, const std::string& ticket,
    const Context* ctx) {
  using R = Result<blockedHistoryLeasePtr>;
  if (!ctx || ctx->Done()) {
    return R::Fail(Error::New("ORVIX blocked history start canceled"));
  }
  protocol::ProfileEnvelope parsed;
  if (Error error = protocol::StrictJSON(envelope, parsed)) {
    return R::Fail(error);
  }
  auto payload = protocol::DecodeBase64Strict(parsed.payload);
  if (!payload || payload.value().empty()) {
    return R::Fail(Error::New("ORVIX blocked history verified payload unavailable"));
  }
  auto prepared = prepare(profile);
  if (!prepared) {
    return prepared;
  }
  auto lease = std::move(prepared).value();
  lease->payloadSHA_ = protocol::LowerHex(protocol::Sha256(payload.value()));
  lease->startTicket_ = ticket;
  lease->setContext(*ctx);
  return lease;
}

bool blockedHistoryRegistry::liveLocked(const blockedHistoryLease& lease) const {
  return current_.get() == &lease && lease.log_ && lease.context_ && !lease.context_->Done();
}

bool blockedHistoryRegistry::commit(const blockedHistoryLeasePtr& lease) {
  std::lock_guard lock(mu_);
  if (!lease || lease->owner_ != this || lease->ticket_ != prepared_ || lease->log_ ||
      !lease->context_ || lease->context_->Done()) {
    return false;
  }
  if (current_ && current_->profile_ == lease->profile_ && current_->log_) {
    lease->log_ = current_->log_;
  } else {
    lease->log_ = std::make_shared<blockedLog>(clock_);
  }
  current_ = lease;
  return true;
}

std::optional<std::string> blockedHistoryRegistry::liveJSON() const {
  std::lock_guard lock(mu_);
  if (!current_ || !liveLocked(*current_)) {
    return std::nullopt;
  }
  return current_->log_->json();
}

void blockedHistoryRegistry::clearLive() {
  std::lock_guard lock(mu_);
  if (current_ && liveLocked(*current_)) {
    current_->log_->clear();
  }
}

std::optional<std::string> blockedHistoryRegistry::currentJSON(
    const blockedHistoryLeasePtr& lease) const {
  std::lock_guard lock(mu_);
  if (!lease || !liveLocked(*lease)) {
    return std::nullopt;
  }
  return lease->log_->json();
}

blockedHistoryRegistry& splitBlockedHistory() {
  static blockedHistoryRegistry& registry = *new blockedHistoryRegistry;
  return registry;
}

}  // namespace orvix::tunnel
