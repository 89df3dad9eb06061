/*
 * Runs the page for one protocol's ports and opens it for the caller. The model keeps a working
 * plan that slot edits replace, and the caller gets that plan when the page is left. The Orvix
 * port override and distribution go to MyAPI as soon as they are changed, without waiting for the
 * page to close. Loads and edits are coroutines that end in changed(), and a shared life flag
 * tells them after a wait whether the model still exists.
 */
#include "app/features/protocol_ports/protocol_detail_page.h"

#include <QDebug>
#include <QQmlEngine>
#include <algorithm>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/network/tolvan_awg_params_page.h"
#include "app/features/protocol_ports/port_edit_sheet.h"
#include "app/features/protocol_ports/protocol_ports_strings.h"
#include "app/localization/translations.h"
#include "app/services/my_api.h"
#include "app/utils/my_navigator.h"
#include "app/utils/qml_urls.h"
#include "app/widgets/app_dialogs.h"

namespace tolvan::app {

using models::PortPlan;
using models::ProtocolKind;
using services::MyAPI;

namespace {

const std::vector<int>& corePool() {
  return MyAPI::kDefaultOrvixFallbackPorts;
}

// A fixed slot is not highlighted even when the caller asks for it.
QVariantMap pill(const models::PortSlot& s, bool highlighted) {
  return {{"port", QString::fromStdString(s.portLabel())},
          {"proto", QString::fromStdString(s.protoLabel())},
          {"highlighted", highlighted && !s.fixed},
          {"fixed", s.fixed}};
}

QVariantMap tagOf(const char* key, const char* tone) {
  return {{"key", QString::fromLatin1(key)},
          {"text", app::tr(QString::fromLatin1(key))},
          {"tone", QString::fromLatin1(tone)}};
}

}  // namespace

ProtocolDetailPageModel::ProtocolDetailPageModel(ProtocolDetailArgs args, ProtocolPortsOps ops,
                                                 EditSheet editSheet, AdvancedPage advanced)
    : kind_(args.kind),
      plan_(std::move(args.plan)),
      serviceId_(std::move(args.serviceId)),
      orvixExtraSupported_(args.orvixExtraSupported),
      ops_(std::move(ops)),
      editSheet_(std::move(editSheet)),
      advanced_(std::move(advanced)) {}

// Coroutines hold their own share of the flag, so one that resumes later can learn that the model
// is gone without reading the model.
ProtocolDetailPageModel::~ProtocolDetailPageModel() {
  *life_ = false;
}

// The loads are detached: the page can show at once and fills in when changed() arrives. Other
// protocols load nothing.
void ProtocolDetailPageModel::start() {
  if (kind_ == ProtocolKind::tolvan) async::detach(loadAwg());
  if (kind_ == ProtocolKind::orvix) async::detach(loadOrvixDistribution());
}

QString ProtocolDetailPageModel::name() const {
  return protocolDisplayName(kind_);
}

QString ProtocolDetailPageModel::desc() const {
  const QString key = QStringLiteral("ports_desc_") + kindKey();
  return app::tr(key);
}

bool ProtocolDetailPageModel::filesCard() const {
  return kind_ == ProtocolKind::wireguard || kind_ == ProtocolKind::openvpn ||
         kind_ == ProtocolKind::shadowsocks || kind_ == ProtocolKind::tolvan;
}

QVariantList ProtocolDetailPageModel::slotCards() const {
  QVariantList out;
  const models::ProtocolPorts& p = entry();
  for (size_t i = 0; i < p.slots.size(); ++i) {
    const models::PortSlot& s = p.slots[i];
    // A slot is custom when it differs from the default at the same position or has no default
    // there. With one default and two slots, the second is custom whatever its port.
    const bool custom = i >= p.defaults.size() || !(s == p.defaults[i]);
    QString title = app::tr(QStringLiteral("ports_port_title"));
    // With two or more cards the transport label is what tells their titles apart.
    if (p.slots.size() >= 2)
      title += QStringLiteral(" · ") + QString::fromStdString(s.protoLabel());
    out << QVariantMap{{"index", static_cast<int>(i)},
                       {"title", title},
                       {"tag", s.fixed ? QVariant()
                                       : QVariant(custom ? tagOf("ports_custom", "softAccent")
                                                         : tagOf("ports_default", "muted"))},
                       {"pill", pill(s, custom)},
                       {"range", s.end > s.port},
                       {"locked", s.fixed}};
  }
  return out;
}

QVariantList ProtocolDetailPageModel::fallback() const {
  QVariantList out;
  // The port is given as both start and end, which makes the pill a single port and not a range.
  for (std::int64_t port : entry().fallback)
    out << pill({port, port, {models::PortProto::udp}, false}, false);
  return out;
}

QString ProtocolDetailPageModel::mask() const {
  // Empty means that no parameters have been loaded, which the view can tell apart from
  // "standard".
  if (!awg_) return {};
  return awg_->isCustom ? QStringLiteral("custom") : QStringLiteral("standard");
}

QVariantMap ProtocolDetailPageModel::orvix() const {
  if (kind_ != ProtocolKind::orvix) return {};
  const models::ProtocolPorts& p = entry();
  const bool only22 = MyAPI::isOrvixOnlyPort22(serviceId_);
  const std::vector<int> active = MyAPI::getOrvixActiveFallbackPorts(serviceId_);
  QVariantList chips;
  // The chips cover the whole pool. While only port 22 is in use none is selected, even if the
  // active list still names pool ports.
  for (int port : corePool())
    chips << QVariantMap{
        {"port", port},
        {"selected", !only22 && std::find(active.begin(), active.end(), port) != active.end()}};
  QVariantMap out{{"only22", only22},
                  {"custom", MyAPI::isOrvixCustomPortDistribution(serviceId_)},
                  {"chips", chips}};
  // The first slot is the main one and the second the extra; a missing slot becomes a null value
  // for the view.
  out["main"] = p.slots.empty() ? QVariant() : QVariant(pill(p.slots[0], false));
  out["extra"] = p.slots.size() >= 2 ? QVariant(pill(p.slots[1], true)) : QVariant();
  return out;
}

async::Task<> ProtocolDetailPageModel::loadAwg() {
  auto life = life_;
  if (!ops_.loadAwg) co_return;
  const AwgResult result = co_await ops_.loadAwg(serviceId_);
  // The flag is tested first because the lines below write to the model. A message counts as
  // failure even when data came with it, and the parameters already held then stay.
  if (!*life || result.message || !result.data) co_return;
  awg_ = *result.data;
  Q_EMIT changed();
}

async::Task<> ProtocolDetailPageModel::loadOrvixDistribution() {
  auto life = life_;
  co_await MyAPI::loadOrvixPortDistribution(serviceId_);
  if (*life) Q_EMIT changed();
}

async::Task<> ProtocolDetailPageModel::openAdvancedNow() {
  auto life = life_;
  if (!advanced_) co_return;
  co_await advanced_(serviceId_);
  // The parameters may have been changed on the advanced page, so they are read again once it
  // closes.
  if (*life) co_await loadAwg();
}

async::Task<> ProtocolDetailPageModel::editSlotNow(size_t index) {
  auto life = life_;
  if (!editSheet_) co_return;
  const std::optional<PortPlan> next = co_await editSheet_(plan_, kind_, index);
  // No plan means the sheet was dismissed: neither the override nor the working plan is touched.
  if (!next || !*life) co_return;
  if (kind_ == ProtocolKind::orvix) {
    // The override mirrors the second slot: slots 443 and 8443 give "8443". It stays empty when
    // there is no second slot or its port is below 1, and the empty value is passed on as well, so
    // an earlier override does not outlive the slot.
    std::optional<QString> override;
    if (next->has(ProtocolKind::orvix)) {
      const auto& core = next->of(ProtocolKind::orvix);
      if (core.slots.size() >= 2 && core.slots[1].port >= 1)
        override = QString::number(core.slots[1].port);
    }
    MyAPI::setOrvixPortOverride(serviceId_, override);
  }
  plan_ = *next;
  Q_EMIT changed();
}

void ProtocolDetailPageModel::removeExtra() {
  if (kind_ != ProtocolKind::orvix) return;
  // The extra port lives in two places, the service's override and the working plan; both are
  // updated so that they agree.
  MyAPI::setOrvixPortOverride(serviceId_, std::nullopt);
  plan_ = plan_.replace(entry().withoutExtraSlot());
  Q_EMIT changed();
}

async::Task<> ProtocolDetailPageModel::setOrvixDistribution(std::vector<int> ports, bool only22) {
  auto life = life_;
  co_await MyAPI::setOrvixPortDistribution(serviceId_, std::move(ports), only22);
  if (*life) Q_EMIT changed();
  const std::string id = serviceId_.toStdString();
  if (ops_.dropCache) async::detach(ops_.dropCache(id));
  if (ops_.reconnect) async::detach(ops_.reconnect(id, ReconnectOptions{}));
}

void ProtocolDetailPageModel::setMode(bool only22) {
  const bool now = MyAPI::isOrvixOnlyPort22(serviceId_);
  // Choosing the current mode again stops here, as going on would save and ask for a reconnect for
  // nothing.
  if (only22 == now) return;
  if (only22) {
    async::detach(setOrvixDistribution({}, true));
    return;
  }
  std::vector<int> active = MyAPI::getOrvixActiveFallbackPorts(serviceId_);
  // Leaving port 22 needs at least one port to go to, so an empty list becomes the whole pool.
  if (active.empty()) active = corePool();
  async::detach(setOrvixDistribution(std::move(active), false));
}

void ProtocolDetailPageModel::togglePoolPort(int port) {
  // In port 22 mode no chip shows as selected, so a tap picks that one port and leaves the mode.
  if (MyAPI::isOrvixOnlyPort22(serviceId_)) {
    async::detach(setOrvixDistribution({port}, false));
    return;
  }
  const std::vector<int> active = MyAPI::getOrvixActiveFallbackPorts(serviceId_);
  std::vector<int> next;
  // Rebuilt by walking the pool, so the result keeps the pool's order and drops active ports
  // outside it. If the pool were 1, 2, 3 with 1 and 3 active, toggling 2 would give 1, 2, 3 and
  // toggling 1 would give 3.
  for (int p : corePool()) {
    const bool on = std::find(active.begin(), active.end(), p) != active.end();
    if (p == port ? !on : on) next.push_back(p);
  }
  // Turning off the last port switches to port 22 mode. This is read before the list is moved away
  // in the call below.
  const bool none = next.empty();
  async::detach(setOrvixDistribution(std::move(next), none));
}

void ProtocolDetailPageModel::selectWholePool() {
  async::detach(setOrvixDistribution(corePool(), false));
}

void ProtocolDetailPageModel::leave() {
  if (left_) return;
  // Set before the signals so that the plan is handed over once, even if closing the view calls
  // leave() again. The plan goes first, while the page is still up.
  left_ = true;
  Q_EMIT closed(plan_);
  Q_EMIT closeRequested();
}

// --- the app's presentation

namespace {

async::Task<std::optional<PortPlan>> showEditSheet(PortPlan plan, ProtocolKind kind, size_t index) {
  NavigatorState* navigator = qelNavigatorKey().currentState();
  // With nowhere to show the sheet, the answer is the same as for a dismissal.
  if (!navigator || !navigator->host()) co_return std::nullopt;
  auto sheet = std::make_shared<PortEditSheetModel>(std::move(plan), kind, index);
  // The shared pointer owns the model; without this the QML engine could take ownership and delete
  // it too.
  QQmlEngine::setObjectOwnership(sheet.get(), QQmlEngine::CppOwnership);
  // Stays empty unless the sheet closes with a plan, so a dialog that goes away by another route
  // counts as dismissed.
  auto outcome = std::make_shared<std::optional<PortPlan>>();
  QObject::connect(sheet.get(), &PortEditSheetModel::closed, sheet.get(),
                   [outcome](const std::optional<PortPlan>& p) { *outcome = p; });
  const QString url =
      appQmlUrl(QStringLiteral("features/protocol_ports/PortEditSheet.qml")).toString();
  QVariantMap properties;
  properties.insert(QStringLiteral("model"), QVariant::fromValue<QObject*>(sheet.get()));
  qInfo("[ports] sheet %s:%zu shown", models::protocolKindKey(kind).c_str(), index);
  // Waits until the dialog is gone. The local pointer keeps the model alive meanwhile, and the
  // plan is taken from the signal, not from the dialog's result.
  co_await showKitDialogForResult(navigator->host(), url, properties);
  qInfo("[ports] sheet %s:%zu closed saved=%d", models::protocolKindKey(kind).c_str(), index,
        int(outcome->has_value()));
  co_return *outcome;
}

}  // namespace

async::Task<std::optional<PortPlan>> openProtocolDetailPage(ProtocolDetailArgs args,
                                                            ProtocolPortsOps ops) {
  NavigatorState* navigator = qelNavigatorKey().currentState();
  if (!navigator) co_return std::nullopt;
  // Copied before ops is moved into the model below, because the advanced page needs the load and
  // save functions too.
  const ProtocolPortsOps awgOps = ops;
  const ProtocolDetailPageModel::AdvancedPage advanced = [awgOps](QString id) -> async::Task<> {
    co_await openTolvanAWGParamsPage(std::move(id), awgOps.loadAwg, awgOps.saveAwg);
  };
  auto model = std::make_shared<ProtocolDetailPageModel>(std::move(args), std::move(ops),
                                                         showEditSheet, advanced);
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  auto left = std::make_shared<std::optional<PortPlan>>();
  // Connected before the page is pushed, so the plan sent by leave() is not missed.
  QObject::connect(model.get(), &ProtocolDetailPageModel::closed, model.get(),
                   [left](const PortPlan& p) { *left = p; });
  model->start();
  PageSpec page;
  page.url = appQmlUrl(QStringLiteral("features/protocol_ports/ProtocolDetailPage.qml"));
  page.properties.insert(QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get()));
  const std::string key = model->kindKey().toStdString();
  qInfo("[ports] detail %s shown", key.c_str());
  co_await MyNavigator::pushToRight(navigator, QStringLiteral("Protocol Detail"), std::move(page));
  qInfo("[ports] detail %s left", key.c_str());
  // However the route went, the working plan goes back.
  co_return left->has_value() ? *left : model->plan();
}

}  // namespace tolvan::app
