/*
 * Converts the trial's route records between JSON and plain structs. Each fromJson reads fields
 * with the strict readers: identifying fields throw when missing, while descriptive ones fall back
 * to an empty text or an absent optional. Nested records are read by their own fromJson, so an
 * exception from an inner one ends the outer read too. The toJson methods use the same keys,
 * mostly writing absent optionals as null, which reads back as absent. The structs hold their own
 * copies and share no state.
 */
#include "app/features/nopay/models/nopay_routes.h"

#include <QHash>
#include <algorithm>
#include <cmath>

namespace tolvan::nopay {

namespace {
// The fallback replaces only an absent or non-text value; an empty text that was sent stays empty.
QString textOr(const Json& j, const char* key, const QString& fallback = {}) {
  return jString(j, key).value_or(fallback);
}
// A port the probe and the core-port header can carry as it stands, never one that wraps.
std::int64_t candidatePort(const Json& j) {
  // A port that does not read as an integer, such as the text "443", becomes 22. One that reads as
  // 0 or 65536 throws and takes its whole record with it.
  const std::int64_t port = jInt(j, "port").value_or(22);
  if (port < 1 || port > 65535)
    throw NopayFormatException(QStringLiteral("port: 1 to 65535 expected"));
  return port;
}
}  // namespace

Candidate Candidate::fromJson(const Json& j) {
  Candidate c;
  c.cid = jReqString(j, "cid");
  c.label = textOr(j, "label");
  c.host = jReqString(j, "host");
  c.port = candidatePort(j);
  c.country = textOr(j, "country");
  c.countryName = textOr(j, "country_name");
  c.cityName = textOr(j, "city_name");
  c.region = textOr(j, "region");
  c.rttHintMs = jInt(j, "rtt_hint_ms");
  c.ruOpen = jBool(j, "ru_open");
  c.probeUrl = jString(j, "probe_url");
  return c;
}

Json Candidate::toJson() const {
  Json j{{"cid", s(cid)},
         {"label", s(label)},
         {"host", s(host)},
         {"port", port},
         {"country", s(country)},
         {"country_name", s(countryName)},
         {"city_name", s(cityName)},
         {"region", s(region)},
         {"rtt_hint_ms", orNull(rttHintMs)},
         {"ru_open", orNull(ruOpen)}};
  // Unlike the other optional fields, this key is left out when absent rather than written as
  // null; fromJson reads both forms as absent.
  if (probeUrl) j["probe_url"] = s(*probeUrl);
  return j;
}

ExitOption ExitOption::fromJson(const Json& j) {
  ExitOption e;
  e.xid = jReqString(j, "xid");
  // The rank is required because the exits are ordered and looked up by it; a default would
  // silently put an exit at a place nobody gave it.
  e.rank = jReqInt(j, "rank");
  e.country = textOr(j, "country");
  e.countryName = textOr(j, "country_name");
  e.pingMs = jInt(j, "ping_ms");
  e.ruOpen = jBool(j, "ru_open");
  return e;
}

Json ExitOption::toJson() const {
  return Json{{"xid", s(xid)},
              {"rank", rank},
              {"country", s(country)},
              {"country_name", s(countryName)},
              {"ping_ms", orNull(pingMs)},
              {"ru_open", orNull(ruOpen)}};
}

EntryCandidate EntryCandidate::fromJson(const Json& j) {
  EntryCandidate c;
  c.cid = jReqString(j, "cid");
  c.label = textOr(j, "label");
  c.host = jReqString(j, "host");
  c.port = candidatePort(j);
  c.country = textOr(j, "country");
  c.countryName = textOr(j, "country_name");
  c.cityName = textOr(j, "city_name");
  c.region = textOr(j, "region");
  c.rttHintMs = jInt(j, "rtt_hint_ms");
  // Elements that are no objects are skipped, but an object without a valid xid or rank throws,
  // and the whole entry candidate fails with it.
  for (const Json& e : jObjects(j, "exits")) c.exits.push_back(ExitOption::fromJson(e));
  // The stable sort keeps exits of equal rank in the order they were sent, so exitByRank returns
  // the first one sent. Ranks 2, 1, 2 become 1, 2, 2 with the two 2s in their old order.
  std::stable_sort(c.exits.begin(), c.exits.end(),
                   [](const ExitOption& a, const ExitOption& b) { return a.rank < b.rank; });
  return c;
}

Json EntryCandidate::toJson() const {
  // Starts as an explicit array because a default Json is null: with no exits the field is then
  // written as [] and not as null.
  Json exitList = Json::array();
  for (const auto& e : exits) exitList.push_back(e.toJson());
  return Json{{"cid", s(cid)},
              {"label", s(label)},
              {"host", s(host)},
              {"port", port},
              {"country", s(country)},
              {"country_name", s(countryName)},
              {"city_name", s(cityName)},
              {"region", s(region)},
              {"rtt_hint_ms", orNull(rttHintMs)},
              {"exits", exitList}};
}

// Compares the rank value, not the position in the list, so gaps in the ranks are fine. The result
// is a copy.
std::optional<ExitOption> EntryCandidate::exitByRank(std::int64_t r) const {
  for (const auto& e : exits)
    if (e.rank == r) return e;
  return std::nullopt;
}

// No field is required here: an empty object gives a node without cid or rank and with empty
// texts.
NopayRouteNode NopayRouteNode::fromJson(const Json& j) {
  NopayRouteNode n;
  n.cid = jString(j, "cid");
  n.label = textOr(j, "label");
  n.country = textOr(j, "country");
  n.countryName = textOr(j, "country_name");
  n.cityName = textOr(j, "city_name");
  n.rank = jInt(j, "rank");
  return n;
}

Json NopayRouteNode::toJson() const {
  return Json{{"cid", orNull(cid)},       {"label", s(label)},
              {"country", s(country)},    {"country_name", s(countryName)},
              {"city_name", s(cityName)}, {"rank", orNull(rank)}};
}

NopayRoute NopayRoute::fromJson(const Json& j) {
  NopayRoute r;
  // An entry sent as {} still sets the optional, to a node of defaults; only a missing or
  // non-object value leaves it unset.
  if (const auto e = jObject(j, "entry")) r.entry = NopayRouteNode::fromJson(*e);
  if (const auto x = jObject(j, "exit")) r.exit = NopayRouteNode::fromJson(*x);
  return r;
}

// Lets an id arrive as text or number: "12", 12 and 12.7 all give "12". The toJson methods write
// the result as text, so a numeric id does not go back as a number.
QString idText(const Json& v) {
  if (v.is_string()) return q(v.get<std::string>());
  if (const auto i = jIntValue(v)) return QString::number(*i);
  return {};
}

CarryoverLocation CarryoverLocation::fromJson(const Json& j) {
  CarryoverLocation l;
  l.role = textOr(j, "role", QStringLiteral("exit"));
  l.groupId = idText(jMember(j, "group_id"));
  l.cityId = idText(jMember(j, "city_id"));
  l.packageId = jInt(j, "package_id");
  l.country = textOr(j, "country");
  l.countryName = textOr(j, "country_name");
  l.cityName = textOr(j, "city_name");
  return l;
}

Json CarryoverLocation::toJson() const {
  return Json{{"role", s(role)},         {"group_id", s(groupId)},
              {"city_id", s(cityId)},    {"package_id", orNull(packageId)},
              {"country", s(country)},   {"country_name", s(countryName)},
              {"city_name", s(cityName)}};
}

CarryoverExitOnly CarryoverExitOnly::fromJson(const Json& j) {
  // The values are matched to the members by position, so this list must follow the declaration
  // order in the struct; the two ids are both texts, and swapping them would still compile.
  return {idText(jMember(j, "group_id")), idText(jMember(j, "city_id")), jInt(j, "package_id")};
}

Json CarryoverExitOnly::toJson() const {
  return Json{{"group_id", s(groupId)}, {"city_id", s(cityId)}, {"package_id", orNull(packageId)}};
}

CarryoverDirect CarryoverDirect::fromJson(const Json& j) {
  return {textOr(j, "country"), jBoolOr(j, "on", false)};
}

Json CarryoverDirect::toJson() const {
  return Json{{"country", s(country)}, {"on", on}};
}

Carryover Carryover::fromJson(const Json& j) {
  Carryover c;
  c.mode = textOr(j, "mode", QStringLiteral("single"));
  // Only an unreadable quantity becomes 1; any integer that was sent is kept as it is.
  c.quantity = jInt(j, "quantity").value_or(1);
  for (const Json& l : jObjects(j, "locations"))
    c.locations.push_back(CarryoverLocation::fromJson(l));
  if (const auto e = jObject(j, "exit_only")) c.exitOnly = CarryoverExitOnly::fromJson(*e);
  if (const auto d = jObject(j, "direct")) c.direct = CarryoverDirect::fromJson(*d);
  return c;
}

Json Carryover::toJson() const {
  Json list = Json::array();
  for (const auto& l : locations) list.push_back(l.toJson());
  return Json{{"mode", s(mode)},
              {"quantity", quantity},
              {"locations", list},
              {"exit_only", exitOnly ? exitOnly->toJson() : Json(nullptr)},
              {"direct", direct ? direct->toJson() : Json(nullptr)}};
}

std::optional<CarryoverLocation> Carryover::entry() const {
  for (const auto& l : locations)
    if (l.role == QLatin1String("entry")) return l;
  return std::nullopt;
}

// Takes the first location whose role is not "entry", so an unknown role counts as an exit, in
// line with the "exit" default used when the role is absent.
std::optional<CarryoverLocation> Carryover::exit() const {
  for (const auto& l : locations)
    if (l.role != QLatin1String("entry")) return l;
  return std::nullopt;
}

std::optional<NopayIpv6State> NopayIpv6State::fromJson(const Json& j) {
  // Keeps "nothing was sent" apart from "sent without fields": null gives none, while {} gives
  // available false and enabled true.
  if (!j.is_object()) return std::nullopt;
  return NopayIpv6State{jBoolOr(j, "available", false), jBoolOr(j, "enabled", true)};
}

Door Door::fromJson(const Json& j) {
  Door d;
  d.id = jInt(j, "id").value_or(0);
  d.host = jReqString(j, "host");
  d.ip = textOr(j, "ip");
  d.port = jInt(j, "port").value_or(443);
  d.base = jReqString(j, "base");
  if (const auto pin = jString(j, "spki_sha256")) {
    const QString t = pin->trimmed();
    // A blank pin is left unset, so that a set pin always holds some text; toString and the hash
    // tell the two states apart.
    if (!t.isEmpty()) d.spkiSha256 = t;
  }
  return d;
}

Door Door::fromHost(const QString& host) {
  Door d;
  d.host = host;
  d.base = QStringLiteral("https://") + host + QStringLiteral("/__api/api");
  return d;
}

Json Door::toJson() const {
  return Json{{"id", id},     {"host", s(host)}, {"ip", s(ip)},
              {"port", port}, {"base", s(base)}, {"spki_sha256", orNull(spkiSha256)}};
}

QString Door::toString() const {
  // Shows only that a pin is set, not its value.
  return QStringLiteral("Door(") + QString::number(id) + QLatin1Char(' ') + host +
         (spkiSha256 ? QStringLiteral(" pinned") : QString()) + QLatin1Char(')');
}

// Covers the same fields as the defaulted operator==, so equal doors get equal hashes; a new field
// that takes part in the comparison need not be added here, but a field left out of the comparison
// must not be. The has_value flag separates a door without a pin from one with an empty pin, which
// value_or alone would merge.
size_t qHash(const Door& d, size_t seed) {
  return qHashMulti(seed, d.id, d.host, d.ip, d.port, d.base, d.spkiSha256.value_or(QString()),
                    d.spkiSha256.has_value());
}

}  // namespace tolvan::nopay
