#pragma once

// The rights the service lacks to set up a tunnel (the network administration
// right), asked once at start: the home page says what is missing and how to
// start the program with it, and a connect is refused with the same text
// before it touches a tunnel. Where the window hands its privileged work to
// the service, a service that does not answer is told the same way, in the
// app's own words (kServiceAwayKey), and the question is asked again once it
// is back. A service that refuses this user is told in its own words: what
// keeps them out and whom to ask.

#include <QString>
#include <string>

#include "app/utils/value_notifier.h"
#include "platform/async/task.h"
#include "platform/channels/service_calls.h"

namespace tolvan::channels {
class BinaryMessenger;
}

namespace tolvan::services {

class ServiceRights {
 public:
  ServiceRights() = delete;

  // The service's error code of a connect it refused for a missing right.
  static constexpr const char* kRefusalCode = channels::refusal::kNetAdminRequired;
  // The window's calls of the service's state: "changed" with
  // {"available": bool, "message": text}.
  static constexpr const char* kServiceStateChannel = "app.tolvanvpn/service_state";
  // The text shown while no service answers: what is wrong and how to start it.
  static constexpr const char* kServiceAwayKey = "service_not_running";

  // The service's text of what is missing; empty while nothing is (or the
  // service was not asked yet).
  static ValueNotifier<QString>& missing();
  // Asks the service once per process; a service that cannot answer leaves it empty.
  static async::Task<> load();
  // Whether missing() says that no service answers.
  static bool serviceAway() { return serviceAway_; }
  // Whether missing() holds the service's refusal of this user.
  static bool refused() { return refused_; }
  // Asks again now, as a connect does while no service answered: the call
  // reaches a service that came up since.
  static async::Task<> askAgain();
  // Follows the service's state on the window program's calls into the app.
  static void watchService(channels::BinaryMessenger* appMessenger);
  // The text to show for a connect's failure `detail` when the service refused
  // it for a missing right ("NET_ADMIN_REQUIRED: <text>") or because the
  // service was away ("SERVICE_UNAVAILABLE: <text>", told in the app's own
  // words); empty otherwise.
  static QString refusalText(const std::string& detail);

  static void resetForTesting();

 private:
  static void setServiceAway();
  static void setRefused(const QString& words);

  static inline bool asked_ = false;
  static inline bool serviceAway_ = false;
  static inline bool refused_ = false;
};

}  // namespace tolvan::services
