// One report per engine try: the autofix memory, the connect event, the
// speed test and the diagnostics journal hear it, and the last attempt is
// kept for the connection check and the assistant.

#include <QUuid>

#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/qel_failure_code.h"
#include "app/services/store_review.h"

namespace tolvan::app {

using vpn::ConnectResult;
using vpn::ConnectResultReason;
using vpn::VPNProtocolType;

namespace {

// Fallback id for when no newAttemptId neighbour is installed: a random UUID in lower case,
// without braces.
std::string randomAttemptId() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
}

}  // namespace

// Runs in three steps: drop reports that no longer belong to this session or account, store the
// attempt in the lastAttempt fields, then tell each installed neighbour. The fields are filled
// before the event, speed test and journal callbacks run, so a callback that asks
// connectionCheckResultFor or qelLocalFailureContext meets this attempt and not the one before.
void MyVPN::reportConnectAttempt_(ScopePtr scope, QString analyticsOwner, int port,
                                  DriverPtr driver, Test isCurrent, Test ownsAttempt,
                                  VPNProtocolType protocol, ConnectResult result,
                                  std::string serviceId, std::chrono::milliseconds started) {
  // An empty isCurrent counts as current; an empty scope does not and drops the report.
  if (!scope || !scope->isCurrentNativeSession() || (isCurrent && !isCurrent())) return;
  // Null for any driver that is not an OrvixVPNProtocol, which is why each later read through core
  // is guarded.
  const auto* core = dynamic_cast<const orvix::OrvixVPNProtocol*>(driver.get());
  const int revision = accountRevision();
  // A company binding made under another account state belongs to that state.
  if (core && core->companyBinding && !core->companyBinding->organisationId.empty() &&
      core->companyBinding->accountRevision != revision)
    return;

  const std::string protocolId = vpn::backendName(protocol);
  MyVPNNeighbours& n = neighbours();
  if (n.autofixRecordConnect) n.autofixRecordConnect(protocolId, result, serviceId);
  const std::string attemptId = n.newAttemptId ? n.newAttemptId() : randomAttemptId();
  const bool success = result.isSuccess();

  // Success clears the code, so qelLocalFailureContext has nothing to tell afterwards. A failure
  // whose detail maps to no code stores an empty string too and looks the same to that reader.
  lastFailureCode_ =
      success ? std::string() : qelLocalFailureCode(result.detail().value_or("")).value_or("");
  lastAttemptId_ = attemptId;
  lastAttemptServiceId_ = serviceId;
  lastAttemptProtocol_ = protocol;
  // Revision, time, scope and intent are the keys by which the two readers below decide whether
  // the attempt still applies. Store them together with the result, or a stale key could vouch for
  // a new result.
  lastAttemptAccountRevision_ = revision;
  lastAttemptAt_ = clock().now();
  lastAttemptResult_ = result;
  lastAttemptScope_ = scope;
  lastAttemptIntent_ = intentRevision;

  std::optional<CorporateConnectionBinding> binding;
  // The binding is passed on only when it is complete and made under the present account revision.
  // If a part is missing the event still goes out, just without a binding.
  if (core && core->companyBinding && core->companyBinding->accountRevision == revision &&
      !core->companyBinding->owner.isEmpty() && !core->companyBinding->organisationId.empty() &&
      !core->companyNodeDeviceId.empty()) {
    binding = CorporateConnectionBinding{serviceId, core->companyBinding->organisationId,
                                         core->companyNodeDeviceId, core->companyBinding->owner};
  }

  if (n.connectAttemptEvent) {
    ConnectAttemptEvent event;
    event.scope = scope;
    event.attemptId = attemptId;
    event.analyticsOwner = analyticsOwner;
    event.binding = binding;
    event.detail = result.detail();
    event.isCurrent = isCurrent;
    event.ownsAttempt = ownsAttempt;
    event.port = port;
    event.protocol = protocolId;
    event.reason = vpn::valueName(result.reason());
    event.serviceId = serviceId;
    // The summary and the start diagnostics are read from the driver, where takeCoreFacts puts
    // them before the ladder reports.
    if (core && success) event.splitSummary = core->pendingSplitSummary;
    if (core) event.extras = core->startDiagnostics;
    event.started = started;
    event.success = success;
    n.connectAttemptEvent(std::move(event));
  }
  if (success && n.speedTestOnConnected) n.speedTestOnConnected(serviceId, protocolId);
  {
    // The review prompt counts every attempt that was not superseded.
    std::function<bool()> stillConnected = [ownsAttempt, serviceId] {
      // Evaluated when the prompt asks, not now: activeServiceId is read afresh, so a later switch
      // to another service makes this false. An empty ownsAttempt counts as still owned.
      return (!ownsAttempt || ownsAttempt()) && activeServiceId == serviceId;
    };
    async::detach(services::StoreReview::instance().afterConnect(stillConnected, success));
  }

  if (n.reportAttemptJournal) {
    AttemptJournalEntry entry;
    entry.scope = scope;
    entry.attemptId = attemptId;
    // Every failure other than a timeout is journalled as errored.
    entry.outcome = success                                           ? VpnBridgeOutcome::started
                    : result.reason() == ConnectResultReason::timeout ? VpnBridgeOutcome::timedOut
                                                                      : VpnBridgeOutcome::errored;
    entry.analyticsOwner = analyticsOwner;
    entry.port = port;
    entry.detail = result.detail();
    entry.isCurrent = isCurrent;
    entry.protocol = protocolId;
    entry.serviceId = serviceId;
    // A failed attempt leaves stillConnected empty. For a successful one the selected protocol
    // must match as well, so reconnecting the same service over another protocol ends the claim.
    if (success) {
      entry.stillConnected = [ownsAttempt, serviceId, protocol] {
        return (!ownsAttempt || ownsAttempt()) && activeServiceId == serviceId &&
               selectedProtocol_ == protocol;
      };
    }
    n.reportAttemptJournal(std::move(entry));
  }
}

// Lets a connection check reuse the last result instead of trying again. Service, protocol,
// session and intent must all match, and a raised intentRevision alone is enough to retire the
// result.
std::optional<ConnectResult> MyVPN::connectionCheckResultFor(const std::string& serviceId,
                                                             VPNProtocolType protocol) {
  if (serviceId.empty() || serviceId != lastAttemptServiceId_) return std::nullopt;
  if (lastAttemptProtocol_ != protocol) return std::nullopt;
  if (!lastAttemptScope_ || !lastAttemptScope_->isCurrentNativeSession()) return std::nullopt;
  if (lastAttemptIntent_ != intentRevision || !lastAttemptAt_) return std::nullopt;
  const auto age = clock().now() - *lastAttemptAt_;
  // The window is half open: age 0 is accepted, attemptReuse itself is not. A negative age, as
  // after the clock was set back, is refused.
  if (age < std::chrono::milliseconds(0) || age >= attemptReuse) return std::nullopt;
  return lastAttemptResult_;
}

// Builds the failure facts for the assistant, or an empty object when the last failure says
// nothing about the present state: already connected, another protocol selected, another account
// revision, or too old. Callers can merge the result without a null check.
nlohmann::json MyVPN::qelLocalFailureContext(const std::string& state) {
  nlohmann::json out = nlohmann::json::object();
  if (state == "connected" || lastFailureCode_.empty()) return out;
  if (lastAttemptProtocol_ != selectedProtocol_) return out;
  if (lastAttemptAccountRevision_ != accountRevision() || !lastAttemptAt_) return out;
  if (clock().now() - *lastAttemptAt_ > attemptReuse) return out;
  out["error_code"] = lastFailureCode_;
  out["attempt_id"] = lastAttemptId_;
  if (!lastAttemptServiceId_.empty()) out["service_id"] = lastAttemptServiceId_;
  return out;
}

}  // namespace tolvan::app
