/*
 * Holds the state of the split tunnelling page and runs its reads, writes and connect as
 * coroutines. A load fills the services and rules, and the getters for QML derive their values
 * from these two lists whenever changed() fires. Saving, deleting and applying a preset go through
 * the SplitTunnelApi functions and load again after success. Steps that need consent suspend in
 * ask() until QML calls answer(). The coroutines share a life flag with the model and test it
 * after waiting, because the page may close meanwhile.
 */
#include "app/pages/settings/split_tunneling_page.h"

#include <QDebug>
#include <QQmlEngine>

#include "app/localization/translations.h"
#include "app/models/split_tunnel_preset.h"
#include "app/pages/settings/location_split_section.h"
#include "app/services/app_action_events.h"
#include "app/services/my_vpn/my_vpn.h"

namespace tolvan::app {

using models::RelayRoutingRule;
using models::RelayRuleDestinationType;
using services::MyAPI;

namespace {

QString tunnelQ(const std::string& s) {
  return QString::fromStdString(s);
}

async::Task<services::DataOrFailure<std::vector<models::ActiveService>>> tunnelServices() {
  co_return co_await MyAPI::getActiveServices(nullptr, true);
}

}  // namespace

// Binds the functions to the app's services. The model calls only these members, so another
// SplitTunnelApi passed to its constructor replaces backend and connection manager alike.
SplitTunnelApi SplitTunnelApi::real() {
  SplitTunnelApi api;
  api.getActiveServices = tunnelServices;
  api.getRoutingRules = [] { return MyAPI::getRoutingRules(); };
  api.addRule = [](services::RelayRuleChange change) {
    return MyAPI::addRelayRoutingRule(std::move(change));
  };
  api.updateRule = [](QString id, services::RelayRuleChange change) {
    return MyAPI::updateRelayRoutingRule(std::move(id), std::move(change));
  };
  api.deleteRule = [](QString serviceId, QString ruleId) {
    return MyAPI::deleteRelayRoutingRule(std::move(serviceId), std::move(ruleId));
  };
  api.connectSplitTunnel = [](std::vector<models::ActiveService> services,
                              std::vector<RelayRoutingRule> rules) {
    return MyVPN::connectSplitTunnel(std::move(services), std::move(rules));
  };
  // Evaluated on each call, so a plan sees the protocol selected at that moment, not the one from
  // when the page opened.
  api.currentProtocol = []() -> std::optional<vpn::VPNProtocolType> {
    if (MyVPN::splitTunnelActive) return std::nullopt;
    return MyVPN::selectedProtocol_;
  };
  api.exclusionServiceId = [] { return MyVPN::orvixExclusionServiceId(); };
  return api;
}

// Creating the model already starts the first load; loading_ stays true until that load ends.
SplitTunnelingPageModel::SplitTunnelingPageModel(SplitTunnelApi api) : api_(std::move(api)) {
  qDebug().noquote() << QStringLiteral("[split] tunneling page shown");
  async::detach(load());
}

// The flag must drop before the open question fails. Failing it wakes the coroutine waiting in
// ask(), which then returns none, and its caller sees the flag and stops before touching members
// of a dying object.
SplitTunnelingPageModel::~SplitTunnelingPageModel() {
  *life_ = false;
  if (answer_ && !answer_->isCompleted())
    answer_->fail(std::make_exception_ptr(std::runtime_error("page closed")));
}

// The pointer leads into services_ and is valid only until the next load replaces that list, so
// don't keep it across a co_await. The same holds for the pointers from owned().
const models::ActiveService* SplitTunnelingPageModel::serviceById(const std::string& id) const {
  for (const auto& s : services_)
    if (s.id == id) return &s;
  return nullptr;
}

std::vector<const models::ActiveService*> SplitTunnelingPageModel::owned() const {
  std::vector<const models::ActiveService*> out;
  for (const auto& s : services_)
    if (!s.isGuest()) out.push_back(&s);
  return out;
}

// With two guest services the block is "shared"; one guest and one own service give "rules". A
// failed read of the services also gives "rules", while an empty list without a failure gives
// "none", which is also the state before the first load ends.
QString SplitTunnelingPageModel::block() const {
  if (!services_.empty() && owned().empty()) return QStringLiteral("shared");
  if (!owned().empty() || servicesFailed_) return QStringLiteral("rules");
  return QStringLiteral("none");
}

// Rules for apps and rules with a relay destination are left out of the rows. They stay in rules_,
// so connecting, canConnect and the preset's conflict check still count them.
std::vector<RelayRoutingRule> SplitTunnelingPageModel::siteRules() const {
  std::vector<RelayRoutingRule> out;
  for (const auto& r : rules_)
    if (r.targetType != models::RelayRuleTargetType::app &&
        r.destinationType != RelayRuleDestinationType::relay)
      out.push_back(r);
  return out;
}

QString SplitTunnelingPageModel::serviceLabel(const models::ActiveService& service) const {
  return service.location.empty() ? app::tr("split_tunnel_unnamed_location")
                                  : tunnelQ(service.location);
}

QString SplitTunnelingPageModel::destinationLabel(const RelayRoutingRule& rule) const {
  if (rule.destinationType == RelayRuleDestinationType::service && rule.destinationServiceId &&
      !rule.destinationServiceId->empty()) {
    if (const auto* s = serviceById(*rule.destinationServiceId)) return serviceLabel(*s);
    // The backend still routes it to that service: it is no direct rule.
    return app::tr("location_split_missing_vpn");
  }
  return app::tr("split_tunnel_direct");
}

QVariantList SplitTunnelingPageModel::ruleRows() const {
  QVariantList rows;
  for (const auto& r : siteRules()) {
    // Tests the same condition as destinationLabel, so the flag and the label agree: a service
    // rule without a service id is shown as direct.
    const bool exit = r.destinationType == RelayRuleDestinationType::service &&
                      r.destinationServiceId && !r.destinationServiceId->empty();
    rows.append(QVariantMap{{"id", tunnelQ(r.id)},
                            {"target", tunnelQ(r.target)},
                            {"destination", destinationLabel(r)},
                            {"direct", !exit},
                            {"missing", exit && serviceById(*r.destinationServiceId) == nullptr},
                            {"destinationId", tunnelQ(r.destinationServiceId.value_or(""))}});
  }
  return rows;
}

// A rule can't exit through the service it belongs to, so its source is left out. An empty or
// unknown id stands for a new rule, whose source is the first owned service, as in saveRule. With
// owned services A, B and C, a new rule is offered B and C, and a rule of B is offered A and C.
QVariantList SplitTunnelingPageModel::destinationsFor(const QString& ruleId) const {
  std::string source;
  for (const auto& r : rules_)
    if (tunnelQ(r.id) == ruleId) source = r.serviceId;
  if (source.empty() && !owned().empty()) source = owned().front()->id;
  QVariantList out;
  for (const auto* s : owned())
    if (s->id != source)
      out.append(QVariantMap{{"id", tunnelQ(s->id)}, {"label", serviceLabel(*s)}});
  return out;
}

QString SplitTunnelingPageModel::checkTarget(const QString& text) const {
  const auto result = models::RelayRoutingRuleValidator::validate(text.toStdString());
  return result.ok ? QString() : tunnelQ(result.errorKey);
}

QVariantList SplitTunnelingPageModel::presets() const {
  QVariantList out;
  for (const auto& p : models::splitTunnelPresets())
    out.append(QVariantMap{{"id", tunnelQ(p.id)},
                           {"name", app::tr(tunnelQ(p.nameKey))},
                           {"description", app::tr(tunnelQ(p.descriptionKey))}});
  return out;
}

void SplitTunnelingPageModel::reload() {
  async::detach(load());
}

async::Task<> SplitTunnelingPageModel::load() {
  // The local copy keeps the flag alive after the model is destroyed. Members may be used after a
  // co_await only once this flag was found true.
  auto life = life_;
  auto readServices = api_.getActiveServices();
  const auto services = co_await std::move(readServices);
  if (!*life) co_return;
  auto readRules = api_.getRoutingRules();
  const auto rules = co_await std::move(readRules);
  if (!*life) co_return;
  // Both replies are in before any member changes, so QML never sees new services next to old
  // rules. A reply without data empties its list instead of keeping the old one. When both reads
  // fail, the message of the services is the one shown.
  services_ = services.data.value_or(std::vector<models::ActiveService>{});
  rules_ = rules.data.value_or(std::vector<RelayRoutingRule>{});
  servicesFailed_ = services.message.has_value();
  errorText_ = services.message ? services.message : rules.message;
  loading_ = false;
  Q_EMIT changed();
}

void SplitTunnelingPageModel::showSnack(const QString& text, const QString& severity,
                                        const QString& reason) {
  lastSnack_ = text;
  Q_EMIT snack(text, severity, reason);
}

// QML passes empty strings for absent values: no rule id means a new rule, and no destination id
// means direct.
void SplitTunnelingPageModel::submitRule(const QString& ruleId, const QString& text,
                                         const QString& destinationId) {
  async::detach(saveRule(
      ruleId.isEmpty() ? std::nullopt : std::optional(ruleId.toStdString()), text.toStdString(),
      destinationId.isEmpty() ? std::nullopt : std::optional(destinationId.toStdString())));
}

// Stops without a message when there is no owned service, the rule id is not loaded or the text is
// invalid. The page can learn the reason for invalid text beforehand from checkTarget.
async::Task<> SplitTunnelingPageModel::saveRule(std::optional<std::string> ruleId, std::string text,
                                                std::optional<std::string> destinationId) {
  auto life = life_;
  if (owned().empty()) co_return;
  std::optional<RelayRoutingRule> existing;
  if (ruleId) {
    for (const auto& r : rules_)
      if (r.id == *ruleId) existing = r;
    if (!existing) co_return;
  }
  const auto checked = models::RelayRoutingRuleValidator::validate(text);
  if (!checked.ok) co_return;
  // An edited rule stays with its service, whichever that is; only a new one goes to the first
  // owned service.
  const std::string source = existing ? existing->serviceId : owned().front()->id;
  services::RelayRuleChange change;
  change.serviceId = tunnelQ(source);
  change.target = tunnelQ(*checked.normalized);
  change.targetType = *checked.targetType;
  // The action is direct even when the traffic leaves through another service; the destination
  // type and id carry that choice.
  change.action = models::RelayRuleAction::direct;
  change.destinationType =
      destinationId ? RelayRuleDestinationType::service : RelayRuleDestinationType::direct;
  if (destinationId) change.destinationServiceId = tunnelQ(*destinationId);
  std::optional<QString> failure;
  if (existing) {
    auto write = api_.updateRule(tunnelQ(existing->id), change);
    failure = (co_await std::move(write)).message;
  } else {
    auto write = api_.addRule(change);
    failure = (co_await std::move(write)).message;
  }
  if (!*life) co_return;
  // A failed write ends here without a reload or an event, and the list stays as it was.
  if (failure) {
    showSnack(*failure, "error", "operation_failed");
    co_return;
  }
  services::AppActionEvents::SplitRuleArgs args;
  args.serviceId = source;
  args.targetType = models::wireText(*checked.targetType);
  args.destination = destinationId ? "service" : "direct";
  services::AppActionEvents::splitRule(existing ? "updated" : "added", args);
  // The reload comes first, so the message that the rule was saved appears when the list already
  // shows it.
  auto reloaded = load();
  co_await std::move(reloaded);
  if (*life) showSnack(app::tr("split_tunnel_rule_saved"), "info", "snackbar_message");
}

void SplitTunnelingPageModel::removeRule(const QString& ruleId) {
  async::detach(deleteRule(ruleId.toStdString()));
}

async::Task<> SplitTunnelingPageModel::deleteRule(std::string ruleId) {
  auto life = life_;
  // Kept as a copy, because a load may replace rules_ while the question is open.
  std::optional<RelayRoutingRule> rule;
  for (const auto& r : rules_)
    if (r.id == ruleId) rule = r;
  if (!rule) co_return;
  auto asked = ask("delete", app::tr("split_tunnel_delete_rule_title"),
                   app::tr("split_tunnel_delete_rule_body", {{"target", tunnelQ(rule->target)}}));
  // A dismissed question gives none, which counts as a no here.
  const std::optional<bool> yes = co_await std::move(asked);
  if (!*life || !yes.value_or(false)) co_return;
  auto removed = performDelete(*rule);
  co_await std::move(removed);
}

// Takes the rule by value, as the event after the write still needs its fields. Unlike saveRule it
// shows no message on success; the row just leaves the list.
async::Task<> SplitTunnelingPageModel::performDelete(RelayRoutingRule rule) {
  auto life = life_;
  auto write = api_.deleteRule(tunnelQ(rule.serviceId), tunnelQ(rule.id));
  const auto result = co_await std::move(write);
  if (!*life) co_return;
  if (result.message) {
    showSnack(*result.message, "error", "operation_failed");
    co_return;
  }
  services::AppActionEvents::SplitRuleArgs args;
  args.serviceId = rule.serviceId;
  args.targetType = models::wireText(rule.targetType);
  args.destination = models::wireText(rule.destinationType);
  services::AppActionEvents::splitRule("deleted", args);
  auto reloaded = load();
  co_await std::move(reloaded);
}

void SplitTunnelingPageModel::applyPresetAsync(const QString& presetId,
                                               const QString& destinationId) {
  async::detach(applyPreset(
      presetId.toStdString(),
      destinationId.isEmpty() ? std::nullopt : std::optional(destinationId.toStdString())));
}

// Goes through the preset's domains one at a time. A domain that already has a rule gets that rule
// redirected, one held only by a relay rule needs the user's consent first, and an unknown one
// gets a new rule. Say a preset has five domains: one already goes to the chosen destination, one
// is a relay conflict the user declines and three are written. Then the event counts 3 and the
// closing message reports 1 skipped.
async::Task<> SplitTunnelingPageModel::applyPreset(std::string presetId,
                                                   std::optional<std::string> destinationId) {
  auto life = life_;
  if (owned().empty()) co_return;
  const std::string source = owned().front()->id;
  const models::SplitTunnelPreset* preset = models::findSplitTunnelPreset(presetId);
  if (preset == nullptr) co_return;
  const RelayRuleDestinationType type =
      destinationId ? RelayRuleDestinationType::service : RelayRuleDestinationType::direct;
  int written = 0;
  int skipped = 0;
  std::optional<QString> firstFailure;
  // With a base rule only the destination changes, while service, target and target type are kept.
  // Without one the change describes a new rule on the source service.
  const auto change = [&](const RelayRoutingRule* base, const std::string& target,
                          models::RelayRuleTargetType targetType) {
    services::RelayRuleChange c;
    c.serviceId = tunnelQ(base ? base->serviceId : source);
    c.target = tunnelQ(base ? base->target : target);
    c.targetType = base ? base->targetType : targetType;
    c.action = models::RelayRuleAction::direct;
    c.destinationType = type;
    if (destinationId) c.destinationServiceId = tunnelQ(*destinationId);
    return c;
  };
  // The rules as loaded; each write reaches the backend before the next.
  const std::vector<RelayRoutingRule> known = rules_;
  for (const std::string& domain : preset->domains) {
    // Domains the validator refuses are passed over and count neither as written nor as skipped.
    const auto checked = models::RelayRoutingRuleValidator::validate(domain);
    if (!checked.ok) continue;
    const std::string target = *checked.normalized;
    const RelayRoutingRule* plain = nullptr;
    const RelayRoutingRule* relay = nullptr;
    // The pointers lead into the copy, so they survive a load that replaces rules_ during the
    // awaits below. The first match of each kind wins, and a relay rule matters only when the
    // target has no other rule.
    for (const auto& r : known) {
      if (r.target != target) continue;
      if (r.destinationType != RelayRuleDestinationType::relay && plain == nullptr) plain = &r;
      if (r.destinationType == RelayRuleDestinationType::relay && relay == nullptr) relay = &r;
    }
    std::optional<services::DataOrFailure<RelayRoutingRule>> result;
    if (plain != nullptr) {
      // A rule that already leads to the chosen destination needs no write, so applying the same
      // preset again leaves it alone.
      const bool same = destinationId
                            ? plain->destinationType == RelayRuleDestinationType::service &&
                                  plain->destinationServiceId == destinationId
                            : plain->destinationType == RelayRuleDestinationType::direct;
      if (same) continue;
      auto write = api_.updateRule(tunnelQ(plain->id), change(plain, target, *checked.targetType));
      result = co_await std::move(write);
    } else if (relay != nullptr) {
      auto asked =
          ask("relay", app::tr("split_tunnel_preset_relay_conflict_title"),
              app::tr("split_tunnel_preset_relay_conflict_body", {{"target", tunnelQ(target)}}));
      const std::optional<bool> yes = co_await std::move(asked);
      // No answer ends the whole run, while a clear no skips just this domain.
      if (!*life || !yes) co_return;
      if (!*yes) {
        ++skipped;
        continue;
      }
      auto write = api_.updateRule(tunnelQ(relay->id), change(relay, target, *checked.targetType));
      result = co_await std::move(write);
    } else {
      auto write = api_.addRule(change(nullptr, target, *checked.targetType));
      result = co_await std::move(write);
    }
    if (!*life) co_return;
    // A failure doesn't stop the remaining domains. Only the first message is kept for the end,
    // where it takes the place of the success text even if other domains were written.
    if (result->message) {
      if (!firstFailure) firstFailure = result->message;
    } else {
      ++written;
    }
  }
  // Sent after every run that reaches the end, even with a count of 0.
  services::AppActionEvents::SplitRuleArgs args;
  args.serviceId = source;
  args.destination = destinationId ? "service" : "direct";
  args.presetId = presetId;
  args.count = written;
  services::AppActionEvents::splitRule("preset_applied", args);
  if (!*life) co_return;
  auto reloaded = load();
  co_await std::move(reloaded);
  if (!*life) co_return;
  if (firstFailure)
    showSnack(*firstFailure, "error", "split_preset_failed");
  else if (skipped == 0)
    showSnack(app::tr("split_tunnel_preset_applied"), "info", "split_preset_applied");
  else
    showSnack(
        app::tr("split_tunnel_preset_applied_with_skips", {{"count", QString::number(skipped)}}),
        "info", "split_preset_applied");
}

// Shows one question at a time through question_ and waits for its answer. The result is none when
// the page closes or a newer question takes over, so callers must tell none from a no where that
// matters, as applyPreset does.
async::Task<std::optional<bool>> SplitTunnelingPageModel::ask(QString kind, QString title,
                                                              QString body) {
  auto life = life_;
  // A question still open is dismissed by the new one.
  if (answer_ && !answer_->isCompleted())
    answer_->fail(std::make_exception_ptr(std::runtime_error("dismissed")));
  auto answer = async::Completer<bool>::create();
  answer_ = answer;
  // The rising serial makes two questions with the same texts differ, so QML can tell a repeated
  // one from the one before.
  question_ =
      QVariantMap{{"kind", kind}, {"title", title}, {"body", body}, {"serial", ++questionSerial_}};
  Q_EMIT changed();
  std::optional<bool> result;
  try {
    result = co_await *answer;
  } catch (...) {
    // question_ is left alone here: it may already hold the newer question that dismissed this
    // one, and the model itself may be gone.
    co_return std::nullopt;
  }
  if (!*life) co_return std::nullopt;
  question_.clear();
  Q_EMIT changed();
  co_return result;
}

// A second tap, or an answer when nothing is asked, has no effect, as a completer can be completed
// only once.
void SplitTunnelingPageModel::answer(bool yes) {
  if (answer_ && !answer_->isCompleted()) answer_->complete(yes);
}

// The plan weighs all loaded rules, including those the list doesn't show, but only the services
// the user owns.
vpn::SplitTunnelProtocolPlan SplitTunnelingPageModel::protocolPlan() const {
  std::vector<models::ActiveService> own;
  for (const auto* s : owned()) own.push_back(*s);
  return vpn::planSplitTunnelProtocol(api_.currentProtocol(), rules_, api_.exclusionServiceId(),
                                      own);
}

void SplitTunnelingPageModel::connect() {
  async::detach(connectNow());
}

async::Task<> SplitTunnelingPageModel::connectNow() {
  auto life = life_;
  // Guards against a second connect during a running one and against starting without rules; it is
  // the same condition as canConnect.
  if (connecting_ || rules_.empty()) co_return;
  const vpn::SplitTunnelProtocolPlan plan = protocolPlan();
  if (plan.outcome == vpn::SplitTunnelProtocolOutcome::unavailable) {
    statusText_ = splitTunnelUnavailableText();
    Q_EMIT changed();
    co_return;
  }
  // Nothing has changed yet at this point, so a no or a dismissed question just returns and leaves
  // the status text as it was.
  if (plan.outcome == vpn::SplitTunnelProtocolOutcome::switchesProtocol) {
    auto asked = ask("switch", app::tr("split_tunnel_protocol_switch_title"),
                     splitTunnelProtocolSwitchText(plan));
    const std::optional<bool> yes = co_await std::move(asked);
    if (!*life || !yes.value_or(false)) co_return;
  }
  // Set only after the question, so canConnect stays true while the user decides.
  connecting_ = true;
  statusText_.reset();
  Q_EMIT changed();
  std::vector<models::ActiveService> own;
  for (const auto* s : owned()) own.push_back(*s);
  // The owned services and the full rule list are handed over, so app and relay rules take part as
  // well.
  auto started = api_.connectSplitTunnel(std::move(own), rules_);
  const bool ok = co_await std::move(started);
  if (!*life) co_return;
  connecting_ = false;
  statusText_ = app::tr(ok ? "split_tunnel_connected" : "split_tunnel_connect_failed");
  Q_EMIT changed();
}

async::Task<> openSplitTunnelingPage() {
  // The page gets a bare pointer; this shared_ptr keeps the model alive until the push ends.
  auto model = std::make_shared<SplitTunnelingPageModel>();
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/SplitTunnelingPage.qml")),
                {{"model", QVariant::fromValue<QObject*>(model.get())}}};
  // A push that fails with a standard exception ends this task normally, so the caller can't tell
  // it from a closed page.
  try {
    co_await pushOnAppNavigator(kSplitTunnelingRoute, std::move(page));
  } catch (const std::exception&) {
  }
}

QString splitTunnelUnavailableText() {
  using vpn::VPNProtocolType;
  // The protocols are listed by hand and joined in this order with a comma and a space, so a
  // change in what the plan accepts must be repeated here.
  QStringList names;
  for (auto type : {VPNProtocolType::vless, VPNProtocolType::xray, VPNProtocolType::v2ray,
                    VPNProtocolType::shadowsocks, VPNProtocolType::outlineVpn})
    names.append(tunnelQ(vpn::displayName(type)));
  return app::tr("split_tunnel_exclusions_unavailable", {{"protocols", names.join(", ")}});
}

QString splitTunnelProtocolSwitchText(const vpn::SplitTunnelProtocolPlan& plan) {
  const QString current = plan.current ? tunnelQ(vpn::displayName(*plan.current)) : QString();
  const QVariantMap args{
      {"exit", plan.exitProtocol ? tunnelQ(vpn::displayName(*plan.exitProtocol)) : QString()},
      {"current", current}};
  // A protocol missing from the plan becomes an empty string in the text. The sentence about the
  // current protocol is added only when the plan says that it can't exclude.
  QString text = app::tr("split_tunnel_protocol_switch_body", args);
  if (plan.currentCannotExclude())
    text += " " + app::tr("split_tunnel_protocol_not_supported", {{"current", current}});
  return text;
}

}  // namespace tolvan::app
