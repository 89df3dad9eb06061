/*
 * Models a route being edited: city ids whose last entry is the exit, a home country, rules sent
 * to one of the cities, and typed domains. Recommendations or a saved configuration fill it, the
 * choosing and switching methods edit it, and validSettings and rulesOrNull judge the result. The
 * location list and caps have to be in place before either filling, since ids and countries are
 * looked up there. entryCityId repeats the entry, with 0 for none, so an edit of the route has to
 * keep both in step. The fingerprint sums up the content for comparison with the saved one.
 */
#include "app/features/free/free_route_form.h"

#include <QRegularExpression>
#include <algorithm>

#include "app/localization/app_language.h"
#include "app/localization/app_locale.h"
#include "app/localization/translations.h"

namespace tolvan::app {

using models::FreeDomesticPolicy;
using models::FreeVpnLocation;
using models::TrafficPreset;

namespace {

// A fraction or a number in quotes gives none, so 3 passes while 3.0 and "3" do not.
std::optional<long long> integerOf(const nlohmann::json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  return v.get<long long>();
}

std::optional<long long> destinationOf(const FreeRule& rule) {
  // The const operator[] of nlohmann::json must not be asked for a missing key, so contains comes
  // first.
  if (!rule.is_object() || !rule.contains("destination_city_id")) return std::nullopt;
  return integerOf(rule["destination_city_id"]);
}

bool isCountryPresetId(const std::string& id) {
  // The prefix takes 8 characters and the code 2, so "country:de" has exactly 10.
  return id.size() == 10 && id.rfind("country:", 0) == 0 && models::isCountryCode(id.substr(8));
}

}  // namespace

std::string freeCountryPresetId(const std::string& code) {
  return "country:" + code;
}

std::string freePresetLanguage() {
  return canonicalLanguageCode(AppLocale::code()).toStdString();
}

QString freeCountryName(const std::string& code, const std::vector<TrafficPreset>& presets) {
  const std::string id = freeCountryPresetId(code);
  for (const auto& p : presets)
    if (p.id == id) return QString::fromStdString(p.localizedName(freePresetLanguage()));
  const QString key = QStringLiteral("free_country_") + QString::fromStdString(code);
  const QString text = tr(key);
  // A text equal to its key means there is no translation, and the bare code is shown instead.
  return text == key ? QString::fromStdString(code) : text;
}

QString freeRuleLabel(const FreeRule& rule, const std::vector<TrafficPreset>& presets) {
  if (rule.is_object() && rule.contains("preset_id")) {
    const auto& id = rule["preset_id"];
    // An id that is not a string is written out as JSON, so that the rule still gets a label.
    const std::string text = id.is_string() ? id.get<std::string>() : id.dump();
    for (const auto& p : presets)
      if (p.id == text) return QString::fromStdString(p.localizedName(freePresetLanguage()));
    return QString::fromStdString(text);
  }
  QStringList names;
  if (rule.is_object() && rule.contains("domains") && rule["domains"].is_array())
    for (const auto& d : rule["domains"])
      names << (d.is_string() ? QString::fromStdString(d.get<std::string>())
                              : QString::fromStdString(d.dump()));
  return names.join(QStringLiteral(", "));
}

std::vector<TrafficPreset> freeCountryPresets(const nlohmann::json& answer) {
  std::vector<TrafficPreset> out;
  // Entries that are not objects are skipped one by one, but an exception from any entry gives up
  // the whole list, including the presets already read.
  try {
    const auto* list = answer.is_object() && answer.contains("data") ? &answer["data"] : nullptr;
    if (list == nullptr || !list->is_array()) return {};
    for (const auto& entry : *list) {
      if (!entry.is_object()) continue;
      TrafficPreset preset = TrafficPreset::fromJson(models::Json(entry));
      if (isCountryPresetId(preset.id)) out.push_back(std::move(preset));
    }
  } catch (...) {
    return {};
  }
  return out;
}

// --- Choices and checks.

std::vector<FreeDomesticPolicy> FreeRouteForm::directPolicies() const {
  std::vector<FreeDomesticPolicy> out;
  if (!caps) return out;
  for (const auto& code : caps->directCountryCodes())
    if (auto p = caps->policyFor(code)) out.push_back(std::move(*p));
  // The chosen country stays on offer, at the front, even when caps does not list it; otherwise
  // the current choice would be absent from its own list.
  if (domestic && std::none_of(out.begin(), out.end(), [this](const FreeDomesticPolicy& p) {
        return p.countryCode == domestic->countryCode;
      }))
    out.insert(out.begin(), *domestic);
  return out;
}

std::vector<FreeVpnLocation> FreeRouteForm::exits() const {
  std::vector<FreeVpnLocation> out;
  // The exit has to lie outside the home country. While no home is chosen, every available
  // location with a country code qualifies.
  for (const auto& l : locations)
    if (l.available && !l.countryCode.empty() && (!domestic || l.countryCode != domestic->countryCode))
      out.push_back(l);
  return out;
}

std::vector<FreeVpnLocation> FreeRouteForm::entryChoices() const {
  std::vector<FreeVpnLocation> out;
  // 0 stands for no exit yet, as it stands for no entry in entryCityId.
  const long long exit = cityIds.empty() ? 0 : cityIds.back();
  for (const auto& l : locations)
    if (l.available && l.cityId != exit) out.push_back(l);
  return out;
}

const FreeVpnLocation* FreeRouteForm::location(long long cityId) const {
  // The pointer leads into locations and is good only until that vector changes.
  for (const auto& l : locations)
    if (l.cityId == cityId) return &l;
  return nullptr;
}

bool FreeRouteForm::validExit() const {
  if (!domestic || cityIds.empty()) return false;
  const FreeVpnLocation* l = location(cityIds.back());
  return l && l->available && !l->countryCode.empty() && l->countryCode != domestic->countryCode;
}

bool FreeRouteForm::noSeats() const {
  // A list that is loading or empty does not count as full; only locations that are there but
  // offer no exit do.
  return !loading && !locations.empty() && exits().empty();
}

bool FreeRouteForm::validSettings() const {
  if (!domestic || cityIds.empty() || cityIds.size() > 2) return false;
  // An entry equal to the exit would be a route through one city written twice.
  if (cityIds.size() == 2 && cityIds[0] == cityIds[1]) return false;
  return validExit();
}

std::vector<std::string> FreeRouteForm::domainList() const {
  static const QRegularExpression separators(QStringLiteral("[\\s,;]+"));
  std::vector<std::string> out;
  // Runs of separators count as one, so "A.com, b.com;;c.com" gives a.com, b.com and c.com.
  // Repeated names stay in the list.
  for (const QString& part : domains.toLower().split(separators, Qt::SkipEmptyParts))
    out.push_back(part.toStdString());
  return out;
}

std::optional<std::vector<FreeRule>> FreeRouteForm::rulesOrNull() const {
  const auto names = domainList();
  const std::string code = domestic ? domestic->countryCode : "ZZ";
  models::Json policyJson = {{"version", "user-v1"}, {"country_code", code}, {"direct_domains", names}};
  // The typed names are checked by parsing them as a policy; if the parser refuses it, the whole
  // rule set is refused.
  const auto policy = FreeDomesticPolicy::fromJson(policyJson);
  if (!policy) return std::nullopt;
  // Typed domains are sent to the entry, which exists apart from the exit only in a route of two
  // cities.
  if (!names.empty() && cityIds.size() != 2) return std::nullopt;
  for (const auto& rule : rules) {
    // Each rule must lead to a city of the route: with cities 3 and 7, a rule for 9 or one without
    // a destination makes the result none.
    const auto destination = destinationOf(rule);
    if (!destination ||
        std::find(cityIds.begin(), cityIds.end(), *destination) == cityIds.end())
      return std::nullopt;
  }
  std::vector<FreeRule> out = rules;
  // The names come from the parsed policy, not from the raw text, and join the rules as one last
  // entry; with cities 3 and 7 its destination is 3.
  if (!names.empty())
    out.push_back({{"domains", policy->directDomains}, {"destination_city_id", cityIds.front()}});
  return out;
}

std::optional<QString> FreeRouteForm::savedRouteLabel() const {
  QStringList labels;
  for (long long id : cityIds) {
    const FreeVpnLocation* l = location(id);
    // Cities without a known location or with a blank label are left out, so a route of two may
    // show a single name.
    if (!l) continue;
    const QString label = QString::fromStdString(l->label).trimmed();
    if (!label.isEmpty()) labels << label;
  }
  if (labels.isEmpty()) return std::nullopt;
  return labels.join(QStringLiteral(" \u2014 "));
}

std::vector<TrafficPreset> FreeRouteForm::presetChoices() const {
  std::vector<TrafficPreset> out;
  const std::string own = domestic ? freeCountryPresetId(domestic->countryCode) : std::string();
  for (const auto& p : presets) {
    if (!own.empty() && p.id == own) continue;
    const bool used = std::any_of(rules.begin(), rules.end(), [&p](const FreeRule& r) {
      // value throws on anything but an object, hence the test before it. A rule without a preset
      // yields null, which equals no id.
      return r.is_object() && r.value("preset_id", nlohmann::json()) == p.id;
    });
    if (!used) out.push_back(p);
  }
  return out;
}

bool FreeRouteForm::homeHasAvailableLocation() const {
  return std::any_of(locations.begin(), locations.end(), [this](const FreeVpnLocation& l) {
    return l.available && domestic && l.countryCode == domestic->countryCode;
  });
}

bool FreeRouteForm::directPriorityRule() const {
  if (!domestic) return false;
  const std::string own = freeCountryPresetId(domestic->countryCode);
  return std::any_of(rules.begin(), rules.end(), [&own](const FreeRule& r) {
    return r.is_object() && r.value("preset_id", nlohmann::json()) == own;
  });
}

bool FreeRouteForm::explicitSingle() const {
  // True when some available home city is not part of the route: with home cities 3 and 4 and the
  // route 3, 7, city 4 makes it so.
  return std::any_of(locations.begin(), locations.end(), [this](const FreeVpnLocation& l) {
    return l.available && domestic && l.countryCode == domestic->countryCode &&
           std::find(cityIds.begin(), cityIds.end(), l.cityId) == cityIds.end();
  });
}

// --- Editing rules.

void FreeRouteForm::applyRecommendations() {
  if (caps) {
    domestic = caps->policyFor(caps->recommendedCountryCode);
    // No policy for the recommended country: the first one on offer steps in, and with none at all
    // the home stays empty.
    if (!domestic) {
      const auto all = directPolicies();
      if (!all.empty()) domestic = all.front();
    }
  }
  std::vector<const FreeVpnLocation*> candidates;
  for (const auto& l : locations)
    if (l.available && domestic && l.countryCode == domestic->countryCode) candidates.push_back(&l);
  if (!candidates.empty()) {
    // The first available home city is the default, and the recommended one replaces it only if it
    // is among the candidates.
    entryCityId = candidates.front()->cityId;
    const auto recommended = caps ? caps->recommendedEntryCityId : std::nullopt;
    for (const auto* c : candidates)
      if (recommended && c->cityId == *recommended) entryCityId = c->cityId;
  }
  const auto choices = exits();
  // An existing route is never overwritten, though the home country and entryCityId above may have
  // changed by now. Callers that want a new route empty cityIds first.
  if (!cityIds.empty() || !domestic || choices.empty()) return;
  const auto exit = models::pickDefaultFreeExit(caps ? &*caps : nullptr, entryCityId, choices);
  // Entry 3 and exit 7 give the route 3, 7; without an entry, or with the same city for both, the
  // exit stands alone.
  if (entryCityId != 0 && entryCityId != exit.cityId)
    cityIds = {entryCityId, exit.cityId};
  else
    cityIds = {exit.cityId};
}

void FreeRouteForm::chooseHome(const FreeDomesticPolicy& policy) {
  domestic = policy;
  if (!cityIds.empty() && !validExit()) {
    cityIds.clear();
    entryCityId = 0;
    applyRecommendations();
  }
}

void FreeRouteForm::chooseExit(long long cityId) {
  // The route is built anew from entryCityId. With entry 3, choosing 7 gives 3, 7, while choosing
  // 3 drops the entry and leaves 3 alone. Rules are not touched, so one still aimed at the former
  // exit makes rulesOrNull answer none.
  const std::optional<long long> entry =
      entryCityId != 0 ? std::optional(entryCityId) : std::nullopt;
  cityIds.clear();
  if (entry && *entry == cityId) entryCityId = 0;
  if (entry && *entry != cityId) cityIds.push_back(*entry);
  cityIds.push_back(cityId);
}

void FreeRouteForm::setEntrySwitch(bool on) {
  if (!on) {
    entryCityId = 0;
    if (cityIds.size() > 1) cityIds = {cityIds.back()};
    // Splitting needs two cities to choose between, so its rules and domains go together with the
    // entry.
    splitEnabled = false;
    domains.clear();
    rules.clear();
    return;
  }
  const auto choices = entryChoices();
  if (choices.empty()) return;
  // The first available city serves unless a home-country one is found, which is preferred.
  long long entry = choices.front().cityId;
  for (const auto& l : choices)
    if (domestic && l.countryCode == domestic->countryCode) {
      entry = l.cityId;
      break;
    }
  entryCityId = entry;
  if (!cityIds.empty()) cityIds.insert(cityIds.begin(), entry);
}

void FreeRouteForm::chooseEntry(long long cityId) {
  // Kept before the change, because the rules are matched by the former entry.
  const long long old = entryCityId;
  entryCityId = cityId;
  if (cityId != 0) {
    // Rules follow the entry: when it moves from 3 to 4, those for 3 now lead to 4 and those for
    // the exit stay. Typed domains need no change, as rulesOrNull gives them the entry of the
    // moment.
    for (auto& rule : rules)
      if (destinationOf(rule) == old) rule["destination_city_id"] = cityId;
  } else {
    splitEnabled = false;
    domains.clear();
    std::erase_if(rules, [old](const FreeRule& r) { return destinationOf(r) == old; });
  }
  if (!cityIds.empty()) {
    const long long exit = cityIds.back();
    if (cityId != 0 && cityId != exit)
      cityIds = {cityId, exit};
    else
      cityIds = {exit};
  }
}

void FreeRouteForm::setSplit(bool on) {
  splitEnabled = on;
  if (!on) {
    domains.clear();
    rules.clear();
  }
}

void FreeRouteForm::addPreset(const std::string& presetId) {
  // With a single city there is no entry to send the preset to, and the call does nothing.
  if (cityIds.size() != 2) return;
  rules.push_back({{"preset_id", presetId}, {"destination_city_id", cityIds.front()}});
}

void FreeRouteForm::removeRule(size_t index) {
  if (index < rules.size()) rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(index));
}

// --- The saved configuration.

void FreeRouteForm::applySaved(const nlohmann::json& config) {
  // Null means the key is absent. A key holding a JSON null still gives a pointer, so each use
  // checks the type as well.
  const auto field = [&config](const char* key) -> const nlohmann::json* {
    if (!config.is_object() || !config.contains(key)) return nullptr;
    return &config[key];
  };
  const auto* revision = field("config_revision");
  configRevision = revision && revision->is_string() && !revision->get<std::string>().empty()
                       ? std::optional(QString::fromStdString(revision->get<std::string>()))
                       : std::nullopt;
  const auto* ids = field("city_ids");
  // Keeps each integer id the configuration names, even when the route below is turned down as
  // unusable.
  loadedCityIds.clear();
  if (ids && ids->is_array())
    for (const auto& id : *ids)
      if (auto n = integerOf(id)) loadedCityIds.push_back(*n);
  // The ids are taken all or none: one without a known location leaves the route as it was.
  const bool usable = ids && ids->is_array() && ids->size() <= 2 &&
                      std::all_of(ids->begin(), ids->end(), [this](const nlohmann::json& id) {
                        const auto n = integerOf(id);
                        return n && location(*n) != nullptr;
                      });
  if (usable) {
    for (const auto& id : *ids) {
      const long long n = id.get<long long>();
      // A repeated id is taken once, so 5, 5 becomes the single exit 5 and entryCityId ends up 0.
      if (std::find(cityIds.begin(), cityIds.end(), n) == cityIds.end()) cityIds.push_back(n);
    }
    entryCityId = cityIds.size() == 2 ? cityIds.front() : 0;
  }
  if (const auto* code = field("domestic_country_code"); code && code->is_string())
    domestic = caps ? caps->policyFor(code->get<std::string>()) : std::nullopt;
  if (const auto* saved = field("split_rules"); saved && saved->is_array()) {
    QStringList names;
    for (const auto& entry : *saved) {
      if (!entry.is_object()) continue;
      // Domain rules for the entry return to the text field, the reverse of what rulesOrNull does;
      // all others stay rules. The route must be read before this, or no entry would match.
      const bool typed = cityIds.size() == 2 && destinationOf(entry) == cityIds.front() &&
                         entry.contains("domains") && entry["domains"].is_array();
      if (typed) {
        for (const auto& d : entry["domains"])
          if (d.is_string()) names << QString::fromStdString(d.get<std::string>());
      } else {
        rules.push_back(entry);
      }
    }
    domains = names.join(QLatin1Char('\n'));
    splitEnabled = !names.isEmpty() || !rules.empty();
  }
  saved = true;
  // Comes last, because the fingerprint has to cover all the fields read above.
  savedFingerprint = fingerprint();
}

bool FreeRouteForm::adoptServerConfig(const nlohmann::json& config, bool revisionOnly) {
  if (!config.is_object() || config.empty()) return false;
  const auto it = config.find("config_revision");
  if (it == config.end() || !it->is_string() || it->get<std::string>().empty()) return false;
  const QString revision = QString::fromStdString(it->get<std::string>());
  // A revision already held brings nothing new, so the form and its edits stay untouched.
  if (configRevision == revision) return false;
  // Only the revision is taken over; the route, rules and domains remain as edited.
  if (revisionOnly) {
    configRevision = revision;
    return true;
  }
  // Asked before applySaved, which marks the form as saved and stores a new fingerprint.
  const bool unsaved = !settingsSaved();
  const QString typed = domains;
  // applySaved appends to both lists, so without this the old cities and rules would mix with the
  // new.
  cityIds.clear();
  rules.clear();
  applySaved(config);
  // Of unsaved edits only the typed domains survive; the route and the rules are the server's.
  if (unsaved && domains != typed) {
    domains = typed;
    splitEnabled = splitEnabled || !typed.trimmed().isEmpty();
  }
  return true;
}

std::string FreeRouteForm::fingerprint() const {
  nlohmann::ordered_json out;
  // The order of cities counts, so 3, 7 and 7, 3 differ.
  out["city_ids"] = cityIds;
  out["country"] = domestic ? nlohmann::ordered_json(domestic->countryCode) : nullptr;
  out["rules"] = nlohmann::ordered_json::array();
  for (const auto& r : rules) out["rules"].push_back(nlohmann::ordered_json::parse(r.dump()));
  // The split list is used rather than the raw text, so a change of case or separators alone does
  // not alter the fingerprint.
  out["domains"] = domainList();
  return out.dump();
}

}  // namespace tolvan::app
