#pragma once

// One repair flow of the home page and its check window. The owner ties the
// flow to the state it started from and tells at every step whether it may
// still act; the window holds the rest of the device while the VPN is off
// for a check, and closes once.

#include <QString>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/features/autofix/autofix_controller.h"
#include "app/pages/home/home_page.h"
#include "app/services/connection_check.h"
#include "app/services/connection_check_verdict.h"
#include "app/utils/shared_task.h"

namespace tolvan::app {

class SwitchHold;

class HomeAutofixOwner {
 public:
  // The page must have a selected service. Moves the page's flow counter on,
  // so every older owner and flow stops being current.
  explicit HomeAutofixOwner(HomePageState& page,
                            DisconnectSource source = DisconnectSource::autofix);
  // An owner with its captured conditional stop.
  static std::shared_ptr<HomeAutofixOwner> create(
      HomePageState& page, DisconnectSource source = DisconnectSource::autofix);

  HomePageState* page;
  std::weak_ptr<bool> pageLife;
  DisconnectSource source;
  int flow = 0;
  int accountRevision = 0;
  QString accountOwner;
  std::string serviceId;
  vpn::VPNProtocolType protocol;
  std::string targetServiceId;
  vpn::VPNProtocolType targetProtocol;
  int intent = 0;
  services::ScopePtr scope;
  PreparedStop stop;
  // The wizard's controller (its page owns it); none for a check reconnect.
  std::weak_ptr<AutofixController> controller;

  bool mounted() const;
  bool sameFlow() const;
  bool contextCurrent() const;
  bool current() const;
  void adoptIntent(int revision);
  bool resync();
};
using OwnerPtr = std::shared_ptr<HomeAutofixOwner>;

struct AutofixOffWindow {
  OwnerPtr owner;
  std::shared_ptr<SwitchHold> hold;
  int expiryGeneration = 0;
  bool expiryArmed = false;
  bool reconnecting = false;
  bool closed = false;
  bool proxyStarted = false;
  std::optional<SharedTask<std::monostate>> closing;
};
using WindowPtr = std::shared_ptr<AutofixOffWindow>;

// The named inputs of a reconnect run.
struct AutofixReconnectArgs {
  std::function<void(std::string)> onUnknown;
  std::optional<std::string> protocol;
  bool resyncFirst = false;
  std::optional<AutofixSolution> solution;
  std::function<bool()> wanted;
};

using services::ConnectionCheckAdvice;

// One opening of the connection check page: what it was opened for.
struct ConnectionCheckSession {
  services::ScopePtr scope;
  std::optional<models::ActiveService> service;
  vpn::VPNProtocolType protocol = vpn::VPNProtocolType::tolvanOrvix;
  int number = 0;
  int intent = 0;
};
using CheckSessionPtr = std::shared_ptr<const ConnectionCheckSession>;

// What the check page is given about the selection.
struct ConnectionCheckInputs {
  // The check's values; the callbacks are the page's.
  services::ConnectionCheckOptions check;
  // The page offers "fix automatically" only with it.
  bool autofixOffered = false;
  std::string protocol;  // the value's name, such as "tolvanOrvix"
  std::string serviceId;
};

}  // namespace tolvan::app
