#include "app/services/connection_events.h"

#include <QDebug>
#include <exception>

#include "app/services/analytics_extras.h"
#include "app/services/app_action_events.h"
#include "app/services/client_diagnostics.h"
#include "app/utils/app_errors.h"

namespace tolvan::app {

namespace {
std::chrono::milliseconds steadyNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}
void put(nlohmann::ordered_json& props, const char* key, const std::string& value) {
  if (!value.empty()) props[key] = value;
}

// The running trial attempt's ids go ahead of the event's own properties.
void sendEvent(const char* name, nlohmann::ordered_json props) {
  services::AppActionEvents::send(name,
                                  services::AnalyticsExtras::withExtras(name, std::move(props)));
}
}  // namespace

void ConnectionEvents::connectStuck(const std::string& protocol, std::optional<int> reconnectingSec,
                                    bool retried, const std::string& serviceId, int waitedSec) {
  nlohmann::ordered_json props;
  put(props, "service_id", serviceId);
  props["protocol"] = protocol;
  props["waited_sec"] = waitedSec;
  props["retried"] = retried;
  if (reconnectingSec) props["reconnecting_sec"] = *reconnectingSec;
  sendEvent("connect_stuck", std::move(props));
}

void ConnectionEvents::disconnected(const std::string& protocol, const std::string& serviceId,
                                    const std::string& source, bool split) {
  nlohmann::ordered_json props;
  put(props, "service_id", serviceId);
  props["protocol"] = protocol;
  props["source"] = source;
  props["split"] = split;
  sendEvent("disconnected", std::move(props));
}

void ConnectionEvents::protocolSwitched(const std::string& by, const std::string& from,
                                        const std::string& serviceId, const std::string& to) {
  if (from == to) return;
  nlohmann::ordered_json props;
  put(props, "service_id", serviceId);
  props["protocol"] = to;
  props["from"] = from;
  props["to"] = to;
  props["by"] = by;
  sendEvent("protocol_switched", std::move(props));
}

void ConnectionEvents::tunnelNoTraffic(const std::string& action, const std::string& protocol,
                                       const std::string& serviceId,
                                       std::optional<int> nextRetrySec,
                                       std::optional<std::string> trigger) {
  nlohmann::ordered_json props;
  put(props, "service_id", serviceId);
  props["protocol"] = protocol;
  props["action"] = action;
  if (trigger) props["trigger"] = *trigger;
  if (nextRetrySec) props["next_retry_sec"] = *nextRetrySec;
  sendEvent("tunnel_no_traffic", std::move(props));
}

void ConnectionEvents::tunnelReconnecting(const std::string& protocol,
                                          const std::string& serviceId) {
  auto& since = instance().reconnectingSince_;
  const auto now = steadyNow();
  if (auto it = since.find(serviceId);
      it != since.end() && now - it->second < std::chrono::seconds(120))
    return;
  since[serviceId] = now;
  nlohmann::ordered_json props;
  put(props, "service_id", serviceId);
  props["protocol"] = protocol;
  sendEvent("tunnel_reconnecting", std::move(props));
}

void ConnectionEvents::tunnelRestored(const std::string& protocol, const std::string& serviceId) {
  auto& since = instance().reconnectingSince_;
  auto it = since.find(serviceId);
  if (it == since.end()) return;
  const auto gap = std::chrono::duration_cast<std::chrono::seconds>(steadyNow() - it->second);
  since.erase(it);
  nlohmann::ordered_json props;
  put(props, "service_id", serviceId);
  props["protocol"] = protocol;
  props["gap_sec"] = static_cast<int>(gap.count());
  sendEvent("tunnel_restored", std::move(props));
}

void ConnectionEvents::orvixKeyRotated(const std::string& serviceId) {
  nlohmann::ordered_json props;
  put(props, "service_id", serviceId);
  props["protocol"] = "tolvan-orvix";
  sendEvent("orvix_key_rotated", std::move(props));
}

void ConnectionEvents::tunnelSparedOffline(const std::string& by, const std::string& deviceOffline,
                                           const std::string& protocol,
                                           const std::string& serviceId) {
  nlohmann::ordered_json props;
  put(props, "service_id", serviceId);
  props["protocol"] = protocol;
  props["device_offline"] = deviceOffline;
  props["by"] = by;
  sendEvent("tunnel_spared_offline", std::move(props));
}

ConnectionEvents& ConnectionEvents::instance() {
  static ConnectionEvents events;
  return events;
}

async::Task<> ConnectionEvents::appError(QString error, QString place, QString code,
                                         QString stack) {
  // Texts come from servers and errors: tokens, addresses and links are scrubbed.
  error = services::ClientDiagnostics::text(error, 1000);
  place.truncate(120);
  qWarning("[APP_ERROR] %s: %s", qPrintable(place), qPrintable(error));
  for (AppErrorEvent& event : events_) {
    if (event.place == place && event.text == error) {
      ++event.occurrences;
      co_return;
    }
  }
  events_.push_back({std::move(error), std::move(place), std::move(code), std::move(stack), 1});
  co_return;
}

void ConnectionEvents::installErrorHooks() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  static std::terminate_handler previous = std::set_terminate([] {
    if (std::exception_ptr error = std::current_exception()) {
      // appError records before its first wait, so the event exists when this returns.
      async::detach(instance().appError(QString::fromStdString(errorText(error)),
                                        QStringLiteral("uncaught"),
                                        QString::fromStdString(errorTypeName(error))));
    }
    if (previous) previous();
    std::abort();
  });
}

}  // namespace tolvan::app
