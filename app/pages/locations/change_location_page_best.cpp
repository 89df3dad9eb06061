// The change-location page's best-location test: it keeps the last finished
// test while the user does nothing else, opens the test page with what that
// page needs (the owned locations, the home country, the countries for
// routing rules), and takes the choice it hands back: a location to order,
// an owned service to use, or an entry with its exits.

#include <QDebug>
#include <QRegularExpression>
#include <algorithm>

#include "app/features/best_location/https_download_probe.h"
#include "app/features/best_location/https_location_probe.h"
#include "app/features/nopay/best/nopay_best_location_page.h"
#include "app/localization/app_locale.h"
#include "app/localization/translations.h"
#include "app/pages/best_location/best_location_page.h"
#include "app/pages/locations/change_location_page.h"
#include "app/services/account_home_country.h"
#include "app/services/my_api.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

using best_location::BestLocationController;
using best_location::BestLocationPhase;
using best_location::LocationLatency;
using services::MyAPI;

namespace {

QString openQs(const std::string& s) {
  return QString::fromStdString(s);
}

// Yields a country id, not a flag or code. The loop doesn't stop at the first mark, so if several
// countries carry it, the last one wins.
std::optional<std::string> clientCountryOf(const std::vector<models::VpnCountry>& countries) {
  std::optional<std::string> id;
  for (const auto& c : countries)
    if (c.clientCountry) id = c.id;
  if (id) return id;
  // Without the server's mark, the account's own home country.
  const auto home = services::AccountHomeCountry::current();
  if (!home) return std::nullopt;
  // The flag is trimmed and lowercased before comparing, so a flag " DE" matches a home of "de".
  // This works only while the home value itself is lower case.
  for (const auto& c : countries)
    if (openQs(c.flag).trimmed().toLower() == *home) return c.id;
  return std::nullopt;
}

// Turns the presets reply into the countries a routing rule can name. Anything malformed is
// skipped entry by entry, and a reply without a "data" array gives an empty list, so the caller
// needs no checks of its own.
std::vector<RuleCountry> ruleCountriesOf(const http::Json& reply, const std::string& language) {
  std::vector<RuleCountry> out;
  const http::Json data = reply.is_object() ? reply.value("data", http::Json()) : http::Json();
  if (!data.is_array()) return out;
  static const QRegularExpression pattern(QStringLiteral("^country:[A-Z]{2}$"));
  for (const auto& preset : data) {
    if (!preset.is_object() || !preset.value("id", http::Json()).is_string()) continue;
    const QString id = openQs(preset["id"].get<std::string>());
    if (!pattern.match(id).hasMatch()) continue;
    QString name;
    // The name in the user's language is preferred. The preset's plain name fills in when there is
    // none, and if that is missing too the country is still listed, with an empty name.
    if (preset.contains("names") && preset["names"].is_array())
      for (const auto& n : preset["names"])
        if (n.is_object() && n.value("lang", "") == language &&
            n.value("name", http::Json()).is_string())
          name = openQs(n["name"].get<std::string>());
    if (name.isEmpty() && preset.value("name", http::Json()).is_string())
      name = openQs(preset["name"].get<std::string>());
    // The prefix "country:" is 8 characters long, so "country:DE" becomes "DE". Changing the
    // pattern above means changing this offset too.
    out.push_back({id.mid(8), name});
  }
  // QString's operator< compares code units, not the language's alphabet, so accented initials
  // sort after plain Latin letters.
  std::sort(out.begin(), out.end(),
            [](const RuleCountry& a, const RuleCountry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

// A running free test decides for itself. Otherwise the test is offered only when ordering a new
// personal location, and at least one package must be ready and have a probe address, or there
// would be nothing to measure.
bool ChangeLocationPageState::canFindBest() const {
  if (sourceMode()) return nopaySource_->canFindBest();
  if (trialOffer() || isChangeLocationMode() || sharedSlotMode()) return false;
  for (const auto& c : countries_)
    for (const auto& p : c.packages)
      if (p.ready > 0 && p.probeUrl && !p.probeUrl->empty()) return true;
  return false;
}

void ChangeLocationPageState::updateFindBest() {
  if (canFindBest()) {
    // An installed handler is left in place, so repeated calls don't replace it. It holds the life
    // flag weakly: a tap that arrives after the page has gone finds no flag and does nothing.
    if (!picker_.onFindBest)
      picker_.onFindBest = [this, life = std::weak_ptr<bool>(life_)] {
        const auto alive = life.lock();
        if (alive && *alive) openBestLocation();
      };
  } else {
    picker_.onFindBest = nullptr;
  }
  // The kept result is shown only along with the handler. When the test isn't offered, an earlier
  // best is cleared from the picker as well.
  picker_.setBest(picker_.onFindBest ? keptBest() : std::nullopt);
}

// Returns the first entry that has a latency, so it relies on the controller's order of entries.
// With latencies none, 42 and 57 the result is the 42 entry. A test that is still running gives
// nothing.
std::optional<LocationLatency> ChangeLocationPageState::keptBest() const {
  if (!best_ || best_->phase() != BestLocationPhase::done) return std::nullopt;
  for (const LocationLatency& e : best_->outcome().entries)
    if (e.latency) return e;
  return std::nullopt;
}

// The controller is disposed before the probe it measures with is closed. Clearing the token as
// well means the next opening can't take the dropped test for a reusable one.
void ChangeLocationPageState::dropBest() {
  if (best_) best_->dispose();
  if (bestProbe_) bestProbe_->close();
  best_.reset();
  bestProbe_.reset();
  bestToken_.reset();
}

void ChangeLocationPageState::openBestLocation() {
  async::detach(openBestLocation_());
}

// The free-test variant. It keeps no controller or token of its own; the other page does the move
// and only reports whether it happened, which closes this page with true.
async::Task<> ChangeLocationPageState::openSourceBest() {
  if (bestOpen_ || !nopaySource_) co_return;
  bestOpen_ = true;
  const std::weak_ptr<bool> life = life_;
  QPointer<nopay::NopayLocationSource> source = nopaySource_;
  const bool moved = co_await nopay::NopayBestLocationPage::open(dialogContext_, *source);
  // The page may have been destroyed during the wait, so the flag is checked before any member is
  // touched, bestOpen_ included.
  if (const auto alive = life.lock(); !alive || !*alive) co_return;
  bestOpen_ = false;
  if (moved) close(true);
}

async::Task<> ChangeLocationPageState::openBestLocation_() {
  if (sourceMode()) {
    co_await openSourceBest();
    co_return;
  }
  if (!consumerCurrent() || bestOpen_) co_return;
  // A strong copy keeps the flag itself readable even if the page object is destroyed during a
  // wait. Members may be used after a co_await only once *life has been checked.
  const std::shared_ptr<bool> life = life_;
  // A finished test can be shown again only while its token is still the current action. Any
  // action that took a new token in between makes this false, and the test is run afresh.
  const bool reusable = best_ && best_->phase() == BestLocationPhase::done && bestToken_ &&
                        bestToken_ == actionToken_;
  // A reused controller and its download probe were built with a check on the old token, so that
  // token has to stay the current one. A new token here would make the kept test look superseded.
  const Token token = reusable ? bestToken_ : std::make_shared<int>(0);
  actionToken_ = token;
  const Check valid = actionCheck(token);
  if (!valid() || bestOpen_) co_return;
  bestOpen_ = true;

  const QString language = AppLocale::code();
  const services::ScopePtr scope = consumerAccount_;
  const auto homeLimit = bestHomeLimit;
  const auto setupLimit = bestSetupLimit;
  // The home answer is shared by the page's first home load and the setup.
  auto homeAnswer = std::make_shared<std::optional<SharedTask<std::optional<http::Json>>>>();
  // Each call starts a new load and puts it in homeAnswer in place of the previous one; the setup
  // waits for whichever is there when it gets that far.
  const auto loadHome = [valid, language, scope, homeLimit,
                         homeAnswer]() -> SharedTask<std::optional<http::Json>> {
    // Everything is passed as a parameter instead of captured: parameters are copied into the
    // coroutine's frame, while captures would die with this local lambda when loadHome returns.
    auto load = [](Check valid, QString language, services::ScopePtr scope,
                   std::chrono::milliseconds limit) -> async::Task<std::optional<http::Json>> {
      if (!valid()) co_return std::nullopt;
      // A failure or timeout becomes an empty answer, so an unknown home country never stops the
      // test.
      try {
        auto ask = async::timeout(MyAPI::getSplitHome(language, scope, valid), limit);
        co_return co_await std::move(ask);
      } catch (...) {
      }
      co_return std::nullopt;
    };
    *homeAnswer = SharedTask<std::optional<http::Json>>(load(valid, language, scope, homeLimit));
    return **homeAnswer;
  };
  // Fills homeAnswer before the page opens, so the setup finds an answer to wait for even if the
  // page has not asked for the home country yet.
  loadHome();

  const std::string clientCountry = clientCountryOf(countries_).value_or("");
  // Dropping comes before storing the token, because dropBest clears bestToken_.
  if (!reusable) dropBest();
  bestToken_ = token;
  if (!bestProbe_)
    bestProbe_ = bestProbeFactory ? bestProbeFactory()
                                  : std::make_shared<best_location::HttpsLocationProbe>();
  // A reused controller keeps the countries and scope it was created with; these inputs are read
  // only for a new one.
  if (!best_) {
    BestLocationController::Inputs in;
    in.countries = countries_;
    in.downloadProbe = downloadProbeFactory
                           ? downloadProbeFactory(scope, valid)
                           : std::make_shared<best_location::HttpsDownloadProbe>(scope, valid);
    in.probe = bestProbe_;
    in.accountScope = scope;
    in.isCurrent = valid;
    if (!clientCountry.empty()) in.clientCountryId = clientCountry;
    best_ = std::make_shared<BestLocationController>(std::move(in));
  }

  // What the test page hands back.
  struct Slots {
    std::optional<LocationLatency> picked, owned, entry;
    // Optional on purpose: an empty list means an entry was chosen without a separate exit, while
    // no value means no pair was handed back.
    std::optional<std::vector<LocationLatency>> exits;
    std::vector<BestLocationExit> customExits;
    std::vector<LocationLatency> toTake;
    bool homeDirect = false;
    std::map<QString, QString> ownedPackages;  // package id → service id
  };
  // Shared between the callbacks and this coroutine, which reads it once the page has closed.
  auto slots = std::make_shared<Slots>();

  auto inputs = std::make_shared<BestLocationPageInputs>();
  inputs->controller = best_;
  inputs->initialMode = best_location::BestLocationMode::entryAndExit;
  inputs->loadHome = [loadHome, valid]() -> async::Task<std::optional<DirectCountry>> {
    SharedTask<std::optional<http::Json>> shared = loadHome();
    auto answer = shared.get();
    const std::optional<http::Json> reply = co_await std::move(answer);
    if (!valid()) co_return std::nullopt;
    co_return DirectCountry::fromResponse(reply);
  };
  inputs->prepareSetup = [this, life, valid, language, setupLimit, homeAnswer,
                          slots]() -> async::Task<std::optional<BestLocationSetup>> {
    // A superseded setup ends with an exception instead of a half-filled result. The test is
    // repeated after each wait, before members or slots are touched.
    if (!*life || !valid()) throw services::StateError("Location setup superseded");
    std::vector<RuleCountry> rules;
    // Rule countries are optional: on an error or timeout the list stays empty and the setup goes
    // on.
    try {
      auto load = [](ChangeLocationPageState* self, Check valid,
                     std::string language) -> async::Task<std::vector<RuleCountry>> {
        auto reply = MyAPI::locationSplitRequest(QStringLiteral("/presets"), self->scope(), valid);
        const http::Json data = co_await std::move(reply);
        co_return ruleCountriesOf(data, language);
      };
      auto bounded = async::timeout(load(this, valid, language.toStdString()), setupLimit);
      rules = co_await std::move(bounded);
    } catch (...) {
    }
    if (!*life || !valid()) throw services::StateError("Location setup superseded");
    // Not caught, unlike the presets: without knowing what is owned, the choices could not be
    // sorted into services and packages. Each read has its own limit, so with the default 8
    // seconds the two can take up to 16 together.
    auto readOwned = async::timeout(ownedPackages(valid), setupLimit);
    std::map<QString, QString> owned = co_await std::move(readOwned);
    if (!*life || !valid()) throw services::StateError("Location setup superseded");
    slots->ownedPackages = owned;
    std::optional<http::Json> home;
    if (*homeAnswer) {
      auto answer = (*homeAnswer)->get();
      home = co_await std::move(answer);
    }
    if (!*life || !valid()) throw services::StateError("Location setup superseded");
    BestLocationSetup setup;
    for (const auto& [packageId, serviceId] : owned) setup.owned.insert(packageId.toStdString());
    setup.home = DirectCountry::fromResponse(home);
    setup.ruleCountries = std::move(rules);
    co_return setup;
  };
  // The callbacks only record the choice; acting on it waits until the page has closed. A choice
  // that arrives after the action was superseded is ignored.
  inputs->onPick = [slots, valid](LocationLatency e, bool homeDirect) {
    if (!valid()) return;
    slots->picked = std::move(e);
    slots->homeDirect = homeDirect;
  };
  inputs->onUseOwned = [slots, valid](LocationLatency e, bool homeDirect) {
    if (!valid()) return;
    slots->owned = std::move(e);
    slots->homeDirect = homeDirect;
  };
  inputs->onPair = [slots, valid](LocationLatency entry, std::vector<LocationLatency> exits,
                                  bool homeDirect, std::vector<BestLocationExit> custom,
                                  std::vector<LocationLatency> toTake) {
    if (!valid()) return;
    slots->entry = std::move(entry);
    slots->exits = std::move(exits);
    slots->homeDirect = homeDirect;
    slots->customExits = std::move(custom);
    slots->toTake = std::move(toTake);
  };

  PageSpec spec{QUrl(QStringLiteral("qrc:/Tolvan/Pages/BestLocationPage.qml")),
                {{QStringLiteral("inputs"), QVariant::fromValue(inputs)}}};
  // A page that fails to open or ends with an error counts as one closed without a choice, so the
  // flag below is still released.
  try {
    auto shown = push(QStringLiteral("Best Location Page"), std::move(spec));
    co_await std::move(shown);
  } catch (...) {
  }
  if (!*life) co_return;
  // Cleared before the valid() test: a superseded run must release it too, or the test could not
  // be opened again.
  bestOpen_ = false;

  const bool single = slots->picked || slots->owned;
  // A single choice uses up the test, whereas a pair or a plain close keeps it for another look.
  // The local token still matches actionToken_, so the steps below are not cut off by this.
  if (single) dropBest();
  if (!valid()) co_return;
  if (single || (slots->entry && slots->exits)) userChose_ = true;
  // A single location replaces any earlier plan, so the picks and the plan are cleared together.
  if (single) {
    picks_.clear();
    plan_.reset();
    pickIndex_ = 0;
    adding_ = false;
  }
  rebuild();

  if (slots->owned) {
    const auto service = slots->ownedPackages.find(openQs(slots->owned->package.id));
    // Without the direct-sites choice nothing is sent, and using an owned service goes straight to
    // the confirmation.
    bool accepted = true;
    if (slots->homeDirect) {
      // The intent names the owned service; without one there is nothing to send.
      accepted = false;
      if (service != slots->ownedPackages.end()) {
        services::SplitIntent intent;
        intent.homeDirect = true;
        intent.entryServiceId = service->second;
        auto send = MyAPI::setSplitIntent(scope, std::move(intent), valid);
        accepted = co_await std::move(send);
      }
    }
    if (!*life || !valid()) co_return;
    if (!accepted) {
      error_ = app::tr(QStringLiteral("unexpected_error"));
      rebuild();
      co_return;
    }
    auto done =
        confirmDialog(app::tr(slots->homeDirect ? QStringLiteral("best_location_owned_done_split")
                                                : QStringLiteral("best_location_owned_done")),
                      app::tr(QStringLiteral("ok")),
                      app::tr(QStringLiteral("best_location_owned_done_title")), false);
    co_await std::move(done);
    // The dialog's answer isn't read; closing it in any way finishes the page, provided this
    // action is still current.
    if (*life && valid()) close(true);
    co_return;
  }
  if (slots->picked) {
    // If the package is no longer in the loaded list, the current selection stays as it is.
    if (const auto pick = locate(openQs(slots->picked->package.id))) {
      select(pick->country, pick->city);
      error_.reset();
      // Reset first, so taking a location without direct sites also removes the intent left by an
      // earlier choice.
      homeDirectIntent_.reset();
      if (slots->homeDirect)
        homeDirectIntent_ = HomeDirectIntent{true, openQs(slots->picked->package.id)};
      rebuild();
      qDebug().noquote() << QStringLiteral("[CHANGE LOCATION] best location taken package=%1")
                                .arg(openQs(slots->picked->package.id));
    }
    co_return;
  }
  if (slots->entry && slots->exits) {
    const auto& owned = slots->ownedPackages;
    // serviceOf and packageOf complement each other, so exactly one has a value for any location.
    // If p1 is owned as service s9, p1 gives service s9 and no package, while an unowned p2 gives
    // package p2 and no service.
    const auto serviceOf = [&owned](const LocationLatency& e) -> std::optional<QString> {
      const auto it = owned.find(openQs(e.package.id));
      return it == owned.end() ? std::nullopt : std::optional(it->second);
    };
    const auto packageOf = [&owned](const LocationLatency& e) -> std::optional<QString> {
      return owned.count(openQs(e.package.id)) ? std::nullopt : std::optional(openQs(e.package.id));
    };
    services::SplitIntent intent;
    intent.homeDirect = slots->homeDirect;
    intent.entryServiceId = serviceOf(*slots->entry);
    intent.entryPackageId = packageOf(*slots->entry);
    // Only the first exit goes into the intent as the main one. With an empty list both exit
    // fields stay unset.
    if (!slots->exits->empty()) {
      intent.exitServiceId = serviceOf(slots->exits->front());
      intent.exitPackageId = packageOf(slots->exits->front());
    }
    for (const BestLocationExit& c : slots->customExits)
      intent.rules.push_back({c.country, packageOf(c.location), serviceOf(c.location)});
    // Sent before anything is ordered, so locations not owned yet are named by their package ids.
    auto send = MyAPI::setSplitIntent(scope, std::move(intent), valid);
    const bool accepted = co_await std::move(send);
    if (!*life || !valid()) co_return;
    std::vector<LocationPick> picks;
    for (const LocationLatency& e : slots->toTake)
      if (auto p = locate(openQs(e.package.id))) picks.push_back(*p);
    // With locations left to order, the plan is set up whatever the server answered; accepted
    // decides only when there is nothing to take.
    if (!picks.empty()) {
      picks_ = picks;
      pickIndex_ = 0;
      adding_ = false;
      OrderPlan plan;
      plan.homeDirect = slots->homeDirect;
      // Holds the entry's package id, not its service id, and is set only if the entry is already
      // owned. An entry still to be bought is left unset here.
      if (serviceOf(*slots->entry)) plan.ownedEntry = openQs(slots->entry->package.id);
      for (const BestLocationExit& c : slots->customExits)
        plan.customExits.push_back({c.country, c.location});
      plan_ = plan;
      // The selection has to match pickIndex_ 0, so the first location to take is the one shown as
      // selected.
      select(picks.front().country, picks.front().city);
      error_.reset();
      homeDirectIntent_.reset();
      rebuild();
      QStringList ids;
      for (const LocationLatency& e : slots->toTake) ids << openQs(e.package.id);
      qDebug().noquote() << QStringLiteral("[CHANGE LOCATION] best location plan packages=%1")
                                .arg(ids.join(QLatin1Char(',')));
      co_return;
    }
    if (!accepted) {
      // Everything chosen is owned already: without the intent nothing was done.
      error_ = app::tr(QStringLiteral("unexpected_error"));
      rebuild();
      co_return;
    }
    auto done = confirmDialog(app::tr(QStringLiteral("best_location_owned_done_split")),
                              app::tr(QStringLiteral("ok")),
                              app::tr(QStringLiteral("best_location_owned_done_title")), false);
    co_await std::move(done);
    if (*life && valid()) close(true);
  }
}

}  // namespace tolvan::app
