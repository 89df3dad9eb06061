/*
 * Runs the life of a free-tier session: it saves the route, allocates or refreshes a session on
 * the server, checks the returned profile, drives MyVPN with it and ends new sessions that did not
 * come to carry the tunnel. connectDetailed takes that whole path for a given route, while
 * allocateSavedDetailed reads the saved configuration first and stops after allocation; both meet
 * in allocate_. Validity tests over the account scope, sign-in and, when connecting, MyVPN's
 * intent revision keep an overtaken run from acting on stale answers. Static fields hold one-shot
 * requests, the last save and the session not yet confirmed.
 */
#include "app/services/free_vpn_connection.h"

#include <QByteArray>
#include <QDebug>
#include <QRegularExpression>
#include <algorithm>
#include <set>

#include "app/models/free_vpn_capabilities.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix_identity_store.h"
#include "app/utils/date_time.h"

namespace tolvan::services {

using app::MyVPN;
// The connection manager's intent counter stands for the connection
// revision: every connect and every stop advances it by one as it starts.
using FreeJson = nlohmann::json;
using FreeTest = std::function<bool()>;

namespace {

QString freeOwner() {
  return MyAPI::accessTokenOwner(MyAPI::accessToken);
}

FreeVpnError errorOf(const char* reason) {
  return FreeVpnError{reason, QString(), std::nullopt};
}

FreeAllocationResult failed(const char* reason) {
  return {errorOf(reason), std::nullopt, false};
}

// The scope is current, someone is signed in and the caller still wants it.
FreeTest validity(ScopePtr scope, FreeTest stillValid) {
  // The returned test owns the scope and the caller's test, so it can outlive the function that
  // built it. An empty caller's test adds no condition.
  return [scope = std::move(scope), stillValid = std::move(stillValid)] {
    return scope->isCurrent() && MyAPI::auth() && (!stillValid || stillValid());
  };
}

// Canonical form: object keys in ascending order (nlohmann's own order), an
// object with a non-text key cannot occur in decoded JSON.
FreeJson canonical(const FreeJson& value) {
  // Arrays keep their order, so routes [3, 7] and [7, 3] stay different; object keys are the part
  // that gets ordered.
  if (value.is_array()) {
    FreeJson out = FreeJson::array();
    for (const FreeJson& e : value) out.push_back(canonical(e));
    return out;
  }
  if (value.is_object()) {
    FreeJson out = FreeJson::object();
    for (const auto& [k, v] : value.items()) out[k] = canonical(v);
    return out;
  }
  return value;
}

FreeJson idsJson(const std::vector<long long>& ids) {
  FreeJson out = FreeJson::array();
  for (long long id : ids) out.push_back(id);
  return out;
}

FreeJson rulesJson(const std::vector<FreeJson>& rules) {
  FreeJson out = FreeJson::array();
  for (const FreeJson& r : rules) out.push_back(r);
  return out;
}

// One or two positive ids without repeats.
bool validRoute(const std::vector<long long>& ids) {
  if (ids.empty() || ids.size() > 2) return false;
  if (std::any_of(ids.begin(), ids.end(), [](long long id) { return id < 1; })) return false;
  return ids.size() == 1 || ids[0] != ids[1];
}

std::optional<std::vector<long long>> routeOf(const FreeJson& value) {
  if (!value.is_array() || value.empty() || value.size() > 2) return std::nullopt;
  std::vector<long long> ids;
  for (const FreeJson& id : value) {
    if (!id.is_number_integer()) return std::nullopt;
    ids.push_back(id.get<long long>());
  }
  return validRoute(ids) ? std::optional(ids) : std::nullopt;
}

std::optional<std::string> textAt(const FreeJson& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A free-tier request; kept out of co_await expressions' QStringLiteral
// temporaries, which g++ 12 miscompiles.
async::Task<DataOrFailure<FreeJson>> freeCall(const char* action, ScopePtr scope, FreeTest valid,
                                              std::optional<nlohmann::ordered_json> body = std::nullopt,
                                              const char* method = nullptr,
                                              std::map<QString, QString> query = {}) {
  return MyAPI::freeVpnRequest(
      QString::fromLatin1(action), std::move(scope), std::move(valid), std::move(body),
      method ? std::optional<QString>(QString::fromLatin1(method)) : std::nullopt,
      std::move(query));
}

bool isIntegerAbove(const FreeJson& object, const char* key, long long floor) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_integer() && it->get<long long>() > floor;
}

}  // namespace

// Lower-case hex in groups of 8-4-4-4-12; upper-case letters do not match. Ids are checked here
// before they go into a service id or a release request.
bool FreeVpnConnection::isSessionId(const std::string& text) {
  static const QRegularExpression id(
      QStringLiteral("^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$"));
  return id.match(QString::fromStdString(text)).hasMatch();
}

bool FreeVpnConnection::sameConfiguration(const FreeJson& a, const FreeJson& b) {
  return canonical(a).dump() == canonical(b).dump();
}

void FreeVpnConnection::requestTakeoverOnNextAllocate() {
  takeoverRequest_ = freeOwner();
}

void FreeVpnConnection::useRouteOnNextAllocate(std::vector<long long> route,
                                               long long singleCityId) {
  routeOverride_ = RouteOverride{freeOwner(), std::move(route), singleCityId};
}

void FreeVpnConnection::resetForTesting() {
  lastError.reset();
  pendingBaseRevision.reset();
  busy_ = false;
  takeoverRequest_.reset();
  routeOverride_.reset();
  lastSaved_.reset();
}

// Chooses between a new session, a refresh of the one the server reports, and busy, which stops
// the allocation. Refresh needs an active, unexpired session with the same home country, the same
// cities in the same order and the same split rules; a session in a known state that misses one of
// these leads to a new one. An answer that cannot be understood gives busy, so no session is
// requested on a guess.
FreeAllocationDecision FreeVpnConnection::allocationDecision(
    const FreeJson& status, const std::vector<long long>& cityIds, const std::string& countryCode,
    const std::vector<FreeJson>& splitRules, const QDateTime& nowUtc) {
  const FreeAllocationDecision busy{"busy", std::nullopt};
  const FreeAllocationDecision fresh{"session", std::nullopt};
  if (!status.is_object() || !status.contains("session")) return busy;
  const FreeJson& session = status["session"];
  if (session.is_null()) return fresh;
  if (!session.is_object()) return busy;
  const std::string state = textAt(session, "state").value_or("");
  if (state == "ended") return fresh;
  const auto expiresText = textAt(session, "expires_at");
  const auto expires = expiresText ? models::DateTime::parse(*expiresText) : std::nullopt;
  if (!expires) return busy;
  if (state != "active" && state != "releasing" && state != "reserved") return busy;
  // QDateTime counts milliseconds and the parsed expiry is compared in microseconds, so 1,500 ms
  // becomes 1,500,000.
  const auto now = std::chrono::microseconds(nowUtc.toMSecsSinceEpoch() * 1000);
  const auto id = textAt(session, "session_id");
  const FreeJson config = session.value("config", FreeJson());
  // An expiry equal to now counts as expired. A missing split_rules matches an empty list, while a
  // missing city_ids becomes null and matches no route.
  if (expires->sinceEpoch() > now && state == "active" && id && isSessionId(*id) &&
      config.is_object() && textAt(config, "domestic_country_code") == countryCode &&
      sameConfiguration(config.value("city_ids", FreeJson()), idsJson(cityIds)) &&
      sameConfiguration(config.value("split_rules", FreeJson::array()), rulesJson(splitRules)))
    return {"refresh", *id};
  return fresh;
}

// Holds the verified profile against what was asked for: the session id, the route, the rate if
// one is expected, and the domestic policy. A mismatch in one of them makes allocate_ refuse the
// profile.
bool FreeVpnConnection::validProfile(const FreeJson& verified, const std::string& sessionId,
                                     const models::FreeDomesticPolicy& policy,
                                     const std::vector<long long>& cityIds,
                                     std::optional<long long> expectedRateMbps) {
  if (!verified.is_object()) return false;
  if (textAt(verified, "profile_type") != "free" ||
      textAt(verified, "free_session_id") != sessionId)
    return false;
  const auto p = verified.find("free_policy");
  if (p == verified.end() || !p->is_object()) return false;
  const FreeJson& fp = *p;
  if (fp.value("mandatory", FreeJson()) != FreeJson(true)) return false;
  if (!isIntegerAbove(fp, "rate_kbps", 0)) return false;
  // The expectation is in Mbps and the profile in kbps: an expected 10 needs exactly 10000. No
  // expectation, or one of zero, skips the comparison.
  if (expectedRateMbps && *expectedRateMbps > 0 &&
      fp["rate_kbps"].get<long long>() != *expectedRateMbps * 1000)
    return false;
  if (!fp.contains("max_locations") || !fp["max_locations"].is_number_integer() ||
      fp["max_locations"].get<long long>() < static_cast<long long>(cityIds.size()))
    return false;
  if (cityIds.empty() || cityIds.size() > 2) return false;
  const auto selected = fp.find("selected_city_ids");
  if (selected == fp.end() || !selected->is_array() || selected->size() != cityIds.size())
    return false;
  // The exit is the last city of the route: for {3, 7} the profile must name 7, and for {7} also
  // 7.
  const auto exit = fp.find("default_exit_city_id");
  if (exit == fp.end() || !exit->is_number_integer() || exit->get<long long>() != cityIds.back())
    return false;
  for (size_t i = 0; i < cityIds.size(); ++i) {
    const FreeJson& id = (*selected)[i];
    if (!id.is_number_integer() || id.get<long long>() != cityIds[i]) return false;
  }
  // The profile names these fields differently from the shape FreeDomesticPolicy reads, so they
  // are renamed; a missing one is passed on as null and left to fromJson.
  models::Json wire = models::Json::object();
  wire["version"] = fp.contains("rules_version") ? models::Json::parse(fp["rules_version"].dump())
                                                 : models::Json();
  wire["country_code"] =
      fp.contains("country_code") ? models::Json::parse(fp["country_code"].dump()) : models::Json();
  wire["direct_domains"] =
      fp.contains("domains") ? models::Json::parse(fp["domains"].dump()) : models::Json();
  const auto signedPolicy = models::FreeDomesticPolicy::fromJson(wire);
  return signedPolicy && signedPolicy->version == policy.version &&
         signedPolicy->countryCode == policy.countryCode &&
         signedPolicy->directDomains == policy.directDomains;
}

// Wraps a checked session as a service that MyVPN can run. The id prefix "free:" is five
// characters long, and connectDetailed, release and endUnusedSession_ rely on it to recognise the
// session or get its id back.
models::ActiveService FreeVpnConnection::freeService(const std::string& sessionId,
                                                     const models::FreeDomesticPolicy& policy,
                                                     const std::string& envelope) {
  models::ActiveServiceFields f;
  f.id = "free:" + sessionId;
  f.location = "FREE";
  f.serviceTier = models::ConsumerVpnTier::free;
  f.vpnTier = "free";
  f.freeDomesticPolicy = policy;
  f.splitTunneling = true;
  f.protocolId = "tolvan-orvix";
  models::ServiceProtocol protocol;
  protocol.id = "tolvan-orvix";
  protocol.name = "tolvan-orvix";
  protocol.artefacts["config_json"] = QByteArray::fromStdString(envelope).toBase64().toStdString();
  f.protocols.push_back(std::move(protocol));
  return models::ActiveService(std::move(f));
}

async::Task<> FreeVpnConnection::endUnusedSession_(std::string sessionId, ScopePtr scope,
                                                   FreeTest stillValid) {
  // A session that the running service uses is left alone, whoever asks.
  if (MyVPN::activeServiceId == "free:" + sessionId) co_return;
  auto ending =
      freeCall("session", scope, stillValid, FreeJson{{"session_id", sessionId}}, "DELETE");
  co_await std::move(ending);
}

// Gets a session for the route and turns it into a service. A default result, without an error,
// means the run was overtaken; one with an error means the request failed or was refused.
// newSession is true when this call made the session, which tells the caller to end it if the
// tunnel does not come up.
async::Task<FreeAllocationResult> FreeVpnConnection::allocate_(
    std::vector<long long> route, models::FreeDomesticPolicy policy,
    std::vector<FreeJson> splitRules, FreeTest stillValid, bool takeover,
    std::optional<long long> expectedRateMbps) {
  if (stillValid && !stillValid()) co_return FreeAllocationResult{};
  if (!MyAPI::auth()) co_return failed("free_sign_in_required");
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  const FreeTest valid = validity(scope, stillValid);
  orvix::OrvixIdentityStore::LoadOptions options;
  options.adoptLegacy = false;
  options.isCurrent = [valid]() -> std::optional<bool> { return valid(); };
  orvix::OrvixIdentity identity = co_await orvix::OrvixIdentityStore::load(scope->owner, options);
  const std::string keyId = identity.keyId.toStdString();
  const std::string publicKey = identity.publicKey.toStdString();
  identity.wipe();
  if (!valid()) co_return FreeAllocationResult{};

  FreeAllocationDecision decision{"session", std::nullopt};
  // A takeover asks for a new session whatever the server holds, so the status read is skipped and
  // the preset decision stands.
  if (!takeover) {
    auto statusCall = freeCall("status", scope, valid);
    const auto status = co_await std::move(statusCall);
    if (!valid()) co_return FreeAllocationResult{};
    if (!status.isSuccess())
      co_return FreeAllocationResult{MyAPI::freeErrorOf(status), std::nullopt, false};
    decision = allocationDecision(status.data.value_or(FreeJson::object()), route,
                                  policy.countryCode, splitRules, MyAPI::nowUtc().toUTC());
  }
  if (!valid()) co_return FreeAllocationResult{};
  if (decision.action == "busy") co_return failed("free_unavailable");

  const bool fresh = decision.action == "session";
  // Each body in the key order the backend reads.
  nlohmann::ordered_json body;
  if (fresh) {
    body["city_ids"] = idsJson(route);
    body["domestic_country_code"] = policy.countryCode;
    body["key_id"] = keyId;
    body["public_key"] = publicKey;
    body["split_rules"] = rulesJson(splitRules);
    if (takeover) body["takeover"] = true;
  } else {
    body["session_id"] = *decision.sessionId;
    body["key_id"] = keyId;
    body["public_key"] = publicKey;
  }
  auto answerCall = freeCall(fresh ? "session" : "refresh", scope, valid, body, "POST");
  const auto answer = co_await std::move(answerCall);
  if (!valid()) co_return FreeAllocationResult{};
  if (!answer.isSuccess())
    co_return FreeAllocationResult{MyAPI::freeErrorOf(answer), std::nullopt, false};

  const FreeJson data = answer.data.value_or(FreeJson::object());
  const FreeJson session = data.value("session", FreeJson());
  const FreeJson profile = data.value("profile", FreeJson());
  const auto sessionId = textAt(session, "session_id");
  if (!session.is_object() || !profile.is_object() || !sessionId || !isSessionId(*sessionId))
    co_return failed("free_unavailable");
  if (!fresh && *sessionId != *decision.sessionId) co_return failed("free_unavailable");

  // Dumped once, so that the text that is checked and the text placed in the service are the same.
  const std::string envelope = profile.dump();
  FreeJson verified;
  bool verifiedOk = false;
  try {
    // Without an installed check the profile counts as failed, through the same catch as a check
    // that throws.
    if (!verifyEnvelope) throw std::runtime_error("no profile check installed");
    verified = verifyEnvelope(envelope);
    verifiedOk = true;
  } catch (const std::exception& e) {
    qDebug().noquote() << "[FREE] the free profile failed its check:" << e.what();
  }
  // co_await is not allowed inside a catch handler, so the result is carried out in verifiedOk and
  // the session is ended here. A refreshed session is not ended, since it existed before this
  // call.
  if (!verifiedOk) {
    if (fresh && valid()) co_await endUnusedSession_(*sessionId, scope, valid);
    co_return failed("free_unavailable");
  }
  if (!valid()) co_return FreeAllocationResult{};
  if (validProfile(verified, *sessionId, policy, route, expectedRateMbps))
    co_return FreeAllocationResult{std::nullopt, freeService(*sessionId, policy, envelope), fresh};
  if (fresh) co_await endUnusedSession_(*sessionId, scope, valid);
  co_return failed("free_domestic_profile_mismatch");
}

// Allocates for the configuration saved on the server, in the order config, capabilities, then
// session. Failures are also kept in lastError; a run overtaken by a change of account or by its
// caller returns no error and sets none there.
async::Task<FreeAllocationResult> FreeVpnConnection::allocateSavedDetailed(FreeTest stillValid) {
  lastError.reset();
  const QString owner = freeOwner();
  const bool takeover = takeoverRequest_ && *takeoverRequest_ == owner && !owner.isEmpty();
  // Consumed before the first check, so a run that fails early does not leave a takeover for some
  // later connect.
  takeoverRequest_.reset();
  const auto fail = [](FreeVpnError e) {
    lastError = e;
    return FreeAllocationResult{std::move(e), std::nullopt, false};
  };
  if (stillValid && !stillValid()) co_return FreeAllocationResult{};
  if (!MyAPI::auth()) co_return fail(errorOf("free_sign_in_required"));

  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  const FreeTest valid = validity(scope, stillValid);
  auto configCall = freeCall("config", scope, valid);
  const auto config = co_await std::move(configCall);
  if (!valid()) co_return FreeAllocationResult{};
  if (!config.isSuccess()) co_return fail(MyAPI::freeErrorOf(config));
  const FreeJson saved = config.data.value_or(FreeJson::object());
  if (!saved.is_object() || saved.empty() || !saved.contains("city_ids"))
    co_return fail(errorOf("free_validation"));

  auto capsCall = freeCall("capabilities", scope, valid);
  const auto capsAnswer = co_await std::move(capsCall);
  if (!valid()) co_return FreeAllocationResult{};
  if (!capsAnswer.isSuccess()) co_return fail(MyAPI::freeErrorOf(capsAnswer));
  const auto caps = models::FreeVpnCapabilities::fromJson(
      models::Json::parse(capsAnswer.data.value_or(FreeJson::object()).dump()));
  if (!caps) co_return fail(errorOf("free_unavailable"));
  if (!caps->ready()) {
    const std::string blocked =
        caps->blockedReason.empty() ? std::string("free_unavailable") : caps->blockedReason;
    co_return fail(FreeVpnError{QString::fromStdString(blocked), QString()});
  }

  const auto ids = routeOf(saved["city_ids"]);
  if (!ids) co_return fail(errorOf("free_validation"));
  const auto policy = caps->policyFor(textAt(saved, "domestic_country_code"));
  if (!policy) co_return fail(errorOf("free_domestic_policy_missing"));
  const FreeJson rules = saved.value("split_rules", FreeJson());
  if (!rules.is_array() ||
      std::any_of(rules.begin(), rules.end(), [](const FreeJson& r) { return !r.is_object(); }))
    co_return fail(errorOf("free_validation"));

  std::vector<long long> route = *ids;
  // The exchange empties the override whether or not it is used. It applies to the same account
  // and to a saved route that is still the single city it was made for: saved [7] with override
  // {3, 7} allocates {3, 7}, while saved [9] stays as it is.
  if (const auto o = std::exchange(routeOverride_, std::nullopt)) {
    if (o->owner == owner && route.size() == 1 && route[0] == o->singleCityId &&
        o->route.size() == 2 && o->route.back() == o->singleCityId)
      route = o->route;
  }
  std::vector<FreeJson> copies(rules.begin(), rules.end());
  FreeAllocationResult result = co_await allocate_(route, *policy, std::move(copies), valid,
                                                   takeover, caps->limits->rateMbps);
  if (result.error) lastError = result.error;
  co_return result;
}

// Reads the policy returned with a save. A country code other than the requested one discards it,
// and a missing code is filled in with the requested one.
std::optional<models::FreeDomesticPolicy> FreeVpnConnection::serverDomesticPolicy(
    const FreeJson& answer, const std::string& countryCode) {
  if (!answer.is_object()) return std::nullopt;
  const auto p = answer.find("domestic_profile");
  if (p == answer.end() || !p->is_object()) return std::nullopt;
  if (const auto code = textAt(*p, "country_code"); code && *code != countryCode)
    return std::nullopt;
  models::Json wire = models::Json::object();
  wire["version"] = p->contains("rules_version") ? models::Json::parse((*p)["rules_version"].dump())
                                                 : models::Json();
  wire["country_code"] = countryCode;
  wire["direct_domains"] =
      p->contains("domains") ? models::Json::parse((*p)["domains"].dump()) : models::Json();
  return models::FreeDomesticPolicy::fromJson(wire);
}

// Writes the configuration with the revision it is based on, then remembers what the server
// stored. The remembered revision becomes the base of the next save by the same owner.
async::Task<FreeSaveResult> FreeVpnConnection::save_(std::vector<long long> cityIds,
                                                     models::FreeDomesticPolicy policy,
                                                     std::vector<FreeJson> splitRules,
                                                     ScopePtr scope, FreeTest stillValid) {
  const FreeSaveResult superseded{FreeVpnError{"account_superseded", QString(), std::nullopt},
                                  std::nullopt};
  const FreeTest valid = validity(scope, stillValid);
  if (!valid()) co_return superseded;
  const QString owner = freeOwner();
  // A pending base revision wins over the remembered one and is spent by this save even if it
  // fails. A pending empty text still shuts out the remembered one, and no base_revision is sent.
  std::optional<QString> base = std::exchange(pendingBaseRevision, std::nullopt);
  if (!base && lastSaved_ && lastSaved_->owner == owner) base = lastSaved_->revision;
  std::map<QString, QString> query;
  if (base && !base->isEmpty()) query[QStringLiteral("base_revision")] = *base;
  const FreeJson body{{"city_ids", idsJson(cityIds)},
                      {"domestic_country_code", policy.countryCode},
                      {"split_rules", rulesJson(splitRules)}};
  auto answerCall = freeCall("config", scope, valid, body, "PUT", std::move(query));
  const auto answer = co_await std::move(answerCall);
  if (!valid()) co_return superseded;
  if (!answer.isSuccess()) {
    FreeVpnError error = MyAPI::freeErrorOf(answer);
    // After a conflict the remembered revision is out of date; dropping it keeps the next save
    // from sending the same base again.
    if (error.reason == QLatin1String("free_config_changed")) lastSaved_.reset();
    co_return FreeSaveResult{std::move(error), std::nullopt};
  }
  const FreeJson data = answer.data.value_or(FreeJson::object());
  std::optional<QString> revision;
  if (const auto r = textAt(data, "config_revision"); r && !r->empty())
    revision = QString::fromStdString(*r);
  // The server's route replaces the sent one when it is a non-empty list of integers; in other
  // cases the sent ids are remembered.
  std::vector<long long> savedIds = cityIds;
  if (const FreeJson ids = data.value("city_ids", FreeJson());
      ids.is_array() && !ids.empty() && std::all_of(ids.begin(), ids.end(), [](const FreeJson& id) {
        return id.is_number_integer();
      })) {
    savedIds.clear();
    for (const FreeJson& id : ids) savedIds.push_back(id.get<long long>());
  }
  lastSaved_ = LastSaved{std::move(savedIds), owner, revision};
  co_return FreeSaveResult{std::nullopt, serverDomesticPolicy(data, policy.countryCode)};
}

async::Task<bool> FreeVpnConnection::saveConfiguration(std::vector<long long> cityIds,
                                                       models::FreeDomesticPolicy policy,
                                                       std::vector<FreeJson> splitRules,
                                                       ScopePtr scope, FreeTest stillValid) {
  const FreeSaveResult r = co_await save_(std::move(cityIds), std::move(policy),
                                          std::move(splitRules), scope, stillValid);
  if (r.error) co_return false;
  // The save has landed by now even if the caller no longer wants it, so false here does not mean
  // that the server kept the old configuration.
  co_return !stillValid || stillValid();
}

// Hands the last save over once. A save made under another account is discarded too, not kept for
// a return to that account.
std::optional<std::pair<std::vector<long long>, std::optional<QString>>>
FreeVpnConnection::takeLastSaved() {
  const auto saved = std::exchange(lastSaved_, std::nullopt);
  if (!saved || saved->owner != freeOwner()) return std::nullopt;
  return std::make_pair(saved->cityIds, saved->revision);
}

namespace {

// Clears the busy mark on every way out.
struct BusyMark {
  bool& flag;
  explicit BusyMark(bool& f) : flag(f) { flag = true; }
  ~BusyMark() { flag = false; }
};

// Finishes the apply attempt on every way out.
struct ApplyFinish {
  app::ApplyPtr apply;
  ~ApplyFinish() {
    if (apply) apply->finish();
  }
};

}  // namespace

// Saves if asked, allocates, stops the running service and connects, in that order, so a failed
// allocation returns before the running service is stopped. Success needs both the connect's
// answer and a connected status afterwards. An outcome without a reason means that another run
// held the busy mark or that this one was overtaken.
async::Task<FreeConnectOutcome> FreeVpnConnection::connectDetailed(
    std::vector<long long> cityIds, models::FreeDomesticPolicy policy,
    std::vector<FreeJson> splitRules, bool persist, bool takeover) {
  const FreeConnectOutcome notConnected{};
  const auto withError = [](const char* reason, std::optional<std::string> detail = std::nullopt) {
    return FreeConnectOutcome{false, errorOf(reason), std::move(detail)};
  };
  if (busy_) co_return notConnected;
  if (!validRoute(cityIds)) co_return withError("free_validation");

  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  // Shared, because this function moves the expected revision on after its own stop and connect,
  // and the tests already handed out must follow it. Starting at 5, its stop makes it 6 and its
  // connect 7; another number means that a different intent came in between.
  auto revision = std::make_shared<int>(MyVPN::intentRevision);
  const FreeTest valid = [scope, revision] {
    return scope->isCurrent() && MyAPI::auth() && MyVPN::intentRevision == *revision;
  };
  std::function<async::Task<bool>()> stop;
  const std::string runningId = MyVPN::activeServiceId;
  // Captured before the first await, so the stop is tied to the service that was running when the
  // connect began.
  if (!runningId.empty()) stop = MyVPN::captureCurrentConditionalStop(valid, runningId);
  if (!valid()) co_return notConnected;
  if (scope->owner.isEmpty()) co_return withError("free_sign_in_required");

  // No await lies between the busy_ test above and this mark, so two connects on one thread cannot
  // both pass.
  BusyMark mark(busy_);
  FreeSaveResult saved;
  if (persist) {
    saved = co_await save_(cityIds, policy, splitRules, scope, valid);
    if (!valid()) co_return notConnected;
    if (saved.error) co_return FreeConnectOutcome{false, saved.error, std::nullopt};
  }
  // The policy returned by the save goes ahead of the caller's, and the signed profile is then
  // compared with that one.
  const FreeAllocationResult allocation =
      co_await allocate_(cityIds, saved.policy.value_or(policy), splitRules, valid, takeover);
  if (!valid()) co_return notConnected;
  if (!allocation.service)
    co_return FreeConnectOutcome{false, allocation.error.value_or(errorOf("free_unavailable")),
                                 std::nullopt};
  const models::ActiveService service = *allocation.service;
  const std::string sessionId = service.id.substr(5);
  // A session made here that never carries the tunnel would hold the seat:
  // it is ended on every way out but the connected one, a superseded step
  // or an exception included.
  const bool endOnFailure = allocation.newSession;
  struct EndUnused {
    bool armed;
    std::string sessionId;
    ScopePtr scope;
    ~EndUnused() {
      // The id is compared first, so that an entry belonging to another session is left in place.
      if (unconfirmed_ && unconfirmed_->sessionId == sessionId) unconfirmed_.reset();
      if (!armed || !scope->isCurrent() || !MyAPI::auth()) return;
      const ScopePtr s = scope;
      // The connect's own test may be false by now and the ending must still go out, so it depends
      // on the account scope alone.
      const FreeTest scopeOnly = [s] { return s->isCurrent(); };
      async::detach(endUnusedSession_(sessionId, scope, scopeOnly));
    }
  } endUnused{endOnFailure, sessionId, scope};
  // Kept outside the coroutine for endUnconfirmedAtQuit, which cannot reach the locals of a
  // suspended connect.
  if (endOnFailure) unconfirmed_ = Unconfirmed{sessionId, scope};
  std::optional<FreeConnectOutcome> failure;

  const vpn::ConnectionStatus before = co_await MyVPN::status(valid, true);
  if (!valid()) co_return notConnected;
  if (before != vpn::ConnectionStatus::disconnected) {
    // The captured stop is for runningId; if another service has taken its place, or none was
    // running when the connect began, nothing is stopped and the connect fails.
    if (!stop || MyVPN::activeServiceId != runningId) {
      failure = withError("free_connect_unconfirmed");
    } else {
      auto stopping = stop();
      if (MyVPN::intentRevision != *revision + 1) co_return notConnected;
      *revision = MyVPN::intentRevision;
      const bool stopped = co_await std::move(stopping);
      if (!stopped) failure = withError("free_connect_unconfirmed");
      if (!failure && !valid()) co_return notConnected;
    }
  }

  if (!failure) {
    ApplyFinish finish{MyVPN::beginOwnedConfigurationApply(
        [scope] { return scope->isCurrent() && MyAPI::auth(); })};
    app::ConnectOptions options;
    options.protocol = vpn::VPNProtocolType::tolvanOrvix;
    options.userInitiated = true;
    options.configurationApply = finish.apply;
    options.freeAllocationPrepared = true;
    auto call = MyVPN::connectService(service, options);
    if (MyVPN::intentRevision != *revision + 1) co_return notConnected;
    *revision = MyVPN::intentRevision;
    const bool answered = co_await std::move(call);
    // Finished as soon as the connect has answered, then cleared so that the guard does not finish
    // it a second time.
    finish.apply->finish();
    finish.apply = nullptr;
    if (!valid()) co_return notConnected;
    if (!answered) {
      const auto& last = MyVPN::lastConnectResult;
      const std::string detail = last ? last->detail().value_or("") : std::string();
      failure = withError("free_connect_unconfirmed", detail);
    } else if (MyVPN::activeServiceId != service.id) {
      failure = withError("free_connect_unconfirmed");
    } else {
      // A connect that answered true is not yet taken as proof of a tunnel; the status is asked
      // once more before the guard lets go of the session.
      const vpn::ConnectionStatus after = co_await MyVPN::status(valid, true);
      if (!valid()) co_return notConnected;
      if (after == vpn::ConnectionStatus::connected) {
        endUnused.armed = false;
        co_return FreeConnectOutcome{true, {}, {}};
      }
      failure = withError("free_connect_unconfirmed");
    }
  }
  // Ended here and waited for, rather than by the guard.
  endUnused.armed = false;
  // A refreshed session stays, as it was not made here. For a new one unconfirmed_ is still set
  // during this wait, so a quit in the middle can end the session too.
  if (endOnFailure && scope->isCurrent() && MyAPI::auth()) {
    const FreeTest scopeOnly = [scope] { return scope->isCurrent(); };
    auto ending = endUnusedSession_(sessionId, scope, scopeOnly);
    co_await std::move(ending);
  }
  co_return *failure;
}

// Covers a quit while a connect is still between allocation and confirmation. Taking the entry out
// before the request makes a second call do nothing.
async::Task<> FreeVpnConnection::endUnconfirmedAtQuit() {
  if (!unconfirmed_) co_return;
  const Unconfirmed pending = *unconfirmed_;
  unconfirmed_.reset();
  if (!pending.scope->isCurrent() || !MyAPI::auth()) co_return;
  const ScopePtr scope = pending.scope;
  const FreeTest scopeOnly = [scope] { return scope->isCurrent(); };
  qInfo("[FREE] quitting: the session this connect made is ended");
  auto ending = endUnusedSession_(pending.sessionId, scope, scopeOnly);
  co_await std::move(ending);
}

// Stops the running free service and ends its session on the server. The stop comes first and must
// succeed, so a session is not ended after a stop that failed. False can also mean that the tunnel
// stopped but the server request did not succeed.
async::Task<bool> FreeVpnConnection::release() {
  const std::string runningId = MyVPN::activeServiceId;
  if (busy_ || runningId.rfind("free:", 0) != 0 || !isSessionId(runningId.substr(5)))
    co_return false;
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  auto revision = std::make_shared<int>(MyVPN::intentRevision);
  const FreeTest valid = [scope, revision, runningId] {
    return scope->isCurrent() && MyAPI::auth() && MyVPN::intentRevision == *revision &&
           MyVPN::activeServiceId == runningId;
  };
  if (!valid()) co_return false;
  auto stop = MyVPN::captureCurrentConditionalStop(valid, runningId);
  BusyMark mark(busy_);
  auto stopping = stop();
  if (MyVPN::intentRevision != *revision + 1) co_return false;
  *revision = MyVPN::intentRevision;
  const bool stopped = co_await std::move(stopping);
  if (!stopped || !scope->isCurrent()) co_return false;
  // valid also requires the service to be the active one, which need not hold after the stop, so
  // the request is tested by the scope alone.
  const FreeTest scopeOnly = [scope] { return scope->isCurrent(); };
  auto endedCall = freeCall("session", scope, scopeOnly,
                            FreeJson{{"session_id", runningId.substr(5)}}, "DELETE");
  const auto ended = co_await std::move(endedCall);
  co_return scope->isCurrent() && ended.isSuccess();
}

async::Task<bool> FreeVpnConnection::deleteConfiguration(ScopePtr scope, FreeTest stillValid) {
  const FreeTest valid = validity(scope, stillValid);
  if (!valid()) co_return false;
  if (MyVPN::activeServiceId.rfind("free:", 0) == 0) {
    // The result of release is not used: the deletion goes ahead even if the session could not be
    // ended. The stop inside it does not upset valid, which here takes no account of the intent
    // revision.
    co_await release();
    if (!valid()) co_return false;
  }
  auto deletedCall = freeCall("config", scope, valid, std::nullopt, "DELETE");
  const auto deleted = co_await std::move(deletedCall);
  co_return valid() && deleted.isSuccess();
}

}  // namespace tolvan::services
