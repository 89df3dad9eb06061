#include "app/features/nopay/store/nopay_memories.h"

#include "app/services/shared_preferences.h"

namespace tolvan::nopay {

namespace {

Json countryJson(const NopayCountryRef& c) {
  Json j{{"code", s(c.code)}, {"name", s(c.name)}, {"basis", s(c.basis)}};
  if (c.checkUrl) j["check_url"] = s(*c.checkUrl);
  return j;
}

// Candidates are kept without their server's address.
template <typename C>
Json withoutAddress(const C& candidate) {
  Json j = candidate.toJson();
  j["host"] = "-";
  j["port"] = 22;
  return j;
}

async::Task<std::optional<Json>> readObject(const char* key) {
  auto* prefs = co_await app::SharedPreferences::getInstance();
  const auto text = prefs->getString(key);
  if (!text) co_return std::nullopt;
  Json j = Json::parse(s(*text), nullptr, false);
  if (!j.is_object()) co_return std::nullopt;
  co_return j;
}

async::Task<> writeObject(const char* key, Json j) {
  try {
    auto* prefs = co_await app::SharedPreferences::getInstance();
    co_await prefs->setString(key, q(j.dump()));
  } catch (...) {
  }
}

async::Task<> removeKey(const char* key) {
  try {
    auto* prefs = co_await app::SharedPreferences::getInstance();
    co_await prefs->remove(key);
  } catch (...) {
  }
}

}  // namespace

async::Task<> NopayStartMemory::save(NopayStart start) {
  Json j{{"trial_id", start.trialId},
         {"minutes", orNull(start.minutes)},
         {"pair_available", start.pairAvailable}};
  if (start.country) j["country"] = countryJson(*start.country);
  if (start.directCountry) j["direct_country"] = countryJson(*start.directCountry);
  Json singles = Json::array(), entries = Json::array();
  for (const auto& c : start.singles) singles.push_back(withoutAddress(c));
  for (const auto& e : start.entries) entries.push_back(withoutAddress(e));
  j["singles"] = singles;
  j["entries"] = entries;
  co_await writeObject(kKey, std::move(j));
}

async::Task<std::optional<NopayStart>> NopayStartMemory::load(std::int64_t trialId) {
  try {
    const auto j = co_await readObject(kKey);
    if (!j || jInt(*j, "trial_id") != trialId) co_return std::nullopt;
    NopayStart start;
    start.contract = QStringLiteral("nopay-1");
    start.trialId = trialId;
    start.minutes = jInt(*j, "minutes");
    if (const auto c = jObject(*j, "country")) start.country = NopayCountryRef::fromJson(*c);
    if (const auto c = jObject(*j, "direct_country"))
      start.directCountry = NopayCountryRef::fromJson(*c);
    start.pairAvailable = jBoolOr(*j, "pair_available", false);
    for (const Json& c : jObjects(*j, "singles")) start.singles.push_back(Candidate::fromJson(c));
    for (const Json& e : jObjects(*j, "entries"))
      start.entries.push_back(EntryCandidate::fromJson(e));
    start.doorsScope = NopayDoorsScope::nopay;
    start.prepare = false;
    co_return start;
  } catch (...) {
    co_return std::nullopt;
  }
}

async::Task<> NopayStartMemory::clear() {
  co_await removeKey(kKey);
}

async::Task<> NopayIpv6Memory::save(std::int64_t trialId, NopayIpv6Recall recall) {
  Json j{{"trial_id", trialId},
         {"available", recall.state.available},
         {"enabled", recall.state.enabled}};
  if (recall.profile) j["profile"] = *recall.profile;
  co_await writeObject(kKey, std::move(j));
}

async::Task<std::optional<NopayIpv6Recall>> NopayIpv6Memory::load(std::int64_t trialId) {
  try {
    const auto j = co_await readObject(kKey);
    if (!j || jInt(*j, "trial_id") != trialId) co_return std::nullopt;
    NopayIpv6Recall r;
    r.state.available = jBoolOr(*j, "available", false);
    r.state.enabled = jBoolOr(*j, "enabled", true);
    r.profile = jBool(*j, "profile");
    co_return r;
  } catch (...) {
    co_return std::nullopt;
  }
}

async::Task<> NopayIpv6Memory::clear() {
  co_await removeKey(kKey);
}

async::Task<> NopayTestCartMemory::save(NopayTestCart cart) {
  co_await writeObject(kKey, cart.toJson());
}

async::Task<std::optional<NopayTestCart>> NopayTestCartMemory::load(std::int64_t nowMs) {
  try {
    const auto j = co_await readObject(kKey);
    if (!j) co_return std::nullopt;
    auto cart = NopayTestCart::fromJson(*j);
    if (!cart || !cart->freshAt(nowMs)) co_return std::nullopt;
    co_return cart;
  } catch (...) {
    co_return std::nullopt;
  }
}

async::Task<> NopayTestCartMemory::clear() {
  co_await removeKey(kKey);
}

}  // namespace tolvan::nopay
