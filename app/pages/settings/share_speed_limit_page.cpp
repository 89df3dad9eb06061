/*
 * Backs the page that limits the speed of a share's guest as a whole and of the guest's single
 * devices. start() runs load(), which fills data_ or error_ and emits changed(); the list rows and
 * both editors are then built from data_. Each editor gets a callback into save(), which sends one
 * limit, reports the outcome to analytics and puts the answer in data_. load() and save() copy
 * life_ before they wait, because the model may be destroyed before the answer arrives.
 */
#include "app/pages/settings/share_speed_limit_page.h"

#include <QQmlEngine>

#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/incoming_speed_limits.h"
#include "app/services/my_api.h"
#include "app/widgets/speed_limit/speed_limit_texts.h"

namespace tolvan::app {

using models::SpeedLimitMode;
using services::MyAPI;

// Matches the message against the translated texts, so a known failure is recognised only while
// the message is in the language now in use; a text that differs falls through to
// "request_failed". No message at all gives "unknown".
QString speedLimitErrorCode(const std::optional<QString>& message) {
  if (!message) return QStringLiteral("unknown");
  if (*message == app::tr(QStringLiteral("speed_limit_unavailable")))
    return QStringLiteral("speed_limit_unavailable");
  if (*message == app::tr(QStringLiteral("speed_limit_share_gone"))) return QStringLiteral("not_found");
  if (*message == app::tr(QStringLiteral("speed_limit_invalid"))) return QStringLiteral("invalid");
  return QStringLiteral("request_failed");
}

namespace {

QColor shareDeviceStateColor(SpeedLimitState state) {
  switch (state) {
    case SpeedLimitState::applied:
      return QColor(0x7F, 0xD1, 0xA3);
    case SpeedLimitState::unsupported:
      return QColor(0xE0, 0xB2, 0x5C);
    case SpeedLimitState::failed:
      return QColor(0xE5, 0x73, 0x73);
    // Pending and none leave the switch for the blue below. Without a default label the compiler
    // can warn when a new state is not handled here.
    case SpeedLimitState::pending:
    case SpeedLimitState::none:
      break;
  }
  return QColor(0x78, 0x9B, 0xDD);
}

// A label "Phone" with the service "Home" gives "Phone · Home". Without a label the translated
// placeholder takes its place, and an empty service name adds no separator.
QString shareDeviceName(const models::ShareSpeedLimitDevice& d) {
  QString name = d.label.empty() ? app::tr(QStringLiteral("speed_limit_device_unnamed"))
                                 : QString::fromStdString(d.label);
  if (!d.serviceName.empty()) name += QStringLiteral(" · ") + QString::fromStdString(d.serviceName);
  return name;
}

}  // namespace

ShareSpeedLimitPageModel::ShareSpeedLimitPageModel(models::OutgoingShare share, QString serviceId,
                                                   QString serviceName,
                                                   std::function<void()> onRecreate,
                                                   QObject* parent)
    : QObject(parent), share_(std::move(share)), serviceId_(std::move(serviceId)),
      serviceName_(std::move(serviceName)), onRecreate_(std::move(onRecreate)) {}

// Waiting coroutines hold their own copy of the pointer, so the flag can still be read after the
// members are gone.
ShareSpeedLimitPageModel::~ShareSpeedLimitPageModel() {
  *life_ = false;
}

nlohmann::ordered_json ShareSpeedLimitPageModel::eventBase(const char* scope) const {
  return {{"scope", scope},
          {"surface", "app"},
          {"share_id", share_.shareId},
          {"service_id", serviceId_.toStdString()}};
}

void ShareSpeedLimitPageModel::start() {
  // A second call neither repeats the opened event nor loads again; refresh() goes to load()
  // directly and skips this guard.
  if (started_) return;
  started_ = true;
  services::AppActionEvents::send("speed_limit_opened", eventBase("share_guest"));
  async::detach(load());
}

async::Task<> ShareSpeedLimitPageModel::load() {
  auto life = life_;
  const auto result = co_await MyAPI::getShareSpeedLimit(share_.shareId, serviceId_);
  if (!*life) co_return;
  // Starts as true and is not set again by a later load, so a refresh leaves the page out of its
  // loading state.
  loading_ = false;
  if (result.isSuccess() && result.data) {
    data_ = result.data;
    error_.reset();
  } else {
    // A success without data also ends here. data_ is left alone, so after an earlier good load
    // noteRed() stays false although error_ is set.
    error_ = result.message.value_or(app::tr(QStringLiteral("unexpected_error")));
  }
  Q_EMIT changed();
}

QString ShareSpeedLimitPageModel::note() const {
  return error_ ? *error_ : app::tr(QStringLiteral("speed_limit_unavailable"));
}

QObject* ShareSpeedLimitPageModel::guestEditor() const {
  if (!available()) return nullptr;
  if (!guestEditor_) {
    // The getter is const for the property system, yet it builds the editor on the first read that
    // finds data available. Later reads return the same object, even after data_ has been
    // replaced.
    auto* self = const_cast<ShareSpeedLimitPageModel*>(this);
    std::weak_ptr<bool> life = life_;
    self->guestEditor_ = std::make_unique<SpeedLimitEditorState>(
        data_->guest, std::vector{SpeedLimitMode::unlimited, SpeedLimitMode::limit},
        [self, life](models::SpeedLimit limit) -> async::Task<std::optional<QString>> {
          if (life.expired()) co_return std::nullopt;
          co_return co_await self->save(std::move(limit), std::nullopt);
        });
    QQmlEngine::setObjectOwnership(guestEditor_.get(), QQmlEngine::CppOwnership);
  }
  return guestEditor_.get();
}

QVariantList ShareSpeedLimitPageModel::devices() const {
  QVariantList out;
  if (!available()) return out;
  const QString inherit = app::tr(QStringLiteral("speed_limit_mode_inherit_guest"));
  // Rows are built anew on each read, so they follow data_ once changed() makes QML read the
  // property again.
  for (const models::ShareSpeedLimitDevice& d : data_->devices) {
    const SpeedLimitState state = parseSpeedLimitState(&d.state);
    out.push_back(QVariantMap{
        {"id", QString::fromStdString(d.deviceId)},
        {"name", shareDeviceName(d)},
        {"summary", speedLimitSummary(d.speedLimit, inherit)},
        {"effective",
         d.effective ? app::tr(QStringLiteral("speed_limit_effective"),
                          {{"value", services::speedLimitValueText(d.effective->downloadKbps,
                                                                   d.effective->uploadKbps)}})
                     : QString()},
        {"state", QString::fromLatin1(speedLimitStateName(state))},
        {"stateText", speedLimitStateText(state)},
        {"stateColor", shareDeviceStateColor(state)},
        {"unsupported", state == SpeedLimitState::unsupported}});
  }
  return out;
}

QObject* ShareSpeedLimitPageModel::openDevice(const QString& deviceId) {
  if (!available()) return nullptr;
  for (const models::ShareSpeedLimitDevice& d : data_->devices) {
    if (QString::fromStdString(d.deviceId) != deviceId) continue;
    services::AppActionEvents::send("speed_limit_opened", eventBase("share_device"));
    std::weak_ptr<bool> life = life_;
    // Replacing the pointer destroys the editor opened before, so a pointer returned by an earlier
    // call must not be used any more. Unlike the guest, a device can also inherit, which falls
    // back to the guest's limit.
    deviceEditor_ = std::make_unique<SpeedLimitEditorState>(
        d.speedLimit,
        std::vector{SpeedLimitMode::inherit, SpeedLimitMode::unlimited, SpeedLimitMode::limit},
        [this, life, deviceId](models::SpeedLimit limit) -> async::Task<std::optional<QString>> {
          if (life.expired()) co_return std::nullopt;
          co_return co_await save(std::move(limit), deviceId);
        },
        app::tr(QStringLiteral("speed_limit_mode_inherit_guest")));
    // QML by default takes ownership of a parentless object returned by an invokable method and
    // may garbage-collect it; the unique_ptr must stay its sole owner.
    QQmlEngine::setObjectOwnership(deviceEditor_.get(), QQmlEngine::CppOwnership);
    return deviceEditor_.get();
  }
  return nullptr;
}

void ShareSpeedLimitPageModel::recreate() {
  if (!onRecreate_) return;
  // Sent before the callback, so the event does not depend on what the callback does to this page.
  services::AppActionEvents::send("speed_limit_recreate_clicked",
                                  {{"service_id", serviceId_.toStdString()}});
  onRecreate_();
}

async::Task<std::optional<QString>> ShareSpeedLimitPageModel::save(
    models::SpeedLimit limit, std::optional<QString> deviceId) {
  auto life = life_;
  const auto result =
      co_await MyAPI::putShareSpeedLimit(share_.shareId, limit, deviceId, serviceId_);
  nlohmann::ordered_json props{{"scope", deviceId ? "share_device" : "share_guest"},
                               {"mode", models::speedLimitModeName(limit.mode)},
                               {"ok", result.isSuccess()},
                               {"share_id", share_.shareId},
                               {"service_id", serviceId_.toStdString()}};
  if (!result.isSuccess()) props["error"] = speedLimitErrorCode(result.message).toStdString();
  services::AppActionEvents::send("speed_limit_submitted", std::move(props));
  if (!result.isSuccess()) co_return result.message;
  if (*life && result.data) {
    data_ = result.data;
    // Raised before changed(), so bindings see the new number together with the new data. A save
    // of the guest's limit leaves it as it was.
    if (deviceId) ++deviceGeneration_;
    Q_EMIT changed();
  }
  co_return std::nullopt;
}

}  // namespace tolvan::app
