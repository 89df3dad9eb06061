#include <QDebug>
#include <chrono>

#include "app/services/api_endpoint.h"
#include "app/services/client_identity.h"
#include "app/services/orvix/orvix_blocked_notices.h"
#include "app/services/orvix/orvix_canary.h"
#include "app/services/orvix/orvix_policy_recovery.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/orvix_native_error_evidence.h"
#include "app/services/windows_local_dns/windows_local_dns.h"
#include "platform/async/channel_call.h"

namespace tolvan::orvix {

namespace core_calls = channels::core_calls;

using channels::EncodableList;
using channels::EncodableMap;
using channels::EncodableValue;
using vpn::ConnectResult;
using vpn::ConnectResultReason;

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
}

EncodableValue key(const char* name) {
  return EncodableValue(std::string(name));
}

nlohmann::json toJson(const EncodableValue& v) {
  if (const auto* b = v.getIf<bool>()) return *b;
  if (v.isInteger()) return v.longValue();
  if (const auto* d = v.getIf<double>()) return *d;
  if (const auto* t = v.getIf<std::string>()) return *t;
  if (const auto* list = v.getIf<EncodableList>()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : *list) out.push_back(toJson(e));
    return out;
  }
  if (const auto* map = v.getIf<EncodableMap>()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, e] : *map)
      if (const auto* name = k.getIf<std::string>()) out[*name] = toJson(e);
    return out;
  }
  return nullptr;
}

EncodableMap toEncodableMap(const nlohmann::json& options) {
  EncodableMap out;
  if (!options.is_object()) return out;
  for (const auto& [name, value] : options.items()) {
    if (value.is_string())
      out[EncodableValue(name)] = EncodableValue(value.get<std::string>());
    else if (value.is_boolean())
      out[EncodableValue(name)] = EncodableValue(value.get<bool>());
  }
  return out;
}

std::optional<QString> payloadText(const nlohmann::json& payload, const char* name) {
  if (!payload.is_object() || !payload.contains(name) || !payload[name].is_string())
    return std::nullopt;
  return QString::fromStdString(payload[name].get<std::string>());
}

// Scope current, this generation, the driver's hook not false.
std::function<bool()> baseTest(ScopePtr scope, int generation, CurrencyTest hook) {
  return [scope, generation, hook] {
    return scope && scope->isCurrent() && orvixSession().attemptGeneration == generation &&
           goesOn(hook);
  };
}

}  // namespace

EncodableList orvixApiBases() {
  EncodableList bases;
  QStringList seen;
  QStringList all{services::ApiEndpoint::current()};
  all += services::ApiEndpoint::candidates();
  for (const QString& base : all) {
    if (base.isEmpty() || seen.contains(base)) continue;
    seen << base;
    bases.emplace_back(base.toStdString());
  }
  return bases;
}

void addServiceContext(EncodableMap& arguments, const QString& serviceId) {
  if (serviceId.isEmpty()) return;
  arguments[key(core_calls::arg::kServiceId)] = EncodableValue(serviceId.toStdString());
  arguments[key(core_calls::arg::kApiBases)] = EncodableValue(orvixApiBases());
  const QString version = services::ClientIdentity::version;
  if (!version.isEmpty())
    arguments[key(core_calls::arg::kClientVersion)] = EncodableValue(version.toStdString());
}

// The core's line on the carrier a start came up on, in the program's log:
// which protocol it ended on (v2, or v1 and why) is otherwise kept only in
// the core's journal.
static async::Task<void> logCarrierReady() {
  const std::vector<std::string> lines = co_await OrvixVPNProtocol::diagnostics();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find("carrier ready") != std::string::npos) {
      qDebug("ORVIX journal: %s", it->c_str());
      break;
    }
  }
}

async::Task<EncodableMap> orvixStartOptions(QString serviceId, ScopePtr scope,
                                            nlohmann::json payload) {
  const std::optional<QString> deviceId = payloadText(payload, "device_id");
  const EncodableMap prepared = co_await OrvixCanary::prepare(serviceId, deviceId);
  const nlohmann::json options = toJson(EncodableValue(prepared));
  const nlohmann::json withDns =
      co_await app::WindowsLocalDns::startOptions(options, scope, payload);
  co_return toEncodableMap(withDns);
}

async::Task<std::optional<ConnectResult>> OrvixVPNProtocol::startNative_(
    ScopePtr scope, CurrencyTest hook, std::string envelope, bool profileStoreExternal,
    int generation, QString keyId, std::function<void()> beforeDispatch, nlohmann::json payload,
    std::array<uint8_t, 32> seed, NativeStartOptions options) {
  const std::function<bool()> base = baseTest(scope, generation, hook);
  OperationPtr op = options.windowsOperation;
  if (!op) op = std::make_shared<OrvixWindowsNativeOperation>(base, onStopAvailable);
  windowsOperation = op;
  auto authority = std::make_shared<ObservationPtr>(options.policyAuthority);
  const PolicyCapturePtr capture = options.policyCapture;
  const CurrencyTest stillWanted = options.stillWanted;
  const std::function<bool()> full = [base, op, stillWanted, capture, authority] {
    return base() && !op->stopRequested && goesOn(stillWanted) &&
           (!capture || capture->isCurrent()) &&
           (!*authority || (*authority)->allowsAutomaticRepair());
  };
  const ConnectResult superseded = ConnectResult::superseded;
  const auto supersededBy = [](const char* detail) {
    return ConnectResult(ConnectResultReason::superseded, std::string(detail));
  };

  if (!full()) co_return superseded;
  if (!op->owned) {
    auto channel = orvixCoreChannel();
    const EncodableValue caps = co_await async::invokeMethod(*channel, core_calls::kCapabilities);
    op->owned = reportsOwnedOperations(caps);
    if (!full()) co_return superseded;
  }
  const OrvixEnrollmentKey enrolmentKey = enrollmentKey_(serviceId);
  if (!routingSatisfiesSave(serviceId, envelope, payload))
    co_return ConnectResult(ConnectResultReason::invalidConfig, "ORVIX saved routing not applied");
  if (!full()) co_return supersededBy("ORVIX start superseded by a newer attempt");
  EncodableMap startOptions = co_await orvixStartOptions(serviceId, scope, payload);
  if (!full() || enrollmentKey_(serviceId) != enrolmentKey || !goesOn(stillWanted))
    co_return supersededBy("ORVIX start cut before the bridge");
  if (capture) {
    *authority = readPolicyRecovery(capture);
    if (!full()) co_return supersededBy("ORVIX native recovery changed before restart dispatch");
  }

  // A start that is never dispatched, fails or is no longer wanted gives
  // up its custody on the way out.
  struct NoticeCustody {
    app::BlockedOsStartPtr start;
    bool keep = false;
    ~NoticeCustody() {
      if (!keep) app::OrvixBlockedNotices::retire(start);
    }
  } custody;
  {
    std::weak_ptr<OrvixWindowsNativeOperation> weakOp = op;
    const std::function<bool()> stillWanted = [base, weakOp, serviceId = serviceId, enrolmentKey] {
      const auto operation = weakOp.lock();
      return base() && operation && !operation->stopRequested &&
             enrollmentKey_(serviceId) == enrolmentKey;
    };
    custody.start = app::OrvixBlockedNotices::prepare(scope, stillWanted,
                                                      QString::fromStdString(envelope), serviceId);
    blockedNoticeStart = custody.start;
    op->blockedNoticeStart = custody.start;
  }

  const Clock::time_point started = Clock::now();
  struct StageClock {
    OrvixVPNProtocol* driver;
    Clock::time_point started;
    bool record;
    ~StageClock() {
      if (record) driver->attemptFacts["native_ms"] = msSince(started).count();
    }
  } stageClock{this, started, options.recordStage};
  if (!full()) co_return superseded;
  if (beforeDispatch) beforeDispatch();
  if (!full()) co_return superseded;
  if (op->owned == true) {
    op->publishBeforeDispatch();
    if (!full()) co_return superseded;
  }
  op->beginDispatch();
  app::OrvixBlockedNotices::markDispatched(custody.start);
  attemptFacts.erase("native_error");

  EncodableMap arguments;
  if (custody.start)
    arguments[key(core_calls::arg::kBlockNoticeConfiguration)] =
        EncodableValue(app::OrvixBlockedNotices::configuration(custody.start));
  if (op->owned == true)
    arguments[key(core_calls::arg::kOperationId)] = EncodableValue(op->operationId);
  arguments[key(core_calls::arg::kProfile)] = EncodableValue(envelope);
  arguments[key(core_calls::arg::kSeed)] =
      EncodableValue(channels::ByteList(seed.begin(), seed.end()));
  arguments[key(core_calls::arg::kKeyId)] = EncodableValue(keyId.toStdString());
  EncodableMap routes;
  for (const auto& [path, exit] : orvixSession().sessionAppRoutes)
    routes[EncodableValue(path)] = EncodableValue(exit);
  if (!routes.empty())
    arguments[key(core_calls::arg::kAppRoutes)] = EncodableValue(std::move(routes));
  arguments[key(core_calls::arg::kTrustRoots)] = EncodableValue(trustRoots());
  if (profileStoreExternal)
    arguments[key(core_calls::arg::kProfileStore)] = EncodableValue("external");
  addServiceContext(arguments, serviceId);
  for (auto& [name, value] : startOptions) arguments[name] = value;
  std::fill(seed.begin(), seed.end(), 0);

  SharedTask<bool> call = op->dispatchConnect(arguments);
  if (auto* bytes = std::get_if<channels::ByteList>(&arguments[key(core_calls::arg::kSeed)]))
    std::fill(bytes->begin(), bytes->end(), 0);
  bool started_ok = false;
  try {
    started_ok = co_await call.get();
  } catch (const channels::PlatformException& error) {
    if (op->cancelledBeforeDispatch) throw;
    if (!full()) co_return superseded;
    if (auto evidence = orvixNativeErrorEvidence(error.details()))
      attemptFacts["native_error"] = toJson(EncodableValue(*evidence));
    co_return nativeStartFailure(error, msSince(started));
  }
  if (started_ok && full()) {
    if (custody.start) {
      custody.keep = true;
      async::detach(app::OrvixBlockedNotices::didReady(custody.start));
    }
    async::detach(logCarrierReady());
    const int apps = static_cast<int>(orvixSession().sessionAppRoutes.size());
    const bool digest = payloadText(payload, "routing_sha256").value_or(QString()).size() > 0;
    splitSummary.emplace(services::OrvixSplitSummary::compute(apps, envelope, digest));
    OrvixSession& s = orvixSession();
    if (!serviceId.isEmpty())
      s.ownedOperationRecord = std::make_shared<OrvixOwnedOperationRecord>(
          OrvixOwnedOperationRecord{scope, generation, op, serviceId});
    if (payload.is_object() && payload.contains("credential") &&
        payload["credential"].is_object()) {
      const auto& credential = payload["credential"];
      if (credential.contains("key_id") && credential["key_id"].is_string() &&
          credential.contains("public_key") && credential["public_key"].is_string()) {
        advancePolicyGenerations_();
        s.runningCredential = OrvixRunningCredential{
            scope->expectedAccountRevision,
            generation,
            QString::fromStdString(credential["key_id"].get<std::string>()),
            scope->owner,
            QString::fromStdString(credential["public_key"].get<std::string>()),
            serviceId};
      }
    }
    co_return std::nullopt;
  }
  if (full()) co_return nativeRefusal(msSince(started));
  co_return supersededBy("ORVIX start superseded by a newer attempt");
}

}  // namespace tolvan::orvix
