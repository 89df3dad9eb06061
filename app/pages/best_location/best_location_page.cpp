/*
 * Turns the outcome of a location test into view models for a QML page, and the user's choices
 * into callbacks for the opener. The shared controller measures and holds the results, the picked
 * legs and the custom rows; this class holds the setup, the toggles and the open pick sheet.
 * Static rules work out pairs, fits and options, and the getters run them afresh on each read, so
 * a change of state needs no refresh beyond emitting changed. Background loads are matched to the
 * present inputs by generation numbers, and a final choice runs a callback and then asks for the
 * page to close.
 */
#include "app/pages/best_location/best_location_page.h"

#include <QDebug>
#include <algorithm>
#include <map>

#include "app/features/best_location/location_rtt_label.h"
#include "app/localization/app_locale.h"
#include "app/localization/plural_form.h"
#include "app/localization/translations.h"
#include "app/services/location_rtt_cache.h"
#include "app/services/speed_test_gate.h"

namespace tolvan::app {

using best_location::BestLocationMode;
using best_location::BestLocationPhase;
using best_location::BestLocationResult;
using best_location::CustomExitRow;
using best_location::DownloadStage;
using best_location::LocationLatency;
using namespace std::chrono;

namespace {

QString pageQs(const std::string& s) {
  return QString::fromStdString(s);
}

// Keeps a missing answer apart from a latency of 0, which latencyColor would otherwise rank among
// the fastest.
std::optional<int> msOf(const LocationLatency& e) {
  return e.latency ? std::optional(e.ms()) : std::nullopt;
}

QString msText(const LocationLatency& e) {
  return e.latency ? app::tr(QStringLiteral("best_location_ms"), {{"ms", e.ms()}})
                   : app::tr(QStringLiteral("best_location_no_answer"));
}

// An unknown word gets the general failure text, and so does the empty one that summary passes
// when a failed download names no error.
QString speedFailureText(const std::string& word) {
  if (word == "busy") return app::tr(QStringLiteral("speed_point_busy"));
  if (word == "rate_limited") return app::tr(QStringLiteral("speed_try_later"));
  if (word == "connection_failed") return app::tr(QStringLiteral("speed_connection_failed"));
  if (word == "short_sample") return app::tr(QStringLiteral("speed_short_sample"));
  return app::tr(QStringLiteral("speed_measurement_failed"));
}

}  // namespace

// Reads the country from the response's "data" object. A response that is absent or no object, a
// missing or non-string code and a code not two characters long all end as no country. With
// home_country " DE " and no name the result is code "de" and name "DE", so the name is not left
// empty.
std::optional<DirectCountry> DirectCountry::fromResponse(
    const std::optional<http::Json>& response) {
  if (!response || !response->is_object()) return std::nullopt;
  const http::Json data = response->value("data", http::Json());
  if (!data.is_object()) return std::nullopt;
  const auto text = [&](const char* key) {
    const auto it = data.find(key);
    return it != data.end() && it->is_string() ? pageQs(it->get<std::string>()).trimmed()
                                               : QString();
  };
  const QString code = text("home_country").toLower();
  if (code.size() != 2) return std::nullopt;
  const QString name = text("home_country_name");
  return DirectCountry{code, name.isEmpty() ? code.toUpper() : name};
}

BestLocationPageState::BestLocationPageState(QObject* parent) : QObject(parent) {
  // One line per view, mode or full-check change: what a user sees, in the program's output.
  connect(this, &BestLocationPageState::changed, this, [this] {
    QString shown =
        QStringLiteral("view=%1 mode=%2 full=%3 setup=%4")
            .arg(view(), modeName(), fullCheck() ? "true" : "false", setup_ ? "ready" : "pending");
    if (view() == QLatin1String("pair")) {
      // currentPair reads the controller without a check. That holds here because view answers
      // "pair" only when there is one.
      const BestLocationPair p = currentPair();
      shown += QStringLiteral(" entry=%1 exit=%2")
                   .arg(p.entry ? pageQs(p.entry->package.id) : QString(),
                        p.exit ? pageQs(p.exit->package.id) : QString());
    }
    // changed also fires for things this line does not show, such as typing in the pick sheet, so
    // a line equal to the last one printed is dropped.
    if (shown == tracedView_) return;
    tracedView_ = shown;
    qDebug().noquote() << QStringLiteral("[BEST LOCATION] ") + shown;
  });
}

BestLocationPageState::~BestLocationPageState() {
  *life_ = false;
  dispose();
}

QVariant BestLocationPageState::inputs() const {
  return QVariant::fromValue(in_);
}

void BestLocationPageState::setInputs(const QVariant& value) {
  // A QVariant that holds something else converts to a null pointer, which the overload below
  // takes as having no inputs.
  setInputs(value.value<std::shared_ptr<BestLocationPageInputs>>());
}

// New inputs around the same controller only swap the callbacks and defaults; the loaded setup,
// the listeners and the toggles stay. A different controller unhooks the old one, forgets what was
// loaded and loads again. Null inputs, or inputs without a controller, leave the page unhooked,
// and view then answers "intro".
void BestLocationPageState::setInputs(std::shared_ptr<BestLocationPageInputs> inputs) {
  if (in_ && inputs && in_->controller == inputs->controller) {
    in_ = std::move(inputs);
    return;
  }
  detach();
  in_ = std::move(inputs);
  if (!in_ || !in_->controller) return;
  // Raising both numbers makes loads begun for the former inputs drop their answers. Each loader
  // raises its number once more when it starts and remembers that value.
  ++setupGen_;
  ++homeGen_;
  setup_.reset();
  homeCountry_.reset();
  setupFailed_ = false;
  homeDirect_ = true;
  attach();
  async::detach(loadHome());
  async::detach(loadSetup());
  Q_EMIT changed();
}

void BestLocationPageState::attach() {
  // detach leaves the gate alone, so a page that changes controllers comes through here again
  // while still holding it. The flag keeps one enter matched to one leave in dispose.
  if (!gateHeld_) {
    services::SpeedTestGate::enterBestLocation();
    gateHeld_ = true;
  }
  // Controller changes are passed on as this object's own changed signal, which is what makes QML
  // read the getters again during a test.
  controllerConnection_ =
      connect(in_->controller.get(), &best_location::BestLocationController::changed, this,
              &BestLocationPageState::changed);
  const std::shared_ptr<bool> life = life_;
  rttListener_ = services::LocationRttCache::changes().addListener([this, life](const int&) {
    if (*life) Q_EMIT changed();
  });
  async::detach(services::LocationRttCache::load());
}

void BestLocationPageState::detach() {
  if (controllerConnection_) disconnect(controllerConnection_);
  controllerConnection_ = {};
  // Zero stands for no listener. Resetting it, like the connection above, makes a second detach do
  // nothing.
  if (rttListener_) services::LocationRttCache::changes().removeListener(rttListener_);
  rttListener_ = 0;
}

// May run more than once, as the destructor calls it again: the gate flag, the cleared connection
// and the zeroed listener make the repeated steps harmless.
void BestLocationPageState::dispose() {
  if (gateHeld_) {
    services::SpeedTestGate::leaveBestLocation();
    gateHeld_ = false;
  }
  // Unhooking comes before the cancel, so signals the controller sends while stopping no longer
  // reach a page that is closing.
  detach();
  // Closing the page while measuring stops the test; finished results stay for the opener.
  if (in_ && in_->controller && in_->controller->phase() == BestLocationPhase::measuring)
    in_->controller->cancel();
}

// Loads the setup through the opener's callback. No callback, an exception and an empty result all
// end the same way, with setup_ empty and setupFailed_ set, which setupStatus reports as an error
// and retrySetup can clear.
async::Task<> BestLocationPageState::loadSetup() {
  const int gen = ++setupGen_;
  const std::shared_ptr<bool> life = life_;
  std::optional<BestLocationSetup> loaded;
  if (in_ && in_->prepareSetup) {
    try {
      auto prepare = in_->prepareSetup();
      loaded = co_await std::move(prepare);
    } catch (const std::exception& e) {
      qDebug().noquote() << "[best_location] setup failed:" << e.what();
    }
  }
  // The order matters: the life flag is the only thing that may be read if the page was destroyed
  // during the wait. Then the generation drops an answer overtaken by a newer load, and the last
  // checks drop one whose controller is no longer current.
  if (!*life || gen != setupGen_ || !in_ || !in_->controller->isCurrent()) co_return;
  setup_ = std::move(loaded);
  setupFailed_ = !setup_;
  Q_EMIT changed();
}

// Works like loadSetup, except that a failure is silent: homeCountry_ stays empty and homeCountry
// falls back to the country that came with the setup.
async::Task<> BestLocationPageState::loadHome() {
  const int gen = ++homeGen_;
  const std::shared_ptr<bool> life = life_;
  std::optional<DirectCountry> loaded;
  if (in_ && in_->loadHome) {
    try {
      auto load = in_->loadHome();
      loaded = co_await std::move(load);
    } catch (...) {
    }
  }
  if (!*life || gen != homeGen_ || !in_ || !in_->controller->isCurrent()) co_return;
  homeCountry_ = std::move(loaded);
  Q_EMIT changed();
}

void BestLocationPageState::retrySetup() {
  if (!in_) return;
  // Clearing both before the signal brings the status text back to "preparing" at once. The home
  // country known so far stays until its new load answers.
  setupFailed_ = false;
  setup_.reset();
  Q_EMIT changed();
  async::detach(loadHome());
  async::detach(loadSetup());
}

// --- rules

QString BestLocationPageState::latencyColor(std::optional<int> ms) {
  // Both limits are inclusive: 60 takes the first colour, 61 and 150 the second, 151 and a missing
  // latency the third.
  if (ms && *ms <= 60) return QStringLiteral("#4CD08A");
  if (ms && *ms <= 150) return QStringLiteral("#E6B84D");
  return QStringLiteral("#789BDD");
}

// Finds a location the user owns that missed the top list but comes close to it. Only the first
// owned entry that answered outside the client's own country is considered, so the order of
// outcome.entries decides which one that is. If it is already in the top list the result is empty,
// because choices marks it as owned there.
std::optional<LocationLatency> BestLocationPageState::ownedFit(const BestLocationResult& outcome,
                                                               const std::set<std::string>& owned) {
  const std::vector<LocationLatency> top = outcome.topAbroad();
  if (owned.empty() || top.empty()) return std::nullopt;
  std::optional<LocationLatency> candidate;
  for (const LocationLatency& e : outcome.entries) {
    if (!e.latency || !owned.count(e.package.id)) continue;
    if (outcome.clientCountryId && e.country.id == *outcome.clientCountryId) continue;
    candidate = e;
    break;
  }
  if (!candidate) return std::nullopt;
  for (const LocationLatency& t : top)
    if (t.package.id == candidate->package.id) return std::nullopt;
  const double best = top.front().ms();
  // The allowance is 40 ms or half the best latency, whichever is more: a best of 50 accepts up to
  // 90, a best of 120 up to 180.
  if (candidate->ms() <= best + std::max(40.0, best / 2.0)) return candidate;
  return std::nullopt;
}

// Picks the entry leg: the best entry, unless an owned one is close enough to be reused. The owned
// set is also empty while the user asks for new locations, and then the best entry wins outright.
std::optional<LocationLatency> BestLocationPageState::entryFor(const BestLocationResult& outcome,
                                                               const std::set<std::string>& owned) {
  const std::optional<LocationLatency> best = outcome.bestEntry();
  if (!best) return std::nullopt;
  if (owned.empty()) return best;
  // The allowance is 25 ms or a third of the best latency, whichever is more: a best of 30 gives a
  // limit of 55, a best of 90 a limit of 120.
  const double limit = best->ms() + std::max(25.0, best->ms() / 3.0);
  for (const LocationLatency& e : outcome.entries)
    if (e.latency && owned.count(e.package.id)) {
      if (e.ms() <= limit) return e;
      // Only the first owned entry that answered is tried; once it is over the limit, later ones
      // are not looked at.
      break;
    }
  return best;
}

// Lists up to four exit candidates, one per country, leaving out the entry's country and the
// client's own. Three passes set the rank: locations that answered, then silent but recommended
// countries, then the other silent ones. With two answering countries and three recommended silent
// ones, the list is the two followed by the first two of the three.
std::vector<LocationLatency> BestLocationPageState::exitsFrom(const BestLocationResult& outcome,
                                                              const LocationLatency& entry) {
  std::vector<LocationLatency> out;
  std::set<std::string> countries;
  // The set of countries is shared by the passes, so a country listed for an answering location
  // does not come back for a silent one.
  const auto allowed = [&](const LocationLatency& e) {
    return e.country.id != entry.country.id &&
           !(outcome.clientCountryId && e.country.id == *outcome.clientCountryId) &&
           !countries.count(e.country.id);
  };
  const auto take = [&](auto keep) {
    for (const LocationLatency& e : outcome.entries) {
      // This leaves only the current pass; a later pass meets the same full list and stops at its
      // first entry.
      if (out.size() >= 4) return;
      if (keep(e) && allowed(e)) {
        countries.insert(e.country.id);
        out.push_back(e);
      }
    }
  };
  take([](const LocationLatency& e) { return e.latency.has_value(); });
  take([](const LocationLatency& e) { return !e.latency && e.country.recommended; });
  take([](const LocationLatency& e) { return !e.latency && !e.country.recommended; });
  return out;
}

// Works out everything the pair view shows and takePair hands over, each step resting on the one
// before: entry, exit, further exits, custom exits, then what is new and what must be bought. The
// user's picks go first, and a pick that no longer fits the outcome gives way to the computed
// choice. Without an entry the result stays empty.
BestLocationPair BestLocationPageState::pairOf(const BestLocationResult& outcome,
                                               const std::set<std::string>& owned,
                                               const std::optional<std::string>& entryId,
                                               const std::optional<std::string>& exitId,
                                               const std::set<std::string>& extraExits,
                                               const std::vector<CustomExitRow>& rows) {
  BestLocationPair p;
  const auto byId = [&](const std::string& id) -> std::optional<LocationLatency> {
    for (const LocationLatency& e : outcome.entries)
      if (e.package.id == id) return e;
    return std::nullopt;
  };
  // A picked entry counts only if it answered the test. A picked exit below needs no latency, just
  // a package other than the entry's.
  if (entryId)
    if (auto e = byId(*entryId); e && e->latency) p.entry = e;
  if (!p.entry) p.entry = entryFor(outcome, owned);
  if (!p.entry) return p;
  const std::vector<LocationLatency> candidates = exitsFrom(outcome, *p.entry);
  if (exitId && *exitId != p.entry->package.id) p.exit = byId(*exitId);
  if (!p.exit)
    for (const LocationLatency& c : candidates)
      if (c.package.id != p.entry->package.id) {
        p.exit = c;
        break;
      }
  std::vector<LocationLatency> others;
  // Seeding the set with the entry keeps it out of the exits. The chosen exit goes in first, so
  // others[0] is the exit and the rest are alternatives.
  std::set<std::string> seen{p.entry->package.id};
  if (p.exit && seen.insert(p.exit->package.id).second) others.push_back(*p.exit);
  for (const LocationLatency& c : candidates)
    if (seen.insert(c.package.id).second) others.push_back(c);
  // Starts at 1 to skip the exit and stops after three. With candidates A, B, C, D and a picked
  // exit X, others is X, A, B, C, D and further is A, B, C.
  if (others.size() >= 2)
    for (size_t i = 1; i < others.size() && i < 4; ++i) p.further.push_back(others[i]);
  std::vector<LocationLatency> ticked;
  // Ticks are kept by location, not package id, and count only while that location is among the
  // further exits; a tick on one that has dropped out of the list adds nothing.
  for (const LocationLatency& f : p.further)
    if (extraExits.count(f.package.location.value_or(""))) ticked.push_back(f);
  for (const CustomExitRow& row : rows) {
    // A row still missing its country or exit is passed over, so a half-filled rule neither routes
    // anything nor adds to the purchase. A row whose package is not in the outcome is dropped as
    // well.
    if (!row.countryCode || !row.exitPackageId) continue;
    if (auto e = byId(*row.exitPackageId)) p.customExits.push_back({pageQs(*row.countryCode), *e});
  }
  // Merges exit, ticked and custom exits in that order, without repeats. A rule that points at the
  // entry stays in customExits but adds no new exit.
  std::set<std::string> added{p.entry->package.id};
  const auto addExit = [&](const LocationLatency& e) {
    if (added.insert(e.package.id).second) p.newExits.push_back(e);
  };
  if (p.exit) addExit(*p.exit);
  for (const LocationLatency& e : ticked) addExit(e);
  for (const BestLocationExit& c : p.customExits) addExit(c.location);
  // With an owned entry E, a new exit X and rules leading to X and Y, newExits is X, Y and, if
  // neither is owned, toBuy is X, Y. An empty owned set puts the entry and all new exits on the
  // list.
  if (!owned.count(p.entry->package.id)) p.toBuy.push_back(*p.entry);
  for (const LocationLatency& e : p.newExits)
    if (!owned.count(e.package.id)) p.toBuy.push_back(e);
  return p;
}

// Maps a count to one of four translation keys. Exactly 1 takes "one" in any language, "two"
// shares the "few" text, and a form without a key of its own, such as "zero", ends at "other".
QString BestLocationPageState::buyLabelKey(int n, const QString& locale) {
  QString form = n == 1 ? QStringLiteral("one") : pluralForm(locale, n);
  if (form == QLatin1String("two")) form = QStringLiteral("few");
  if (form != QLatin1String("one") && form != QLatin1String("few") && form != QLatin1String("many"))
    form = QStringLiteral("other");
  return QStringLiteral("best_location_buy_n.") + form;
}

// One more than the highest id in use: rows 1 and 3 give 4, no rows give 1. After the highest row
// is removed its number comes back, so no row id may be kept past removal; removeRule closes a
// sheet opened for that row for this reason.
int BestLocationPageState::nextRowId(const std::vector<CustomExitRow>& rows) {
  int top = 0;
  for (const CustomExitRow& r : rows) top = std::max(top, r.id);
  return top + 1;
}

// Lists the countries a rule row may take. A country used by another row is left out, which keeps
// one rule per country, while the row's own country stays on offer so that it can be shown as
// selected.
std::vector<RuleCountry> BestLocationPageState::rowCountries(
    const std::vector<CustomExitRow>& rows, int rowId,
    const std::vector<RuleCountry>& ruleCountries, const std::optional<QString>& homeCode) {
  std::vector<RuleCountry> out;
  for (const RuleCountry& c : ruleCountries) {
    bool used = false;
    for (const CustomExitRow& r : rows)
      if (r.id != rowId && r.countryCode && pageQs(*r.countryCode) == c.code) used = true;
    if (used) continue;
    // Home codes are kept in lower case, so "de" must become "DE" to match a rule country's code.
    if (homeCode && c.code == homeCode->toUpper()) continue;
    out.push_back(c);
  }
  return out;
}

// --- derived state

BestLocationMode BestLocationPageState::mode() const {
  // The page's own choice comes first, then the mode the controller remembers, then the default
  // given with the inputs.
  if (mode_) return *mode_;
  if (in_ && in_->controller && in_->controller->mode()) return *in_->controller->mode();
  return in_ ? in_->initialMode : BestLocationMode::entryAndExit;
}

// Empty before the setup has arrived and while the user asks for new locations. As the rules and
// isOwned all go through here, that one flag also takes away the owned badges and puts owned
// packages back on the purchase list.
std::set<std::string> BestLocationPageState::owned() const {
  if (ignoreOwned_ || !setup_) return {};
  return setup_->owned;
}

bool BestLocationPageState::isOwned(const LocationLatency& e) const {
  return owned().count(e.package.id) > 0;
}

// Takes the home loader's answer, or else the setup's. If the controller's list has the country,
// matched by its flag code, the name comes from there in the app's language; otherwise the name
// that was loaded is used.
std::optional<DirectCountry> BestLocationPageState::homeCountry() const {
  if (!in_ || !in_->controller->isCurrent()) return std::nullopt;
  std::optional<DirectCountry> home = homeCountry_;
  if (!home && setup_) home = setup_->home;
  if (!home) return std::nullopt;
  for (const models::VpnCountry& c : in_->controller->countries())
    if (pageQs(c.flag).toLower() == home->code.toLower()) {
      const QString name = pageQs(c.displayName(AppLocale::code().toStdString()));
      return DirectCountry{home->code.toLower(), name};
    }
  return home;
}

// homeDirect_ is set to true for a new controller even before a country is known, so callbacks
// must be given this combined value rather than the bare switch.
bool BestLocationPageState::homeDirectOn() const {
  return homeDirect_ && homeCountry().has_value();
}

// The city is named in the app's language if possible, else by the first name listed, else by the
// location code. With none of these the label is the country alone, without the dot.
QString BestLocationPageState::labelOf(const LocationLatency& e) const {
  const std::string lang = AppLocale::code().toStdString();
  QString city;
  const auto names = e.package.displayCityNames();
  for (const auto& n : names)
    if (n.lang == lang) city = pageQs(n.name);
  if (city.isEmpty() && !names.empty()) city = pageQs(names.front().name);
  if (city.isEmpty()) city = pageQs(e.package.location.value_or(""));
  const QString country = pageQs(e.country.displayName(lang));
  return city.isEmpty() ? country : country + QStringLiteral(" · ") + city;
}

// The common shape of a location row. Callers such as choices and pairCard replace the key and add
// fields of their own.
QVariantMap BestLocationPageState::rowOf(const LocationLatency& e) const {
  return {{"key", pageQs(e.package.location.value_or(e.package.id))},
          {"label", labelOf(e)},
          {"flag", pageQs(e.country.flag).toLower()},
          {"ms", msText(e)},
          {"color", latencyColor(msOf(e))},
          {"owned", isOwned(e)}};
}

BestLocationPair BestLocationPageState::currentPair() const {
  const auto& c = *in_->controller;
  return pairOf(c.outcome(), owned(), c.entryId, c.exitId, extraExits_, c.customRows);
}

QString BestLocationPageState::view() const {
  if (!in_ || !in_->controller) return QStringLiteral("intro");
  const auto& c = *in_->controller;
  switch (c.phase()) {
    case BestLocationPhase::intro:
      return QStringLiteral("intro");
    case BestLocationPhase::measuring:
      return c.stage() ? QStringLiteral("download") : QStringLiteral("measuring");
    case BestLocationPhase::failed:
      return QStringLiteral("failed");
    case BestLocationPhase::done:
      break;
  }
  // A finished test still waits for the setup, since what the user owns decides the entry, the
  // badges and the purchase list.
  if (!setup_) return QStringLiteral("preparing");
  if (mode() == BestLocationMode::entryAndExit) return QStringLiteral("pair");
  const BestLocationResult outcome = c.outcome();
  // Single mode falls back to the pair view when there is no location abroad to choose from but an
  // entry was found.
  if (outcome.topAbroad().empty() && entryFor(outcome, owned())) return QStringLiteral("pair");
  return QStringLiteral("single");
}

QString BestLocationPageState::modeName() const {
  return mode() == BestLocationMode::single ? QStringLiteral("single") : QStringLiteral("pair");
}

bool BestLocationPageState::fullCheck() const {
  return in_ && in_->controller && in_->controller->fullCheck();
}

bool BestLocationPageState::running() const {
  return in_ && in_->controller && in_->controller->running();
}

QString BestLocationPageState::startLabel() const {
  // While a run is still going, start and retry return without doing anything, so the label says
  // that it is stopping instead of inviting a press.
  if (running()) return app::tr(QStringLiteral("speed_stopping"));
  return fullCheck() ? app::tr(QStringLiteral("speed_start"))
                     : app::tr(QStringLiteral("best_location_start"));
}

double BestLocationPageState::progress() const {
  // No locations are known before a test has begun; returning 0 avoids a division by zero.
  if (!in_ || !in_->controller || in_->controller->locations() == 0) return 0;
  return double(in_->controller->completed()) / in_->controller->locations();
}

QString BestLocationPageState::measuringSubtitle() const {
  return app::tr(mode() == BestLocationMode::single
                     ? QStringLiteral("best_location_measuring_single")
                     : QStringLiteral("best_location_measuring_pair"));
}

QString BestLocationPageState::progressText() const {
  if (!in_ || !in_->controller) return {};
  return app::tr(QStringLiteral("best_location_progress"),
                 {{"done", in_->controller->completed()}, {"total", in_->controller->locations()}});
}

QVariantList BestLocationPageState::rows() const {
  QVariantList out;
  if (!in_ || !in_->controller) return out;
  std::vector<LocationLatency> sorted = in_->controller->results();
  // Answered locations go first, then the lower latency. Deciding on the answer alone when only
  // one side has it keeps a silent location from being ranked by its number. Only the first seven
  // are shown.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const LocationLatency& a, const LocationLatency& b) {
                     if (a.latency.has_value() != b.latency.has_value())
                       return a.latency.has_value();
                     return a.ms() < b.ms();
                   });
  for (size_t i = 0; i < sorted.size() && i < 7; ++i) out << rowOf(sorted[i]);
  return out;
}

QVariantMap BestLocationPageState::download() const {
  if (!in_ || !in_->controller || !in_->controller->stage()) return {};
  const auto& c = *in_->controller;
  const DownloadStage stage = *c.stage();
  const bool moving = stage == DownloadStage::downloading;
  QString speed = QStringLiteral("—");
  // Until some time has passed the speed stays a dash, since the division would be by zero.
  if (c.stageElapsed().count() > 0)
    speed =
        QString::number(double(c.stageBytes()) * 8.0 / double(c.stageElapsed().count()), 'f', 1) +
        QLatin1Char(' ') + app::tr(QStringLiteral("speed_unit"));
  const QString amount =
      QString::number(double(c.stageBytes()) / 1048576.0, 'f', 1) + QStringLiteral(" MiB · ") +
      QString::number(duration_cast<seconds>(c.stageElapsed()).count()) + QStringLiteral(" s");
  // The bar is full at 65011712 bytes, which is 62 MiB, and the clamp holds it there: 31 MiB shows
  // as 0.5, and 70 MiB still as 1.
  return {{"stage", app::tr(best_location::stageKey(stage))},
          {"moving", moving},
          {"speed", speed},
          {"amount", amount},
          {"progress", std::clamp(double(c.stageBytes()) / 65011712.0, 0.0, 1.0)},
          {"locations", app::tr(QStringLiteral("speed_locations"),
                                {{"done", c.downloadsDone()}, {"total", c.downloadTargets()}})},
          {"label", c.measuring() ? labelOf(*c.measuring()) : QString()}};
}

QVariantMap BestLocationPageState::summary() const {
  if (!fullCheck()) return {{"shown", false}};
  QVariantList rows;
  bool anyValid = false;
  for (const LocationLatency& e : in_->controller->outcome().entries) {
    if (!e.download) continue;
    const bool valid = e.download->valid();
    // One valid download is enough to clear the fallback mark. A test with no download results at
    // all also reports it, with an empty list of rows.
    anyValid = anyValid || valid;
    // The colour tells success from failure and does not grade the speed: a valid result borrows
    // the colour of 0 ms, a failed one that of a missing latency.
    rows << QVariantMap{
        {"label", labelOf(e)},
        {"text", valid ? QString::number(*e.download->mbps(), 'f', 1) + QLatin1Char(' ') +
                             app::tr(QStringLiteral("speed_unit"))
                       : speedFailureText(e.download->error.value_or(""))},
        {"color", valid ? latencyColor(0) : latencyColor(std::nullopt)}};
  }
  return {{"shown", true}, {"rows", rows}, {"fallback", !anyValid}};
}

QVariantList BestLocationPageState::choices() const {
  QVariantList out;
  if (!in_ || !in_->controller) return out;
  const std::vector<LocationLatency> top = in_->controller->outcome().topAbroad();
  for (size_t i = 0; i < top.size(); ++i) {
    QVariantMap row = rowOf(top[i]);
    // The list keeps the order of topAbroad, because pickChoice takes a position in that same
    // list, counted from 0; the rank shown counts from 1. An owned location shows the owned badge
    // even when it is the fastest.
    row["key"] =
        QStringLiteral("best-location-choice-") + pageQs(top[i].package.location.value_or(""));
    row["rank"] = int(i + 1);
    row["badge"] = isOwned(top[i]) ? app::tr(QStringLiteral("best_location_already_yours"))
                   : i == 0        ? app::tr(QStringLiteral("best_location_fastest"))
                                   : QString();
    out << row;
  }
  return out;
}

QVariantMap BestLocationPageState::ownedFitCard() const {
  if (!in_ || !in_->controller) return {{"shown", false}};
  const auto fit = ownedFit(in_->controller->outcome(), owned());
  if (!fit) return {{"shown", false}};
  QVariantMap m = rowOf(*fit);
  m["shown"] = true;
  return m;
}

QVariantMap BestLocationPageState::pairCard() const {
  if (!in_ || !in_->controller) return {{"shown", false}};
  const BestLocationPair p = currentPair();
  if (!p.entry) return {{"shown", false}};
  QVariantList further;
  for (const LocationLatency& f : p.further) {
    QVariantMap row = rowOf(f);
    row["key"] = QStringLiteral("best-location-extra-") + pageQs(f.package.location.value_or(""));
    row["location"] = pageQs(f.package.location.value_or(""));
    row["ticked"] = extraExits_.count(f.package.location.value_or("")) > 0;
    further << row;
  }
  // The count drives the button: with 0 to buy it offers to use the owned pair, otherwise it names
  // the number of locations to buy.
  const int n = static_cast<int>(p.toBuy.size());
  // While ignoreOwned_ is set both of these are false, so the toggle's condition below must
  // include the flag itself, or the user could not switch back.
  const bool entryOwned = isOwned(*p.entry);
  const bool exitOwned = p.exit && isOwned(*p.exit);
  // Each leg: its title, its hint and the key of its change pill, named by the title.
  const auto leg = [this](const LocationLatency& e, const char* title, const char* hint) {
    QVariantMap row = rowOf(e);
    const QString titleText = app::tr(QString::fromLatin1(title));
    row["title"] = titleText;
    row["hint"] = app::tr(QString::fromLatin1(hint));
    row["changeKey"] = QStringLiteral("best-location-change-") + titleText;
    row["change"] = app::tr(QStringLiteral("best_location_change"));
    return row;
  };
  return {{"shown", true},
          {"entry", leg(*p.entry, "best_location_entry", "best_location_entry_hint")},
          {"exit", p.exit ? QVariant(leg(*p.exit, "best_location_exit", "best_location_exit_hint"))
                          : QVariant()},
          {"further", further},
          {"buttonShown", p.exit.has_value()},
          {"button", n > 0 ? app::tr(buyLabelKey(n, Translations::instance().locale()),
                                     {{"count", QString::number(n)}})
                           : app::tr(QStringLiteral("best_location_use_mine"))},
          {"buttonKey", n > 0 ? QStringLiteral("best-location-take-pair")
                              : QStringLiteral("best-location-use-owned-pair")},
          {"ownedToggleShown", ignoreOwned_ || entryOwned || exitOwned},
          {"ownedToggle", ignoreOwned_ ? app::tr(QStringLiteral("best_location_use_my_vpns"))
                                       : app::tr(QStringLiteral("best_location_take_new"))}};
}

QVariantMap BestLocationPageState::homeCard() const {
  // Asks for the country and not for homeDirectOn, so the card stays in view after the switch is
  // turned off and can be turned on again.
  const auto home = homeCountry();
  if (!home) return {{"shown", false}};
  return {{"shown", true},
          {"on", homeDirect_},
          // A code of two letters has a flag; anything else leaves its place empty.
          {"flag", home->code.size() == 2 ? home->code : QString()},
          {"name", home->name},
          {"text", app::tr(homeDirect_ ? QStringLiteral("best_location_home_note")
                                       : QStringLiteral("best_location_home_note_off"),
                           {{"country", home->name}})},
          {"title", app::tr(QStringLiteral("best_location_home_title"))},
          {"badge", app::tr(QStringLiteral("best_location_home_badge"))},
          {"body", app::tr(QStringLiteral("best_location_home_body"), {{"country", home->name}})}};
}

bool BestLocationPageState::setupFailureNoticed() const {
  return setupFailed_ && in_ && in_->controller && in_->controller->isCurrent();
}

QString BestLocationPageState::setupStatus() const {
  if (setup_) return {};
  return setupFailed_ ? app::tr(QStringLiteral("services_invalid_response"))
                      : app::tr(QStringLiteral("best_location_preparing"));
}

// --- the user's steps

void BestLocationPageState::setMode(const QString& mode) {
  if (!in_) return;
  // Any word other than "single" means the pair mode. The choice is kept here, where it takes
  // precedence in mode, and in the controller, where another page with the same controller finds
  // it.
  const BestLocationMode m =
      mode == QLatin1String("single") ? BestLocationMode::single : BestLocationMode::entryAndExit;
  mode_ = m;
  in_->controller->setMode(m);
  Q_EMIT changed();
}

void BestLocationPageState::setFullCheck(bool on) {
  // Ignored during a run, so the kind of test does not change halfway.
  if (in_ && !running()) in_->controller->setFullCheck(on);
}

void BestLocationPageState::start() {
  if (!in_ || running()) return;
  // Hands the default mode to a controller that has none yet, so the run does not begin without
  // one. A mode set earlier is left as it is.
  if (!in_->controller->mode()) in_->controller->setMode(mode());
  const std::shared_ptr<best_location::BestLocationController> c = in_->controller;
  // The controller is a parameter and not a capture: parameters are copied into the coroutine's
  // frame, while captures would vanish with this temporary lambda at the first wait. The frame
  // then keeps the controller alive even if the page goes away during the run.
  async::detach([](std::shared_ptr<best_location::BestLocationController> c) -> async::Task<> {
    try {
      auto run = c->start(true);
      co_await std::move(run);
    } catch (const std::exception& e) {
      qDebug().noquote() << "[best_location] the test failed:" << e.what();
    }
  }(c));
  Q_EMIT changed();
}

void BestLocationPageState::retry() {
  if (!in_ || running()) return;
  const std::shared_ptr<best_location::BestLocationController> c = in_->controller;
  // Passes the controller as a parameter for the same reason as start, but leaves the mode alone
  // and gives the controller false where start gives true.
  async::detach([](std::shared_ptr<best_location::BestLocationController> c) -> async::Task<> {
    try {
      auto run = c->start(false);
      co_await std::move(run);
    } catch (const std::exception& e) {
      qDebug().noquote() << "[best_location] the test failed:" << e.what();
    }
  }(c));
}

void BestLocationPageState::cancelSpeed() {
  if (in_) in_->controller->cancel();
}

void BestLocationPageState::pickChoice(int index) {
  if (!in_) return;
  const std::vector<LocationLatency> top = in_->controller->outcome().topAbroad();
  // The outcome may have changed since the row was drawn, so a position past the present list is
  // ignored and the page stays open.
  if (index < 0 || index >= int(top.size())) return;
  const LocationLatency e = top[index];
  // An owned location goes to its own callback because nothing has to be bought. The page asks to
  // close either way, even when the callback is not set.
  if (isOwned(e)) {
    if (in_->onUseOwned) in_->onUseOwned(e, homeDirectOn());
  } else if (in_->onPick) {
    in_->onPick(e, homeDirectOn());
  }
  Q_EMIT closeRequested();
}

void BestLocationPageState::useOwnedFit() {
  if (!in_) return;
  // Worked out again rather than taken from the card, so a fit that has meanwhile disappeared does
  // nothing.
  const auto fit = ownedFit(in_->controller->outcome(), owned());
  if (!fit) return;
  if (in_->onUseOwned) in_->onUseOwned(*fit, homeDirectOn());
  Q_EMIT closeRequested();
}

void BestLocationPageState::toggleExtra(const QString& location) {
  const std::string key = location.toStdString();
  // erase returns 0 when the key was not there, and only then is it inserted. The key must be the
  // location string that pairOf looks up.
  if (!extraExits_.erase(key)) extraExits_.insert(key);
  Q_EMIT changed();
}

void BestLocationPageState::toggleOwned() {
  ignoreOwned_ = !ignoreOwned_;
  Q_EMIT changed();
}

void BestLocationPageState::setHomeDirect(bool on) {
  homeDirect_ = on;
  Q_EMIT changed();
}

void BestLocationPageState::takePair() {
  if (!in_) return;
  const BestLocationPair p = currentPair();
  // With no exit the page stays open and nothing is handed over; pairCard hides its button in that
  // case. toBuy holds the unowned entry and new exits, while newExits lists owned ones too, so the
  // callback needs both.
  if (!p.entry || !p.exit || !in_->onPair) return;
  in_->onPair(*p.entry, p.newExits, homeDirectOn(), p.customExits, p.toBuy);
  Q_EMIT closeRequested();
}

// --- earlier results and custom rules

std::vector<EarlierResult> BestLocationPageState::earlierOf(
    const std::vector<models::VpnCountry>& countries,
    const std::function<std::optional<services::LocationRtt>(const QString&)>& rowOf) {
  // Keeps the fastest remembered row for each country and city, then the five fastest of those.
  // Packages without a location or a remembered row are skipped.
  std::vector<EarlierResult> kept;
  std::map<std::string, size_t> groups;  // "country|city" → index in kept
  for (const models::VpnCountry& c : countries)
    for (const models::VpnPackage& p : c.packages) {
      const QString location = pageQs(p.location.value_or("")).trimmed();
      if (location.isEmpty()) continue;
      const std::optional<services::LocationRtt> row = rowOf(location);
      if (!row) continue;
      const std::string group = c.id + "|" + p.cityId();
      const auto it = groups.find(group);
      if (it == groups.end()) {
        groups.emplace(group, kept.size());
        kept.push_back({c, p, *row});
      } else if (row->ms < kept[it->second].row.ms) {
        // Replaced in place, so the group's index stays right: two packages in one city with 80
        // and 45 ms leave one result of 45. On a tie the first package stays.
        kept[it->second] = {c, p, *row};
      }
    }
  // Sorting has to wait until all packages are grouped, because it makes the indices in groups
  // meaningless.
  std::stable_sort(kept.begin(), kept.end(), [](const EarlierResult& a, const EarlierResult& b) {
    return a.row.ms < b.row.ms;
  });
  if (kept.size() > 5) kept.resize(5);
  return kept;
}

std::vector<PickOption> BestLocationPageState::matching(const std::vector<PickOption>& options,
                                                        const QString& query) {
  const QString q = query.trimmed().toLower();
  if (q.isEmpty()) return options;
  std::vector<PickOption> out;
  // The query is looked for anywhere in label, note and key together, ignoring case, so typing a
  // country code finds the country as well as typing its name.
  for (const PickOption& o : options)
    if ((o.label + QLatin1Char(' ') + o.note + QLatin1Char(' ') + o.key).toLower().contains(q))
      out.push_back(o);
  return out;
}

QVariantList BestLocationPageState::earlier() const {
  if (!in_ || !in_->controller) return {};
  QVariantList out;
  // One reading of the clock serves all rows, so they are judged valid or outdated against the
  // same moment.
  const auto now = services::LocationRttCache::clock();
  const auto valid = [now](const QString& location) -> std::optional<services::LocationRtt> {
    auto row = services::LocationRttCache::of(location);
    if (!row || !services::LocationRttCache::isValid(*row, now)) return std::nullopt;
    return row;
  };
  for (const EarlierResult& e : earlierOf(in_->controller->countries(), valid)) {
    // Built only so that labelOf can name the location. Its latency stays unset, and the number
    // and colour below come from the remembered row.
    LocationLatency shown;
    shown.country = e.country;
    shown.package = e.package;
    QString age;
    if (const auto text = best_location::LocationRttLabel::ageText(e.row))
      age = app::tr(text->first, text->second);
    out << QVariantMap{{"key", QStringLiteral("best-location-earlier-") + pageQs(e.package.id)},
                       {"flag", pageQs(e.country.flag).toLower()},
                       {"label", labelOf(shown)},
                       {"ms", app::tr(QStringLiteral("best_location_ms"), {{"ms", e.row.ms}})},
                       {"color", latencyColor(e.row.ms)},
                       {"age", age}};
  }
  return out;
}

// Rules are shown only in the pair view, with rule countries in the setup and both legs present.
// addRule relies on exactly this test.
QVariantMap BestLocationPageState::customRules() const {
  if (!in_ || !in_->controller || view() != QLatin1String("pair") || !setup_ ||
      setup_->ruleCountries.empty())
    return {{"shown", false}};
  const BestLocationPair p = currentPair();
  if (!p.entry || !p.exit) return {{"shown", false}};
  const BestLocationResult outcome = in_->controller->outcome();
  QVariantList rows;
  for (const CustomExitRow& r : in_->controller->customRows) {
    // Starts from the placeholder texts, which are replaced only when the stored country or
    // package is found. A row pointing at a country the setup does not list therefore asks for a
    // country again.
    QVariantMap row{{"id", r.id},
                    {"key", QStringLiteral("best-location-rule-") + QString::number(r.id)},
                    {"countryPicked", false},
                    {"country", app::tr(QStringLiteral("best_location_custom_pick_country"))},
                    {"exitPicked", false},
                    {"exit", app::tr(QStringLiteral("best_location_custom_pick_exit"))},
                    {"exitMs", QString()},
                    {"exitColor", latencyColor(std::nullopt)}};
    if (r.countryCode)
      for (const RuleCountry& c : setup_->ruleCountries)
        if (c.code == pageQs(*r.countryCode)) {
          row["countryPicked"] = true;
          row["country"] = c.name;
          row["flag"] = c.code.toLower();
        }
    if (r.exitPackageId)
      for (const LocationLatency& e : outcome.entries)
        if (e.package.id == *r.exitPackageId) {
          row["exitPicked"] = true;
          row["exit"] = labelOf(e);
          row["exitMs"] = msText(e);
          row["exitColor"] = latencyColor(msOf(e));
        }
    rows << row;
  }
  return {{"shown", true}, {"rows", rows}};
}

QVariantMap BestLocationPageState::pickSheet() const {
  if (!pick_) return {{"open", false}};
  QVariantList options;
  // Filtering here leaves pick_->options whole, so shortening the query brings options back, and
  // choosePick can check a key against the full list.
  for (const PickOption& o : matching(pick_->options, pickQuery_))
    options << QVariantMap{
        {"key", o.key},
        {"controlKey", QStringLiteral("best-location-pick-") + o.key},
        {"flag", o.flag},
        {"label", o.label},
        {"note", o.note},
        {"right", o.right},
        {"rightColor", o.rightColor.isEmpty() ? latencyColor(std::nullopt) : o.rightColor},
        {"selected", o.key == pick_->selected}};
  return {{"open", true},
          {"title", pick_->title},
          {"hint", pick_->hint},
          {"query", pickQuery_},
          {"options", options}};
}

void BestLocationPageState::addRule() {
  // "shown" being true means that the controller, the entry and the exit are all there, which is
  // why p.exit is read below without a check.
  if (!customRules().value("shown").toBool()) return;
  const BestLocationPair p = currentPair();
  auto& rows = in_->controller->customRows;
  // The new row suggests the pair's exit and has no country yet, so pairOf passes it over until
  // one is picked.
  rows.push_back({nextRowId(rows), std::nullopt, p.exit->package.id});
  Q_EMIT changed();
}

void BestLocationPageState::removeRule(int id) {
  if (!in_ || !in_->controller) return;
  std::erase_if(in_->controller->customRows, [id](const CustomExitRow& r) { return r.id == id; });
  // A sheet left open for this row would act on an id that the next new row may receive.
  if (pick_ && pick_->rowId == id) pick_.reset();
  Q_EMIT changed();
}

void BestLocationPageState::pickRuleCountry(int id) {
  if (!in_ || !in_->controller || !setup_) return;
  const auto& rows = in_->controller->customRows;
  const auto row =
      std::find_if(rows.begin(), rows.end(), [id](const CustomExitRow& r) { return r.id == id; });
  if (row == rows.end()) return;
  // homeDirectOn is true only with a known country, so the arrow has something to read. While the
  // switch is off the home country is offered like any other.
  const auto home = homeDirectOn() ? std::optional(homeCountry()->code) : std::nullopt;
  Pick pick;
  pick.kind = PickKind::ruleCountry;
  pick.rowId = id;
  pick.title = app::tr(QStringLiteral("best_location_custom_pick_country"));
  pick.hint = app::tr(QStringLiteral("best_location_custom_search_country"));
  pick.selected = row->countryCode ? pageQs(*row->countryCode) : QString();
  for (const RuleCountry& c : rowCountries(rows, id, setup_->ruleCountries, home))
    pick.options.push_back({c.code, c.code.toLower(), c.name, {}, {}, {}});
  pick_ = std::move(pick);
  pickQuery_.clear();
  Q_EMIT changed();
}

void BestLocationPageState::pickRuleExit(int id) {
  if (!in_ || !in_->controller) return;
  const auto& rows = in_->controller->customRows;
  const auto row =
      std::find_if(rows.begin(), rows.end(), [id](const CustomExitRow& r) { return r.id == id; });
  if (row == rows.end()) return;
  const BestLocationPair p = currentPair();
  Pick pick;
  pick.kind = PickKind::ruleExit;
  pick.rowId = id;
  pick.title = app::tr(QStringLiteral("best_location_custom_pick_exit"));
  pick.hint = app::tr(QStringLiteral("best_location_custom_search_exit"));
  pick.selected = row->exitPackageId ? pageQs(*row->exitPackageId) : QString();
  // A rule may lead anywhere, so silent locations and even the entry itself are offered. The
  // entry's note takes precedence over the owned one.
  for (const LocationLatency& e : in_->controller->outcome().entries) {
    QString note;
    if (p.entry && e.package.id == p.entry->package.id)
      note = app::tr(QStringLiteral("best_location_custom_is_entry"));
    else if (isOwned(e))
      note = app::tr(QStringLiteral("best_location_already_yours"));
    pick.options.push_back({pageQs(e.package.id), pageQs(e.country.flag).toLower(), labelOf(e),
                            note, msText(e), latencyColor(msOf(e))});
  }
  pick_ = std::move(pick);
  pickQuery_.clear();
  Q_EMIT changed();
}

// The argument also tells which leg is being changed. Without it the options are for the entry,
// and silent locations are left out because pairOf would reject them. With it they are for the
// exit: every location but the entry, with an empty latency text for those that did not answer.
std::vector<PickOption> BestLocationPageState::legOptions(
    const std::optional<LocationLatency>& except) const {
  std::vector<PickOption> out;
  for (const LocationLatency& e : in_->controller->outcome().entries) {
    if (!except && !e.latency) continue;
    if (except && e.package.id == except->package.id) continue;
    PickOption o{pageQs(e.package.id), pageQs(e.country.flag).toLower(), labelOf(e), {}, {}, {}};
    if (isOwned(e)) o.note = app::tr(QStringLiteral("best_location_already_yours"));
    if (e.latency) {
      o.right = msText(e);
      o.rightColor = latencyColor(msOf(e));
    }
    out.push_back(std::move(o));
  }
  return out;
}

void BestLocationPageState::openLegPick(PickKind kind, const QString& selected,
                                        const std::optional<LocationLatency>& except) {
  Pick pick;
  pick.kind = kind;
  pick.title = app::tr(QStringLiteral("best_location_change"));
  pick.hint = app::tr(QStringLiteral("best_location_custom_search_exit"));
  pick.selected = selected;
  pick.options = legOptions(except);
  pick_ = std::move(pick);
  // A query left from an earlier sheet would hide options of this one.
  pickQuery_.clear();
  Q_EMIT changed();
}

void BestLocationPageState::changeEntry() {
  // The view is checked besides the controller, so a late press does nothing once the pair is no
  // longer on screen.
  if (!in_ || !in_->controller || view() != QLatin1String("pair")) return;
  const BestLocationPair p = currentPair();
  if (!p.entry) return;
  openLegPick(PickKind::entryLeg, pageQs(p.entry->package.id), std::nullopt);
}

void BestLocationPageState::changeExit() {
  if (!in_ || !in_->controller || view() != QLatin1String("pair")) return;
  const BestLocationPair p = currentPair();
  if (!p.entry || !p.exit) return;
  openLegPick(PickKind::exitLeg, pageQs(p.exit->package.id), p.entry);
}

void BestLocationPageState::setPickQuery(const QString& query) {
  // Returning on an equal text keeps a text field bound to the query from causing another signal
  // when it writes the same value back.
  if (!pick_ || pickQuery_ == query) return;
  pickQuery_ = query;
  Q_EMIT changed();
}

void BestLocationPageState::choosePick(const QString& key) {
  if (!pick_ || !in_ || !in_->controller) return;
  // Copied before the reset, since the loop and the branches below still need the options, the
  // kind and the row. The sheet closes even if the key turns out not to be on offer.
  const Pick pick = *pick_;
  pick_.reset();
  pickQuery_.clear();
  const bool offered = std::any_of(pick.options.begin(), pick.options.end(),
                                   [&key](const PickOption& o) { return o.key == key; });
  auto& c = *in_->controller;
  if (offered && pick.kind == PickKind::entryLeg) {
    c.entryId = key.toStdString();
    // The new entry may be the location picked as exit. Dropping that pick lets pairOf choose
    // another exit, as one package cannot serve both legs.
    if (c.exitId == c.entryId) c.exitId.reset();
  } else if (offered && pick.kind == PickKind::exitLeg) {
    c.exitId = key.toStdString();
  } else if (offered) {
    // If the row is gone by now, the loop finds no match and changes nothing.
    for (CustomExitRow& r : c.customRows)
      if (r.id == pick.rowId) {
        if (pick.kind == PickKind::ruleCountry)
          r.countryCode = key.toStdString();
        else
          r.exitPackageId = key.toStdString();
      }
  }
  Q_EMIT changed();
}

void BestLocationPageState::closePick() {
  if (!pick_) return;
  pick_.reset();
  pickQuery_.clear();
  Q_EMIT changed();
}

}  // namespace tolvan::app
