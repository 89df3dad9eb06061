/*
 * Turns the home page's state into the values the status pieces bind to: ring phase, service
 * facts, protocol pill, ring fit and error notice. Page changes, design changes and the two
 * split-exit listeners are funnelled into one `changed` signal, which makes bindings read the
 * getters again and also runs `onChanged` for the tray and the trace. Values are computed on
 * demand from the page pointer; what the model stores itself is the ring fit, the last traced
 * phase and its subscriptions. Without a page the getters fall back to empty, false or
 * disconnected values. User actions such as a protocol pick, a dismissed error or a retry are
 * checked here and then handed to the page.
 */
#include "app/pages/home/home_status.h"

#include <QFont>
#include <QFontMetricsF>
#include <QVariantMap>
#include <algorithm>

#include "app/localization/app_locale.h"
#include "app/localization/translations.h"
#include "app/models/service_location_label.h"
#include "app/pages/home/home_page_internal.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/service_protocol_status.h"
#include "app/services/split_exit_notice.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "app/widgets/split_exit/split_exit_texts.h"

namespace tolvan::app {

using vpn::VPNProtocolType;

namespace home {

ConnectLabelPhase phaseOf(ConnectState state) {
  switch (state) {
    case ConnectState::connecting:
      return ConnectLabelPhase::connecting;
    case ConnectState::connect:
      return ConnectLabelPhase::on;
    case ConnectState::disconnecting:
      return ConnectLabelPhase::disconnecting;
    case ConnectState::disconnect:
      break;
  }
  // Disconnected leaves the switch by `break`, so it shares this return with a value outside the
  // enumerators.
  return ConnectLabelPhase::off;
}

double protocolPillWidth(double labelWidth, double widestName, double screenWidth) {
  // The screen limit is applied last and wins over the 284 minimum. With a label of 100 and a
  // widest name of 60 the sum is 266, so the pill gets 284; on a screen 300 wide it gets 268.
  return std::min(std::max(284.0, labelWidth + widestName + 106), screenWidth - 32);
}

std::vector<ProtocolPillItem> protocolPillItems(const std::vector<VPNProtocolType>& available,
                                                const std::vector<VPNProtocolType>& reinstall,
                                                const std::set<std::string>& ipv6Unsupported) {
  // The divider follows the core protocol, also when it is the only one.
  std::vector<ProtocolPillItem> items;
  for (const VPNProtocolType p : available) {
    items.push_back(
        {ProtocolPillItem::Kind::protocol, p, ipv6Unsupported.count(vpn::backendName(p)) > 0});
    if (p == VPNProtocolType::tolvanOrvix)
      items.push_back({ProtocolPillItem::Kind::divider, {}, false});
  }
  // Reinstall entries carry `ipv6Unsupported` as false even when their id is in the set, and they
  // add no divider, even for the core protocol.
  for (const VPNProtocolType p : reinstall)
    items.push_back({ProtocolPillItem::Kind::reinstall, p, false});
  return items;
}

}  // namespace home

namespace {
std::string statusLang() {
  return AppLocale::code().toStdString();
}

// The core protocol goes by the product's name in the pill, while the tray's protocol fact uses
// `displayName` for it.
QString pillName(VPNProtocolType p) {
  return p == VPNProtocolType::tolvanOrvix ? QStringLiteral("TolvanVPN")
                                           : QString::fromStdString(vpn::displayName(p));
}
}  // namespace

HomeStatusModel::HomeStatusModel(QObject* parent) : QObject(parent) {
  // Connected before anything outside can connect, so on an emission the tray and the trace are
  // brought up to date ahead of slots attached later.
  connect(this, &HomeStatusModel::changed, this, &HomeStatusModel::onChanged);
  // These listeners hold a bare `this` and are not tied to the object's lifetime as a Qt
  // connection is, so the ids are kept for the destructor to remove them.
  splitDismissListener_ = services::SplitExitDismissals::instance().revision().addListener(
      [this](const int&) { Q_EMIT changed(); });
  splitMissingListener_ = services::SplitMissingExitsWatch::instance().revision().addListener(
      [this](const int&) { Q_EMIT changed(); });
  // Another design is another layout: its label is measured afresh.
  connect(&VpnStatusDesignFlag::instance(), &VpnStatusDesignFlag::changed, this, [this] {
    // Back to the defaults: the label counts as fitting and `ringSpaceOrNone` gives -1 until the
    // next `fitRing`.
    fit_ = {};
    Q_EMIT changed();
  });
}

HomeStatusModel::~HomeStatusModel() {
  services::SplitExitDismissals::instance().revision().removeListener(splitDismissListener_);
  services::SplitMissingExitsWatch::instance().revision().removeListener(splitMissingListener_);
}

// The common source for the card, the id list and the dismissal, so all three agree on which
// services are meant. It looks through all of the page's services, not just the selected one, and
// drops guest and corporate ones as well as those already dismissed.
std::vector<models::ActiveService> HomeStatusModel::homeSplitExits() const {
  std::vector<models::ActiveService> out;
  if (!page_) return out;
  const auto& dismissed = services::SplitExitDismissals::instance().dismissed();
  for (const auto& s : page_->services())
    if (!s.isGuest() && !s.isCorporate() && s.splitExit && !dismissed.count(s.id)) out.push_back(s);
  return out;
}

QVariantMap HomeStatusModel::splitExitCard() const {
  if (!page_) return {};
  // The down exits come first, then the page's full service list.
  const auto text = splitExitCardText(homeSplitExits(), page_->services(),
                                      Translations::instance().locale().toStdString(),
                                      QStringLiteral("split_exit_unavailable"));
  return {{"title", text.title},
          {"body", text.body},
          {"stripTitle", text.stripTitle},
          {"notices", text.notices}};
}

QStringList HomeStatusModel::splitExitsDownIds() const {
  QStringList ids;
  for (const auto& s : homeSplitExits()) ids << QString::fromStdString(s.id);
  return ids;
}

bool HomeStatusModel::splitMissing() const {
  // Signed out, this is false whatever the watch has found.
  return signedIn() && !services::SplitMissingExitsWatch::instance().missing().empty();
}

void HomeStatusModel::dismissSplitExits() {
  std::vector<std::string> ids;
  for (const auto& s : homeSplitExits()) ids.push_back(s.id);
  // With nothing to dismiss no task is started. The task is detached and no signal is sent here; a
  // new revision of the dismissals reaches the bindings through the listener set up in the
  // constructor.
  if (!ids.empty()) async::detach(services::SplitExitDismissals::instance().dismiss(ids));
}

void HomeStatusModel::setPage(HomePageState* page) {
  // Setting the same page again must stop here, or it would emit a needless change and reconnect.
  if (page == page_) return;
  // The former page has to be cut off first, otherwise its changes would keep refreshing a model
  // that now reads another page.
  QObject::disconnect(pageChanged_);
  page_ = page;
  if (page != nullptr)
    pageChanged_ = connect(page, &HomePageState::changed, this, &HomeStatusModel::changed);
  Q_EMIT changed();
}

// Runs on every `changed`, whatever caused it, so the work must stay cheap and must not emit
// `changed` again.
void HomeStatusModel::onChanged() {
  if (page_ && page_->mounted() && DesktopTray::supported())
    DesktopTray::instance().update(trayFacts());
  // What the status pieces now show, in the words and colour the shown
  // design draws: a support log (and the user's road) reads it beside a
  // screenshot.
  const QString now = page_ && page_->mounted() ? phase() : QString();
  // One line per phase change: a switch of design with the phase unchanged writes nothing. An
  // unmounted page gives an empty phase and leaves `tracedPhase_` alone, so coming back in the
  // same phase is not traced a second time.
  if (now.isEmpty() || now == tracedPhase_) return;
  tracedPhase_ = now;
  const auto& texts = StatusTexts::instance();
  const auto design = VpnStatusDesignFlag::instance().design();
  // The gear designs have their own words and colours, so the trace has to take them from the
  // matching pair of calls.
  const bool gear = design == VpnStatusDesign::gearA || design == VpnStatusDesign::gearB ||
                    design == VpnStatusDesign::gearC;
  const QString text = gear ? texts.gearWord(now) : texts.phaseText(now);
  const QColor colour = gear ? texts.gearColor(now) : texts.phaseColor(now);
  home::trace(QStringLiteral("status: phase=%1 design=%2 colour=%3 text=%4")
            .arg(now, designName(design), colour.name(), text));
}

DesktopTray::HomeFacts HomeStatusModel::trayFacts() const {
  DesktopTray::HomeFacts facts;
  if (!page_) return facts;
  // The state the ring shows, so the tray and its alerts say what the window says.
  switch (ringStateValue()) {
    case ConnectState::disconnect:
      facts.shown = vpn::ConnectionStatus::disconnected;
      break;
    case ConnectState::connecting:
      facts.shown = vpn::ConnectionStatus::connecting;
      break;
    case ConnectState::connect:
      facts.shown = vpn::ConnectionStatus::connected;
      break;
    case ConnectState::disconnecting:
      facts.shown = vpn::ConnectionStatus::disconnecting;
      break;
  }
  facts.killSwitchBlocked = page_->killSwitchBlocked_;
  facts.mainActionEnabled = mainActionEnabled();
  facts.hasError = page_->homeError_.has_value();
  // The running service goes before the selected one, because the user may have picked another
  // location while the tunnel still uses the old one.
  std::optional<models::ActiveService> service = page_->runningService();
  if (!service) service = page_->selectedService();
  if (service) {
    const auto label = models::serviceLocationLabels({*service}, statusLang()).front();
    facts.location = QString::fromStdString(label.title);
    // A label with a city becomes "title · city"; without one the title stands alone.
    if (label.city) facts.location += QStringLiteral(" · ") + QString::fromStdString(*label.city);
  }
  facts.protocol = QString::fromStdString(vpn::displayName(page_->selectedProtocol_));
  facts.signedIn = signedIn();
  return facts;
}

// The order sets which reason is shown. A failed stop during a switch wins, even while services
// load. After that the key is empty while loading, with no selection, or as soon as one protocol
// is available. What remains is explained as still being set up, then as having no configured
// protocol, then as unsupported, with the configuration key as the fallback.
QString HomeStatusModel::unavailableProtocolKey() const {
  if (!page_) return {};
  if (page_->switchStopError_) return QString::fromStdString(*page_->switchStopError_);
  const auto& selected = page_->selectedService();
  if (page_->servicesLoading_ || !selected || !page_->availableProtocols().empty()) return {};
  if (MyVPN::beingSetUp(*selected)) return QString::fromStdString(MyVPN::beingSetUpReasonKey_());
  if (vpn::VPNProtocolFactory::configuredProtocolsForService(*selected).empty())
    return QStringLiteral("protocol_configuration_unavailable");
  return QString::fromStdString(MyVPN::unsupportedProtocolsReasonKey(*selected).value_or(
      "protocol_configuration_unavailable"));
}

ConnectState HomeStatusModel::ringStateValue() const {
  if (!page_) return ConnectState::disconnect;
  // While the trial shows its own tunnel (or loads an offer), its look decides.
  return page_->trialRingState().value_or(page_->connectState_);
}

bool HomeStatusModel::signedIn() const {
  return services::MyAPI::auth();
}

// The running service, else the selected one. Address, country, flag and city all go through here,
// so they describe the same service.
std::optional<models::ActiveService> HomeStatusModel::statusService() const {
  if (!page_) return std::nullopt;
  if (auto running = page_->runningService()) return running;
  return page_->selectedService();
}

QString HomeStatusModel::statusIp() const {
  const auto service = statusService();
  // A free service shows no address, even when it has one.
  if (!service || service->isFree() || !service->ipv4) return {};
  return QString::fromStdString(*service->ipv4).trimmed();
}

QString HomeStatusModel::statusCountry() const {
  const auto service = statusService();
  if (!service) return {};
  return QString::fromStdString(
      models::serviceLocationLabels({*service}, statusLang()).front().title);
}

QString HomeStatusModel::statusFlag() const {
  const auto service = statusService();
  return service ? QString::fromStdString(service->flag) : QString();
}

QString HomeStatusModel::labelCity() const {
  if (!page_) return {};
  const auto service = statusService();
  if (!service) return {};
  const auto city = models::serviceLocationLabels({*service}, statusLang()).front().city;
  return QString::fromStdString(city.value_or(std::string()));
}

// The checks run in order, and the first match decides. A trial look, a state other than
// disconnected, or a signed-out user enables the action before the service list is consulted.
// After that a loading list disables it, an empty loaded list enables it, and a selected service
// depends on whether it can connect with the chosen protocol.
bool HomeStatusModel::mainActionEnabled() const {
  if (!page_) return false;
  if (page_->trialRingState() || page_->connectState_ != ConnectState::disconnect || !signedIn())
    return true;
  if (page_->servicesLoading_) return false;
  if (page_->services().empty()) return true;
  if (const auto& selected = page_->selectedService())
    return MyVPN::canConnect(*selected, page_->selectedProtocol_);
  return false;
}

// Gives a reason when the page is disconnected and signed in with a loaded, non-empty list;
// otherwise there is none.
std::optional<std::string> HomeStatusModel::blockedReasonKey() const {
  if (!page_ || page_->connectState_ != ConnectState::disconnect || page_->servicesLoading_ ||
      page_->services().empty() || !signedIn())
    return std::nullopt;
  const auto& selected = page_->selectedService();
  if (!selected) return "please_select_location";
  return MyVPN::connectBlockedReasonKey(*selected, page_->selectedProtocol_);
}

bool HomeStatusModel::mainActionTappable() const {
  // A disabled action still takes a press when there is a reason to tell. With two services loaded
  // and none selected, `mainActionEnabled` is false but the key is `please_select_location`, so
  // this is true.
  return mainActionEnabled() || blockedReasonKey().has_value();
}

bool HomeStatusModel::pillShown() const {
  // Reinstall entries alone do not bring up the pill; at least one protocol must be available.
  return page_ && page_->selectedService() && !page_->availableProtocols().empty();
}

std::vector<VPNProtocolType> HomeStatusModel::reinstallMenuItems() const {
  std::vector<VPNProtocolType> out;
  if (!page_ || !page_->selectedService()) return out;
  const auto& service = *page_->selectedService();
  if (home::orvixOnlyService(service)) return out;
  for (const VPNProtocolType p :
       services::reinstallRequiredProtocols(service, page_->catalogAvailableIds_)) {
    // On the shared tier, or with a free service, just the core protocol may be offered for
    // reinstall; other services may get any of the listed ones.
    const bool mayUse =
        (service.vpnTier != "shared" && !service.isFree()) || vpn::backendName(p) == "tolvan-orvix";
    // The core protocol is left out when its native part is unavailable; this test does not touch
    // the others.
    const bool coreOk =
        p != VPNProtocolType::tolvanOrvix || !orvix::OrvixVPNProtocol::nativeUnavailable();
    if (mayUse && coreOk && vpn::VPNProtocolFactory::isProtocolSupportedOnPlatform(p))
      out.push_back(p);
  }
  return out;
}

std::vector<ProtocolPillItem> HomeStatusModel::pillEntries() const {
  if (!page_) return {};
  return home::protocolPillItems(page_->availableProtocols(), reinstallMenuItems(),
                                 page_->catalogIpv6UnsupportedIds_);
}

QVariantList HomeStatusModel::pillItems() const {
  QVariantList out;
  for (const auto& item : pillEntries()) {
    QVariantMap m;
    m[QStringLiteral("kind")] = item.kind == ProtocolPillItem::Kind::protocol  ? "protocol"
                                : item.kind == ProtocolPillItem::Kind::divider ? "divider"
                                                                               : "reinstall";
    // A divider has no protocol, so its map lacks `wire`, `name` and `core`; readers must look at
    // `kind` first.
    if (item.protocol) {
      m[QStringLiteral("wire")] = QString::fromStdString(vpn::backendName(*item.protocol));
      m[QStringLiteral("name")] = pillName(*item.protocol);
      m[QStringLiteral("core")] = *item.protocol == VPNProtocolType::tolvanOrvix;
    }
    m[QStringLiteral("ipv6Unsupported")] = item.ipv6Unsupported;
    out << m;
  }
  return out;
}

QStringList HomeStatusModel::pillNames() const {
  QStringList names;
  // Reinstall names are included, so the width measured from this list has room for them too.
  for (const auto& item : pillEntries())
    if (item.protocol) names << pillName(*item.protocol);
  return names;
}

// An index into `pillItems`, dividers included, and not into `pillNames`. With core, divider and a
// second protocol, selecting the second gives 2, though its name stands at 1. If the selected
// protocol has no entry, the first available one is shown; -1 means there is nothing to show.
int HomeStatusModel::pillIndex() const {
  if (!page_) return -1;
  const auto entries = pillEntries();
  const auto indexOf = [&](VPNProtocolType p) {
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].protocol == p) return int(i);
    return -1;
  };
  const int selected = indexOf(page_->selectedProtocol_);
  if (selected >= 0) return selected;
  const auto available = page_->availableProtocols();
  return available.empty() ? -1 : indexOf(available.front());
}

bool HomeStatusModel::pillBusy() const {
  return page_ && (page_->busy() || page_->switching_);
}

double HomeStatusModel::pillWidthFor(double screenWidth) const {
  // Family and pixel sizes must match those the pill is drawn with, or the computed width will not
  // suit its text.
  QFont nameFont(QStringLiteral("Raleway"));
  nameFont.setPixelSize(14);
  QFont labelFont(QStringLiteral("Raleway"));
  labelFont.setPixelSize(15);
  const QFontMetricsF names(nameFont);
  double widest = 0;
  for (const QString& name : pillNames()) widest = std::max(widest, names.horizontalAdvance(name));
  const double label = QFontMetricsF(labelFont).horizontalAdvance(services::tr("vpn_protocol"));
  return home::protocolPillWidth(label, widest, screenWidth);
}

bool HomeStatusModel::fitRing(double ringTop, double sheetBottom, double collapsedSheetHeight,
                              double updateCardTop, double belowRingHeight, double labelHeight,
                              double foldTop) {
  home::FitInputs in;
  in.ringTop = ringTop;
  in.sheetBottom = sheetBottom;
  in.collapsedSheetHeight = collapsedSheetHeight;
  // QML passes plain numbers, so a negative one stands for a missing box and leaves the optional
  // empty; 0 is a real position.
  if (updateCardTop >= 0) in.updateCardTop = updateCardTop;
  in.belowRingHeight = belowRingHeight;
  if (labelHeight >= 0) in.labelHeight = labelHeight;
  if (foldTop >= 0) in.foldTop = foldTop;
  const home::FitResult result = home::fitRing(in, fit_);
  // The last label height is kept even when nothing else moved.
  fit_.lastFitHeight = result.state.lastFitHeight;
  // A move below a pixel is not stored, so the next fit is still compared with the last stored
  // state and small steps add up: from 300, a space of 300.4 is dropped but 301.2 is written.
  // Emitting just for real changes also keeps bindings that measure and fit again from going round
  // endlessly.
  if (!result.changed) return false;
  fit_ = result.state;
  Q_EMIT changed();
  return true;
}

double HomeStatusModel::ringDiameter(double slotWidth, double slotHeight, double screenHeight,
                                     double ringSpace) const {
  // Undoes `ringSpaceOrNone`, which hands out -1 while no space has been measured.
  return home::ringDiameter(slotWidth, slotHeight, screenHeight,
                            ringSpace < 0 ? std::nullopt : std::optional<double>(ringSpace));
}

namespace {
home::SheetInputs sheetInputs(const HomePageState* page, double height, double width,
                              double bottomPadding, double tvInset, double textScale) {
  home::SheetInputs in;
  in.height = height;
  in.width = width;
  in.bottomViewPadding = bottomPadding;
  in.tvInset = tvInset;
  in.textScale = textScale;
  in.signedIn = services::MyAPI::auth();
  in.freePeriodEndedAllFree = page && page->freePeriodEndedAllFree();
  // The trial's sheet is asked for just for guests, and when the page has hooks for it.
  if (!in.signedIn && page && page->nopayHooks()) {
    // The guest sheet gets at least 24 below it: a view padding of 0 becomes 24, one of 34 stays
    // 34.
    const double bottom = std::max(bottomPadding, 24.0);
    in.trial = page->nopayHooks()->guestSheet(home::guestActionsHeight(width, textScale), bottom,
                                        height, tvInset, width);
    // Dereferenced without a check of its own, so the hooks must have a row height whenever they
    // return a guest sheet.
    if (in.trial) in.trialRowHeight = *page->nopayHooks()->guestRowHeight();
  }
  in.sysextErrorShown = page && page->homeError_ && page->homeErrorMacSysext_;
  return in;
}
}  // namespace

QVariantMap HomeStatusModel::sheetSizes(double height, double width, double bottomPadding,
                                        double tvInset, double textScale) const {
  const home::SheetSizes s =
      home::sheetSizes(sheetInputs(page_, height, width, bottomPadding, tvInset, textScale));
  return {{QStringLiteral("initial"), s.initial},
          {QStringLiteral("smallest"), s.smallest},
          {QStringLiteral("largest"), s.largest},
          {QStringLiteral("guestTopPadding"), s.guestTopPadding},
          {QStringLiteral("guestBottomPadding"), s.guestBottomPadding},
          {QStringLiteral("guestRowTop"), s.guestRowTop ? QVariant(*s.guestRowTop) : QVariant()},
          {QStringLiteral("actionsWidth"), s.actionsWidth},
          {QStringLiteral("handleHeight"), s.handleHeight}};
}

double HomeStatusModel::draggedSheetSize(double height, double width, double current,
                                         double delta) const {
  const home::SheetSizes s = home::sheetSizes(sheetInputs(page_, height, width, 0, 0, 1));
  return home::draggedSize(s, height, current, delta);
}

bool HomeStatusModel::dismissError(int seq) {
  // A press on a notice that has since been replaced carries an old `seq`; it must not clear the
  // newer error.
  if (!page_ || !page_->homeErrorNoticeCurrent(seq)) return false;
  nlohmann::ordered_json props{{"action", "home_error_dismissed"}};
  if (const auto& selected = page_->selectedService()) props["service_id"] = selected->id;
  services::AppActionEvents::send("ui_action", std::move(props));
  page_->setHomeError(std::nullopt);
  // The signal is emitted on the page, not on this model, so other listeners of the page hear it
  // too; this model follows through its own connection.
  Q_EMIT page_->changed();
  return true;
}

void HomeStatusModel::retryAfterPermission() {
  if (!page_ || !page_->mounted()) return;
  // The old error is cleared and announced before the new attempt starts, so an error from that
  // attempt is not wiped by this step.
  page_->setHomeError(std::nullopt);
  Q_EMIT page_->changed();
  async::detach(page_->connect_());
}

void HomeStatusModel::choose(const QString& wire) {
  // A pick while the page is busy or switching is dropped, not queued.
  if (!page_ || pillBusy() || wire.isEmpty()) return;
  const auto protocol = vpn::VPNProtocolFactory::typeFromBackendName(wire.toStdString());
  if (!protocol) return;
  // Compared before `pickProtocol` is called, while `selectedProtocol_` still holds the earlier
  // choice. Picking the current protocol again sends no event but is still passed to the page.
  if (*protocol != page_->selectedProtocol_)
    services::AppActionEvents::send(
        "setting_changed", {{"setting", "protocol"}, {"value", vpn::backendName(*protocol)}});
  page_->pickProtocol(wire);
}

}  // namespace tolvan::app
