/*
 * Turns the records of a repair run into what the page draws: translated texts, icon names,
 * colours, row states, chips and a progress fraction. Nothing is kept between calls apart from two
 * constant name tables. Many translation keys are built by joining a fixed prefix with a code from
 * the record, so a new code needs its translation as well as its case here. The phase tables are
 * separate switches with their own defaults, so a new phase has to be placed in each of them. Step
 * states come from two sources, the device's network facts and the run's state, and they meet in
 * summaryState, which folds the tunnel row into the node's result.
 */
#include "app/features/autofix/autofix_strings.h"

#include <unicode/localebuilder.h>
#include <unicode/numberformatter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>

#include "app/localization/translations.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"

namespace tolvan::app::autofix_ui {

using models::AutofixReason;

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// Compares by content, since the left side is a std::string; the match is exact and
// case-sensitive.
bool oneOf(const std::string& name, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

// Both checks matter: the place may be absent, and calling an empty std::function throws. In
// either case the text is still built, with an empty name in its field.
QString nameOf(const std::optional<AutofixPlace>& place, const PlaceNamer& placeName) {
  return place && placeName ? placeName(*place) : QString();
}

}  // namespace

QString text(const QString& key, const QStringList& args) {
  QVariantMap named;
  // The names are the positions as decimal strings, so args {"A", "B"} become {"0": "A", "1":
  // "B"}, matching the "{0}" and "{1}" fields.
  for (qsizetype i = 0; i < args.size(); ++i) named.insert(QString::number(i), args[i]);
  return app::tr(key, named);
}

// The three names tested first get their label before the factory is asked, so its display name
// never applies to them.
QString protocolLabel(const std::string& name) {
  if (name == "tolvan-orvix") return QStringLiteral("ORVIX");
  if (name == "hysteria") return QStringLiteral("Hysteria");
  if (name == "tolvan") return QStringLiteral("TolvanVPN");
  const auto type = vpn::VPNProtocolFactory::typeFromBackendName(name);
  return type ? q(vpn::displayName(*type)) : q(name);
}

bool isOrvix(const AutofixSolution& s) {
  return s.kind == AutofixKind::protocol && s.protocol == "tolvan-orvix";
}

// The result is the tail of two translation keys, "autofix_kind_device_" in kindTitle and
// "autofix_body_device_" in kindBody. A new value therefore needs both texts; a reason without a
// case reads as "generic".
std::string deviceReason(const AutofixSolution& s) {
  switch (s.reason) {
    case AutofixReason::deviceSignin: return "signin";
    case AutofixReason::deviceExtension: return "extension";
    case AutofixReason::deviceAppLocation: return "app_location";
    case AutofixReason::deviceBusy: return "busy";
    case AutofixReason::devicePermission: return "permission";
    case AutofixReason::deviceKey: return "key";
    default: return "generic";
  }
}

QString kindTitle(const AutofixSolution& s, const PlaceNamer& placeName) {
  switch (s.kind) {
    case AutofixKind::protocol:
      // This has to come before the protocol tests: a verification is also of kind protocol, and
      // would otherwise be titled as a change of protocol. applyLabel and kindBody keep the same
      // order.
      if (s.reason == AutofixReason::verifyConnection) return text("autofix_verify_title");
      if (isOrvix(s)) return text("autofix_kind_protocol_orvix");
      return text("autofix_kind_protocol", {protocolLabel(s.protocol)});
    case AutofixKind::changeIp: return text("autofix_kind_change_ip");
    case AutofixKind::changeLocation:
      return text("autofix_kind_change_location", {nameOf(s.target, placeName)});
    case AutofixKind::redeploy: return text("autofix_kind_redeploy");
    case AutofixKind::splitExisting:
      return text("autofix_kind_split_existing", {nameOf(s.entry, placeName)});
    case AutofixKind::splitBuy: return text("autofix_kind_split_buy");
    case AutofixKind::device: return text(q("autofix_kind_device_" + deviceReason(s)));
    case AutofixKind::none: break;
  }
  // Reached by kind none, which leaves the switch with break; the other kinds return inside it.
  return text("autofix_no_solution_title");
}

QString kindIcon(AutofixKind kind) {
  switch (kind) {
    case AutofixKind::protocol: return QStringLiteral("swap_horiz");
    case AutofixKind::changeIp: return QStringLiteral("autorenew");
    case AutofixKind::changeLocation: return QStringLiteral("place");
    case AutofixKind::redeploy: return QStringLiteral("build_circle");
    case AutofixKind::splitExisting:
    case AutofixKind::splitBuy: return QStringLiteral("alt_route");
    case AutofixKind::device: return QStringLiteral("phonelink_setup");
    case AutofixKind::none: break;
  }
  return QStringLiteral("support_agent");
}

QString kindShort(const AutofixSolution& s) {
  // An empty string rather than a key ending in the wire name of none, so a caller can test it for
  // "no short name".
  if (s.kind == AutofixKind::none) return QString();
  return text(QStringLiteral("autofix_short_kind_") + models::autofixKindWire(s.kind));
}

QString applyLabel(const AutofixSolution& s) {
  if (s.kind == AutofixKind::protocol) {
    if (s.reason == AutofixReason::verifyConnection) return text("autofix_verify_button");
    return text(isOrvix(s) ? "autofix_apply_orvix" : "autofix_apply_protocol");
  }
  return text(s.kind == AutofixKind::splitBuy ? "autofix_apply_buy" : "autofix_apply");
}

QStringList kindBody(const AutofixSolution& s, const PlaceNamer& placeName, bool fromRussia) {
  // Looks for "internet_ok" among the tested facts. When it is missing, the text for a change of
  // location takes its "_nosites" variant; the other kinds ignore this.
  const bool sites = std::find(s.tested.begin(), s.tested.end(), "internet_ok") != s.tested.end();
  const QString suffix = sites ? QString() : QStringLiteral("_nosites");
  const bool filtered = s.reason == AutofixReason::orvixFiltered;
  // Used only together with `filtered`: the plain texts for a new address or location have no
  // "_ru" variant.
  const QString ru = fromRussia ? QStringLiteral("_ru") : QString();
  switch (s.kind) {
    case AutofixKind::protocol:
      if (s.reason == AutofixReason::verifyConnection) return {text("autofix_verify_text")};
      if (isOrvix(s)) return {text("autofix_body_protocol_orvix")};
      return {text("autofix_body_protocol", {protocolLabel(s.protocol)})};
    case AutofixKind::changeIp:
      return {text(filtered ? "autofix_body_change_ip_orvix" + ru : "autofix_body_change_ip")};
    case AutofixKind::changeLocation:
      // The key is put together in a fixed order: base, "_orvix", "_ru", "_nosites". A filtered
      // change of location seen from Russia without "internet_ok" gives
      // "autofix_body_change_location_orvix_ru_nosites". All four combinations with "_orvix" and
      // both plain ones need a translation.
      return {text((filtered ? "autofix_body_change_location_orvix" + ru
                             : QStringLiteral("autofix_body_change_location")) +
                       suffix,
                   {nameOf(s.target, placeName)})};
    case AutofixKind::redeploy: return {text("autofix_body_redeploy")};
    case AutofixKind::splitExisting:
      return {text(s.reason == AutofixReason::foreignThrottled ? "autofix_body_split_existing"
                                                               : "autofix_body_split_existing_plain",
                   {nameOf(s.entry, placeName), nameOf(s.exit, placeName)})};
    case AutofixKind::splitBuy:
      // The one kind with two paragraphs: the reason for the purchase, then how it works. This is
      // why the function returns a list.
      return {text(s.reason == AutofixReason::foreignThrottled ? "autofix_body_split_buy"
                                                               : "autofix_body_split_buy_plain"),
              text("autofix_body_split_buy_how")};
    case AutofixKind::device: return {text(q("autofix_body_device_" + deviceReason(s)))};
    case AutofixKind::none: break;
  }
  return {text("autofix_no_solution_text")};
}

// A code that is not known here gives nullopt instead of a raw key, so the caller can leave the
// fact out.
std::optional<QString> testedLabel(const std::string& code, const AutofixSolution& s,
                                   bool fromRussia) {
  if (code == "russia_open")
    return text(fromRussia ? "autofix_tested_russia_open_ru" : "autofix_tested_russia_open");
  if (oneOf(code, {"home_entry_ok", "internet_ok", "device_protocol_ok", "node_ok",
                   "server_reachable"}))
    return text(q("autofix_tested_" + code));
  if (code == "rtt") {
    // The first place with a measured time wins, in the order target, entry, exit. With no target,
    // an entry at 40 ms and an exit at 90 ms, the text says 40; the times are not added up.
    for (const auto* place : {&s.target, &s.entry, &s.exit})
      if (*place && (*place)->rttMs)
        return text("autofix_tested_rtt_ms", {QString::number(*(*place)->rttMs)});
    return text("autofix_tested_rtt");
  }
  return std::nullopt;
}

QString price(const AutofixPurchase& purchase, const QString& locale) {
  // The fallback for every failure below. The trim removes the space left over when the price or
  // the currency is empty.
  const QString raw = (q(purchase.price) + QLatin1Char(' ') + q(purchase.currency)).trimmed();
  const std::optional<double> amount = purchase.amount();
  if (!amount) return raw;
  // The default applies to the formatted amount only; the raw fallback still shows no currency if
  // none was given.
  const std::string currency = purchase.currency.empty() ? "USD" : purchase.currency;
  UErrorCode status = U_ZERO_ERROR;
  // The temporary string lives until the end of this declaration, which is long enough because
  // CurrencyUnit copies the code into itself.
  const icu::CurrencyUnit unit(icu::UnicodeString::fromUTF8(currency).getTerminatedBuffer(),
                               status);
  if (U_FAILURE(status)) return raw;
  // "pt_BR" as it stands, "de" alone without a country.
  const icu::Locale where(locale.toStdString().c_str());
  const icu::UnicodeString formatted = icu::number::NumberFormatter::withLocale(where)
                                           .unit(unit)
                                           .formatDouble(*amount, status)
                                           .toString(status);
  // One check covers the whole chain: ICU calls that receive a failed status do nothing and leave
  // it as it is, so an error in formatDouble is still visible after toString.
  if (U_FAILURE(status)) return raw;
  std::string out;
  formatted.toUTF8String(out);
  return q(out);
}

// A purchase with its own price takes precedence over `samePrice`. Any period other than "year"
// gets the monthly text, an empty one included. A device solution never shows the "same price"
// line.
std::optional<PriceLine> priceLine(const AutofixSolution& s, const QString& locale) {
  const bool buy = s.kind == AutofixKind::splitBuy;
  if (buy && s.purchase)
    return PriceLine{text(s.purchase->period == "year" ? "autofix_price_second_year"
                                                       : "autofix_price_second_month",
                          {price(*s.purchase, locale)}),
                     true};
  if (s.samePrice && s.kind != AutofixKind::device)
    return PriceLine{text("autofix_price_same"), buy};
  return std::nullopt;
}

QString failureText(const std::optional<std::string>& error,
                    const std::optional<std::int64_t>& seconds,
                    const std::optional<AutofixNetworkFacts>& facts) {
  // A missing error becomes the empty string, which matches none of the codes and ends in the
  // general text at the bottom.
  const std::string code = error.value_or("");
  if (code == "autofix_too_often")
    return text("autofix_too_often_text", {QString::number(models::autofixWaitMinutes(seconds))});
  if (oneOf(code, {"autofix_stale", "autofix_target_gone", "autofix_unavailable"}))
    return text(q(code + "_text"));
  if (code == "api_unreachable") return text("autofix_api_unreachable_text");
  if (code == "network_check_failed") return text("autofix_network_check_failed_text");
  // The general text depends on the facts: the "_direct" variant needs them to be present and to
  // report direct internet. Missing facts count as no direct internet.
  return text(facts && facts->directInternet ? "autofix_failed_text_direct"
                                             : "autofix_failed_text");
}

bool checking(AutofixPhase phase) {
  // Idle counts as checking, so a page that has not started its run yet already shows the checking
  // body and the smallest progress.
  return phase == AutofixPhase::idle || phase == AutofixPhase::preparing ||
         phase == AutofixPhase::starting || phase == AutofixPhase::checking;
}

// A phase past the checks is always full, whatever its steps say. During the checks, failed and
// skipped steps count as finished too, since the bar measures how far the run is and not how well
// it went.
double progress(AutofixPhase phase, const std::optional<AutofixState>& state) {
  if (!checking(phase)) return 1.0;
  if (!state || state->steps.empty()) return 0.04;
  double finished = 0;
  bool running = false;
  for (const auto& step : state->steps) {
    if (step.state == AutofixStepState::ok || step.state == AutofixStepState::warn ||
        step.state == AutofixStepState::fail || step.state == AutofixStepState::skipped)
      finished += 1;
    running = running || step.state == AutofixStepState::running;
  }
  // Half a step is added once, however many steps are running. Two finished steps and one running
  // give 2.5 / 5 = 0.5. The clamp keeps a sliver visible when all steps are pending and stops at
  // 1.0 if there are more than five.
  if (running) finished += 0.5;
  return std::clamp(finished / 5.0, 0.04, 1.0);
}

QString bodyKey(AutofixPhase phase) {
  switch (phase) {
    case AutofixPhase::idle:
    case AutofixPhase::preparing:
    case AutofixPhase::starting:
    case AutofixPhase::checking: return QStringLiteral("checking");
    case AutofixPhase::noInternet: return QStringLiteral("no_internet");
    case AutofixPhase::noSolution: return QStringLiteral("none");
    case AutofixPhase::failed: return QStringLiteral("failed");
    case AutofixPhase::done: return QStringLiteral("done");
    case AutofixPhase::tunnelStuck: return QStringLiteral("stuck");
    case AutofixPhase::forceStopping: return QStringLiteral("stuck_stopping");
    // Phases not listed share the solution body, among them applying, unconfirmed and notHelped.
    default: return QStringLiteral("solution");
  }
}

// Grouped differently from header(): notHelped is an error here but shares its accent with
// tunnelStuck there, and unconfirmed is a warning here but keeps the default accent there.
// Changing one table does not change the other.
QString severity(AutofixPhase phase) {
  switch (phase) {
    case AutofixPhase::noInternet:
    case AutofixPhase::noSolution:
    case AutofixPhase::unconfirmed:
    case AutofixPhase::tunnelStuck: return QStringLiteral("warning");
    case AutofixPhase::failed:
    case AutofixPhase::notHelped: return QStringLiteral("error");
    default: return QStringLiteral("info");
  }
}

Header header(AutofixPhase phase, const QString& serviceLabel, bool localFix) {
  Header h;
  switch (phase) {
    case AutofixPhase::done:
      h.icon = QStringLiteral("verified");
      h.accent = QStringLiteral("#6fd39b");
      break;
    case AutofixPhase::failed:
    case AutofixPhase::noInternet:
    case AutofixPhase::tunnelStuck:
    case AutofixPhase::notHelped:
      h.icon = QStringLiteral("healing");
      h.accent = QStringLiteral("#f2c94c");
      break;
    default:
      h.icon = QStringLiteral("auto_fix");
      h.accent = QStringLiteral("#597cff");
  }
  if (!serviceLabel.isEmpty()) h.subtitle = QStringLiteral("VPN · ") + serviceLabel;
  // Leaves only the status empty; icon, accent and subtitle are already set by this point, so this
  // return must stay below them.
  if (localFix || phase == AutofixPhase::unconfirmed) return h;
  switch (phase) {
    case AutofixPhase::idle:
    case AutofixPhase::preparing:
    case AutofixPhase::starting:
    // A forced stop reads as checking although tunnelStuck, the phase listed below, shows no
    // status.
    case AutofixPhase::forceStopping:
    case AutofixPhase::checking: h.status = text("autofix_status_checking"); break;
    case AutofixPhase::tunnelStuck:
    case AutofixPhase::noInternet:
    case AutofixPhase::noSolution:
    case AutofixPhase::failed:
    case AutofixPhase::done: break;
    default: h.status = text("autofix_status_ready");
  }
  return h;
}

// --- The steps.

QString stateColour(AutofixStepState state) {
  switch (state) {
    case AutofixStepState::ok: return QStringLiteral("#6fd39b");
    case AutofixStepState::warn: return QStringLiteral("#f2c94c");
    case AutofixStepState::fail: return QStringLiteral("#f06b6b");
    case AutofixStepState::running: return QStringLiteral("#597cff");
    default: return QStringLiteral("#55688f");
  }
}

// Without facts there is one running "direct" row while preparing, and otherwise none. With facts,
// "direct" is always the last row and "tunnel" comes before it only if the VPN was connected.
std::vector<LocalRow> localSteps(const std::optional<AutofixNetworkFacts>& facts, bool preparing,
                                 bool settling) {
  if (!facts) {
    if (!preparing) return {};
    return {{"direct", text("autofix_step_direct"), AutofixStepState::running}};
  }
  AutofixStepState tunnel;
  AutofixStepState direct;
  // A stuck tunnel overrides the measured values: the direct check is shown as skipped, not
  // failed, whatever `directInternet` holds.
  if (facts->stuck) {
    tunnel = AutofixStepState::fail;
    direct = AutofixStepState::skipped;
  } else {
    // `tunnelInternet` has three cases: absent means not measured and gives skipped, true gives
    // ok, false gives fail.
    tunnel = !facts->tunnelInternet  ? AutofixStepState::skipped
             : *facts->tunnelInternet ? AutofixStepState::ok
                                      : AutofixStepState::fail;
    direct = facts->directInternet ? AutofixStepState::ok : AutofixStepState::fail;
  }
  std::vector<LocalRow> rows;
  if (facts->wasConnected) {
    // While the node settles, a failed tunnel is softened to a warning. This also covers the
    // failure set for a stuck tunnel; the direct row is never softened.
    if (settling && tunnel == AutofixStepState::fail) tunnel = AutofixStepState::warn;
    rows.push_back({"tunnel", text("autofix_step_tunnel"), tunnel});
  }
  rows.push_back({"direct", text("autofix_step_direct"), direct});
  return rows;
}

namespace {

const std::set<std::string>& russianCitySet() {
  // Built once, on the first call, and only read afterwards. Ekaterinburg is listed in both
  // spellings because the lookup is exact.
  static const std::set<std::string> names = {"moscow",        "spb",           "kazan",
                                              "novosibirsk",   "ekaterinburg", "yekaterinburg",
                                              "krasnodar"};
  return names;
}

}  // namespace

// One matching city is enough. The answer drives both the title in stepTitle and the form of the
// chips in reachChips, so the two agree for the same step.
bool russianCities(const AutofixStep* step) {
  if (!step) return false;
  return std::any_of(step->cities.begin(), step->cities.end(),
                     [](const AutofixProbe& p) { return russianCitySet().count(p.name) > 0; });
}

std::vector<AutofixStepKey> shownKeys(const std::optional<AutofixState>& state) {
  std::vector<AutofixStepKey> keys;
  for (AutofixStepKey key : {AutofixStepKey::node, AutofixStepKey::russia,
                             AutofixStepKey::internet, AutofixStepKey::devices,
                             AutofixStepKey::solution}) {
    if (key == AutofixStepKey::russia && state) {
      const AutofixStep* russia = state->step(key);
      // The row is dropped only if it was skipped and holds no cities. A skipped step with cities
      // stays, and so does an empty one in any other state. With no state at all, all five keys
      // are shown.
      if (russia && russia->cities.empty() && russia->state == AutofixStepState::skipped) continue;
    }
    keys.push_back(key);
  }
  return keys;
}

AutofixStepState stateOf(AutofixStepKey key, const std::optional<AutofixState>& state,
                         bool checking, bool preparing) {
  // A state reported for the key wins over anything derived from the phase.
  if (state)
    if (const AutofixStep* step = state->step(key)) return step->state;
  // Fills the gap between the start of the run and its first reported steps: the node row is drawn
  // as running so that the card is not entirely pending. `checking` here is the parameter, which
  // hides the function of that name.
  if (checking && !preparing && key == AutofixStepKey::node && (!state || state->steps.empty()))
    return AutofixStepState::running;
  return AutofixStepState::pending;
}

QString stepTitle(AutofixStepKey key, const AutofixStep* step) {
  switch (key) {
    case AutofixStepKey::node: return text("autofix_step_node");
    case AutofixStepKey::russia:
      // russianCities accepts null, so a step not yet reported gets the general "reach" title.
      return text(russianCities(step) ? "autofix_step_russia" : "autofix_step_reach");
    case AutofixStepKey::internet: return text("autofix_step_internet");
    case AutofixStepKey::devices: return text("autofix_step_devices");
    case AutofixStepKey::solution: break;
  }
  return text("autofix_step_solution");
}

QString stepShort(AutofixStepKey key) {
  return text(QStringLiteral("autofix_short_") + models::autofixStepKeyName(key));
}

std::vector<Chip> reachChips(const AutofixStep& step, const QString& label) {
  // Needed before the all_of below, which is true for an empty list and would produce a passing
  // chip for a step that probed nothing.
  if (step.cities.empty()) return {};
  if (!russianCities(&step)) {
    const QString trimmed = label.trimmed();
    const bool ok = std::all_of(step.cities.begin(), step.cities.end(),
                                [](const AutofixProbe& p) { return p.ok; });
    // Cities outside the Russian list collapse into a single chip under the service's label, or
    // "VPN" if that is blank. It passes only if every probe did: one failure out of three makes
    // the chip fail.
    return {{trimmed.isEmpty() ? QStringLiteral("VPN") : trimmed, ok}};
  }
  std::vector<Chip> chips;
  for (const auto& probe : step.cities) chips.push_back({probeLabel(probe, true, false), probe.ok});
  return chips;
}

// The flags choose which table is tried, and a name found in neither falls through to the general
// form. So "krasnodar" as a city has no translation key here and becomes "Krasnodar".
QString probeLabel(const AutofixProbe& probe, bool city, bool site) {
  if (city &&
      oneOf(probe.name, {"moscow", "spb", "kazan", "novosibirsk", "ekaterinburg", "frankfurt"}))
    return text(q("autofix_city_" + probe.name));
  if (site) {
    static const std::vector<std::pair<std::string, const char*>> known = {
        {"youtube", "YouTube"},   {"instagram", "Instagram"}, {"x", "X"},
        {"linkedin", "LinkedIn"}, {"telegram", "Telegram"},   {"facebook", "Facebook"},
        {"whatsapp", "WhatsApp"}};
    for (const auto& [name, shown] : known)
      if (probe.name == name) return QString::fromLatin1(shown);
  }
  QString out = q(probe.name).replace(QLatin1Char('_'), QLatin1Char(' '));
  // The check guards the index: an empty name has no first character. Only that one is raised, so
  // "my_site" becomes "My site".
  if (!out.isEmpty()) out[0] = out[0].toUpper();
  return out;
}

std::vector<Chip> stepChips(const AutofixStep& step, const QString& label) {
  std::vector<Chip> chips = reachChips(step, label);
  for (const auto& probe : step.sites) chips.push_back({probeLabel(probe, false, true), probe.ok});
  for (const auto& probe : step.protocols) chips.push_back({protocolLabel(probe.name), probe.ok});
  return chips;
}

// Precedence is fail, warn, running, and then skipped only if all states are skipped: {ok,
// skipped} gives ok. An empty list gives skipped, because all_of holds for it.
AutofixStepState worst(const std::vector<AutofixStepState>& states) {
  const auto any = [&](AutofixStepState s) {
    return std::find(states.begin(), states.end(), s) != states.end();
  };
  if (any(AutofixStepState::fail)) return AutofixStepState::fail;
  if (any(AutofixStepState::warn)) return AutofixStepState::warn;
  if (any(AutofixStepState::running)) return AutofixStepState::running;
  if (std::all_of(states.begin(), states.end(),
                  [](AutofixStepState s) { return s == AutofixStepState::skipped; }))
    return AutofixStepState::skipped;
  return AutofixStepState::ok;
}

std::optional<AutofixStepState> summaryLocal(const std::optional<AutofixNetworkFacts>& facts,
                                             const std::string& id, bool settling) {
  // Passing false for `preparing` means that missing facts give no rows and so nullopt, never a
  // running state in a summary. "tunnel" is also nullopt if the VPN was not connected.
  for (const auto& row : localSteps(facts, false, settling))
    if (row.id == id) return row.state;
  return std::nullopt;
}

AutofixStepState summaryState(AutofixStepKey key, const std::optional<AutofixState>& state,
                              const std::optional<AutofixNetworkFacts>& facts) {
  const AutofixStep* step = state ? state->step(key) : nullptr;
  // A step that was never reported counts as skipped here, whereas stateOf shows it as pending or
  // running during the run.
  const AutofixStepState s = step ? step->state : AutofixStepState::skipped;
  if (key == AutofixStepKey::node) {
    // The node's summary also answers for the tunnel. A node that is ok with a failed tunnel gives
    // fail, or warn while the node is settling. Without a tunnel row the node's own state stands.
    if (const auto t = summaryLocal(facts, "tunnel", state && state->nodeSettling))
      return worst({s, *t});
  }
  return s;
}

int applyCurrentRow(AutofixPhase phase) {
  return phase == AutofixPhase::applying ? 0 : 1;
}

}  // namespace tolvan::app::autofix_ui
