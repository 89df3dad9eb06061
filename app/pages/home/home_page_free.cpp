// The free tier on the home page: its capabilities, configuration and
// locations, and the synthetic "free:saved" entry placed in the list.

#include <QByteArray>
#include <QString>

#include "app/features/checkout/purchase_entry.h"
#include "app/localization/app_locale.h"
#include "app/pages/home/home_free_entry.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/services/my_api.h"

namespace tolvan::app {

using models::Json;
using services::MyAPI;

namespace {

// Reads the free tier's answers in order (capabilities, config, then locations if the config is
// usable) and turns them into at most one synthetic list entry. Page fields change only after the
// last read, with no wait between them, so an account change or a closed page during the reads
// leaves them as they were. The upsell goes on to a coroutine of its own, and homeUpsell uses its
// answer only while it belongs to the upsell now held.
bool isCountryCode(const std::string& text) {
  return text.size() == 2 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Accepts whole JSON numbers above zero: 5 passes, while 0, -5, 5.0 and the string "5" give none.
std::optional<long long> positiveId(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  const long long id = value.get<long long>();
  return id > 0 ? std::optional<long long>(id) : std::nullopt;
}

// Empty pieces are dropped, so "A · · B" gives A and B, and a blank label gives an empty list.
std::vector<std::string> labelPieces(const std::string& label) {
  std::vector<std::string> pieces;
  for (const QString& piece : QString::fromStdString(label).trimmed().split(QStringLiteral("·"))) {
    const QString trimmed = piece.trimmed();
    if (!trimmed.isEmpty()) pieces.push_back(trimmed.toStdString());
  }
  return pieces;
}

Json namesOf(const std::string& name) {
  return Json::array({{{"lang", "ru"}, {"name", name}}, {{"lang", "en"}, {"name", name}}});
}

}  // namespace

// All or nothing: one bad id or a repeat rejects the whole config. [7, 9] passes; [], [7, 7] and a
// list of three do not. The country code has to be two capital letters, so "DE" passes and "de"
// does not.
std::optional<std::vector<long long>> usableFreeCityIds(const Json& config) {
  if (!config.is_object()) return std::nullopt;
  const Json ids = config.value("city_ids", Json());
  const Json country = config.value("domestic_country_code", Json());
  if (!ids.is_array() || ids.empty() || ids.size() > 2) return std::nullopt;
  if (!country.is_string() || !isCountryCode(country.get<std::string>())) return std::nullopt;
  std::vector<long long> out;
  for (const Json& id : ids) {
    const auto parsed = positiveId(id);
    if (!parsed || std::find(out.begin(), out.end(), *parsed) != out.end()) return std::nullopt;
    out.push_back(*parsed);
  }
  return out;
}

// Without a location, or with a blank label, the entry is named FREE and has no city_names.
models::ActiveService freeSavedService(const std::optional<models::FreeVpnLocation>& location,
                                       const Json& limits) {
  const std::vector<std::string> pieces =
      location ? labelPieces(location->label) : std::vector<std::string>();
  const std::string first = pieces.empty() ? std::string("FREE") : pieces.front();
  std::optional<std::string> city;
  if (pieces.size() >= 2) {
    std::string joined;
    // The first piece names the country and the rest the city: A, B, C gives "A" and "B · C". The
    // separator is added from the second city piece on.
    for (size_t i = 1; i < pieces.size(); ++i) joined += (i > 1 ? " · " : "") + pieces[i];
    city = joined;
  }
  std::string renews;
  if (limits.is_object()) {
    // The paid unlock wins over an expiry date, and only a JSON true counts, not 1 or "true". With
    // neither, the renewal date stays empty.
    if (limits.value("free_unlocked_by_paid", Json()) == Json(true)) {
      renews = "2100-01-01";
    } else if (const Json expires = limits.value("free_expires_at", Json()); expires.is_string()) {
      renews = expires.get<std::string>();
    }
  }
  std::string flag = location ? location->countryCode : std::string();
  // The lambda takes unsigned char because std::tolower is undefined for a negative char.
  std::transform(flag.begin(), flag.end(), flag.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string config = R"({"protocol":"tolvan-orvix","profile_schema_version":1,)"
                             R"("enrollment_required":true})";
  Json record = {{"id", kFreeSavedServiceId},
                 {"service_tier", "free"},
                 {"vpn_tier", "free"},
                 {"label", "FREE"},
                 {"billing_mode", "free"},
                 {"location", city.value_or(first)},
                 {"flag", flag},
                 {"country_names", namesOf(first)}};
  if (city) record["city_names"] = namesOf(*city);
  record["date_renews"] = renews;
  record["split_tunneling"] = true;
  record["protocols"] = Json::array(
      {{{"name", "tolvan-orvix"},
        {"artefacts",
         {{"config_json", QByteArray::fromStdString(config).toBase64().toStdString()}}}}});
  // The result is dereferenced unchecked, so a change to the record above must keep it acceptable
  // to fromJson.
  return *models::ActiveService::fromJson(record);
}

async::Task<> HomePageState::loadFreeAvailable() {
  if (!MyAPI::auth()) co_return;
  auto life = life_;
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  const int revision = MyAPI::accountRevision().value();
  // Captures no page pointer, only copies, so it can still be called after the page has ended. It
  // is repeated after each request below because the account may change during any of them.
  const Check current = [life, scope, revision] {
    return *life && scope->isCurrent() && MyAPI::accountRevision().value() == revision &&
           MyAPI::auth();
  };
  const auto capabilities =
      co_await MyAPI::freeVpnRequest(QStringLiteral("capabilities"), scope, current);
  if (!current()) co_return;
  std::optional<models::FreeVpnCapabilities> caps;
  if (capabilities.isSuccess() && capabilities.data)
    caps = models::FreeVpnCapabilities::fromJson(Json(*capabilities.data));
  const bool ready = caps && caps->ready();
  const auto config = co_await MyAPI::freeVpnRequest(QStringLiteral("config"), scope, current);
  if (!current()) co_return;
  std::optional<models::ActiveService> entry;
  const std::optional<std::vector<long long>> cityIds =
      config.isSuccess() && config.data ? usableFreeCityIds(Json(*config.data)) : std::nullopt;
  if (cityIds) {
    const auto locations =
        co_await MyAPI::freeVpnRequest(QStringLiteral("locations"), scope, current);
    if (!current()) co_return;
    std::optional<models::FreeVpnLocation> chosen;
    if (locations.isSuccess() && locations.data && locations.data->is_object()) {
      // The last configured city is the one shown: with [7, 9] the location of 9 is looked up. If
      // none matches, chosen stays empty and the entry is still made, under the name FREE.
      for (const auto& l : models::FreeVpnLocation::listFromJson(
               Json((*locations.data)["locations"]), AppLocale::code().toStdString()))
        if (l.cityId == cityIds->back()) chosen = l;
    }
    entry = freeSavedService(chosen, caps ? caps->limitsJson() : Json());
  }
  std::shared_ptr<const models::FreeUpsell> upsell =
      caps && caps->upsell ? std::make_shared<const models::FreeUpsell>(*caps->upsell) : nullptr;
  // Passed by copy before the move below, so upsellRouteFor_ and freeUpsell_ end up sharing one
  // object, which is what homeUpsell compares.
  resolveHomeRoute(upsell);
  freeReady_ = ready;
  freeCapabilities_ = std::move(caps);
  freeUpsell_ = std::move(upsell);
  freeService_ = entry;
  freeServiceListed_ = entry.has_value();
  // Noted before the erase, so that removing the entry without a replacement also leads to a new
  // choice of selection below.
  const bool hadEntry = std::any_of(services_.begin(), services_.end(),
                                    [](const auto& s) { return s.id == kFreeSavedServiceId; });
  // The old synthetic entry has to go before the search for a free service, or it could be taken
  // for a real one and keep the new entry out.
  std::erase_if(services_, [](const auto& s) { return s.id == kFreeSavedServiceId; });
  const bool hasFree =
      std::any_of(services_.begin(), services_.end(), [](const auto& s) { return s.isFree(); });
  if (entry && !hasFree) {
    const bool first =
        freeCapabilities_ && freeCapabilities_->uiPolicy.configuredCardPosition == "before_paid";
    services_.insert(first ? services_.begin() : services_.end(), *entry);
  }
  const bool hasEntry = std::any_of(services_.begin(), services_.end(),
                                    [](const auto& s) { return s.id == kFreeSavedServiceId; });
  if (hadEntry || hasEntry) {
    // An empty list still needs this step when the selection is the synthetic entry that was just
    // removed.
    if (!services_.empty() || (selectedService_ && selectedService_->id == kFreeSavedServiceId)) {
      ensureSelectedService();
      syncSelectedProtocolWithService();
    }
  }
  update();
  // The free tier's entry joins the list only now, after the services read:
  // a support log and the roads tell from this line when the list is whole.
  home::trace(QStringLiteral("free entry: listed=%1").arg(hasEntry ? "true" : "false"));
}

void HomePageState::resolveHomeRoute(std::shared_ptr<const models::FreeUpsell> upsell) {
  // An upsell without sums has nothing to route, and the same object is not routed twice.
  if (!upsell || !upsell->hasSums() || upsell == upsellRouteFor_) return;
  upsellRouteFor_ = upsell;
  // The answer for an older upsell says nothing about this one.
  routedUpsell_.reset();
  async::detach(routeUpsell(std::move(upsell)));
}

async::Task<> HomePageState::routeUpsell(std::shared_ptr<const models::FreeUpsell> upsell) {
  auto life = life_;
  auto routed = upsellForRoute(*upsell);
  std::optional<models::FreeUpsell> answer = co_await std::move(routed);
  // A newer upsell may have replaced this one during the wait; its own coroutine will bring the
  // answer.
  if (!*life || upsellRouteFor_ != upsell) co_return;
  routedUpsell_ = std::move(answer);
  update();
}

// Sums appear only once the routed answer for this very upsell is in. Until then, or if the answer
// was none, the offer is shown without them.
std::optional<models::FreeUpsell> HomePageState::homeUpsell() const {
  if (!freeUpsell_) return std::nullopt;
  if (!freeUpsell_->hasSums()) return *freeUpsell_;
  if (upsellRouteFor_ == freeUpsell_ && routedUpsell_) return routedUpsell_;
  return freeUpsell_->withoutSums();
}

}  // namespace tolvan::app
