/*
 * Edits where traffic goes: a VPN entry, ordered rules for traffic presets, app presets and the
 * rest. openLocationSplitRoutes reads the config, the presets and the services in turn, pushes the
 * page and hands back what the model saved. Fields are addressed by text keys: "entry", "others",
 * "rule:" plus a preset id, or "app:" plus an app preset id. fieldDestinations builds the choices
 * for a key, and pick accepts only what that list offers. An empty destination means "not chosen
 * yet", while an empty entry means split is off. Edits change config_ and appPresets_ in memory,
 * and their entry points return at once while saving_ is set.
 */
#include "app/pages/settings/location_split_page.h"

#include <QDateTime>
#include <QDebug>
#include <QQmlEngine>
#include <set>

#include "app/localization/plural_form.h"
#include "app/localization/translations.h"
#include "app/models/split_exits.h"
#include "app/pages/home/operation_notices.h"
#include "app/pages/settings/app_route_preset_editor.h"
#include "app/pages/settings/blocked_sites_page.h"
#include "app/pages/settings/custom_preset_entries.h"
#include "app/pages/settings/custom_preset_page.h"
#include "app/pages/settings/server_settings_page.h"
#include "app/services/app_action_events.h"
#include "app/services/app_route_preset_store.h"
#include "app/services/my_api.h"

namespace tolvan::app {

using models::Json;
using services::MyAPI;

namespace {

QString splitQ(const std::string& s) {
  return QString::fromStdString(s);
}
std::string splitLang() {
  return Translations::instance().locale().toStdString();
}
// The clock runs in milliseconds, so the last three digits are 0: 1700000000123 ms gives
// 1700000000123000. Ids built from it change at most once per millisecond.
long long splitNowMicros() {
  return QDateTime::currentMSecsSinceEpoch() * 1000;
}
// "3 entries": what a custom preset holds.
QString entryCount(const models::TrafficPreset& p) {
  return trPlural(QStringLiteral("location_split_targets"),
                  static_cast<long long>(p.networks.size() + p.domains.size()));
}

}  // namespace

// A missing hint or warning becomes an empty string, so the page can bind both as plain text.
QVariantMap SplitDestination::toVariant() const {
  return {{"id", splitQ(id)},
          {"label", label},
          {"icon", icon},
          {"enabled", enabled},
          {"block", block},
          {"hint", hint.value_or(QString())},
          {"warning", warning.value_or(QString())}};
}

LocationSplitPageModel::LocationSplitPageModel(models::LocationSplitConfig config,
                                               std::vector<models::ActiveService> services,
                                               std::vector<models::TrafficPreset> presets,
                                               std::string entryServiceId, services::ScopePtr scope,
                                               std::function<bool()> isCurrent, PagePush push,
                                               LocationSplitPorts ports)
    : config_(std::move(config)),
      services_(std::move(services)),
      library_(std::move(presets)),
      entryAtOpen_(std::move(entryServiceId)),
      scope_(std::move(scope)),
      isCurrent_(std::move(isCurrent)),
      push_(std::move(push)),
      ports_(std::move(ports)) {
  // A page opened under a session that has already ended takes no baseline and reads no app
  // presets.
  if (!originCurrent()) return;
  qDebug().noquote() << QStringLiteral("[split] location page shown");
  async::detach(loadAppPresets());
  // Switching split on must make the user choose where the rest goes.
  if (entryAtOpen_.empty() && config_.others == "direct") config_.others.clear();
  // Taken after the line above has possibly cleared others; baselineJson evens that out.
  baseline_ = baselineJson();
}

// life_ falls first, so whatever is woken by completing the event already finds the page gone.
LocationSplitPageModel::~LocationSplitPageModel() {
  *life_ = false;
  // A save waiting for the presets must not wait for a page that is gone.
  if (!appPresetsLoaded_->isCompleted()) appPresetsLoaded_->complete();
}

// The scope is required, but a missing isCurrent_ counts as "still current". The order matters
// too: scope_ is tested before it is followed.
bool LocationSplitPageModel::originCurrent() const {
  return *life_ && scope_ && scope_->isCurrentNativeSession() && (!isCurrent_ || isCurrent_());
}

// An unset rest is written as "direct". The constructor's clearing of others therefore does not by
// itself make the config differ from the baseline.
std::string LocationSplitPageModel::baselineJson() const {
  models::LocationSplitConfig copy = config_;
  if (copy.others.empty()) copy.others = "direct";
  return copy.toJson().dump();
}

async::Task<> LocationSplitPageModel::loadAppPresets() {
  // Both shared objects are copied into the coroutine, because after an await the page and its
  // members may no longer exist.
  auto life = life_;
  auto loaded = appPresetsLoaded_;
  std::vector<models::AppRoutePreset> presets;
  try {
    presets = co_await ports_.loadAppPresets();
    // An empty store is filled from the app presets in the config, if there are some. Presets
    // already in the store win, and the config's are then not looked at.
    if (presets.empty() && config_.appPresets && !config_.appPresets->empty() && *life) {
      presets = *config_.appPresets;
      co_await ports_.saveAppPresets(presets);
    }
  } catch (...) {
  }
  // A failure is not reported but decides what is shown: if loading threw, the list is empty; if
  // only storing the config's presets threw, they are still in presets and appear.
  if (*life) {
    appPresets_ = std::move(presets);
    Q_EMIT changed();
  }
  // The destructor may have completed the event during the await, and it must not be completed
  // twice.
  if (!loaded->isCompleted()) loaded->complete();
}

async::Task<> LocationSplitPageModel::appPresetsLoaded() {
  // The local share keeps the event alive while this waits, even if the page is destroyed
  // meanwhile.
  auto loaded = appPresetsLoaded_;
  co_await *loaded;
}

// The pointer leads into services_ and holds only as long as that vector is unchanged. An unknown
// id gives null, which callers have to test.
const models::ActiveService* LocationSplitPageModel::serviceById(const std::string& id) const {
  for (const auto& s : services_)
    if (s.id == id) return &s;
  return nullptr;
}

std::vector<const models::ActiveService*> LocationSplitPageModel::reachable() const {
  std::vector<const models::ActiveService*> out;
  // The free tier's entry ("free-9") is no service the backend can route through.
  for (const auto& s : services_)
    if (models::splitDestinationReachable(s) && models::AppRoutePreset::isServiceId(s.id))
      out.push_back(&s);
  return out;
}

// Candidates for the entry field. Guest services are left out here, while reachable() does not
// filter them, so that rule lists can show them disabled with a reason.
std::vector<const models::ActiveService*> LocationSplitPageModel::owned() const {
  std::vector<const models::ActiveService*> out;
  for (const auto& s : services_)
    if (!s.isGuest()) out.push_back(&s);
  return out;
}

// The config's own presets are searched before the library, so they win if an id is in both. An id
// found in neither is shown as it is.
QString LocationSplitPageModel::presetName(const std::string& presetId) const {
  for (const auto& p : config_.presets)
    if (p.id == presetId) return splitQ(p.localizedName(splitLang()));
  for (const auto& p : library_)
    if (p.id == presetId) return splitQ(p.localizedName(splitLang()));
  return splitQ(presetId);
}

bool LocationSplitPageModel::hasBlockRule() const {
  for (const auto& r : config_.rules)
    if (r.destination == "block") return true;
  return false;
}

std::vector<std::string> LocationSplitPageModel::missingDestinations() const {
  return models::splitMissingDestinations(config_, services_, appPresets_);
}

// Two rules and one app preset without a destination plus an unset rest make 4. With split off the
// rest is not counted, as nothing needs it then, and the same page gives 3.
int LocationSplitPageModel::missingChoices() const {
  int count = 0;
  for (const auto& r : config_.rules) count += r.destination.empty() ? 1 : 0;
  for (const auto& p : appPresets_) count += p.destination.empty() ? 1 : 0;
  if (entrySet() && config_.others.empty()) ++count;
  return count;
}

// The error is tied to a service only while the account revision it was raised under is the one
// this page's scope expects.
QString LocationSplitPageModel::errorServiceId() const {
  if (!entrySet() || !scope_ || errorRevision_ != scope_->expectedAccountRevision) return {};
  return entryServiceIdText();
}

// A notice expires when the session ends, the account revision moves on or generation_ has
// advanced since the error.
bool LocationSplitPageModel::errorNoticeCurrent() const {
  return originCurrent() && errorText_ && errorRevision_ == MyAPI::accountRevision().value() &&
         generation_ == errorGeneration_;
}

void LocationSplitPageModel::openServerSettings(const QString& serviceId) {
  const models::ActiveService* service = serviceById(serviceId.toStdString());
  if (!push_ || service == nullptr) return;
  auto model = std::make_shared<ServerSettingsPageModel>(*service, nullptr, std::function<bool()>(),
                                                         services::ProtocolArtifactExporter());
  // The model is held by shared_ptr. Without this the QML engine could take ownership of the
  // object and delete it a second time.
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  PageSpec spec{QUrl(QStringLiteral("qrc:/Tolvan/Pages/ServerSettingsPage.qml")),
                {{"model", QVariant::fromValue<QObject*>(model.get())}}};
  // Everything is passed as a parameter and nothing captured: parameters are copied into the
  // coroutine's frame, while captures would die with the temporary lambda at its first suspension.
  // keep holds the model until the pushed page has closed.
  async::detach([](PagePush push, PageSpec spec,
                   std::shared_ptr<ServerSettingsPageModel> keep) -> async::Task<> {
    try {
      co_await push(QStringLiteral("Server Settings Page"), std::move(spec));
    } catch (const std::exception&) {
    }
    (void)keep;
  }(push_, std::move(spec), model));
}

// The "choose" error hides itself as soon as the last open choice is made, without errorText_
// being cleared. Other errors stay visible.
bool LocationSplitPageModel::showError() const {
  if (!errorText_) return false;
  return !(errorKey_ == "location_split_choose_required" && missingChoices() == 0);
}

// Builds one field's choices in display order: the fixed ones, then a row for a value that is no
// longer available, then the services. The first row matters to fieldVariant, which falls back on
// it.
std::vector<SplitDestination> LocationSplitPageModel::destinations(
    const std::optional<std::string>& value, bool allowBlock, bool apps, bool entry) const {
  const std::vector<const models::ActiveService*> candidates = entry ? owned() : reachable();
  const bool otherVpnForApps = config_.appDestinations.has_value();
  std::vector<SplitDestination> out;
  if (entry) {
    // The empty id is what entryServiceId holds when split is off, so picking this row turns it
    // off.
    out.push_back({"", app::tr("location_split_off"), "power", true, false, std::nullopt, {}});
  } else {
    out.push_back({"direct",
                   app::tr("location_split_direct"),
                   "arrow_up",
                   true,
                   false,
                   app::tr(apps ? "app_routes_direct_hint" : "location_split_direct_hint"),
                   {}});
  }
  if (allowBlock)
    out.push_back({"block",
                   app::tr("location_split_block"),
                   "block",
                   true,
                   true,
                   app::tr("location_split_block_hint"),
                   {}});
  // A chosen service that has left the candidates gets a disabled row of its own. Without it
  // fieldVariant would find no match and show the first row, as if "direct" had been chosen.
  if (value && !value->empty() && *value != "direct" && !(allowBlock && *value == "block")) {
    bool known = false;
    for (const auto* s : candidates) known = known || s->id == *value;
    if (!known)
      out.push_back({*value, app::tr("location_split_missing_vpn"), "help", false, false,
                     std::nullopt, app::tr("location_split_missing_vpn_row")});
  }
  for (const auto* s : candidates) {
    SplitDestination d;
    d.id = s->id;
    d.label =
        splitQ(s->location) + (s->vpnTier == "shared" ? QStringLiteral(" · SHARED") : QString());
    d.icon = s->access == "guest" ? QStringLiteral("people") : QStringLiteral("globe");
    // The warning names the service this one now leaves through; the name is empty if that service
    // is not in the list.
    if (s->splitExit) {
      const models::ActiveService* exit = serviceById(s->splitExit->via);
      d.warning = app::tr("split_exit_row",
                          {{"0", exit ? splitQ(servicePlaceName(*exit, splitLang())) : QString()}});
    }
    const bool isEntry = s->id == config_.entryServiceId;
    if (entry) {
      d.enabled = !s->isGuest();
    } else if (apps) {
      // Apps may use a service other than the entry only if the config carries appDestinations.
      // Without it, with entry "12", the row for "12" is enabled and the row for "15" is disabled
      // with a hint saying why.
      d.enabled = isEntry || otherVpnForApps;
      d.hint = app::tr(isEntry && !otherVpnForApps ? "app_routes_vpn_hint"
                       : otherVpnForApps           ? "app_routes_other_vpn_hint_windows"
                                                   : "app_routes_other_vpn_unavailable");
    } else {
      // Guest services stay in the list but cannot be picked, and the hint tells the reason.
      d.enabled = !s->isGuest();
      d.hint = app::tr(s->isGuest() ? "location_split_guest_vpn_rules_hint"
                       : isEntry    ? "location_split_vpn_entry_hint"
                                    : "location_split_vpn_hint");
    }
    out.push_back(std::move(d));
  }
  return out;
}

// An unknown key, or the key of a rule or app preset that has been deleted, gives an empty list,
// which makes pick refuse it.
std::vector<SplitDestination> LocationSplitPageModel::fieldDestinations(
    const std::string& key) const {
  if (key == "entry") return destinations(config_.entryServiceId, false, false, true);
  if (key == "others") return destinations(config_.others);
  // Only the five characters of the prefix are cut off, so an id may hold colons itself:
  // "rule:custom:17" looks for "custom:17".
  if (key.rfind("rule:", 0) == 0) {
    for (const auto& r : config_.rules)
      if (r.presetId == key.substr(5)) return destinations(r.destination, true);
    return {};
  }
  if (key.rfind("app:", 0) == 0) {
    for (const auto& p : appPresets_) {
      if (p.id != key.substr(4)) continue;
      // "vpn" stands for whichever service is the entry, so it is not passed on as a service id;
      // destinations would list it as a missing VPN. Without an entry it gets a row of its own
      // below. With one, appPresetRows shows the entry's row instead.
      const bool vpn = p.destination == "vpn";
      auto list =
          destinations(vpn ? std::nullopt : std::optional<std::string>(p.destination), false, true);
      if (vpn && !entrySet())
        list.push_back({"vpn",
                        app::tr("app_routes_vpn"),
                        "globe",
                        true,
                        false,
                        app::tr("app_routes_vpn_hint"),
                        {}});
      return list;
    }
  }
  return {};
}

QVariantMap LocationSplitPageModel::fieldVariant(const std::string& key, const std::string& value,
                                                 bool unchosen, bool canBeUnchosen) const {
  const auto list = fieldDestinations(key);
  // The first row is the fallback when nothing matches. An unchosen field therefore carries the
  // texts of "direct", and the page must look at the unchosen flag before showing them.
  SplitDestination current = list.empty() ? SplitDestination{} : list.front();
  for (const auto& d : list)
    if (d.id == value) current = d;
  QVariantMap field = current.toVariant();
  field["key"] = splitQ(key);
  // The control's name: "destination-" and the rule's or app preset's id.
  const size_t colon = key.find(':');
  // The cut is at the first colon, so "rule:custom:17" becomes "destination-custom:17", while
  // "entry" becomes "destination-entry".
  field["name"] = "destination-" + splitQ(colon == std::string::npos ? key : key.substr(colon + 1));
  field["unchosen"] = canBeUnchosen && unchosen;
  field["highlight"] = canBeUnchosen && unchosen && highlightUnchosen_;
  // Replaces the flag copied from the current destination: a field whose choice is no longer
  // available must still open so that another can be picked.
  field["enabled"] = !saving_;
  // The same limit of 8 as in searchDestinations; the two have to change together.
  field["searchable"] = list.size() >= 8;
  return field;
}

QVariantMap LocationSplitPageModel::entryField() const {
  return fieldVariant("entry", config_.entryServiceId, false, false);
}

QVariantMap LocationSplitPageModel::othersField() const {
  return fieldVariant("others", config_.others, config_.others.empty(), true);
}

QVariantList LocationSplitPageModel::ruleRows() const {
  QVariantList rows;
  // Presets held by the config are the user's own; the others come from the library. Rows carry
  // this as their custom flag.
  std::set<std::string> custom;
  for (const auto& p : config_.presets) custom.insert(p.id);
  for (size_t i = 0; i < config_.rules.size(); ++i) {
    const auto& r = config_.rules[i];
    rows.append(QVariantMap{
        {"presetId", splitQ(r.presetId)},
        {"position", QStringLiteral("%1").arg(i + 1, 2, 10, QLatin1Char('0'))},
        {"name", presetName(r.presetId)},
        {"custom", custom.count(r.presetId) > 0},
        {"block", r.destination == "block"},
        {"first", i == 0},
        {"last", i + 1 == config_.rules.size()},
        {"field", fieldVariant("rule:" + r.presetId, r.destination, r.destination.empty(), true)}});
  }
  return rows;
}

QVariantList LocationSplitPageModel::appPresetRows() const {
  QVariantList rows;
  for (const auto& p : appPresets_) {
    QVariantList chips;
    // At most four chips are made. Six packages give four chips and a "more" text with 2; with
    // exactly four that text is empty. A package without a label shows its key.
    for (size_t i = 0; i < p.packages.size() && i < 4; ++i) {
      const auto label = p.labels.find(p.packages[i]);
      chips.append(
          QVariantMap{{"key", splitQ(p.packages[i])},
                      {"label", splitQ(label == p.labels.end() ? p.packages[i] : label->second)}});
    }
    // With an entry set, "vpn" is shown as that service, because fieldDestinations offers no "vpn"
    // row then. The stored destination is not changed.
    const std::string value =
        p.destination == "vpn" && entrySet() ? config_.entryServiceId : p.destination;
    rows.append(QVariantMap{
        {"id", splitQ(p.id)},
        {"name", splitQ(p.name)},
        {"chips", chips},
        {"more", p.packages.size() > 4
                     ? app::tr("app_routes_more", {{"0", QString::number(p.packages.size() - 4)}})
                     : QString()},
        {"field", fieldVariant("app:" + p.id, value, p.destination.empty(), true)}});
  }
  return rows;
}

QVariantList LocationSplitPageModel::customLibrary() const {
  QVariantList rows;
  for (const auto& p : config_.presets)
    rows.append(QVariantMap{{"id", splitQ(p.id)},
                            {"name", splitQ(p.localizedName(splitLang()))},
                            {"subtitle", entryCount(p)}});
  return rows;
}

QVariantList LocationSplitPageModel::downExitRows() const {
  QVariantList rows;
  for (const auto& s : services_) {
    // Only non-guest, non-corporate services that currently leave through another one get a
    // banner.
    if (s.access == "guest" || s.isCorporate() || !s.splitExit) continue;
    const models::ActiveService* exit = serviceById(s.splitExit->via);
    rows.append(QVariantMap{
        {"serviceId", splitQ(s.id)},
        {"via", splitQ(s.splitExit->via)},
        {"text",
         app::tr("split_exit_rules_banner",
                 {{"0", splitQ(servicePlaceName(s, splitLang()))},
                  {"1", exit ? splitQ(servicePlaceName(*exit, splitLang())) : QString()}})}});
  }
  return rows;
}

QVariantList LocationSplitPageModel::destinationList(const QString& key) const {
  QVariantList out;
  for (const auto& d : fieldDestinations(key.toStdString())) out.append(d.toVariant());
  return out;
}

// A list of fewer than 8 ignores the query and comes back whole. In longer ones only the label is
// searched, without regard to case, and an empty query matches every row.
QVariantList LocationSplitPageModel::searchDestinations(const QString& key,
                                                        const QString& query) const {
  const auto list = fieldDestinations(key.toStdString());
  const QString needle = query.toLower();
  QVariantList out;
  for (const auto& d : list)
    if (list.size() < 8 || d.label.toLower().contains(needle)) out.append(d.toVariant());
  return out;
}

// Keeps the rest on the entry until the user picks a destination for it. With others "direct",
// setting the entry from none to "12" moves others to "12", and changing it to "15" moves it
// along. An others value that matches neither case stays, among them the empty one left by the
// constructor, and so does the value when split is turned off.
void LocationSplitPageModel::followEntry(const std::string& previous) {
  const std::string& entry = config_.entryServiceId;
  if (entry.empty() || othersExplicit_) return;
  if ((previous.empty() && config_.others == "direct") ||
      (!previous.empty() && config_.others == previous))
    config_.others = entry;
}

void LocationSplitPageModel::trackPick(const std::string& targetType, const std::string& id,
                                       const std::optional<std::string>& presetId) {
  services::AppActionEvents::SplitRuleArgs args;
  if (entrySet()) args.serviceId = config_.entryServiceId;
  args.targetType = targetType;
  // A picked service is reported only as "entry" or "service", not by its id. The fixed choices
  // keep their names.
  args.destination = id == "direct" || id == "block" || id == "vpn" ? id
                     : id == config_.entryServiceId                 ? "entry"
                                                                    : "service";
  // Ids of the user's own presets are all reduced to "custom"; library ids are sent as they are.
  if (presetId) args.presetId = presetId->rfind("custom:", 0) == 0 ? "custom" : *presetId;
  services::AppActionEvents::splitRule("destination_picked", args);
}

void LocationSplitPageModel::pick(const QString& keyText, const QString& idText) {
  if (saving_) return;
  const std::string key = keyText.toStdString();
  const std::string id = idText.toStdString();
  // Only a choice the list offers and allows.
  bool allowed = false;
  // The list is built anew for the check, so a choice from a menu opened before the last change is
  // refused if it no longer holds.
  for (const auto& d : fieldDestinations(key)) allowed = allowed || (d.id == id && d.enabled);
  if (!allowed) return;
  if (key == "entry") {
    // Read before the entry is overwritten, because followEntry has to compare others with the old
    // value.
    const std::string previous = config_.entryServiceId;
    config_.entryServiceId = id;
    followEntry(previous);
  } else if (key == "others") {
    trackPick("others", id, std::nullopt);
    config_.others = id;
    // Set even if the same value is picked again. From here on a change of the entry leaves the
    // rest alone.
    othersExplicit_ = true;
  } else if (key.rfind("rule:", 0) == 0) {
    for (auto& r : config_.rules) {
      if (r.presetId != key.substr(5)) continue;
      trackPick("rule", id, r.presetId);
      r.destination = id;
    }
  } else if (key.rfind("app:", 0) == 0) {
    for (auto& p : appPresets_) {
      if (p.id != key.substr(4)) continue;
      trackPick("apps", id, std::nullopt);
      p.destination = id;
    }
  }
  Q_EMIT changed();
}

void LocationSplitPageModel::moveUp(int index) {
  // The first rule has nothing above it, so 0 is refused along with negative and too large
  // indexes.
  if (saving_ || index <= 0 || index >= static_cast<int>(config_.rules.size())) return;
  std::swap(config_.rules[index - 1], config_.rules[index]);
  Q_EMIT changed();
}

void LocationSplitPageModel::moveDown(int index) {
  // The last rule has nothing below it: with three rules index 2 is refused, as 2 + 1 reaches the
  // size.
  if (saving_ || index < 0 || index + 1 >= static_cast<int>(config_.rules.size())) return;
  std::swap(config_.rules[index], config_.rules[index + 1]);
  Q_EMIT changed();
}

void LocationSplitPageModel::deleteRule(int index) {
  if (saving_ || index < 0 || index >= static_cast<int>(config_.rules.size())) return;
  // Only the rule goes. A custom preset stays in config_.presets, and presetChoices offers it
  // again.
  config_.rules.erase(config_.rules.begin() + index);
  Q_EMIT changed();
}

void LocationSplitPageModel::deleteAppPreset(const QString& idText) {
  if (saving_) return;
  const std::string id = idText.toStdString();
  for (auto it = appPresets_.begin(); it != appPresets_.end(); ++it) {
    if (it->id != id) continue;
    services::AppActionEvents::SplitRuleArgs args;
    args.targetType = "apps";
    // Counted before the erase, which destroys the preset. The erase also invalidates the loop's
    // iterator, so the loop must be left right after it.
    args.count = static_cast<int>(it->packages.size());
    appPresets_.erase(it);
    services::AppActionEvents::splitRule("app_preset_deleted", args);
    Q_EMIT changed();
    return;
  }
}

void LocationSplitPageModel::chooseInsteadOfMissing() {
  if (saving_) return;
  const std::vector<std::string> missing = missingDestinations();
  if (missing.empty()) return;
  // Clears every rule, app preset and rest that points to a missing service, which turns them into
  // open choices for missingChoices. Other destinations and the entry are left as they are.
  const std::set<std::string> set(missing.begin(), missing.end());
  for (auto& r : config_.rules)
    if (set.count(r.destination)) r.destination.clear();
  if (set.count(config_.others)) config_.others.clear();
  for (auto& p : appPresets_)
    if (set.count(p.destination)) p.destination.clear();
  services::AppActionEvents::SplitRuleArgs args;
  if (entrySet()) args.serviceId = config_.entryServiceId;
  args.count = static_cast<int>(missing.size());
  services::AppActionEvents::splitRule("missing_exit_choose", args);
  Q_EMIT changed();
}

QVariantList LocationSplitPageModel::presetChoices(const QString& query) const {
  std::set<std::string> used;
  // A preset that already has a rule is not offered, which keeps rules to one per preset when they
  // are added through addRule.
  for (const auto& r : config_.rules) used.insert(r.presetId);
  const QString needle = query.toLower();
  QVariantList out;
  auto offer = [&](const models::TrafficPreset& p, bool custom) {
    if (used.count(p.id)) return;
    // The search covers the plain name, the names in all languages and the id, so a preset is also
    // found by a name that is not the one displayed.
    QString haystack = splitQ(p.name) + " ";
    QStringList names;
    for (const auto& [code, name] : p.names) names.append(splitQ(name));
    haystack += names.join(' ') + " " + splitQ(p.id);
    if (!haystack.toLower().contains(needle)) return;
    const QString subtitle = custom ? entryCount(p)
                                    : trPlural(QStringLiteral("location_split_prefixes"),
                                               static_cast<long long>(p.networkCount));
    // A library preset without networks is listed but disabled; a custom one can be chosen
    // whatever its counts are.
    out.append(QVariantMap{{"id", splitQ(p.id)},
                           {"name", splitQ(p.localizedName(splitLang()))},
                           {"subtitle", subtitle},
                           {"custom", custom},
                           {"enabled", custom || p.networkCount >= 1}});
  };
  for (const auto& p : config_.presets) offer(p, true);
  for (const auto& p : library_) offer(p, false);
  return out;
}

void LocationSplitPageModel::addRule(const QString& presetIdText) {
  if (saving_ || !*life_) return;
  const std::string id = presetIdText.toStdString();
  bool offered = false;
  // Asks for the unfiltered choices, so what is typed in the search does not matter here. A
  // disabled preset, an unknown one or one that already has a rule is turned away.
  for (const QVariant& v : presetChoices(QString()))
    offered =
        offered || (v.toMap()["id"].toString() == presetIdText && v.toMap()["enabled"].toBool());
  if (!offered) return;
  // The new rule goes last and has no destination, so it counts as an open choice until the user
  // picks one.
  config_.rules.push_back({id, ""});
  Q_EMIT changed();
}

void LocationSplitPageModel::editCustom(const QString& presetId) {
  if (saving_) return;
  async::detach(custom(presetId.isEmpty() ? std::nullopt
                                          : std::optional<std::string>(presetId.toStdString())));
}

async::Task<> LocationSplitPageModel::custom(std::optional<std::string> presetId) {
  if (!push_) co_return;
  auto life = life_;
  std::optional<models::TrafficPreset> existing;
  if (presetId) {
    for (const auto& p : config_.presets)
      if (p.id == *presetId) existing = p;
    // An id that is no longer in the config opens no page, rather than a form for a new preset.
    if (!existing) co_return;
  }
  // The coroutine's own share keeps the page model alive while the page is open and until its
  // result has been read below.
  auto page = std::make_shared<CustomPresetPageModel>(existing, splitNowMicros);
  QQmlEngine::setObjectOwnership(page.get(), QQmlEngine::CppOwnership);
  PageSpec spec{QUrl(QStringLiteral("qrc:/Tolvan/Pages/CustomPresetPage.qml")),
                {{"model", QVariant::fromValue<QObject*>(page.get())}}};
  const QVariant popped = co_await push_(QStringLiteral("Custom Preset Page"), std::move(spec));
  // life must be tested first, before config_ is touched. A page closed without a true result
  // changes nothing.
  if (!*life || !popped.toBool() || !page->result()) co_return;
  const models::TrafficPreset preset = *page->result();
  if (!existing) {
    config_.presets.push_back(preset);
    // A new preset gets a rule at once. An edited one keeps its id, so the rules that name it need
    // no change.
    config_.rules.push_back({preset.id, ""});
  } else {
    // Searched again by id, because the config may have changed while the page was open.
    for (auto& p : config_.presets)
      if (p.id == preset.id) p = preset;
  }
  Q_EMIT changed();
}

void LocationSplitPageModel::editApps(const QString& presetId) {
  if (saving_) return;
  async::detach(editAppsNow(
      presetId.isEmpty() ? std::nullopt : std::optional<std::string>(presetId.toStdString())));
}

async::Task<> LocationSplitPageModel::editAppsNow(std::optional<std::string> presetId) {
  if (!push_) co_return;
  auto life = life_;
  std::optional<models::AppRoutePreset> existing;
  // Maps each app of the other presets to the name of the preset that has it, for the editor. The
  // preset being edited is left out, so its own apps are not reported as taken; if two others
  // share an app, the first one's name stays.
  std::map<std::string, std::string> others;
  for (const auto& p : appPresets_) {
    if (presetId && p.id == *presetId) {
      existing = p;
      continue;
    }
    for (const auto& key : p.packages) others.emplace(key, p.name);
  }
  if (presetId && !existing) co_return;
  // The fresh "app:" id is passed for an edit as well, next to the existing preset.
  auto editor = std::make_shared<AppRoutePresetEditorModel>(
      existing, others, "app:" + std::to_string(splitNowMicros()),
      AppRoutePresetEditorModel::Ports::real());
  QQmlEngine::setObjectOwnership(editor.get(), QQmlEngine::CppOwnership);
  PageSpec spec{QUrl(QStringLiteral("qrc:/Tolvan/Pages/AppRoutePresetEditorPage.qml")),
                {{"model", QVariant::fromValue<QObject*>(editor.get())}}};
  const QVariant popped =
      co_await push_(QStringLiteral("App Route Preset Editor"), std::move(spec));
  if (!*life || !popped.toBool() || !editor->result()) co_return;
  const models::AppRoutePreset preset = *editor->result();
  bool replaced = false;
  for (auto& p : appPresets_) {
    if (p.id != preset.id) continue;
    p = preset;
    replaced = true;
  }
  // An edited preset that has been deleted from the list in the meantime is added again at the
  // end.
  if (!replaced) appPresets_.push_back(preset);
  services::AppActionEvents::SplitRuleArgs args;
  if (entrySet()) args.serviceId = config_.entryServiceId;
  args.targetType = "apps";
  args.count = static_cast<int>(preset.packages.size());
  // The event goes by how the editor was opened, not by whether an entry was replaced.
  services::AppActionEvents::splitRule(existing ? "app_preset_updated" : "app_preset_created",
                                       args);
  Q_EMIT changed();
}

void LocationSplitPageModel::openBlockedSites() {
  // The signal goes out even without a push function; only opening the page depends on one.
  Q_EMIT blockedSitesRequested();
  if (push_) async::detach(openBlockedSitesPage(true));
}

// Returns the user's domain that touches a protected one, not the protected name, so a message can
// point to the entry typed. Only the config's own presets are searched, and for other ids there is
// no result.
std::optional<std::string> LocationSplitPageModel::protectedTarget(
    const std::string& presetId) const {
  for (const auto& p : config_.presets) {
    if (p.id != presetId) continue;
    for (const auto& domain : p.domains)
      for (const auto& guarded : splitProtectedDomains())
        if (split::domainCovers(domain, guarded)) return domain;
  }
  return std::nullopt;
}

const std::vector<std::string>& splitProtectedDomains() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  static const std::vector<std::string> domains{"tolvanvpn.com", "api.tolvanvpn.net",
                                                "api.tolvan.app"};
  return domains;
}

QString locationSplitErrorText(const std::exception& error) {
  const QString text = QString::fromUtf8(error.what());
  // State errors get a prefix: "Invalid split tunneling response" is shown as "Bad state: Invalid
  // split tunneling response". Other errors show their plain text.
  if (dynamic_cast<const services::StateError*>(&error) != nullptr)
    return QStringLiteral("Bad state: ") + text;
  return text;
}

namespace {

// The reader openLocationSplitRoutes falls back on when its caller passes none.
async::Task<services::DataOrFailure<std::vector<models::ActiveService>>> splitReadServices(
    services::ScopePtr scope, std::function<bool()> isCurrent) {
  co_return co_await MyAPI::getActiveServices(std::move(scope), true, std::move(isCurrent));
}

}  // namespace

async::Task<std::optional<models::LocationSplitConfig>> openLocationSplitRoutes(
    PagePush push, std::function<bool()> isCurrent, services::ScopePtr scope, ServicesRead read,
    std::function<void(models::LocationSplitConfig&)> prepare) {
  using Result = std::optional<models::LocationSplitConfig>;
  // Called without a null test, so isCurrent must be set here, although the model accepts an empty
  // one. It is asked again after each of the three reads, and a page that is no longer wanted ends
  // with an empty result, not with an error.
  if (!isCurrent()) co_return Result();
  const Json configReply = co_await MyAPI::locationSplitRequest(QString(), scope, isCurrent);
  // A reply without "data" gives a null value, which fails the object test below and is thrown as
  // an error instead of being read as an empty config.
  const Json configData = configReply.value("data", Json());
  if (!configData.is_object()) throw services::StateError("Invalid split tunneling response");
  models::LocationSplitConfig config = models::LocationSplitConfig::fromJson(configData);
  if (!isCurrent()) co_return Result();
  const Json presetsReply =
      co_await MyAPI::locationSplitRequest(QStringLiteral("/presets"), scope, isCurrent);
  const Json presetList = presetsReply.value("data", Json());
  if (!presetList.is_array()) throw models::JsonFormatError("split presets: not a list");
  std::vector<models::TrafficPreset> presets;
  for (const Json& p : presetList) presets.push_back(models::TrafficPreset::fromJson(p));
  if (!isCurrent()) co_return Result();
  if (!read) read = splitReadServices;
  const services::DataOrFailure<std::vector<models::ActiveService>> services =
      co_await read(scope, isCurrent);
  if (services.message) throw services::StateError(services.message->toStdString());
  if (!isCurrent()) co_return Result();
  // Taken before prepare can set an entry. If split was off and prepare turns it on, the model
  // still sees an empty entry at opening and clears a "direct" rest, so that the user has to
  // choose.
  const std::string entryAtOpen = config.entryServiceId;
  if (prepare) prepare(config);
  auto model = std::make_shared<LocationSplitPageModel>(
      config, services.data.value_or(std::vector<models::ActiveService>{}), std::move(presets),
      entryAtOpen, scope, isCurrent, push);
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/LocationSplitPage.qml")),
                {{"model", QVariant::fromValue<QObject*>(model.get())}}};
  const QVariant popped = co_await push(kLocationSplitRoute, std::move(page));
  // Closing the page without a true result, which includes a null one, counts as nothing saved.
  // The local share of the model keeps it alive for the read of saved() that follows.
  if (!popped.toBool()) co_return Result();
  co_return model->saved();
}

}  // namespace tolvan::app
