#pragma once

// What autofix knows about the device between its runs.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/models/active_services.h"
#include "app/models/autofix.h"
#include "app/services/vpn_protocol/vpn_protocol.h"
#include "app/utils/value_notifier.h"

namespace tolvan::services {

// Why the home screen offers the autofix card for a service.
enum class AutofixTriggerReason { server, connectFailed, tunnelDead };

using models::AutofixProtocolOutcome;

class AutofixTrigger {
 public:
  using Ms = std::chrono::milliseconds;
  static constexpr Ms offlineWindow{90'000};
  static constexpr Ms failureWindow{600'000};
  static constexpr Ms failureSpacing{20'000};
  static constexpr Ms freshGrace{240'000};
  static constexpr size_t detailLimit = 300;  // characters

  // The device counts as offline for the next 90 s; stuck connects are not
  // counted meanwhile.
  static void markOffline();
  static bool markedOffline();

  // Bumped whenever a service's trouble record changes.
  static ValueNotifier<int>& revision();
  // A disconnect by the user: clears the dead mark and stamps the time.
  static void recordDisconnected(const std::string& serviceId);
  static std::optional<Ms> lastDisconnectedAt(const std::string& serviceId);
  // A verdict on traffic through an established tunnel of a service with a
  // protocol (wire id): traffic clears the failures and the dead mark, none
  // stamps the time the tunnel was found dead.
  static void recordTraffic(bool traffic, const std::string& protocol,
                            const std::string& serviceId);
  // A connect that hung (ignored while the device is marked offline).
  static void recordStuck(const std::string& protocol, const std::string& serviceId);
  // The result of one connect attempt of a protocol (backend name); not for
  // superseded results, permission and system-extension refusals or a
  // connect refused for a right the program lacks.
  static void recordConnect(const std::string& protocol, const vpn::ConnectResult& result,
                            const std::string& serviceId);
  // An autofix run brought traffic back (only a known service changes).
  static void resolved(const std::string& serviceId);
  // The protocol last used on a known service; none for an unknown one,
  // for which no record is made.
  static std::optional<std::string> lastProtocolFor(const std::string& serviceId);
  // Health recovery gave up: the tunnel is up and carries nothing.
  static void recordGaveUp(const std::string& protocol, const std::string& serviceId);
  // A fresh configuration: failures are forgotten and a grace period starts.
  static void markFresh(const std::string& serviceId);

  struct Record {
    std::vector<Ms> failures;  // oldest first, at most one per failureSpacing
    std::optional<Ms> freshUntil;
    std::map<std::string, AutofixProtocolOutcome> outcomes;  // by protocol
    std::string lastProtocol;
    bool dead = false;  // health recovery gave up
    std::optional<Ms> lastTrafficAt;
    std::optional<Ms> lastConnectedAt;
    std::optional<Ms> deadAt;
    std::optional<Ms> lastDisconnectAt;
    // Found dead after the last user disconnect and not before the last connect.
    bool deadInSession() const {
      return deadAt && (!lastDisconnectAt || *deadAt > *lastDisconnectAt) &&
             (!lastConnectedAt || *deadAt >= *lastConnectedAt);
    }
    bool fresh(Ms at) const { return freshUntil && at <= *freshUntil; }
    // Every protocol's outcome, newest first.
    std::vector<AutofixProtocolOutcome> protocols() const;
    // The protocol last used, else the newest outcome's.
    std::optional<std::string> lastUsedProtocol() const;
    void setOutcome(AutofixProtocolOutcome outcome);
    void noteFailure(Ms at);
    void prune(Ms at);
    // tunnelDead once recovery gave up, else connectFailed while a failure
    // lies within the window.
    std::optional<AutofixTriggerReason> localReason(Ms at);
  };
  // The service's record, made empty on first use.
  static Record& of(const std::string& serviceId);
  // The record's local reason now.
  static std::optional<AutofixTriggerReason> localReason(const std::string& serviceId);
  // Whether to offer the card for a service, and why: the local trouble
  // first, else the server's verdict unless the device saw the service
  // working after the server's last failure.
  static std::optional<AutofixTriggerReason> reasonFor(const models::ActiveService& service);

  // The time source (milliseconds since the epoch, the server's failure
  // times are compared with it); empty: the system clock.
  static inline std::function<Ms()> now;
  static void resetForTesting();

 private:
  static inline std::optional<Ms> offlineUntil_;
  static inline std::map<std::string, Record> records_;
};

}  // namespace tolvan::services
