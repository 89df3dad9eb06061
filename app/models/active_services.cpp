/*
 * Converts VPN service records between JSON and ActiveService, and answers questions about setup
 * progress and permitted protocols. Reading fills a plain ActiveServiceFields, which the
 * ActiveService constructor then normalises, so records built by hand get the same treatment. Most
 * keys fall back to a default, but a JsonFormatError raised anywhere while reading turns the whole
 * record into none, and readServiceList then refuses the whole list. Setup progress is stored as a
 * reading plus the time it was received, so the elapsed time can be worked out later without
 * asking the server again.
 */
#include "app/models/active_services.h"

#include <cmath>

namespace tolvan::models {

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// service_tier decides whenever it is present, even with an unknown text: "gold" beside a vpn_tier
// of "shared" still gives personal. vpn_tier is consulted only when service_tier is absent.
ConsumerVpnTier tierFrom(const Json& object) {
  const Json* value = json::present(object, "service_tier");
  if (value == nullptr) value = json::present(object, "vpn_tier");
  if (value == nullptr) return ConsumerVpnTier::personal;
  const std::string tier = json::textOf(*value).value_or("");
  if (tier == "free") return ConsumerVpnTier::free;
  if (tier == "shared") return ConsumerVpnTier::shared;
  return ConsumerVpnTier::personal;
}

// A switch that must be a boolean or null; another type fails the record.
bool strictSwitch(const Json& object, const char* key, bool fallback) {
  const Json* value = json::present(object, key);
  if (value == nullptr) return fallback;
  // The throw is caught in ActiveService::fromJson, so this must only be called inside its try
  // block. The key goes into the message to show which switch had the wrong type.
  if (!value->is_boolean()) throw JsonFormatError(std::string("active service: ") + key);
  return value->get<bool>();
}

std::vector<LocalizedName> parseNames(const Json& object, const char* key) {
  return json::listOf(object, key, [](const Json& element) -> std::optional<LocalizedName> {
    if (!element.is_object()) return std::nullopt;
    return LocalizedName{json::text(element, "lang"), json::text(element, "name")};
  });
}

std::vector<ServiceProtocol> parseProtocols(const Json& object, const char* key) {
  return json::listOf(object, key, [](const Json& element) -> std::optional<ServiceProtocol> {
    if (!element.is_object()) return std::nullopt;
    return ServiceProtocol::fromJson(element);
  });
}

// Whole seconds: a number truncated, anything else parsed as a decimal
// integer; negative or unparsable counts as missing.
std::optional<seconds> wholeSeconds(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto n = json::truncatedIntegerOf(*value);
  // None, rather than zero, lets each caller pick its own meaning for a missing value: elapsed
  // stays unknown, eta becomes 900 and overdueAfter 1800.
  if (!n || *n < 0) return std::nullopt;
  return seconds(*n);
}

// Only strings are taken as times; a number such as a Unix timestamp counts as missing, as does an
// empty or unparsable text.
std::optional<DateTime> timeText(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto text = value->get<std::string>();
  if (text.empty()) return std::nullopt;
  return DateTime::parse(text);
}

// Reads an optional nested record. When Record::fromJson returns none, only this field stays empty
// and the service itself survives; a JsonFormatError thrown there would still fail the service.
template <class Record>
std::optional<Record> subRecord(const Json& object, const char* key) {
  const Json* value = json::field(object, key);
  return value == nullptr ? std::nullopt : Record::fromJson(*value);
}

}  // namespace

// The names must match the texts tierFrom compares, since toJson writes them and fromJson reads
// them back. A value outside the enum also comes out as "personal".
const char* consumerVpnTierName(ConsumerVpnTier tier) {
  switch (tier) {
    case ConsumerVpnTier::shared:
      return "shared";
    case ConsumerVpnTier::free:
      return "free";
    case ConsumerVpnTier::personal:
      break;
  }
  return "personal";
}

Json LocalizedName::toJson() const {
  Json out = Json::object();
  out["lang"] = lang;
  out["name"] = name;
  return out;
}

std::optional<ServiceProvisioning> ServiceProvisioning::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ServiceProvisioning p;
  // Falls back to the moment of reading. toJson writes received_at, so a record that is stored and
  // read again keeps its first receipt time and elapsedAt goes on counting from there instead of
  // starting over.
  p.receivedAt = timeText(json::field(value, "received_at")).value_or(DateTime::now());
  if (auto started = timeText(json::field(value, "started_at"))) p.startedAt = started->toUtc();
  p.elapsed = wholeSeconds(json::field(value, "elapsed_seconds"));
  const Json* etaKnown = json::field(value, "eta_known");
  // Only an explicit false means there is no estimate, and it overrides any eta_seconds. A missing
  // or non-boolean eta_known leads to eta_seconds, or to 900 without it. toJson does not write
  // eta_known: it writes the zero as eta_seconds, which reads back as zero.
  if (etaKnown != nullptr && etaKnown->is_boolean() && !etaKnown->get<bool>()) {
    p.eta = seconds(0);
  } else {
    p.eta = wholeSeconds(json::field(value, "eta_seconds")).value_or(seconds(900));
  }
  auto overdueAfter = wholeSeconds(json::field(value, "overdue_after_seconds"));
  // Zero counts as missing here, because a threshold of 0 would make the service overdue as soon
  // as any elapsed time is known.
  p.overdueAfter = overdueAfter && overdueAfter->count() > 0 ? *overdueAfter : seconds(1800);
  p.overdue = json::isTrue(value, "overdue");
  return p;
}

Json ServiceProvisioning::toJson() const {
  Json out = Json::object();
  if (startedAt) out["started_at"] = startedAt->toUtc().toIso8601();
  // Left out when unknown, as a written 0 would read back as a real measurement and take
  // precedence over startedAt.
  if (elapsed) out["elapsed_seconds"] = elapsed->count();
  out["received_at"] = receivedAt.toIso8601();
  out["eta_seconds"] = eta.count();
  out["overdue_after_seconds"] = overdueAfter.count();
  out["overdue"] = overdue;
  return out;
}

// Adds the time since receipt to the progress known at receipt. With elapsed at 120 seconds and a
// record received at 10:00, the answer at 10:05 is 120 + 300 = 420 seconds. None when neither
// elapsed nor startedAt is known.
std::optional<microseconds> ServiceProvisioning::elapsedAt(const DateTime& now) const {
  microseconds base{0};
  if (elapsed) {
    // The server's own measurement is preferred, as it does not depend on this device's clock
    // agreeing with the server's.
    base = *elapsed;
  } else if (startedAt) {
    // Compares a server time with the receipt time, so differing clocks can put the start after
    // the receipt; that counts as zero progress.
    base = std::max(microseconds(0), receivedAt - *startedAt);
  } else {
    return std::nullopt;
  }
  // A clock that went backwards adds nothing.
  const microseconds since = std::max(microseconds(0), now - receivedAt);
  // fromJson never yields a negative elapsed, but the fields are public, so a record filled in
  // directly could carry one.
  return std::max(microseconds(0), base + since);
}

// An overdue flag from the server is final, whatever the clock says. Otherwise the threshold is
// inclusive: with 1800 seconds, 1799 is not overdue and 1800 is. Unknown progress is never
// overdue.
bool ServiceProvisioning::isOverdueAt(const DateTime& now) const {
  if (overdue) return true;
  auto e = elapsedAt(now);
  return e && *e >= overdueAfter;
}

// Both ways of building a service, from JSON and from fields, pass through here. The fields stay
// public afterwards, so code that changes label or serverRegion later must keep these two rules
// itself.
ActiveService::ActiveService(ActiveServiceFields fields) : ActiveServiceFields(std::move(fields)) {
  label = json::trim(label);
  if (serverRegion && serverRegion->empty()) serverRegion.reset();
}

std::optional<ActiveService> ActiveService::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  // Only JsonFormatError becomes none; other exceptions, such as a failed allocation, reach the
  // caller.
  try {
    ActiveServiceFields f;
    f.serviceTier = tierFrom(value);
    f.freeDomesticPolicy = subRecord<FreeDomesticPolicy>(value, "free_domestic_policy");
    // Keeps the text as sent, beside the enum from tierFrom. An unknown tier is therefore still
    // visible here and written back by toJson, though serviceTier has become personal.
    f.vpnTier = json::text(value, "vpn_tier", "personal");
    f.configurationVersion = json::optionalText(value, "configuration_version");
    f.configurationSummary = json::isTrue(value, "configuration_summary");
    f.splitTunneling = json::isTrue(value, "split_tunneling");
    f.sharedAppPresets = json::listOf(value, "shared_app_presets",
                                      [](const Json& e) -> std::optional<AppRoutePreset> {
                                        if (!e.is_object()) return std::nullopt;
                                        return AppRoutePreset::fromJson(e);
                                      });
    f.id = json::text(value, "id");
    f.location = json::text(value, "location");
    if (auto region = json::strictText(value, "server_region"); region && !region->empty()) {
      f.serverRegion = region;
    }
    f.flag = json::text(value, "flag");
    f.countryNames = parseNames(value, "country_names");
    f.cityNames = parseNames(value, "city_names");
    f.label = json::text(value, "label");
    f.ipv4 = json::optionalText(value, "ipv4");
    f.ipv6 = json::optionalText(value, "ipv6");
    // The defaults describe an IPv4-only service: without these keys IPv4 is on, IPv6 is off, and
    // neither can be switched.
    f.ipv6Available = strictSwitch(value, "ipv6_available", false);
    f.ipv4DisableAvailable = strictSwitch(value, "ipv4_disable_available", false);
    f.ipv4Enabled = strictSwitch(value, "ipv4_enabled", true);
    f.ipv6Enabled = strictSwitch(value, "ipv6_enabled", false);
    f.dnsServers = json::textList(value, "dns_servers");
    f.configBase64 = json::optionalText(value, "config_base64");
    f.qrBase64 = json::optionalText(value, "qr_base64");
    f.protocols = parseProtocols(value, "protocols");
    f.protocolId = json::optionalText(value, "protocol_id");
    f.selectedProtocolId = json::optionalText(value, "selected_protocol_id");
    f.dateRenews = json::text(value, "date_renews");
    f.paidUntil = json::text(value, "paid_until");
    f.billingMode = json::text(value, "billing_mode");
    f.autoRenew = json::isTrue(value, "auto_renew");
    f.billingIssue = json::text(value, "billing_issue");
    f.accessUntil = json::text(value, "access_until");
    f.trialUntil = json::text(value, "trial_until");
    f.access = json::text(value, "access", "owner");
    f.corporateOrganizationId = json::optionalText(value, "corporate_organization_id");
    f.corporateCompanyName = json::optionalText(value, "corporate_company_name");
    f.sharedBy = json::optionalText(value, "shared_by");
    // Integral doubles (7.0) read as their integer, like every other record.
    f.shareId = json::integer(value, "share_id", 0);
    f.relayEnabled = json::isTrue(value, "relay_enabled");
    f.relayBillingSupported = json::isTrue(value, "relay_billing_supported");
    f.relayStatus = json::optionalText(value, "relay_status");
    f.relayLocation = json::optionalText(value, "relay_location");
    f.relayEntryCityId = json::optionalText(value, "relay_entry_city_id");
    f.relayIpv4 = json::optionalText(value, "relay_ipv4");
    f.relayProtocols = parseProtocols(value, "relay_protocols");
    f.relayAddonPrice = json::optionalText(value, "relay_addon_price");
    f.relayCurrency = json::optionalText(value, "relay_currency");
    f.provisioning = subRecord<ServiceProvisioning>(value, "provisioning");
    f.shareLoad = subRecord<ShareLoad>(value, "share_load");
    f.connectionHealth = subRecord<ConnectionHealth>(value, "connection_health");
    f.splitExit = subRecord<SplitExitStatus>(value, "split_exit");
    f.operation = subRecord<ServiceOperation>(value, "operation");
    return ActiveService(std::move(f));
  } catch (const JsonFormatError&) {
    return std::nullopt;
  }
}

// Some keys are written even at their default and others only when set. Callers compare this
// output to detect a change of content, so making a key conditional, or unconditional, also
// changes what counts as different.
Json ActiveService::toJson() const {
  using json::putIfNotEmpty;
  using json::putIfPresent;
  Json out = Json::object();
  putIfPresent(out, "configuration_version", configurationVersion);
  if (configurationSummary) out["configuration_summary"] = true;
  // Written even if the source had only vpn_tier; on the next read service_tier then takes
  // precedence and gives the same enum value.
  out["service_tier"] = consumerVpnTierName(serviceTier);
  if (freeDomesticPolicy) out["free_domestic_policy"] = freeDomesticPolicy->toJson();
  out["id"] = id;
  out["vpn_tier"] = vpnTier;
  out["split_tunneling"] = splitTunneling;
  // An empty list is left out, here and for the other lists below, because the fields do not
  // distinguish an empty list from a missing one.
  if (!sharedAppPresets.empty()) {
    Json presets = Json::array();
    for (const auto& preset : sharedAppPresets) presets.push_back(preset.toJson());
    out["shared_app_presets"] = std::move(presets);
  }
  out["location"] = location;
  putIfPresent(out, "server_region", serverRegion);
  putIfNotEmpty(out, "flag", flag);
  auto names = [](const std::vector<LocalizedName>& list) {
    Json array = Json::array();
    for (const auto& name : list) array.push_back(name.toJson());
    return array;
  };
  if (!countryNames.empty()) out["country_names"] = names(countryNames);
  if (!cityNames.empty()) out["city_names"] = names(cityNames);
  putIfNotEmpty(out, "label", label);
  putIfPresent(out, "ipv4", ipv4);
  putIfPresent(out, "ipv6", ipv6);
  out["ipv6_available"] = ipv6Available;
  out["ipv4_disable_available"] = ipv4DisableAvailable;
  // Has to be written when false, since a missing ipv4_enabled reads as true.
  out["ipv4_enabled"] = ipv4Enabled;
  out["ipv6_enabled"] = ipv6Enabled;
  if (!dnsServers.empty()) out["dns_servers"] = dnsServers;
  putIfPresent(out, "config_base64", configBase64);
  putIfPresent(out, "qr_base64", qrBase64);
  auto protocolList = [](const std::vector<ServiceProtocol>& list) {
    Json array = Json::array();
    for (const auto& protocol : list) array.push_back(protocol.toJson());
    return array;
  };
  if (!protocols.empty()) out["protocols"] = protocolList(protocols);
  putIfPresent(out, "protocol_id", protocolId);
  putIfPresent(out, "selected_protocol_id", selectedProtocolId);
  out["date_renews"] = dateRenews;
  putIfNotEmpty(out, "paid_until", paidUntil);
  putIfNotEmpty(out, "billing_mode", billingMode);
  out["auto_renew"] = autoRenew;
  putIfNotEmpty(out, "billing_issue", billingIssue);
  putIfNotEmpty(out, "access_until", accessUntil);
  putIfNotEmpty(out, "trial_until", trialUntil);
  out["access"] = access;
  putIfPresent(out, "shared_by", sharedBy);
  // Zero stands for no share and is also what fromJson gives for a missing key.
  if (shareId != 0) out["share_id"] = shareId;
  putIfPresent(out, "corporate_organization_id", corporateOrganizationId);
  putIfPresent(out, "corporate_company_name", corporateCompanyName);
  out["relay_enabled"] = relayEnabled;
  out["relay_billing_supported"] = relayBillingSupported;
  putIfPresent(out, "relay_status", relayStatus);
  putIfPresent(out, "relay_location", relayLocation);
  putIfPresent(out, "relay_entry_city_id", relayEntryCityId);
  putIfPresent(out, "relay_ipv4", relayIpv4);
  if (!relayProtocols.empty()) out["relay_protocols"] = protocolList(relayProtocols);
  putIfPresent(out, "relay_addon_price", relayAddonPrice);
  putIfPresent(out, "relay_currency", relayCurrency);
  if (provisioning) out["provisioning"] = provisioning->toJson();
  if (shareLoad) out["share_load"] = shareLoad->toJson();
  if (connectionHealth) out["connection_health"] = connectionHealth->toJson();
  if (splitExit) out["split_exit"] = splitExit->toJson();
  if (operation) out["operation"] = operation->toJson();
  return out;
}

// Services that are neither shared nor free accept any id, even an empty one. The others accept a
// single protocol, compared without case or outer spaces, so " Tolvan-Orvix " passes. The shared
// test looks at vpnTier and the free test at serviceTier, so the two are independent.
bool ActiveService::allowsVpnProtocol(const std::string& protocolId) const {
  if (!isSharedVpn() && !isFree()) return true;
  return json::toLower(json::trim(protocolId)) == "tolvan-orvix";
}

// All or nothing: one bad element discards the services already read, so a caller never takes a
// partial list for the full one. An empty list is a valid answer and gives an empty vector, not
// none.
std::optional<std::vector<ActiveService>> readServiceList(const nlohmann::json& list,
                                                          bool includeFree) {
  if (!list.is_array()) return std::nullopt;
  std::vector<ActiveService> out;
  out.reserve(list.size());
  for (const auto& element : list) {
    // Each record is converted alone, never the list around it.
    auto service = element.is_object() ? ActiveService::fromJson(Json(element)) : std::nullopt;
    if (!service) return std::nullopt;
    // The filter runs after the conversion, so a malformed free service still fails the list even
    // when free services are not wanted.
    if (!includeFree && service->isFree()) continue;
    out.push_back(std::move(*service));
  }
  return out;
}

}  // namespace tolvan::models
