#include "core/lifecycle/core_host.h"

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "common/json/json_decode.h"
#include "common/json/json_text.h"
#include "core/quality/quality_reply.h"
#include "core/tunnel/blocked_events.h"

namespace orvix::lifecycle {
namespace {

std::string errReply(const Error& error) {
  return "ERR " + error.message();
}

Result<EngineValue> productStart(tunnel::StartOperation& operation, const ownedPayload& payload,
                                 const std::string& features, bool forceV1) {
  return engine::StartWithFeatures(operation, payload.envelope, payload.seed, payload.roots,
                                   payload.adapter, features, forceV1);
}

// The loose check of app routes kept while no engine runs: a JSON object of
// strings, or null. The tunnel applies its strict rules when they reach it.
std::string looseAppRoutesError(const std::string& routes) {
  if (routes.empty()) {
    return {};
  }
  nlohmann::json value;
  try {
    value = ::orvix::json::DecodeOrThrow<nlohmann::json>(routes);
  } catch (const nlohmann::json::parse_error& e) {
    return json::ReaderMessage(e.what());
  }
  if (value.is_null()) {
    return {};
  }
  if (!value.is_object()) {
    return std::string("expected a JSON object, got ") + value.type_name();
  }
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) {
      return "value of " + json::Quote(key) + " is not a string";
    }
  }
  return {};
}

// The tunnel's flows grow their buffers to a few MiB on many threads and
// give them back as they end. glibc then raises its mmap threshold to the
// largest block freed and leaves up to twice that at the top of every
// thread's arena: 20-40 MiB resident beyond what the flows hold, one
// thread's arena per relay thread. Fixed thresholds map large buffers on
// their own (returned when freed) and keep the arenas trimmed.
constexpr int kHeapMmapThreshold = 256 << 10, kHeapTrimThreshold = 1 << 20;
bool holdHeapThresholds() {
  ::mallopt(M_MMAP_THRESHOLD, kHeapMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
  return true;
}

}  // namespace

CoreHost::CoreHost(EngineStarter starter, Journal& journal)
    : starter_(std::move(starter)), journal_(journal) {}

CoreHost& CoreHost::Process() {
  // Set once for the process that holds the core, before its first tunnel.
  [[maybe_unused]] static const bool heap = holdHeapThresholds();
  static CoreHost host(productStart);
  return host;
}

CoreHost::Owned::StartFn CoreHost::capturedOwnedStart(
    std::shared_ptr<tunnel::StartOperation> operation, std::string features, bool forceV1,
    blockNoticePtr notice) {
  return [this, operation = std::move(operation), features = std::move(features), forceV1,
          notice = std::move(notice)](const ownedPayload& payload) -> Result<EngineValue> {
    Result<EngineValue> started = starter_(*operation, payload, features, forceV1);
    if (started.error()) {
      return started;
    }
    if (notice && started.value()) {
      if (auto binder = notices_.bindRestarts(notice, payload.envelope)) {
        started.value()->SetRestartBinder(std::move(binder));
      }
    }
    std::string routes;
    {
      std::lock_guard lock(appRoutesMu_);
      routes = appRoutes_;
    }
    if (!routes.empty() && started.value()) {
      try {
        started.value()->SetAppRoutes(routes);
      } catch (...) {
        // Nobody would own the engine: stop it before the start unwinds.
        started.value()->Stop();
        throw;
      }
    }
    return started;
  };
}

std::string CoreHost::prepareOwnedStart(const std::string& id, const std::string& features,
                                        bool forceV1, const std::string& configuration) {
  // Without a valid configuration the notice is published but ineligible:
  // every request on it gets the default reply.
  auto operation = tunnel::NewStartOperation();
  auto notice = prepareBlockedNotice(id, operation, configuration);
  Error error = ownedRuntime_.Prepare(
      id,
      [this, operation, notice] {
        operation->Cancel();
        notices_.retire(notice);
      },
      capturedOwnedStart(operation, features, forceV1, notice));
  if (error) {
    operation->Cancel();
    return errReply(error);
  }
  notices_.publish(notice);
  return "OK";
}

std::string CoreHost::PrepareStart(const std::string& id, const std::string& features,
                                   bool forceV1) {
  return prepareOwnedStart(id, features, forceV1, "");
}

std::string CoreHost::PrepareStartWithBlockNotice(const std::string& id,
                                                  const std::string& features, bool forceV1,
                                                  const std::string& configuration) {
  return prepareOwnedStart(id, features, forceV1, configuration);
}

std::string CoreHost::ownedReply(const Result<EngineValue>& result, bool typed) {
  if (result.error()) {
    if (typed && result.error().Is(ErrOwnedStartCanceled())) {
      return "ERR OPERATION_CANCELLED: " + result.error().message();
    }
    return errReply(result.error());
  }
  return "OK " + result.value()->Settings().Describe();
}

std::string CoreHost::StartPrepared(const std::string& id, const ownedPayload& payload) {
  return ownedReply(ownedRuntime_.StartPrepared(id, payload), true);
}

std::string CoreHost::StopOwned(const std::string& id) {
  notices_.retire(id);
  Error error = ownedRuntime_.StopOwned(id);
  if (error) {
    return errReply(error);
  }
  return "OK";
}

std::string CoreHost::BlockNotice(const std::string& id, const std::string& request) {
  if (!validOwnedID(id)) {
    return kBlockNoticeDefaultReply;
  }
  auto parsed = readBlockNoticeRequest(request);
  if (!parsed) {
    return kBlockNoticeDefaultReply;
  }
  std::string reply;
  Error error = ownedRuntime_.WithOwned(id, [&](const EngineValue&) -> Error {
    auto answered = notices_.answer(id, *parsed);
    if (answered.error()) {
      return answered.error();
    }
    reply = answered.value();
    return Error();
  });
  if (error) {
    return kBlockNoticeDefaultReply;
  }
  const auto first = reply.find_first_not_of(" \t\r\n");
  const auto last = reply.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : reply.substr(first, last - first + 1);
}

void CoreHost::SetFeatures(const std::string& features, bool forceV1) {
  std::lock_guard lock(nextMu_);
  nextFeatures_ = features;
  nextForceV1_ = forceV1;
}

std::string CoreHost::Start(const ownedPayload& payload) {
  auto operation = tunnel::NewStartOperation();
  std::string features;
  bool forceV1;
  {
    std::lock_guard lock(nextMu_);
    features = nextFeatures_;
    forceV1 = nextForceV1_;
  }
  auto result =
      ownedRuntime_.StartLegacy([operation] { operation->Cancel(); },
                                capturedOwnedStart(operation, features, forceV1), payload);
  return ownedReply(result, false);
}

void CoreHost::Stop() {
  ownedRuntime_.StopLegacy();
}

void CoreHost::StopForExit() {
  ownedRuntime_.StopCurrent();
}

int CoreHost::IsRunning() const {
  return runtime_.Snapshot().running ? 1 : 0;
}

CoreHost::Owned::Action CoreHost::renewAction(const std::string& envelope, const std::string& roots,
                                              const std::string& features, bool forceV1) {
  return [&envelope, &roots, &features, forceV1](const EngineValue& engine) -> Error {
    if (Error error = engine->Renew(envelope, roots)) {
      return error;
    }
    engine->SetFeatures(features, forceV1);
    return Error();
  };
}

std::string CoreHost::Renew(const std::string& envelope, const std::string& roots) {
  std::string features;
  bool forceV1;
  {
    std::lock_guard lock(nextMu_);
    features = nextFeatures_;
    forceV1 = nextForceV1_;
  }
  Error error = ownedRuntime_.WithLegacy(renewAction(envelope, roots, features, forceV1));
  return error ? errReply(error) : "OK";
}

std::string CoreHost::RenewOwned(const std::string& id, const std::string& envelope,
                                 const std::string& roots, const std::string& features,
                                 bool forceV1) {
  Error error = ownedRuntime_.WithOwned(id, renewAction(envelope, roots, features, forceV1));
  return error ? errReply(error) : "OK";
}

int CoreHost::State() const {
  auto snapshot = runtime_.Snapshot();
  if (snapshot.starting) {
    return 1;
  }
  if (!snapshot.value) {
    return 0;
  }
  return snapshot.value->State();
}

std::string CoreHost::Status() const {
  auto snapshot = runtime_.Snapshot();
  std::string message;
  if (snapshot.value) {
    message = DescribeError(snapshot.value->LastError());
  }
  std::string out = R"({"error":)";
  json::AppendString(out, message);
  out.append(snapshot.running ? R"(,"running":true})" : R"(,"running":false})");
  return out;
}

std::string CoreHost::Diagnostics() const {
  return journal_.Text();
}

std::string CoreHost::QualityMetrics() const {
  auto snapshot = runtime_.Snapshot();
  if (snapshot.value) {
    return snapshot.value->QualityMetrics();
  }
  return quality::Reply(nullptr);
}

void CoreHost::ClearDiagnostics() {
  journal_.Clear();
}

std::string CoreHost::BlockedEvents() const {
  return tunnel::BlockedEvents();
}

void CoreHost::ClearBlockedEvents() {
  tunnel::ClearBlockedEvents();
}

std::string CoreHost::SetAppRoutes(const std::string& routes) {
  std::string status;
  if (auto engine = runtime_.Snapshot().value) {
    Result<std::string> applied = engine->SetAppRoutes(routes);
    if (applied.error()) {
      return errReply(applied.error());
    }
    status = applied.value();
  } else {
    std::string error = looseAppRoutesError(routes);
    if (!error.empty()) {
      return "ERR app routes: " + error;
    }
    status = "stored (no tunnel yet)";
  }
  {
    std::lock_guard lock(appRoutesMu_);
    appRoutes_ = routes;
  }
  return "OK " + status;
}

std::string CoreHost::AppRoutesStatus() const {
  if (auto engine = runtime_.Snapshot().value) {
    return engine->AppRoutesStatus();
  }
  return "off";
}

}  // namespace orvix::lifecycle
