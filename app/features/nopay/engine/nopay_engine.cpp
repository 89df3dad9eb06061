#include "app/features/nopay/engine/nopay_engine.h"

#include <typeinfo>

namespace tolvan::nopay {

QString memberName(NopayHomeStage stage) {
  switch (stage) {
    case NopayHomeStage::hidden:
      return QStringLiteral("hidden");
    case NopayHomeStage::offer:
      return QStringLiteral("offer");
    case NopayHomeStage::picking:
      return QStringLiteral("picking");
    case NopayHomeStage::running:
      return QStringLiteral("running");
    case NopayHomeStage::vpnOff:
      return QStringLiteral("vpnOff");
    case NopayHomeStage::returnWindow:
      return QStringLiteral("returnWindow");
    case NopayHomeStage::failed:
      return QStringLiteral("failed");
    case NopayHomeStage::offline:
      return QStringLiteral("offline");
    case NopayHomeStage::apiDown:
      return QStringLiteral("apiDown");
  }
  return {};
}

QString memberName(NopayTunnelLook look) {
  switch (look) {
    case NopayTunnelLook::idle:
      return QStringLiteral("idle");
    case NopayTunnelLook::connecting:
      return QStringLiteral("connecting");
    case NopayTunnelLook::connected:
      return QStringLiteral("connected");
    case NopayTunnelLook::disconnecting:
      return QStringLiteral("disconnecting");
  }
  return {};
}

QString memberName(NopayStartResultKind kind) {
  static const char* const names[] = {"connected",       "otherVpn",       "refused",
                                      "busy",            "unreachable",    "pickFailed",
                                      "permissionDenied", "sysextApproval", "sysextLocation",
                                      "cancelled"};
  return QString::fromLatin1(names[static_cast<int>(kind)]);
}

std::vector<NopayCheckCategory> nopayChipOrder(bool directRouting) {
  std::vector<NopayCheckCategory> out{NopayCheckCategory::foreign, NopayCheckCategory::video,
                                      NopayCheckCategory::social, NopayCheckCategory::messenger};
  if (directRouting) out.push_back(NopayCheckCategory::localDirect);
  return out;
}

QString nopayPlaceLabel(const NopayPlace& place) {
  QStringList parts;
  if (!place.countryName.isEmpty()) parts << place.countryName;
  if (!place.cityName.isEmpty()) parts << place.cityName;
  return parts.join(QStringLiteral(" · "));
}

NopayHomeView NopayHomeView::hidden() {
  NopayHomeView v;
  v.stage = NopayHomeStage::hidden;
  v.flow = NopayFlow::a;
  v.tunnelLook = NopayTunnelLook::idle;
  v.switchesLeft = 2;
  v.minutes = 10;
  return v;
}

void NopayUiEvents::log(const char* name, const Json& props) {
  try {
    sink_.log(QString::fromLatin1(name), props);
  } catch (...) {
  }
}

void NopayUiEvents::error(const QString& where, const QString& errCode,
                          std::optional<QString> detail) {
  Json props{{"where", where.toStdString()}, {"err_code", errCode.toStdString()}};
  if (detail) props["error_detail"] = detail->toStdString();
  log("nopay_error", props);
}

void NopayUiEvents::failure(const QString& where, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const NopayError& e) {
    error(where, wireWord(e.code));
  } catch (const std::exception& e) {
    error(where, QStringLiteral("exception"), QString::fromLatin1(typeid(e).name()));
  } catch (...) {
    error(where, QStringLiteral("exception"), QStringLiteral("unknown"));
  }
}

void NopayUiEvents::timerWarning(const QString& where) {
  log("nopay_timer_warning_shown", Json{{"left_sec", "120"}, {"where", where.toStdString()}});
}

void NopayUiEvents::notificationShown(const QString& kind, std::chrono::milliseconds delay) {
  log("nopay_notification_shown",
      Json{{"kind", kind.toStdString()},
           {"delay_sec", std::max<std::int64_t>(0, delay.count() / 1000)}});
}

void NopayUiEvents::notificationTapped(const QString& kind, std::chrono::milliseconds delay) {
  log("nopay_notification_tapped",
      Json{{"kind", kind.toStdString()},
           {"delay_sec", std::max<std::int64_t>(0, delay.count() / 1000)}});
}

namespace {
void addErr(Json& props, const QString& errCode) {
  if (!errCode.isEmpty()) props["err_code"] = errCode.left(40).toStdString();
}
}  // namespace

void NopayUiEvents::ipv6(bool available, const QString& errCode, bool ok, bool on) {
  Json props{{"on", on}, {"available", available}, {"ok", ok}};
  addErr(props, errCode);
  props["place"] = "test_settings";
  log("nopay_ipv6_toggled", props);
}

void NopayUiEvents::pairToggled(const QString& entryCountry, const QString& errCode, bool home,
                                bool ok, bool on) {
  Json props{{"on", on}, {"ok", ok}};
  if (entryCountry.size() == 2) props["entry_country"] = entryCountry.toStdString();
  props["home"] = home;
  addErr(props, errCode);
  props["place"] = "test_settings";
  log("nopay_pair_toggled", props);
}

async::Task<std::optional<NopayStartResult>> NopayEngine::ensureOffer() { co_return std::nullopt; }

async::Task<std::optional<Carryover>> NopayEngine::carryover() { co_return std::nullopt; }

async::Task<std::optional<NopayCarryoverSnapshot>> NopayEngine::carryoverSnapshot() {
  auto pending = carryover();
  std::optional<Carryover> c = co_await std::move(pending);
  co_return NopayCarryoverSnapshot{std::move(c), std::nullopt};
}

async::Task<NopayKeepResult> NopayEngine::keepSignedIn() { co_return NopayKeepResult::ok; }

async::Task<bool> NopayEngine::noticesAnswered(bool) { co_return false; }

async::Task<std::optional<NopayTestCart>> NopayEngine::testCart() { co_return std::nullopt; }

async::Task<NopayStartResult> NopayEngineOff::start(QString, bool) {
  co_return NopayStartResult::of(NopayStartResultKind::busy);
}

namespace {
struct Holder {
  std::unique_ptr<NopayEngineOff> off = std::make_unique<NopayEngineOff>();
  NopayEngine* current = nullptr;
  ValueNotifier<int> changes{0};
};
Holder& holder() {
  static Holder* h = new Holder();
  return *h;
}
}  // namespace

NopayEngine& Nopay::engine() {
  Holder& h = holder();
  return h.current ? *h.current : *h.off;
}

void Nopay::setEngine(NopayEngine* engine) {
  Holder& h = holder();
  if (engine == &Nopay::engine()) return;
  h.current = engine == h.off.get() ? nullptr : engine;
  h.changes.setValue(h.changes.value() + 1);
}

ValueNotifier<int>& Nopay::changes() { return holder().changes; }

void Nopay::resetForTesting() {
  Holder& h = holder();
  h.current = nullptr;
  h.off = std::make_unique<NopayEngineOff>();
}

}  // namespace tolvan::nopay
