#pragma once

// Helpers the home page's flows share.

#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/features/business/business_state.h"
#include "app/pages/home/home_page.h"
#include "app/services/connect/call_limit.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/translate.h"
#include "platform/async/completer.h"

namespace tolvan::app::home {

ConnectState stateOf(vpn::ConnectionStatus status);
std::chrono::milliseconds now();
QString q(const std::string& text);
void trace(const QString& line);
bool holds(const Check& test);
std::string wireId(vpn::VPNProtocolType protocol);
// Pops the top route of the app's navigator when it is the one named.
void popRouteNamed(const QString& route);
inline const QString kAutofixRoute = QStringLiteral("Autofix Page");
inline const QString kConnectionCheckRoute = QStringLiteral("Connection Check");
// The first listed service with that id; none when it is not listed.
inline const models::ActiveService* serviceWithId(
    const std::vector<models::ActiveService>& services, const std::string& id) {
  for (const auto& s : services)
    if (s.id == id) return &s;
  return nullptr;
}
// A free or shared service connects with the core protocol only.
bool orvixOnlyService(const models::ActiveService& service);
// The organization of the company grant that covers a service id.
std::function<std::optional<std::string>(const std::string&)> businessOrganizations();
inline QString tr_(const std::string& key) {
  return services::tr(QString::fromStdString(key));
}
// The app's own stop of a tunnel an outer flow owns, as one of its steps.
inline DisconnectArgs ownedAppStop(Check isCurrent, PreparedStop stop, Adopt onOwnIntent,
                                   Adopt onOwnOperation) {
  DisconnectArgs args;
  args.source = DisconnectSource::app;
  args.isCurrent = std::move(isCurrent);
  args.capturedStop = std::move(stop);
  args.onOwnIntent = std::move(onOwnIntent);
  args.onOwnOperation = std::move(onOwnOperation);
  return args;
}

using app::withLimit;

}  // namespace tolvan::app::home

namespace tolvan::app {
// What a health check found and did, for a network check's report.
struct HomePageState::HealthOutcome {
  std::string result = "unknown";
  std::string action = "none";
  // The network check the inspection runs under; its snapshot is taken
  // before the decision acts.
  std::shared_ptr<TunnelNetworkCheck> check;
};
// The home error key of a failed connect's detail.
std::string connectFailureKey(const std::string& detail);
// The home error for a failed connect of `service`: the key's text, naming
// the node when it is the node that did not answer.
QString connectFailureText(const std::string& detail,
                           const std::optional<models::ActiveService>& service);
// "The VPN server in … does not answer" (or refuses, by the core's last
// carrier error), while the tunnel reconnects by itself.
QString reconnectReasonText(const std::optional<std::string>& lastError,
                            const std::optional<models::ActiveService>& service);
// The same, naming `node` (a place's name; empty: unnamed).
QString reconnectReasonText(const std::optional<std::string>& lastError, const std::string& node);
// The text of `key` naming the service's place, or its "_unnamed" form.
QString nodeText(const std::string& key, const std::optional<models::ActiveService>& service);
QString nodeText(const std::string& key, const std::string& node);
}  // namespace tolvan::app
