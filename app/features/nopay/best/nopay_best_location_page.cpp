#include "app/features/nopay/best/nopay_best_location_page.h"

#include <QtDebug>
#include <cmath>
#include <set>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/best_location/https_download_probe.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/localization/app_locale.h"
#include "app/localization/translations.h"
#include "app/utils/link_pages.h"

namespace tolvan::nopay {

using best_location::BestLocationController;
using best_location::BestLocationPhase;
using best_location::DownloadStage;
using best_location::LocationLatency;

namespace {

QString text(const char* key, const QVariantMap& args = {}) {
  return app::tr(QString::fromLatin1(key), args);
}

std::string stdText(const QString& value) {
  return value.toStdString();
}

QString fromU8(const std::string& value) {
  return QString::fromStdString(value);
}

bool hasTarget(const models::VpnPackage& p) {
  return p.probeUrl && !p.probeUrl->empty() && p.location && !p.location->empty();
}

std::pair<std::string, std::string> cityKey(const LocationLatency& r) {
  return {r.country.id, r.package.cityId()};
}

QString mbpsText(double mbps) {
  return QString::number(mbps, 'f', 1) + u' ' + text("speed_unit");
}

}  // namespace

NopayBestSession::NopayBestSession(NopayLocationSource& source,
                                   std::shared_ptr<BestLocationController> controller,
                                   std::shared_ptr<NopayBypassProbe> probe)
    : source_(&source), controller_(std::move(controller)), probe_(std::move(probe)) {}

NopayBestLocationState::NopayBestLocationState(QObject* parent) : QObject(parent) {}

NopayBestLocationState::~NopayBestLocationState() {
  dispose();
}

void NopayBestLocationState::start(QQuickItem* page, QObject* session) {
  if (session_) return;
  page_ = page;
  session_ = qobject_cast<NopayBestSession*>(session);
  if (!session_) return;
  lastPhase_ = session_->controller().phase();
  connect(&session_->controller(), &BestLocationController::changed, this,
          &NopayBestLocationState::controllerChanged);
  connect(session_, &NopayBestSession::ending, this, &NopayBestLocationState::dispose);
  Q_EMIT changed();
}

void NopayBestLocationState::dispose() {
  if (!*life_) return;
  *life_ = false;
  if (running_) finished(QStringLiteral("cancelled"));
  if (session_) disconnect(&session_->controller(), nullptr, this, nullptr);
}

void NopayBestLocationState::controllerChanged() {
  if (!session_) return;
  const BestLocationPhase phase = session_->controller().phase();
  if (phase != lastPhase_) {
    if (phase == BestLocationPhase::done) finished(QStringLiteral("done"));
    if (phase == BestLocationPhase::failed) finished(QStringLiteral("failed"));
    lastPhase_ = phase;
  }
  Q_EMIT changed();
}

void NopayBestLocationState::log(const QString& name, const Json& props) const {
  if (!session_) return;
  try {
    session_->source().engine().sink().log(name, props);
  } catch (...) {
    // The event log never reaches the user.
  }
}

QString NopayBestLocationState::via() const {
  return session_ && session_->probe().bypassOpen() ? QStringLiteral("bypass")
                                                    : QStringLiteral("tunnel");
}

int NopayBestLocationState::targets() const {
  if (!session_) return 0;
  int n = 0;
  for (const auto& c : session_->controller().countries())
    for (const auto& p : c.packages)
      if (hasTarget(p)) ++n;
  return n;
}

int NopayBestLocationState::places() const {
  if (!session_) return 0;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& c : session_->controller().countries())
    for (const auto& p : c.packages)
      if (hasTarget(p)) seen.emplace(c.id, p.cityId());
  return static_cast<int>(seen.size());
}

void NopayBestLocationState::setFullCheck(bool on) {
  if (!session_ || session_->controller().running()) return;
  session_->controller().setFullCheck(on);
}

void NopayBestLocationState::run(bool reuse) {
  if (!session_ || session_->controller().running()) return;
  selectedId_.reset();
  error_.reset();
  stopwatch_.restart();
  running_ = true;
  log(QStringLiteral("nopay_best_location_started"),
      Json{{"full", session_->controller().fullCheck()},
           {"locations", targets()},
           {"via", stdText(via())},
           {"switches_left", session_->source().engine().view().switchesLeft}});
  async::detach(session_->controller().start(reuse));
  Q_EMIT changed();
}

void NopayBestLocationState::cancel() {
  if (!session_) return;
  finished(QStringLiteral("cancelled"));
  session_->controller().cancel();
}

void NopayBestLocationState::finished(const QString& result) {
  if (!running_ || !session_) return;
  running_ = false;
  const qint64 elapsedMs = stopwatch_.isValid() ? stopwatch_.elapsed() : 0;
  const BestLocationController& c = session_->controller();
  const std::vector<LocationLatency> ranked = c.outcome().entries;
  std::optional<LocationLatency> best, currentResult;
  const std::optional<QString> currentId = session_->source().currentId();
  int reachable = 0, measured = 0, speedFailed = 0;
  for (const auto& r : ranked) {
    if (r.latency) {
      ++reachable;
      if (!best) best = r;
      if (!currentResult && currentId && fromU8(r.package.id) == *currentId) currentResult = r;
    }
    if (r.download && r.download->valid()) ++measured;
    if (r.download && r.download->error) ++speedFailed;
  }
  Json props{{"full", c.fullCheck()},       {"via", stdText(via())},  {"result", stdText(result)},
             {"locations", c.locations()},  {"reachable", reachable}, {"speed_measured", measured},
             {"speed_failed", speedFailed}, {"ms", elapsedMs}};
  if (best) {
    props["best"] = stdText(label(*best));
    props["best_ms"] = best->ms();
    if (const auto mbps = best->download ? best->download->mbps() : std::nullopt)
      props["best_mbps"] = std::llround(*mbps);
    props["best_is_current"] = isCurrent(*best);
  }
  if (currentResult) props["current_ms"] = currentResult->ms();
  log(QStringLiteral("nopay_best_location_finished"), props);
}

std::vector<LocationLatency> NopayBestLocationState::perCity(
    const std::vector<LocationLatency>& list) {
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<LocationLatency> out;
  for (const auto& r : list)
    if (seen.insert(cityKey(r)).second) out.push_back(r);
  return out;
}

std::vector<LocationLatency> NopayBestLocationState::reachableRows() const {
  if (!session_) return {};
  std::vector<LocationLatency> answered;
  for (const auto& r : session_->controller().outcome().entries)
    if (r.latency) answered.push_back(r);
  return perCity(answered);
}

std::vector<LocationLatency> NopayBestLocationState::unreachableRows() const {
  if (!session_) return {};
  std::set<std::pair<std::string, std::string>> reached;
  for (const auto& r : reachableRows()) reached.insert(cityKey(r));
  std::vector<LocationLatency> silent;
  for (const auto& r : session_->controller().outcome().entries)
    if (!r.latency && !reached.contains(cityKey(r))) silent.push_back(r);
  return perCity(silent);
}

bool NopayBestLocationState::isCurrent(const LocationLatency& result) const {
  if (!session_) return false;
  const std::optional<QString> currentId = session_->source().currentId();
  if (!currentId) return false;
  if (fromU8(result.package.id) == *currentId) return true;
  const auto at = NopayLocationSource::locate(session_->controller().countries(), currentId);
  if (!at) return false;
  return at->second.id == result.country.id && at->first.cityId == result.package.cityId();
}

QString NopayBestLocationState::countryName(const models::VpnCountry& country) const {
  return fromU8(country.displayName(stdText(app::AppLocale::code())));
}

QString NopayBestLocationState::cityName(const models::VpnPackage& package) const {
  const auto name = localization::localizedCatalogName(
      models::catalogNames(package.displayCityNames()), stdText(app::AppLocale::code()));
  return name ? fromU8(*name) : QString();
}

QString NopayBestLocationState::place(const LocationLatency& r) const {
  const QString city = cityName(r.package);
  const QString country = countryName(r.country);
  return !city.isEmpty() && city != country ? city : country;
}

QString NopayBestLocationState::label(const LocationLatency& r) const {
  if (session_)
    if (const auto o = session_->source().option(fromU8(r.package.id)); o && !o->label.isEmpty())
      return o->label;
  if (r.package.location && !r.package.location->empty()) return fromU8(*r.package.location);
  return fromU8(r.package.id);
}

QVariantMap NopayBestLocationState::rowOf(const LocationLatency& r, bool current, bool fastest,
                                          bool selected) const {
  const QString flag = fromU8(r.country.flag).toLower();
  const QString country = countryName(r.country);
  const QString city = cityName(r.package);
  QVariantMap row{{"key", QStringLiteral("nopay-best-row-") + fromU8(r.package.id)},
                  {"packageId", fromU8(r.package.id)},
                  {"flag", flag.size() == 2 ? flag : QString()},
                  {"country", country},
                  {"city", !city.isEmpty() && city != country ? city : QString()},
                  {"fastest", fastest},
                  {"fastestLabel", text("best_location_fastest")},
                  {"current", current},
                  {"currentLabel", text("nopay.loc.current")},
                  {"selected", selected},
                  {"answered", r.latency.has_value()},
                  {"right", r.latency ? text("best_location_ms", {{"ms", r.ms()}})
                                      : text("best_location_no_answer")}};
  if (r.download) {
    const auto mbps = r.download->mbps();
    row["speed"] = mbps ? mbpsText(*mbps) : text("speed_unavailable");
    row["speedValid"] = mbps.has_value();
  }
  return row;
}

std::optional<LocationLatency> NopayBestLocationState::selected() const {
  const auto rows = reachableRows();
  if (rows.empty()) return std::nullopt;
  if (selectedId_)
    for (const auto& r : rows)
      if (fromU8(r.package.id) == *selectedId_) return r;
  return rows.front();
}

QVariantMap NopayBestLocationState::view() const {
  if (!session_) return {};
  const BestLocationController& c = session_->controller();
  const std::optional<QString> hint = session_->source().hint();
  QVariantMap v{{"title", text("best_location_title")},
                {"phase", best_location::phaseName(c.phase())},
                {"hint", hint.value_or(QString())}};
  switch (c.phase()) {
    case BestLocationPhase::intro: {
      QVariantList chips;
      for (const auto& country : c.countries()) {
        QString text = countryName(country);
        if (const auto cities = country.cities(); cities.size() >= 2)
          text += QStringLiteral(" · ") + QString::number(cities.size());
        const QString flag = fromU8(country.flag).toLower();
        chips.append(QVariantMap{{"flag", flag.size() == 2 ? flag : QString()}, {"text", text}});
      }
      v["heading"] = text("nopay.loc.best_title");
      v["body"] = text("nopay.loc.best_body", {{"count", places()}});
      v["chips"] = chips;
      v["fullCheck"] = c.fullCheck();
      v["fullEnabled"] = !c.running();
      v["speedTitle"] = text("nopay.loc.speed_option");
      v["speedBody"] = text("nopay.loc.speed_body");
      v["startLabel"] = c.fullCheck() ? text("speed_start") : text("best_location_start");
      v["startHint"] = text("best_location_start_hint");
      break;
    }
    case BestLocationPhase::measuring: {
      v["cancelLabel"] = text("speed_cancel");
      if (c.stage()) {
        v["download"] = true;
        v["heading"] = text("speed_title");
        v["scope"] = text("nopay.loc.speed_scope");
        if (c.measuring()) v["row"] = rowOf(*c.measuring(), false, false, false);
        v["stageText"] = app::tr(best_location::stageKey(*c.stage()));
        v["downloading"] = *c.stage() == DownloadStage::downloading;
        if (*c.stage() == DownloadStage::downloading)
          v["speed"] = c.stageElapsed().count() > 0
                           ? mbpsText(static_cast<double>(c.stageBytes()) * 8.0 /
                                      static_cast<double>(c.stageElapsed().count()))
                           : QStringLiteral("—");
        v["locationsText"] =
            text("speed_locations", {{"done", c.downloadsDone()}, {"total", c.downloadTargets()}});
        break;
      }
      v["heading"] = text("best_location_measuring");
      v["progressText"] =
          text("best_location_progress", {{"done", c.completed()}, {"total", c.locations()}});
      v["progress"] = c.locations() > 0 ? double(c.completed()) / c.locations() : -1.0;
      std::vector<LocationLatency> sofar = c.results();
      std::stable_sort(sofar.begin(), sofar.end(),
                       [](const LocationLatency& a, const LocationLatency& b) {
                         if (a.latency.has_value() != b.latency.has_value())
                           return a.latency.has_value();
                         return a.latency && *a.latency < *b.latency;
                       });
      QVariantList rows;
      for (const auto& r : perCity(sofar)) rows.append(rowOf(r, false, false, false));
      v["rows"] = rows;
      break;
    }
    case BestLocationPhase::done: {
      const auto reachable = reachableRows();
      const auto chosen = selected();
      v["heading"] = text("best_location_ready");
      const bool bestIsCurrent = !reachable.empty() && isCurrent(reachable.front());
      v["leadCurrent"] = bestIsCurrent;
      v["lead"] = bestIsCurrent ? text("nopay.loc.already_best") : text("nopay.loc.pick_hint");
      v["viaTunnel"] = via() == QLatin1String("tunnel") ? text("nopay.loc.via_tunnel") : QString();
      QVariantList rows, silent;
      for (std::size_t i = 0; i < reachable.size(); ++i)
        rows.append(rowOf(reachable[i], isCurrent(reachable[i]), i == 0,
                          chosen && chosen->package.id == reachable[i].package.id));
      for (const auto& r : unreachableRows()) silent.append(rowOf(r, isCurrent(r), false, false));
      v["rows"] = rows;
      v["silent"] = silent;
      if (c.fullCheck()) {
        v["scope"] = text("nopay.loc.speed_scope");
        bool anyValid = false;
        for (const auto& r : c.outcome().entries)
          anyValid = anyValid || (r.download && r.download->valid());
        if (!anyValid) v["fallback"] = text("speed_fallback");
      }
      v["busy"] = busy_;
      if (chosen)
        v["applyLabel"] = isCurrent(*chosen) ? text("nopay.loc.stay", {{"place", place(*chosen)}})
                                             : text("nopay.loc.go", {{"place", place(*chosen)}});
      v["error"] = error_.value_or(QString());
      v["retryLabel"] = text("best_location_retry");
      break;
    }
    case BestLocationPhase::failed:
      v["heading"] = text("best_location_failed");
      v["body"] = text("best_location_failed_body");
      v["retryLabel"] = text("best_location_retry");
      break;
  }
  return v;
}

void NopayBestLocationState::select(const QString& packageId) {
  if (busy_) return;
  selectedId_ = packageId;
  Q_EMIT changed();
}

void NopayBestLocationState::apply() {
  if (busy_ || !session_) return;
  const auto rows = reachableRows();
  const auto chosen = selected();
  if (!chosen) return;
  int position = 1;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].package.id == chosen->package.id) position = static_cast<int>(i) + 1;
  async::detach(applyTo(*chosen, position));
}

async::Task<> NopayBestLocationState::applyTo(LocationLatency result, int position) {
  Json props{{"to", stdText(label(result))}, {"place", position}, {"ms", result.ms()}};
  const auto mbps = result.download ? result.download->mbps() : std::nullopt;
  if (isCurrent(result)) {
    props["current"] = true;
    props["ok"] = true;
    if (mbps) props["mbps"] = std::llround(*mbps);
    log(QStringLiteral("nopay_best_location_chosen"), props);
    close(false);
    co_return;
  }
  busy_ = true;
  error_.reset();
  Q_EMIT changed();
  std::weak_ptr<bool> life = life_;
  QPointer<NopayBestSession> session = session_;
  const bool ok =
      co_await session->source().apply(fromU8(result.package.id), page_, NpTarget::bestApply);
  if (!session) co_return;
  props["current"] = false;
  props["ok"] = ok;
  if (mbps) props["mbps"] = std::llround(*mbps);
  if (!ok) props["err_code"] = session->source().waitMessage() ? "switch_wait" : "switch_failed";
  // The log is the session's; the page may have gone meanwhile.
  try {
    session->source().engine().sink().log(QStringLiteral("nopay_best_location_chosen"), props);
  } catch (...) {
  }
  if (const auto alive = life.lock(); !alive || !*alive || !page_) co_return;
  if (ok) {
    close(true);
    co_return;
  }
  busy_ = false;
  error_ = session->source().failureMessage();
  Q_EMIT changed();
}

void NopayBestLocationState::back() {
  close(false);
}

void NopayBestLocationState::close(bool result) {
  if (closed_) return;
  closed_ = true;
  NopayRoutes::remove(page_.data(), result);
}

async::Task<bool> NopayBestLocationPage::open(QQuickItem* context, NopayLocationSource& source) {
  (void)context;
  QPointer<NopayLocationSource> held = &source;
  nopayUiOf(source.engine()).tap(NpTarget::findBest);
  auto probe = std::make_shared<NopayBypassProbe>(2, std::chrono::seconds(4));
  auto download = std::make_shared<best_location::HttpsDownloadProbe>();
  BestLocationController::Inputs in;
  in.countries = source.countries();
  in.downloadProbe = download;
  in.probe = probe;
  in.rttSource = QStringLiteral("nopay_best");
  auto controller = std::make_shared<BestLocationController>(std::move(in));
  auto session = std::make_unique<NopayBestSession>(source, controller, probe);
  bool result = false;
  try {
    if (app::NavigatorState* navigator = app::qelNavigatorKey().currentState()) {
      auto pushed = navigator->push(app::routes::kNopayBestLocation,
                                    {app::routes::pageUrl(app::routes::kNopayBestLocation),
                                     {{"session", QVariant::fromValue<QObject*>(session.get())}}});
      const QVariant answer = co_await std::move(pushed);
      result = answer.toBool();
    }
  } catch (...) {
    qWarning().noquote() << "[nopay] best location: the page could not be shown";
  }
  Q_EMIT session->ending();
  controller->dispose();
  probe->close();
  co_return result;
}

}  // namespace tolvan::nopay
