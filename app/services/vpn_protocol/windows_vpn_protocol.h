// WindowsVPNProtocol: the driver of every protocol that runs through an
// outside engine (WireGuard, the AmneziaWG-based tolvan protocol, OpenVPN
// also for SoftEther, hysteria2 and the Xray family).
//
// The service starts and stops the engines and keeps their state; the driver
// talks to it over the engine channel and adds a one-time set-up, stopping a
// running engine before a start, polling until the tunnel is up, and undoing
// a start that failed. Every channel call is bounded in time, so a start that
// hangs in the service ends as a failed start (with its undo) instead of
// blocking every later connect. Holds no state but its type; `setupDone_`
// is shared by all drivers of the process. The work runs in static
// coroutines that copy the type, so a call that outlives its driver (an undo
// past its budget, a dropped connect) never touches a destroyed object.

#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/services/vpn_protocol/vpn_protocol.h"
#include "platform/channels/encodable_value.h"
#include "platform/channels/service_calls.h"

namespace tolvan::vpn {

class WindowsVPNProtocol : public VPNProtocol {
 public:
  static constexpr const char* kEngineChannel = channels::engine_calls::kChannel;

  // What the undo of a failed start may take.
  static inline std::chrono::milliseconds failedStartCleanupBudget{25'000};
  // What one call to the service may take before it counts as failed.
  static inline std::chrono::milliseconds channelCallBudget{25'000};
  // Divides every pause and bound; only tests set it, to run the real
  // sequence in milliseconds.
  static inline int timeDivisor = 1;

  explicit WindowsVPNProtocol(VPNProtocolType type) : type_(type) {}

  VPNProtocolType type() const override { return type_; }
  // `blockedApps` is accepted and ignored: the outside engines take no
  // per-program exclusions.
  async::Task<ConnectResult> connect(std::string config,
                                     std::vector<std::string> blockedApps = {}) override;
  async::Task<bool> disconnect() override;
  async::Task<ConnectionStatus> status() override;

  // The start, stop and status methods of the engine table; empty for a
  // type without an engine.
  struct EngineMethods {
    const char* start = nullptr;
    const char* stop = nullptr;
    const char* status = nullptr;
    std::chrono::milliseconds pauseAfterStart{0};
    // The engine's quality document (its tunnel's health); none: it measures nothing.
    const char* quality = nullptr;
  };
  static EngineMethods engineMethods(VPNProtocolType type);

  // The Xray document for a configuration text of `type`: a full document
  // gets a SOCKS inbound when it has none and the service's resolvers; a
  // share link becomes a full document; SOCKS key=value lines become one.
  // Anything else, and any text that does not read, is given back trimmed.
  static std::string prepareXrayConfig(VPNProtocolType type, const std::string& config);

  // Whether the engine was set up in this process, which lasts for it; tests
  // of one program put back what they found.
  static bool setupDone() { return setupDone_; }
  static void setSetupDoneForTesting(bool done) { setupDone_ = done; }

 private:
  static async::Task<ConnectResult> connect_(VPNProtocolType type, std::string config);
  static async::Task<bool> disconnect_(VPNProtocolType type);
  static async::Task<ConnectionStatus> status_(VPNProtocolType type);
  static async::Task<void> ensureSetup_();
  static async::Task<ConnectResult> undoFailedStart_(VPNProtocolType type, ConnectResult result);
  // One bounded call on the engine channel; throws on an error reply, a
  // missing channel or the time limit.
  static async::Task<channels::EncodableValue> call_(const char* method,
                                                     channels::EncodableValue arguments = {});
  static async::Task<void> pause_(std::chrono::milliseconds duration);
  static std::chrono::milliseconds scaled_(std::chrono::milliseconds duration);
  static bool hasNativeEngine_(VPNProtocolType type) {
    return engineMethods(type).start != nullptr;
  }

  static inline bool setupDone_ = false;

  VPNProtocolType type_;
};

}  // namespace tolvan::vpn
