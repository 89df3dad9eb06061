/*
 * Runs a connection check and turns its state into rows, texts and buttons for QML. runNow()
 * clears the last result, stores each step as the check reports it, and publishes result and
 * report together at the end; steps() and result() rebuild their maps from these members on each
 * read. The buttons that act on a result leave the page first and then call the handler the opener
 * supplied. A shared flag lets a check that outlasts the page finish without touching it.
 */
#include "app/pages/connection_check/connection_check_page.h"

#include <QClipboard>
#include <QGuiApplication>

#include "app/localization/translations.h"
#include "app/services/client_identity.h"
#include "app/services/connection_events.h"
#include "app/services/vpn_diagnostics.h"

namespace tolvan::app {

using services::ConnectionCheck;

namespace {

// Sets the order of the rows and the initial keys of results_; a step missing here would never get
// a row.
constexpr ConnectionCheckStep kSteps[] = {ConnectionCheckStep::withoutVpn,
                                          ConnectionCheckStep::tunnel, ConnectionCheckStep::dns,
                                          ConnectionCheckStep::egress};

QString textOf(const std::string& key) {
  return app::tr(QString::fromStdString(key));
}

}  // namespace

ConnectionCheckPageModel::ConnectionCheckPageModel(ConnectionCheckPageInputs inputs,
                                                   QObject* parent)
    : QObject(parent), in_(std::move(inputs)) {
  // Every step needs an entry from the start: steps() reads with at(), which throws for a missing
  // key.
  for (auto step : kSteps) results_[step] = std::nullopt;
}

ConnectionCheckPageModel::~ConnectionCheckPageModel() {
  *life_ = false;
}

std::string ConnectionCheckPageModel::stepTitle(ConnectionCheckStep step) {
  switch (step) {
    case ConnectionCheckStep::withoutVpn: return "connection_check_step_without_vpn";
    case ConnectionCheckStep::tunnel: return "connection_check_step_tunnel";
    case ConnectionCheckStep::dns: return "connection_check_step_dns";
    // The last case leaves the switch so that the function still returns for a value outside the
    // enum, and without a default the compiler can warn when a new step is not handled.
    // verdictText() and adviceText() follow the same pattern.
    case ConnectionCheckStep::egress: break;
  }
  return "connection_check_step_egress";
}

std::string ConnectionCheckPageModel::verdictText(ConnectionVerdict verdict) {
  switch (verdict) {
    case ConnectionVerdict::working: return "connection_check_verdict_working";
    case ConnectionVerdict::noDeviceInternet: return "connection_check_verdict_no_device_internet";
    case ConnectionVerdict::networkRestricted: return "connection_check_verdict_network_restricted";
    case ConnectionVerdict::tunnelNotUp: return "connection_check_verdict_connect_failed";
    case ConnectionVerdict::dnsBlocked: return "connection_check_verdict_dns_blocked";
    case ConnectionVerdict::noEgress: return "connection_check_verdict_no_egress";
    case ConnectionVerdict::trafficBypassesVpn:
      return "connection_check_verdict_traffic_bypasses_vpn";
    case ConnectionVerdict::splitSendsOthersDirect:
      return "connection_check_verdict_split_others_direct";
    case ConnectionVerdict::inconclusive: return "connection_check_verdict_inconclusive";
    case ConnectionVerdict::tunnelAdapterNotReady:
      return "connection_check_verdict_adapter_not_ready";
    case ConnectionVerdict::noVpnSelected: break;
  }
  return "connection_check_verdict_no_vpn_selected";
}

std::optional<std::string> ConnectionCheckPageModel::adviceText(ConnectionCheckAdvice advice) {
  switch (advice) {
    case ConnectionCheckAdvice::none: return std::nullopt;
    case ConnectionCheckAdvice::checkDeviceNetwork:
      return "connection_check_advice_check_device_network";
    case ConnectionCheckAdvice::connect: return "connection_check_advice_connect";
    case ConnectionCheckAdvice::switchToOrvix: return "connection_check_advice_switch_to_orvix";
    case ConnectionCheckAdvice::changeLocation: return "connection_check_advice_change_location";
    case ConnectionCheckAdvice::contactSupport: return "connection_check_advice_contact_support";
    case ConnectionCheckAdvice::reconnect: return "connection_check_advice_reconnect";
    case ConnectionCheckAdvice::fixSplitTunneling: return "connection_check_advice_fix_split";
    case ConnectionCheckAdvice::chooseVpn: break;
  }
  return "connection_check_advice_choose_vpn";
}

// Advice that lands in the default, such as contactSupport, can still have a text but gets no
// button, and advice() then does nothing.
std::optional<std::string> ConnectionCheckPageModel::adviceAction(ConnectionCheckAdvice advice) {
  switch (advice) {
    case ConnectionCheckAdvice::switchToOrvix: return "connection_check_action_switch_to_orvix";
    case ConnectionCheckAdvice::changeLocation: return "connection_check_action_change_location";
    case ConnectionCheckAdvice::reconnect: return "connection_check_action_reconnect";
    case ConnectionCheckAdvice::fixSplitTunneling: return "connection_check_action_fix_split";
    case ConnectionCheckAdvice::chooseVpn: return "connection_check_action_choose_vpn";
    default: return std::nullopt;
  }
}

bool ConnectionCheckPageModel::autofixHelps(const ConnectionCheckResult& result) {
  // A local recovery key outranks the verdict: even noEgress gets no autofix then.
  if (result.facts.localRecoveryKey()) return false;
  switch (result.outcome.verdict) {
    case ConnectionVerdict::noEgress:
    case ConnectionVerdict::dnsBlocked:
    case ConnectionVerdict::trafficBypassesVpn:
    case ConnectionVerdict::networkRestricted: return true;
    // A tunnel that is down qualifies only when a connect failed; a VPN that is merely off does
    // not.
    case ConnectionVerdict::tunnelNotUp: return result.facts.connectFailed();
    default: return false;
  }
}

bool ConnectionCheckPageModel::vpnOff(const ConnectionCheckResult& result) {
  return result.outcome.verdict == ConnectionVerdict::tunnelNotUp &&
         result.facts.tunnel == StepResult::failed && !result.facts.connectFailed();
}

QVariantList ConnectionCheckPageModel::steps() const {
  // With the VPN off no tunnel was tried: its row says so instead of a failure.
  const bool off = !running_ && result_ && vpnOff(*result_);
  QVariantList rows;
  for (auto step : kSteps) {
    const std::optional<StepResult>& r = results_.at(step);
    // A step without a result shows "running" during a check and "dash" otherwise, so at the start
    // all four rows read "running" at once.
    QString mark = running_ ? QStringLiteral("running") : QStringLiteral("dash");
    if (r) mark = QString::fromStdString(*r == StepResult::passed   ? "passed"
                                         : *r == StepResult::failed ? "failed"
                                                                    : "skipped");
    // An empty optional never equals a value, so a step that has not been decided gets no note.
    QString note = r == StepResult::skipped ? textOf("connection_check_not_checked") : QString();
    if (off && step == ConnectionCheckStep::tunnel) {
      mark = QStringLiteral("skipped");
      note = textOf("connection_check_vpn_off_note");
    }
    rows.push_back(QVariantMap{{"step", QString::fromStdString(services::valueName(step))},
                               {"title", textOf(stepTitle(step))},
                               {"mark", mark},
                               {"note", note}});
  }
  return rows;
}

QVariantMap ConnectionCheckPageModel::result() const {
  if (running_ || !result_) return {};
  const ConnectionCheckResult& r = *result_;
  QVariantMap out;
  out["verdict"] = QString::fromStdString(services::valueName(r.outcome.verdict));
  // The verdict tunnelNotUp has two titles: a VPN that was off gets its own, while a failed
  // connect keeps the one from verdictText().
  out["title"] = textOf(vpnOff(r) ? "connection_check_verdict_vpn_off" : verdictText(r.outcome.verdict));
  if (r.outcome.verdict == ConnectionVerdict::tunnelNotUp)
    if (const auto key = r.facts.localRecoveryKey()) out["recovery"] = textOf(*key);
  if (const auto text = adviceText(r.outcome.advice)) out["advice"] = textOf(*text);
  if (!r.exitIp.empty()) {
    QString line = app::tr(QStringLiteral("connection_check_exit_ip"),
                           {{QStringLiteral("ip"), QString::fromStdString(r.exitIp)}});
    // With the exit country "DE" the line ends in " (DE)"; a country without an address is not
    // shown.
    if (!r.exitCountry.empty()) line += " (" + QString::fromStdString(r.exitCountry) + ")";
    out["exitIp"] = line;
  }
  // Needs both a handler and a suitable verdict, since autofix() returns at once without a
  // handler.
  out["autofix"] = bool(in_.onAutofix) && autofixHelps(r);
  if (const auto label = adviceAction(r.outcome.advice); label && in_.onAdvice)
    out["adviceButton"] = QVariantMap{
        {"key", QString::fromStdString("connection-check-advice-" +
                                       services::valueName(r.outcome.advice))},
        {"label", textOf(*label)}};
  out["report"] = report_;
  out["supportMain"] = r.outcome.verdict != ConnectionVerdict::working &&
                       r.outcome.verdict != ConnectionVerdict::noVpnSelected && !vpnOff(r);
  return out;
}

async::Task<> ConnectionCheckPageModel::runNow() {
  if (running_) co_return;
  const auto life = life_;
  running_ = true;
  copied_ = false;
  reportShown_ = false;
  result_.reset();
  report_.clear();
  // Empties the values but keeps the keys that steps() looks up.
  for (auto& [step, r] : results_) r.reset();
  Q_EMIT changed();

  services::ConnectionCheckOptions options = in_.check;
  // The callback holds its own reference to the flag, so a step decided after the page closed is
  // dropped before `this` is used.
  options.onStep = [this, life](ConnectionCheckStep step, StepResult r) {
    if (!*life) return;
    results_[step] = r;
    Q_EMIT changed();
  };
  const ConnectionCheckResult result =
      co_await ConnectionCheck::run(false, in_.probes, in_.protocol, in_.serviceId, options);
  // From here to the test of `life` the page may already be gone, so these lines use locals and
  // statics but no member.
  const QString network = co_await VpnDiagnostics::detectNetworkType();
  co_await services::ClientIdentity::load();
  const QString channel = co_await ConnectionCheck::installChannel();
  const QString report =
      ConnectionCheck::buildSupportReport(result, services::ClientIdentity::version, channel,
                                          network);
  // Recorded even when the page has gone meanwhile.
  ConnectionEvents::connectionCheckCompleted(result, network);
  if (!*life) co_return;
  // These three change before a single signal, so QML never reads a finished check without its
  // result.
  running_ = false;
  result_ = result;
  report_ = report;
  Q_EMIT changed();
}

void ConnectionCheckPageModel::copy() {
  if (report_.isEmpty()) return;
  if (in_.copy)
    in_.copy(report_);
  else
    QGuiApplication::clipboard()->setText(report_);
  copied_ = true;
  Q_EMIT changed();
}

void ConnectionCheckPageModel::toggleReport() {
  reportShown_ = !reportShown_;
  Q_EMIT changed();
}

void ConnectionCheckPageModel::leave() {
  if (in_.close) in_.close();
}

void ConnectionCheckPageModel::autofix() {
  // runNow() empties result_, so this also refuses while a check is running.
  if (!in_.onAutofix || !result_) return;
  // leave() may destroy this object along with in_, so the handler is copied out first and called
  // last; advice() and sendToSupport() copy their arguments for the same reason.
  const auto onAutofix = in_.onAutofix;
  leave();
  onAutofix();
}

void ConnectionCheckPageModel::advice() {
  if (!in_.onAdvice || !result_ || !adviceAction(result_->outcome.advice)) return;
  const auto onAdvice = in_.onAdvice;
  const ConnectionCheckAdvice advice = result_->outcome.advice;
  leave();
  onAdvice(advice);
}

void ConnectionCheckPageModel::sendToSupport() {
  // Unlike autofix() this asks for no result, only that no check is under way.
  if (!in_.onSendToSupport || running_) return;
  const auto send = in_.onSendToSupport;
  const QString report = report_;
  leave();
  send(report);
}

}  // namespace tolvan::app
