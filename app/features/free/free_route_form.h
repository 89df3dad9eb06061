#pragma once

// The free route as the free VPN page edits it: the home country whose
// listed domains go direct, one exit abroad with an optional entry at home,
// and the split rules and typed domains that leave through the entry. Plain
// data with the editing rules, the recommended route, the checks a connect
// needs, and how a saved configuration is put in and compared.

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/models/free_domestic_policy.h"
#include "app/models/free_vpn_capabilities.h"
#include "app/models/free_vpn_location.h"
#include "app/models/location_split_config.h"

namespace tolvan::app {

// A split rule: {"preset_id", "destination_city_id"}, {"domains",
// "destination_city_id"}, or any other map the server saved.
using FreeRule = nlohmann::json;

struct FreeRouteForm {
  std::optional<models::FreeVpnCapabilities> caps;
  std::vector<models::FreeVpnLocation> locations;
  std::vector<models::TrafficPreset> presets;
  // The route: the last id is the exit; with two the first is the entry.
  std::vector<long long> cityIds;
  long long entryCityId = 0;  // 0: none
  bool splitEnabled = false;
  std::vector<FreeRule> rules;
  std::optional<models::FreeDomesticPolicy> domestic;
  QString domains;  // the typed domains, as typed
  bool loading = true;

  // What the server holds.
  bool saved = false;
  std::optional<std::string> savedFingerprint;
  std::optional<QString> configRevision;
  std::vector<long long> loadedCityIds;

  // --- Choices and checks.
  std::vector<models::FreeDomesticPolicy> directPolicies() const;
  std::vector<models::FreeVpnLocation> exits() const;
  // Available locations other than the route's exit: the entry choices.
  std::vector<models::FreeVpnLocation> entryChoices() const;
  const models::FreeVpnLocation* location(long long cityId) const;
  bool validExit() const;
  bool noSeats() const;
  bool validSettings() const;
  std::vector<std::string> domainList() const;
  // The rules a connect sends, or none when they are invalid.
  std::optional<std::vector<FreeRule>> rulesOrNull() const;
  std::optional<QString> savedRouteLabel() const;
  // Presets not for the home country and not used by a rule yet.
  std::vector<models::TrafficPreset> presetChoices() const;
  bool homeHasAvailableLocation() const;
  bool directPriorityRule() const;
  // Some available location of the home country is not on the route.
  bool explicitSingle() const;

  // --- Editing rules.
  void applyRecommendations();
  void chooseHome(const models::FreeDomesticPolicy& policy);
  void chooseExit(long long cityId);
  void setEntrySwitch(bool on);
  void chooseEntry(long long cityId);
  void setSplit(bool on);
  void addPreset(const std::string& presetId);
  void removeRule(size_t index);

  // --- The saved configuration.
  // Puts a saved configuration into the form; leaves the route and rules
  // when they are not replaced.
  void applySaved(const nlohmann::json& config);
  // Adopts a configuration with a new revision; false (nothing changed) for
  // none, an empty one or a revision already known.
  bool adoptServerConfig(const nlohmann::json& config, bool revisionOnly);
  std::string fingerprint() const;
  bool settingsSaved() const { return saved && savedFingerprint == fingerprint(); }
  bool citiesAsLoaded() const { return cityIds == loadedCityIds; }
  void markSaved(const std::string& fingerprintAtStart) {
    saved = true;
    savedFingerprint = fingerprintAtStart;
  }
};

// "country:" + code, the id a country preset carries.
std::string freeCountryPresetId(const std::string& code);
// The display name of a country: its preset's name, else its translation,
// else the code itself.
QString freeCountryName(const std::string& code,
                        const std::vector<models::TrafficPreset>& presets = {});
// The UI language as presets name it.
std::string freePresetLanguage();
// The label of a rule's chip.
QString freeRuleLabel(const FreeRule& rule, const std::vector<models::TrafficPreset>& presets);
// The country presets of a "/presets" answer: none at all when one entry is malformed.
std::vector<models::TrafficPreset> freeCountryPresets(const nlohmann::json& answer);

}  // namespace tolvan::app
