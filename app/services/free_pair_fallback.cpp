/*
 * Plans and runs one second attempt for a free tunnel that failed on a one-city route, this time
 * through a home-country entry to the same exit. retryOnHome drives it: it sorts the failure,
 * takes a plan, lends the pair route to FreeVpnConnection, calls the caller's reconnect and
 * withdraws the route again. The plan rests on three free-tier reads made in order, config,
 * capabilities and locations, with the validity test repeated after each. A preference per owner
 * marks a deliberately chosen single city, which keeps a connected pair from being saved over it.
 */
#include "app/services/free_pair_fallback.h"

#include <QDebug>
#include <algorithm>

#include "app/services/free_analytics.h"
#include "app/services/free_vpn_connection.h"
#include "app/services/my_api.h"
#include "app/services/orvix_attempt_facts.h"
#include "app/services/shared_preferences.h"

namespace tolvan::services {

namespace {

using PairJson = nlohmann::json;
using PairTest = std::function<bool()>;

// Home countries that get the pair attempt; plan and pairFor both test this list, so a code added
// here opens both.
const char* const kFallbackHomes[] = {"RU"};

bool fallbackHome(const std::string& code) {
  return std::any_of(std::begin(kFallbackHomes), std::end(kFallbackHomes),
                     [&](const char* c) { return code == c; });
}

std::string keyFor(const QString& owner) {
  return std::string(FreePairFallback::kExplicitKeyPrefix) + owner.toStdString();
}

// A free-tier read kept out of the co_await expression (g++ 12 and QStringLiteral).
async::Task<DataOrFailure<PairJson>> freeGet(const char* action, ScopePtr scope, PairTest valid) {
  return MyAPI::freeVpnRequest(QString::fromLatin1(action), std::move(scope), std::move(valid));
}

std::string failureCode(const std::string& detail) {
  return OrvixAttemptFacts::errorCode(QString::fromStdString(detail)).toStdString();
}

async::Task<std::optional<FreePairPlan>> plan(PairTest stillValid) {
  // An empty test yields no plan, so a caller without restrictions has to pass one that returns
  // true.
  if (!stillValid || !stillValid() || !MyAPI::auth()) co_return std::nullopt;
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  // The awaits below may outlast a sign-out or a change of account, so the combined test is asked
  // again after each one.
  const PairTest valid = [scope, stillValid] {
    return scope->isCurrent() && MyAPI::auth() && stillValid();
  };
  auto configCall = freeGet("config", scope, valid);
  const auto config = co_await std::move(configCall);
  if (!valid() || !config.isSuccess()) co_return std::nullopt;
  const PairJson saved = config.data.value_or(PairJson::object());
  if (!saved.is_object()) co_return std::nullopt;
  const PairJson ids = saved.value("city_ids", PairJson());
  const PairJson home = saved.value("domestic_country_code", PairJson());
  PairJson rules = saved.value("split_rules", PairJson());
  // Missing or null split rules mean an empty list; another non-array value ends the planning
  // below.
  if (rules.is_null()) rules = PairJson::array();
  // A saved single city with a listed home country goes on: city_ids [7] qualifies, while [3, 7]
  // is already a pair and [] has no exit.
  if (!ids.is_array() || ids.size() != 1 || !ids[0].is_number_integer() || !home.is_string() ||
      !fallbackHome(home.get<std::string>()) || !rules.is_array() ||
      std::any_of(rules.begin(), rules.end(), [](const PairJson& r) { return !r.is_object(); }))
    co_return std::nullopt;
  const long long single = ids[0].get<long long>();
  const std::string homeCode = home.get<std::string>();

  auto capsCall = freeGet("capabilities", scope, valid);
  const auto capsAnswer = co_await std::move(capsCall);
  if (!valid() || !capsAnswer.isSuccess() || !capsAnswer.data) co_return std::nullopt;
  const auto caps =
      models::FreeVpnCapabilities::fromJson(models::Json::parse(capsAnswer.data->dump()));
  if (!caps || !caps->ready()) co_return std::nullopt;
  const auto policy = caps->policyFor(homeCode);
  if (!policy) co_return std::nullopt;

  auto locationsCall = freeGet("locations", scope, valid);
  const auto locationsAnswer = co_await std::move(locationsCall);
  if (!valid() || !locationsAnswer.isSuccess() || !locationsAnswer.data) co_return std::nullopt;
  const PairJson list = locationsAnswer.data->value("locations", PairJson());
  const auto locations = models::FreeVpnLocation::listFromJson(models::Json::parse(list.dump()));
  const auto pair = FreePairFallback::pairFor(&*caps, {single}, homeCode, locations);
  if (!pair) co_return std::nullopt;
  const bool explicitSingle = co_await FreePairFallback::isExplicitSingle(scope->owner, single);
  if (!valid()) co_return std::nullopt;
  co_return FreePairPlan{single, *pair, *policy, std::vector<PairJson>(rules.begin(), rules.end()),
                         explicitSingle};
}

}  // namespace

const std::vector<std::string>& FreePairFallback::tunnelFailureCodes() {
  static const std::vector<std::string> codes = {"carrier_timeout", "carrier_closed",
                                                 "carrier_socket", "start_timeout"};
  return codes;
}

bool FreePairFallback::isTunnelFailure(const std::optional<std::string>& detail) {
  if (!detail || detail->empty()) return false;
  // Tested before the code is extracted, so an allocation error is refused whatever code its text
  // would yield.
  if (detail->rfind("free_error:", 0) == 0) return false;
  const std::string code = failureCode(*detail);
  const auto& codes = tunnelFailureCodes();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::optional<std::vector<long long>> FreePairFallback::pairFor(
    const models::FreeVpnCapabilities* capabilities, const std::vector<long long>& routeIds,
    const std::string& homeCountry, const std::vector<models::FreeVpnLocation>& locations) {
  if (routeIds.size() != 1 || !fallbackHome(homeCountry)) return std::nullopt;
  const long long exitId = routeIds[0];
  const auto exit = std::find_if(locations.begin(), locations.end(),
                                 [&](const auto& l) { return l.cityId == exitId; });
  if (exit == locations.end() || exit->countryCode.empty() || exit->countryCode == homeCountry)
    return std::nullopt;
  std::vector<models::FreeVpnLocation> candidates;
  for (const auto& l : locations)
    if (l.available && l.countryCode == homeCountry && l.cityId != exitId) candidates.push_back(l);
  if (candidates.empty()) return std::nullopt;
  // List order picks the entry unless the recommended city is among the candidates. For route {7}
  // with home cities 3 and 4 available the result is {3, 7}, or {4, 7} when 4 is recommended; a
  // recommended city that is unavailable or abroad is ignored.
  long long entry = candidates.front().cityId;
  if (capabilities && capabilities->recommendedEntryCityId) {
    for (const auto& c : candidates)
      if (c.cityId == *capabilities->recommendedEntryCityId) entry = c.cityId;
  }
  return std::vector<long long>{entry, exitId};
}

async::Task<std::optional<FreePairPlan>> FreePairFallback::planFromSaved(Test stillValid) {
  try {
    co_return co_await plan(std::move(stillValid));
  } catch (const std::exception& e) {
    qDebug().noquote() << "[FreePair] no pair plan:" << e.what();
  }
  co_return std::nullopt;
}

// Compares the stored id with this city, so a mark for city 7 does not cover city 9. An empty
// owner or a failed read answers false, which lets a connected pair be saved.
async::Task<bool> FreePairFallback::isExplicitSingle(QString owner, long long cityId) {
  if (owner.isEmpty()) co_return false;
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    const auto stored = prefs->getInt(keyFor(owner));
    co_return stored&&* stored == cityId;
  } catch (const std::exception&) {
  }
  co_return false;
}

// A deliberate single city is stored under the owner's key; a pair or a choice not made on purpose
// removes the mark. Preference errors are swallowed, so the caller gets no sign that the mark is
// unchanged.
async::Task<> FreePairFallback::rememberChoice(std::vector<long long> routeIds, bool isExplicit,
                                               QString owner) {
  if (owner.isEmpty()) co_return;
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    if (routeIds.size() == 1 && isExplicit)
      co_await prefs->setInt(keyFor(owner), routeIds[0]);
    else
      co_await prefs->remove(keyFor(owner));
  } catch (const std::exception&) {
  }
}

async::Task<bool> FreePairFallback::persist(FreePairPlan plan) {
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  const Test valid = [scope] { return scope->isCurrent() && MyAPI::auth(); };
  const bool saved = co_await FreeVpnConnection::saveConfiguration(plan.route, plan.policy,
                                                                   plan.splitRules, scope, valid);
  // The pair has two ids, so rememberChoice takes its removing branch in spite of the true flag.
  // It runs after a successful save, so a failed one leaves the mark in place.
  if (saved) co_await rememberChoice(plan.route, true, scope->owner);
  co_return saved;
}

void FreePairFallback::track(const std::string& placement, bool connected, bool explicitSingle,
                             bool persisted, const std::string& failureCode) {
  nlohmann::ordered_json props;
  props["placement"] = placement;
  props["route_points"] = 2;
  props["auto_pair_fallback"] = true;
  props["outcome"] = connected ? "connected" : "failed";
  props["persisted"] = persisted;
  props["explicit_single"] = explicitSingle;
  props["after"] = failureCode;
  FreeAnalytics::track("free_connect_attempt", std::move(props));
}

async::Task<std::optional<bool>> FreePairFallback::retryOnHome(
    std::string detail, Test stillValid, std::function<async::Task<bool>()> reconnect) {
  if (!isTunnelFailure(detail)) co_return std::nullopt;
  std::optional<FreePairPlan> p;
  if (planSource)
    p = co_await planSource(stillValid);
  else
    p = co_await planFromSaved(stillValid);
  if (!p) co_return std::nullopt;
  if (stillValid && !stillValid()) co_return std::nullopt;
  // Set before reconnect, for the next allocateSavedDetailed to consume; it applies there if the
  // saved route is still this single city of the same owner.
  FreeVpnConnection::useRouteOnNextAllocate(p->route, p->singleCityId);
  bool connected = false;
  try {
    connected = co_await reconnect();
  } catch (...) {
    // An allocation that ended early may not have consumed the override, and a leftover one could
    // redirect a later connect, so it is cleared on the throwing path as well as the normal one.
    FreeVpnConnection::clearRouteOverride();
    throw;
  }
  FreeVpnConnection::clearRouteOverride();
  bool persisted = false;
  // A single city chosen on purpose is still retried as a pair, but the pair then serves this
  // connect without being saved.
  if (connected && !p->explicitSingle) persisted = co_await persist(*p);
  qDebug().noquote() << "[FreePair] retry through the pair route"
                     << (connected ? "connected" : "failed");
  track("home", connected, p->explicitSingle, persisted, failureCode(detail));
  co_return connected;
}

}  // namespace tolvan::services
