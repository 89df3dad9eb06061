#include "app/features/nopay/pick/nopay_pick_budgets.h"

#include <algorithm>

namespace tolvan::nopay {

using std::chrono::milliseconds;

NopayProbeSpec NopayProbeSpec::fromJson(const Json* j) {
  NopayProbeSpec s;
  if (!j || !j->is_object()) return s;
  if (auto v = jInt(*j, "port")) s.port = *v;
  if (auto v = jInt(*j, "timeout_ms")) s.timeout = milliseconds(*v);
  if (auto v = jInt(*j, "tries")) s.tries = std::clamp<std::int64_t>(*v, 1, NopayProbeSpec::kMaxTries);
  if (auto v = jInt(*j, "enough")) s.enough = *v;
  if (auto v = jInt(*j, "grace_ms")) s.grace = milliseconds(*v);
  return s;
}

namespace {
void readModes(const Json& pick, const char* key, milliseconds& single, milliseconds& pair) {
  const auto it = pick.find(key);
  if (it == pick.end() || !it->is_object()) return;
  if (auto v = jInt(*it, "single")) single = milliseconds(*v);
  if (auto v = jInt(*it, "pair")) pair = milliseconds(*v);
}
}  // namespace

NopayPickBudgets NopayPickBudgets::fromJson(const std::optional<Json>& pick) {
  NopayPickBudgets b;
  if (!pick || !pick->is_object()) return b;
  const Json& p = *pick;
  if (auto v = jInt(p, "budget_s")) b.budget = std::chrono::seconds(*v);
  if (auto v = jInt(p, "single_budget_s")) b.singleBudget = std::chrono::seconds(*v);
  if (auto v = jInt(p, "pair_budget_s")) b.pairBudget = std::chrono::seconds(*v);
  if (auto v = jInt(p, "setup_budget_s")) b.setupBudget = std::chrono::seconds(*v);
  const auto probe = p.find("probe");
  b.probe = NopayProbeSpec::fromJson(probe == p.end() ? nullptr : &*probe);
  readModes(p, "connect_timeout_ms", b.connectSingle, b.connectPair);
  readModes(p, "tunnel_timeout_ms", b.tunnelSingle, b.tunnelPair);
  if (auto v = jInt(p, "check_timeout_ms")) b.checkTimeout = milliseconds(*v);
  if (auto v = jInt(p, "check_timeout_pair_ms")) b.checkTimeoutPair = milliseconds(*v);
  if (auto v = jInt(p, "switch_timeout_ms")) b.switchTimeout = milliseconds(*v);
  return b;
}

milliseconds NopayPickBudgets::checkTimeoutFor(NopayMode mode) const {
  if (mode == NopayMode::single) return checkTimeout;
  if (checkTimeoutPair) return *checkTimeoutPair;
  return std::max<milliseconds>(checkTimeout, milliseconds(5000));
}

QString networkForStart(const std::optional<QString>& word) {
  if (word &&
      (*word == u"wifi" || *word == u"cellular" || *word == u"ethernet" || *word == u"unknown"))
    return *word;
  return QStringLiteral("unknown");
}

}  // namespace tolvan::nopay
