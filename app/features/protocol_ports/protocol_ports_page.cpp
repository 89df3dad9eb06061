#include "app/features/protocol_ports/protocol_ports_page.h"

#include <QDebug>
#include <QQmlEngine>
#include <algorithm>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/protocol_ports/protocol_detail_page.h"
#include "app/features/protocol_ports/protocol_ports_strings.h"
#include "app/localization/translations.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/utils/my_navigator.h"
#include "app/utils/qml_urls.h"
#include "app/widgets/app_dialogs.h"
#include "platform/async/timer.h"

namespace tolvan::app {

using models::PortPlan;
using models::ProtocolKind;
using models::ProtocolPortsState;
using services::MyAPI;

ProtocolPortsOps ProtocolPortsOps::real() {
  ProtocolPortsOps ops;
  ops.fetch = [](QString id) { return MyAPI::getProtocolPorts(std::move(id)); };
  ops.update = [](QString id, nlohmann::json body) {
    return MyAPI::updateProtocolPorts(std::move(id), std::move(body));
  };
  ops.loadAwg = [](QString id) { return MyAPI::getTolvanAWGParams(std::move(id)); };
  ops.saveAwg = [](QString id, models::TolvanAWGParams p) {
    return MyAPI::updateTolvanAWGParams(std::move(id), std::move(p));
  };
  ops.reconnect = [](std::string id, ReconnectOptions o) {
    return MyVPN::reconnectIfActive(std::move(id), std::move(o));
  };
  ops.dropCache = dropProtocolPortsServiceCache;
  ops.sleep = async::delay;
  return ops;
}

async::Task<> dropProtocolPortsServiceCache(std::string serviceId) {
  try {
    co_await services::ActiveServicesCacheService::instance()
        .invalidateAfterReinstallOrChangeLocation(std::move(serviceId));
  } catch (const std::exception& e) {
    qDebug() << "[ports] cache drop failed:" << e.what();
  }
}

namespace {

QVariantMap slotVariant(const models::PortSlot& s, bool highlighted) {
  return {{"port", QString::fromStdString(s.portLabel())},
          {"proto", QString::fromStdString(s.protoLabel())},
          {"highlighted", highlighted && !s.fixed},
          {"fixed", s.fixed}};
}

QVariantMap tag(const char* key, const char* tone, bool busy = false, QVariantMap args = {}) {
  return {{"text", app::tr(QString::fromLatin1(key), args)},
          {"key", QString::fromLatin1(key)},
          {"tone", QString::fromLatin1(tone)},
          {"busy", busy}};
}

}  // namespace

// --- review sheet

ReviewSheetModel::ReviewSheetModel(std::vector<models::PortChange> changes, Apply apply)
    : changes_(std::move(changes)), apply_(std::move(apply)) {}

ReviewSheetModel::~ReviewSheetModel() {
  *life_ = false;
}

QVariantList ReviewSheetModel::lines() const {
  QVariantList out;
  for (const models::PortChange& c : changes_) {
    QVariantMap line{{"kind", QString::fromStdString(models::protocolKindKey(c.kind))},
                     {"name", protocolDisplayName(c.kind)},
                     {"added", !c.from.has_value()},
                     {"removed", !c.to.has_value()},
                     {"from", c.from ? QString::fromStdString(c.from->portLabel()) : QString()}};
    line["to"] = c.to ? QVariant(slotVariant(*c.to, true)) : QVariant();
    out << line;
  }
  return out;
}

QVariantMap ReviewSheetModel::error() const {
  if (!error_) return {};
  const PortsFailureText text = protocolPortsFailureText(*error_);
  return {{"waiting", text.waiting}, {"title", text.title}, {"body", text.body}};
}

async::Task<> ReviewSheetModel::applyNow() {
  auto life = life_;
  busy_ = true;
  error_.reset();
  Q_EMIT changed();
  const PortsResult result = co_await apply_();
  if (!*life || !shown_) co_return;
  if (!result.message && result.data) {
    shown_ = false;
    Q_EMIT closed(*result.data);
    Q_EMIT closeRequested();
    co_return;
  }
  busy_ = false;
  error_ = result;
  Q_EMIT changed();
}

void ReviewSheetModel::cancel() {
  if (busy_ || !shown_) return;
  shown_ = false;
  Q_EMIT closed(std::nullopt);
  Q_EMIT closeRequested();
}

// --- page

ProtocolPortsPageModel::ProtocolPortsPageModel(QString serviceId, QString locationLabel,
                                               ProtocolPortsOps ops, ShowReview showReview,
                                               OpenDetail openDetail)
    : serviceId_(std::move(serviceId)),
      locationLabel_(std::move(locationLabel)),
      ops_(std::move(ops)),
      showReview_(std::move(showReview)),
      openDetail_(std::move(openDetail)) {}

ProtocolPortsPageModel::~ProtocolPortsPageModel() {
  *life_ = false;
}

std::set<std::string>& ProtocolPortsPageModel::confirming() {
  static std::set<std::string> ids;
  return ids;
}

void ProtocolPortsPageModel::start() {
  services::AppActionEvents::send("vpn_protocol_ports_opened",
                                  {{"service_id", serviceId_.toStdString()}});
  async::detach(MyAPI::loadOrvixPortDistribution(serviceId_));
  load();
}

QString ProtocolPortsPageModel::statusName() const {
  switch (status_) {
    case ApplyStatus::applying:
      return QStringLiteral("applying");
    case ApplyStatus::slow:
      return QStringLiteral("slow");
    case ApplyStatus::done:
      return QStringLiteral("done");
    case ApplyStatus::idle:
      break;
  }
  return QStringLiteral("idle");
}

double ProtocolPortsPageModel::progress() const {
  const double total = std::max(1, ops_.confirmAttempts);
  return std::clamp(attempt_ / total, 0.06, 0.95);
}

int ProtocolPortsPageModel::customCount() const {
  if (!edited_) return 0;
  return static_cast<int>(
      std::count_if(edited_->protocols.begin(), edited_->protocols.end(),
                    [](const models::ProtocolPorts& p) { return p.offered && p.isCustom(); }));
}

std::vector<models::PortChange> ProtocolPortsPageModel::changes() const {
  if (!edited_ || !server_) return {};
  return edited_->diff(*server_);
}

int ProtocolPortsPageModel::pendingCount() const {
  return editable() ? static_cast<int>(changes().size()) : 0;
}

QVariantList ProtocolPortsPageModel::rows(bool recommended) const {
  QVariantList out;
  if (!edited_) return out;
  const std::vector<models::PortChange> pending =
      editable() ? changes() : std::vector<models::PortChange>{};
  for (const models::ProtocolPorts& p : edited_->protocols) {
    if (!p.offered || p.primary != recommended) continue;
    const std::string key = models::protocolKindKey(p.kind);
    QVariantList pills;
    for (size_t i = 0; i < p.slots.size(); ++i) {
      const bool custom = i >= p.defaults.size() || !(p.slots[i] == p.defaults[i]);
      pills << slotVariant(p.slots[i], custom);
    }
    bool only22 = false;
    if (p.kind == ProtocolKind::orvix) {
      only22 = MyAPI::isOrvixOnlyPort22(serviceId_);
      if (!only22) {
        for (int port : MyAPI::getOrvixActiveFallbackPorts(serviceId_)) {
          const bool taken =
              std::any_of(p.slots.begin(), p.slots.end(),
                          [port](const models::PortSlot& s) { return s.port == port; });
          if (!taken) pills << slotVariant({port, port, {models::PortProto::tcp}, false}, false);
        }
      }
    }
    const bool changedRow =
        std::any_of(pending.begin(), pending.end(),
                    [&](const models::PortChange& c) { return c.kind == p.kind; });
    const bool applyingRow = status_ == ApplyStatus::applying && applyingKinds_.count(p.kind);
    QVariant rowTag;
    if (applyingRow)
      rowTag = tag("ports_applying_row", "warning", true);
    else if (p.kind == ProtocolKind::orvix && p.slots.size() == 1 && orvixExtraSupported_)
      rowTag = tag("ports_orvix_can_add", "softAccent");
    else if (p.locked())
      rowTag = tag("ports_locked", "muted");
    else if (p.isCustom() && !(p.kind == ProtocolKind::orvix && p.slots.size() >= 2))
      rowTag = tag("ports_custom", "softAccent");
    const QString descKey = QStringLiteral("ports_desc_") + QString::fromStdString(key);
    out << QVariantMap{{"kind", QString::fromStdString(key)},
                       {"name", protocolDisplayName(p.kind)},
                       {"desc", app::tr(descKey)},
                       {"changed", editable() && changedRow},
                       {"applying", applyingRow},
                       {"pills", pills},
                       {"only22", only22},
                       {"tag", rowTag}};
  }
  return out;
}

void ProtocolPortsPageModel::take(const ProtocolPortsState& state) {
  server_ = state.plan;
  edited_ = state.plan;
  orvixExtraSupported_ = state.orvixExtraSupported;
  // A plan without the core protocol has no extra port: the override goes.
  std::optional<QString> override;
  if (state.plan.has(ProtocolKind::orvix)) {
    const auto& orvix = state.plan.of(ProtocolKind::orvix);
    if (orvix.slots.size() >= 2 && orvix.slots[1].port > 0)
      override = QString::number(orvix.slots[1].port);
  }
  MyAPI::setOrvixPortOverride(serviceId_, override);
}

async::Task<> ProtocolPortsPageModel::loadNow() {
  auto life = life_;
  if (!loading_ || error_) {
    loading_ = true;
    error_.reset();
    Q_EMIT changed();
  }
  const PortsResult result = co_await ops_.fetch(serviceId_);
  if (!*life) co_return;
  if (result.message || !result.data) {
    loading_ = false;
    error_ = result.message.value_or(app::tr(QStringLiteral("unexpected_error")));
    unavailable_ = result.code == QStringLiteral("protocol_ports_unavailable");
    Q_EMIT changed();
    co_return;
  }
  loading_ = false;
  unavailable_ = false;
  take(*result.data);
  status_ = result.data->applying          ? ApplyStatus::applying
            : result.data->active == false ? ApplyStatus::slow
                                           : ApplyStatus::idle;
  Q_EMIT changed();
  qInfo("[ports] page loaded status=%s custom=%d", qPrintable(statusName()), customCount());
  if (result.data->applying) co_await confirm();
}

async::Task<> ProtocolPortsPageModel::confirm() {
  auto life = life_;
  const std::string id = serviceId_.toStdString();
  const bool owner = confirming().insert(id).second;
  try {
    bool ended = false;
    for (int attempt = 1; attempt <= ops_.confirmAttempts && !ended; ++attempt) {
      co_await ops_.sleep(ops_.confirmInterval);
      const PortsResult result = co_await ops_.fetch(QString::fromStdString(id));
      if (*life) {
        attempt_ = attempt;
        Q_EMIT changed();
      }
      if (!result.data || result.message || result.data->applying) continue;
      if (result.data->active != false) {
        co_await finish(*result.data, owner);
        if (owner) confirming().erase(id);
        co_return;
      }
      ended = true;
    }
    if (*life) {
      status_ = ApplyStatus::slow;
      Q_EMIT changed();
      qInfo("[ports] status slow");
    }
  } catch (const std::exception& e) {
    qDebug() << "[ports] rollout check failed:" << e.what();
  }
  if (owner) confirming().erase(id);
}

async::Task<> ProtocolPortsPageModel::finish(ProtocolPortsState state, bool owner) {
  auto life = life_;
  if (*life) {
    take(state);
    status_ = ApplyStatus::done;
    applyingKinds_.clear();
    Q_EMIT changed();
    qInfo("[ports] status done custom=%d", customCount());
  }
  if (!owner) co_return;
  const std::string id = serviceId_.toStdString();
  try {
    co_await ops_.dropCache(id);
  } catch (const std::exception& e) {
    qDebug() << "[ports] cache drop failed:" << e.what();
  }
  bool done = false;
  try {
    ReconnectOptions options;
    options.maxAttempts = 3;
    options.retryDelay = std::chrono::seconds(2);
    done = co_await ops_.reconnect(id, std::move(options));
  } catch (const std::exception& e) {
    qDebug() << "[ports] reconnect failed:" << e.what();
  }
  qInfo("[ports] reconnect done=%d", int(done));
  if (done && *life) {
    reconnected_ = true;
    Q_EMIT changed();
  }
}

async::Task<> ProtocolPortsPageModel::reviewNow() {
  if (!edited_ || !server_ || !editable() || !showReview_) co_return;
  auto life = life_;
  const std::vector<models::PortChange> pending = changes();
  if (pending.empty()) co_return;
  const auto body = models::protocolPortsBody(*edited_, *server_);
  const QString id = serviceId_;
  const int count = static_cast<int>(pending.size());
  ProtocolPortsOps ops = ops_;
  ReviewSheetModel::Apply apply = [ops, id, body, count]() -> async::Task<PortsResult> {
    const nlohmann::json request(body);
    const PortsResult result = co_await ops.update(id, request);
    const bool ok = !result.message && result.data;
    nlohmann::ordered_json props{{"service_id", id.toStdString()}, {"ok", ok}};
    if (ok)
      props["changes"] = count;
    else
      props["error"] = result.code ? result.code->toStdString() : std::string("status");
    services::AppActionEvents::send("vpn_protocol_ports_applied", props);
    co_return result;
  };
  auto sheet = std::make_shared<ReviewSheetModel>(pending, apply);
  QQmlEngine::setObjectOwnership(sheet.get(), QQmlEngine::CppOwnership);
  qInfo("[ports] review shown changes=%d", count);
  const std::optional<ProtocolPortsState> state = co_await showReview_(sheet);
  qInfo("[ports] review closed applied=%d", int(state.has_value()));
  if (!state || !*life) co_return;
  take(*state);
  applyingKinds_.clear();
  for (const models::PortChange& c : pending) applyingKinds_.insert(c.kind);
  status_ = ApplyStatus::applying;
  attempt_ = 0;
  reconnected_ = false;
  Q_EMIT changed();
  qInfo("[ports] status applying");
  Q_EMIT scrollToTop();
  if (state->applying)
    co_await confirm();
  else
    co_await finish(*state, true);
}

void ProtocolPortsPageModel::openProtocol(const QString& kind) {
  if (const auto k = models::protocolKindFromKey(kind.toStdString()))
    async::detach(openProtocolNow(*k));
}

async::Task<> ProtocolPortsPageModel::openProtocolNow(ProtocolKind kind) {
  if (!editable() || !edited_ || !server_ || !openDetail_ || !edited_->has(kind)) co_return;
  auto life = life_;
  ProtocolDetailArgs args{kind, *edited_, serviceId_, orvixExtraSupported_};
  const std::optional<PortPlan> plan = co_await openDetail_(std::move(args));
  if (!plan || !*life) co_return;
  edited_ = *plan;
  if (status_ == ApplyStatus::done && !edited_->diff(*server_).empty()) status_ = ApplyStatus::idle;
  Q_EMIT changed();
  qInfo("[ports] page pending=%d", pendingCount());
}

void ProtocolPortsPageModel::resetAll() {
  if (!edited_ || !editable()) return;
  edited_ = edited_->resetAll();
  if (status_ == ApplyStatus::done) status_ = ApplyStatus::idle;
  Q_EMIT changed();
}

// --- the app's presentation

namespace {

const char* kPortsRoute = "Protocols and ports";

async::Task<std::optional<ProtocolPortsState>> showReviewSheet(
    std::shared_ptr<ReviewSheetModel> sheet) {
  NavigatorState* navigator = qelNavigatorKey().currentState();
  if (!navigator || !navigator->host()) co_return std::nullopt;
  auto outcome = std::make_shared<std::optional<ProtocolPortsState>>();
  QObject::connect(sheet.get(), &ReviewSheetModel::closed, sheet.get(),
                   [outcome](const std::optional<ProtocolPortsState>& s) { *outcome = s; });
  const QString url =
      appQmlUrl(QStringLiteral("features/protocol_ports/ReviewSheet.qml")).toString();
  QVariantMap properties;
  properties.insert(QStringLiteral("model"), QVariant::fromValue<QObject*>(sheet.get()));
  co_await showKitDialogForResult(navigator->host(), url, properties);
  co_return *outcome;
}

}  // namespace

async::Task<> openProtocolPortsPage(QString serviceId, QString locationLabel) {
  NavigatorState* navigator = qelNavigatorKey().currentState();
  if (!navigator) co_return;
  const ProtocolPortsOps ops = ProtocolPortsOps::real();
  const ProtocolPortsPageModel::OpenDetail openDetail =
      [ops](ProtocolDetailArgs args) -> async::Task<std::optional<PortPlan>> {
    co_return co_await openProtocolDetailPage(std::move(args), ops);
  };
  auto model = std::make_shared<ProtocolPortsPageModel>(
      std::move(serviceId), std::move(locationLabel), ops, showReviewSheet, openDetail);
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  model->start();
  PageSpec page;
  page.url = appQmlUrl(QStringLiteral("features/protocol_ports/ProtocolPortsPage.qml"));
  page.properties.insert(QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get()));
  co_await MyNavigator::pushToRight(navigator, QString::fromLatin1(kPortsRoute), std::move(page));
}

}  // namespace tolvan::app
