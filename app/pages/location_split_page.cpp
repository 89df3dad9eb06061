/*
 * Loads what the location split page needs, shows it and writes the user's choice back.
 * openLocationSplitRoutes reads the configuration, the presets and the services, builds a model
 * from them and waits for the page to close. In between, the page changes the model's
 * configuration through setOthers and sends it with save. The request scope and the opener's
 * current test travel through the reads into the model, so a save is bound to the same conditions
 * as the opening.
 */
#include "app/pages/location_split_page.h"

#include <QQmlEngine>

#include "app/localization/translations.h"
#include "app/models/split_exits.h"
#include "app/services/my_api.h"

namespace tolvan::app {

using models::Json;
using services::MyAPI;

LocationSplitPageModel::LocationSplitPageModel(models::LocationSplitConfig config,
                                               std::vector<models::ActiveService> services,
                                               std::vector<models::TrafficPreset> presets,
                                               std::string entryServiceId, services::ScopePtr scope,
                                               std::function<bool()> isCurrent)
    : config_(std::move(config)),
      services_(std::move(services)),
      presets_(std::move(presets)),
      entryServiceId_(std::move(entryServiceId)),
      scope_(std::move(scope)),
      isCurrent_(std::move(isCurrent)) {}

// Falls back step by step: the two fixed ids, a service's label, its location when the label is
// empty, and the raw id when no service matches. A destination that is no longer among the
// services therefore still shows something.
QString LocationSplitPageModel::titleOf(const std::string& id) const {
  if (id == "direct") return app::tr(QStringLiteral("location_split_direct"));
  if (id == "block") return app::tr(QStringLiteral("location_split_block"));
  for (const auto& s : services_)
    if (s.id == id) return QString::fromStdString(s.label.empty() ? s.location : s.label);
  return QString::fromStdString(id);
}

QVariantList LocationSplitPageModel::presetRows() const {
  const std::string lang = Translations::instance().locale().toStdString();
  QVariantList rows;
  for (const auto& preset : presets_) {
    QString destination;
    // There is no break, so the last of several rules for one preset decides. A preset without a
    // rule keeps an empty destination.
    for (const auto& rule : config_.rules)
      if (rule.presetId == preset.id) destination = titleOf(rule.destination);
    rows.append(QVariantMap{{"id", QString::fromStdString(preset.id)},
                            {"name", QString::fromStdString(preset.localizedName(lang))},
                            {"destination", destination}});
  }
  return rows;
}

// Shared by destinations() and setOthers(), so what the page offers and what it accepts stay the
// same set.
bool LocationSplitPageModel::exitFor(const models::ActiveService& service) const {
  return service.id != entryServiceId_ && models::AppRoutePreset::isServiceId(service.id) &&
         models::splitDestinationReachable(service);
}

// "block" has a title but is not offered here, and setOthers refuses it too.
QVariantList LocationSplitPageModel::destinations() const {
  QVariantList out{QVariantMap{{"id", "direct"}, {"title", titleOf("direct")}}};
  for (const auto& s : services_)
    if (exitFor(s))
      out.append(QVariantMap{{"id", QString::fromStdString(s.id)}, {"title", titleOf(s.id)}});
  return out;
}

void LocationSplitPageModel::setOthers(const QString& destination) {
  const std::string id = destination.toStdString();
  bool known = id == "direct";
  for (const auto& s : services_) known = known || (s.id == id && exitFor(s));
  // An unknown id or the present one changes nothing and sends no signal. An accepted one changes
  // only the local configuration until save() sends it.
  if (!known || id == config_.others) return;
  config_.others = id;
  Q_EMIT changed();
}

// A call made while a save is running is dropped, not queued. The test is here and not in saveNow,
// so a direct caller of saveNow has to make it.
void LocationSplitPageModel::save() {
  if (!saving_) async::detach(saveNow());
}

async::Task<> LocationSplitPageModel::saveNow() {
  auto life = life_;
  saving_ = true;
  error_.clear();
  Q_EMIT changed();
  const Json body = config_.toJson();
  // The failure is kept in a local because the model may be gone when the request ends; members
  // are touched only after the life test below.
  std::optional<QString> failed;
  try {
    co_await MyAPI::locationSplitRequest(QString(), scope_, isCurrent_, body);
  } catch (const std::exception& e) {
    failed = locationSplitErrorText(e);
  }
  if (!*life) co_return;
  saving_ = false;
  // When the opener's test has turned false, the page only stops showing the save as running: no
  // error, no saved configuration and no savedDone.
  if (!current()) {
    Q_EMIT changed();
    co_return;
  }
  if (failed) {
    error_ = *failed;
  } else {
    saved_ = config_;
  }
  Q_EMIT changed();
  // Comes after changed(), so listeners already find `saving` false and `saved_` set.
  if (!failed) Q_EMIT savedDone();
}

QString locationSplitErrorText(const std::exception& error) {
  const QString text = QString::fromUtf8(error.what());
  if (dynamic_cast<const services::StateError*>(&error) != nullptr)
    return QStringLiteral("Bad state: ") + text;
  return text;
}

namespace {

async::Task<services::DataOrFailure<std::vector<models::ActiveService>>> readThroughApi(
    services::ScopePtr scope, std::function<bool()> isCurrent) {
  co_return co_await MyAPI::getActiveServices(std::move(scope), true, std::move(isCurrent));
}

}  // namespace

async::Task<std::optional<models::LocationSplitConfig>> openLocationSplitRoutes(
    PagePush push, std::function<bool()> isCurrent, services::ScopePtr scope, ServicesRead read) {
  using Result = std::optional<models::LocationSplitConfig>;
  // isCurrent is called without a null test, so it must be set here, although the model itself
  // treats an empty one as true.
  if (!isCurrent()) co_return Result();
  const Json configReply = co_await MyAPI::locationSplitRequest(QString(), scope, isCurrent);
  const models::LocationSplitConfig config =
      models::LocationSplitConfig::fromJson(configReply.value("data", Json()));
  if (!isCurrent()) co_return Result();
  const Json presetsReply =
      co_await MyAPI::locationSplitRequest(QStringLiteral("/presets"), scope, isCurrent);
  const Json presetList = presetsReply.value("data", Json());
  // A reply without "data" yields null, which is not an array and so ends here as well. An empty
  // list is accepted.
  if (!presetList.is_array()) throw models::JsonFormatError("split presets: not a list");
  std::vector<models::TrafficPreset> presets;
  for (const Json& p : presetList) presets.push_back(models::TrafficPreset::fromJson(p));
  if (!isCurrent()) co_return Result();
  if (!read) read = readThroughApi;
  const services::DataOrFailure<std::vector<models::ActiveService>> services =
      co_await read(scope, isCurrent);
  // A message means the read failed. Thrown as a StateError, it gets its prefix in
  // locationSplitErrorText.
  if (services.message) throw services::StateError(services.message->toStdString());
  if (!isCurrent()) co_return Result();
  // With neither message nor data the service list is empty, and the page then offers "direct"
  // alone.
  auto model = std::make_shared<LocationSplitPageModel>(
      config, services.data.value_or(std::vector<models::ActiveService>{}), std::move(presets),
      config.entryServiceId, scope, isCurrent);
  // The model has no parent and belongs to the shared_ptr in this frame; without this the QML
  // engine could claim it and delete it a second time.
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/LocationSplitPage.qml")),
                {{"model", QVariant::fromValue<QObject*>(model.get())}}};
  const QVariant popped = co_await push(kLocationSplitRoute, std::move(page));
  // Only a page that pops true hands back a configuration. An empty QVariant reads as false, so
  // closing without a result counts as not saved.
  if (!popped.toBool()) co_return Result();
  co_return model->saved();
}

}  // namespace tolvan::app
