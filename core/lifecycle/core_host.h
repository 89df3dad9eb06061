#pragma once

// The core host: the process-wide state behind the C exports and the logic of
// each export, with plain C++ types. The exports in core/cmd only convert
// arguments and replies. Every reply text is exactly what the export returns.
//
// Two styles of connection share the one OwnedStart: owned operations, named
// by a caller's 32-character id, and the legacy operation without an id. At
// most one exists at a time. Any member may be called from any thread; no
// lock of the host is held across a call into the engine.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/engine/engine.h"
#include "core/journal/journal.h"
#include "core/lifecycle/block_notice.h"
#include "core/lifecycle/controller.h"
#include "core/lifecycle/owned_start.h"
#include "core/tunnel/start_operation.h"

namespace orvix::lifecycle {

// What a start export hands to the engine start.
struct ownedPayload {
  std::string envelope;  // signed profile envelope
  std::string seed;      // device key seed, standard base64
  std::string roots;     // trust-roots JSON
  std::string adapter;   // adapter name; empty selects the default
};

using EngineValue = std::shared_ptr<engine::Engine>;
// The engine start: StartWithFeatures in the product, a test engine in tests.
using EngineStarter = std::function<Result<EngineValue>(tunnel::StartOperation& operation,
                                                        const ownedPayload& payload,
                                                        const std::string& features, bool forceV1)>;

// The reply of a block-notice request that is not answered.
inline constexpr const char* kBlockNoticeDefaultReply =
    R"({"schema_version":1,"supported":false,"events":[],"native_notice_producer":false})";

class CoreHost {
 public:
  explicit CoreHost(EngineStarter starter, Journal& journal = Journal::Process());
  CoreHost(const CoreHost&) = delete;
  CoreHost& operator=(const CoreHost&) = delete;

  // The one host of the process, over the real engine start.
  static CoreHost& Process();

  std::string PrepareStart(const std::string& id, const std::string& features, bool forceV1);
  std::string PrepareStartWithBlockNotice(const std::string& id, const std::string& features,
                                          bool forceV1, const std::string& configuration);
  std::string StartPrepared(const std::string& id, const ownedPayload& payload);
  std::string StopOwned(const std::string& id);
  std::string BlockNotice(const std::string& id, const std::string& request);
  void SetFeatures(const std::string& features, bool forceV1);
  std::string Start(const ownedPayload& payload);
  void Stop();
  // Ends whatever runs, for a process that exits with its tunnel up.
  void StopForExit();
  int IsRunning() const;
  std::string Renew(const std::string& envelope, const std::string& roots);
  std::string RenewOwned(const std::string& id, const std::string& envelope,
                         const std::string& roots, const std::string& features, bool forceV1);
  int State() const;
  std::string Status() const;
  std::string Diagnostics() const;
  std::string QualityMetrics() const;
  void ClearDiagnostics();
  std::string BlockedEvents() const;
  void ClearBlockedEvents();
  std::string SetAppRoutes(const std::string& routes);
  std::string AppRoutesStatus() const;

 private:
  using Owned = OwnedStart<engine::Engine, ownedPayload>;

  Owned::StartFn capturedOwnedStart(std::shared_ptr<tunnel::StartOperation> operation,
                                    std::string features, bool forceV1,
                                    blockNoticePtr notice = nullptr);
  std::string prepareOwnedStart(const std::string& id, const std::string& features, bool forceV1,
                                const std::string& configuration);
  static std::string ownedReply(const Result<EngineValue>& result, bool typed);
  static Owned::Action renewAction(const std::string& envelope, const std::string& roots,
                                   const std::string& features, bool forceV1);

  EngineStarter starter_;
  Journal& journal_;
  Controller<engine::Engine> runtime_;
  Owned ownedRuntime_{runtime_};

  mutable std::mutex nextMu_;
  std::string nextFeatures_;
  bool nextForceV1_ = false;

  blockNoticeState notices_;

  mutable std::mutex appRoutesMu_;
  std::string appRoutes_;
};

}  // namespace orvix::lifecycle
