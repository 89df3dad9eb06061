#pragma once

// Application error events: what went wrong, where, and how often.

#include <QString>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/task.h"

namespace tolvan::app {

struct AppErrorEvent {
  QString text;   // at most 1000 characters
  QString place;  // at most 120 characters
  QString code;
  QString stack;
  int occurrences = 1;
};

class ConnectionEvents {
 public:
  static ConnectionEvents& instance();
  // Reports an error that would end the process ("uncaught") before it does.
  static void installErrorHooks();

  // Records one event; a repeat of the same place and text counts up instead.
  async::Task<> appError(QString error, QString place, QString code = QStringLiteral("unknown"),
                         QString stack = {});

  // Tunnel session events, sent as app action events.
  static void connectStuck(const std::string& protocol, std::optional<int> reconnectingSec,
                           bool retried, const std::string& serviceId, int waitedSec);
  static void disconnected(const std::string& protocol, const std::string& serviceId,
                           const std::string& source, bool split);
  // Only when from and to differ.
  static void protocolSwitched(const std::string& by, const std::string& from,
                               const std::string& serviceId, const std::string& to);
  static void tunnelNoTraffic(const std::string& action, const std::string& protocol,
                              const std::string& serviceId,
                              std::optional<int> nextRetrySec = std::nullopt,
                              std::optional<std::string> trigger = std::nullopt);
  // At most once per 120 s per service.
  static void tunnelReconnecting(const std::string& protocol, const std::string& serviceId);
  // Only after a remembered reconnect start of the service.
  static void tunnelRestored(const std::string& protocol, const std::string& serviceId);
  // The device key of the own protocol was replaced after the server refused it.
  static void orvixKeyRotated(const std::string& serviceId);
  static void tunnelSparedOffline(const std::string& by, const std::string& deviceOffline,
                                  const std::string& protocol, const std::string& serviceId);

  // The one redaction of free text before it leaves the device: e-mail
  // addresses, credentials after "Bearer", key-value secrets in every written
  // form, JSON Web Tokens, private key blocks and key-like long runs.
  static QString scrub(const QString& text);

  const std::vector<AppErrorEvent>& recorded() const { return events_; }
  void clear() { events_.clear(); }

 private:
  std::vector<AppErrorEvent> events_;
  std::map<std::string, std::chrono::milliseconds> reconnectingSince_;
};

}  // namespace tolvan::app
