#pragma once

// What happens to the VPN connection, as analytics events: connect
// outcomes, disconnects with their cause, reconnects and restores the tunnel
// makes by itself, dead tunnels, protocol switches, renewal failures,
// connection checks and application errors. Every event goes through one
// sender into the analytics recorder; none of the operations ever fails its
// caller. The class also keeps the record of the one open connected session.

#include <QDateTime>
#include <QString>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/async/task.h"

namespace tolvan::services {
struct ConnectionCheckResult;
class TunnelQualityMonitor;
}

namespace tolvan::app {

struct ConnectAttemptEvent;
struct CorporateConnectionBinding;

class ConnectionEvents {
 public:
  using Json = nlohmann::ordered_json;

  static ConnectionEvents& instance();
  // Chains Qt's QML warnings and the uncaught-exception hook to appError.
  static void installErrorHooks();

  // Records one error; a repeat of the same place and scrubbed text counts on.
  async::Task<> appError(QString error, QString where, QString code = QStringLiteral("unknown"),
                         QString stack = {});

  static void connectAttempt(ConnectAttemptEvent event);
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
  // Only after a recorded reconnecting of the service.
  static void tunnelRestored(const std::string& protocol, const std::string& serviceId);
  // The device key of the own protocol was replaced after the server refused it.
  static void orvixKeyRotated(const std::string& serviceId);
  static void tunnelSparedOffline(const std::string& by, const std::string& deviceOffline,
                                  const std::string& protocol, const std::string& serviceId);
  // At most once per 600 s per service, stage and reason.
  static void orvixRenewFailed(const std::string& detail, const std::string& reason,
                               const std::string& serviceId, const std::string& stage);
  static void splitConnectFailed(std::optional<std::string> detail, const std::string& reason,
                                 int rules);
  static void connectionCheckCompleted(const services::ConnectionCheckResult& result,
                                       const QString& network);
  // A wake or network-change report: the props as given, then the network.
  static async::Task<> tunnelNetworkCheck(Json props);

  // The one redaction of free text before it leaves the device: e-mail
  // addresses, credentials after "Bearer", key-value secrets in every written
  // form, JSON Web Tokens, private key blocks and key-like long runs.
  static QString scrub(const QString& text);

  // The local clock the events and the journal excerpts read.
  static inline std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
  // Trimmed, then cut to its first `n` characters; none stays none.
  static std::optional<QString> cap(const std::optional<QString>& text, int n);
  // The tunnel core's journal lines (oldest first) that explain what
  // happened since `since` (all recent ones without it), within
  // `maxChars`. Lines that look secret are left out whole, never redacted.
  static QString journalExcerpt(const std::vector<QString>& lines,
                                const std::optional<QDateTime>& since, int maxChars = 3000);
  // A journal line with a secret word or a key-like run, which never leaves the device.
  static bool journalLineLooksSecret(const QString& line);
  // The newest line's reason for a stop of the core, when one says it.
  static std::optional<QString> stopReason(const std::vector<QString>& lines);
  // The cause of the newest carrier loss since `since`.
  static std::optional<QString> carrierCause(const std::vector<QString>& lines,
                                             const std::optional<QDateTime>& since);
  // The local time of a stamped line ("MM-DD hh:mm:ss "), in the year that
  // keeps it at most a day after `now`.
  static std::optional<QDateTime> lineTime(const QString& line, const QDateTime& now);

  // With it false nothing is recorded and nothing probed; the bookkeeping runs.
  static inline bool enabled = true;
  // The network type text ("wifi", "ethernet"…); bounded to 2 s.
  static inline std::function<async::Task<QString>()> networkType;
  // The tunnel core's journal, oldest first; bounded to 3 s. Unset: empty.
  static inline std::function<async::Task<std::vector<std::string>>()> readJournal;
  // Where a finished event goes: `anywhere` (also while signed out), the
  // given owner's queue, or the current owner's.
  enum class Queue { anywhere, owner, current };
  // The recorder's last step; the analytics recorder unless a test sets it.
  static inline std::function<async::Task<>(std::string name, Json props, Queue queue,
                                            std::optional<QString> owner)>
      record;

  // The core's quality reply; empty: the core channel's.
  static inline std::function<async::Task<nlohmann::json>()> readQuality;
  // The quality monitor of the open session; an idle one between sessions.
  static std::shared_ptr<services::TunnelQualityMonitor>& quality();
  // Both switches of the quality figures hold.
  static bool qualityOn();

  // A connected session is open (its service, protocol and start below).
  static inline bool sessionOpen = false;
  static std::optional<std::string> sessionServiceId() { return sessionServiceId_; }

  // How many distinct errors are remembered for their repeat counts.
  static constexpr size_t kAppErrorKeys = 256;
  static void resetForTesting();

 private:
  struct Binding {
    std::string serviceId;
    std::string organisationId;
    std::string nodeDeviceId;
    QString owner;
  };
  static async::Task<> send_(std::string name, Json props, std::optional<Binding> corporate = {},
                             std::optional<std::optional<QString>> capturedOwner = {},
                             std::function<bool()> isCurrent = {});
  static async::Task<std::optional<QString>> network_();
  static async::Task<std::vector<QString>> journal_();
  static async::Task<> connectAttempt_(std::shared_ptr<ConnectAttemptEvent> event);
  static async::Task<> disconnected_(std::string protocol, std::string serviceId,
                                     std::string source, bool split);
  static async::Task<> sendWithNetwork_(std::string name, Json props,
                                        std::optional<Binding> corporate = {});
  static async::Task<> afterFailureMemory_(std::string name, Json props);
  static void openSession_(const std::string& serviceId, const std::string& protocol,
                           std::optional<Binding> binding, std::optional<QString> owner,
                           std::function<bool()> isCurrent);
  static std::shared_ptr<services::TunnelQualityMonitor> newQualityMonitor_(
      std::optional<Binding> binding, std::optional<std::optional<QString>> owner,
      std::function<bool()> isCurrent);

  static inline std::optional<std::string> sessionServiceId_;
  static inline std::optional<std::string> sessionProtocol_;
  static inline std::optional<QDateTime> sessionStartedAt_;
  static inline std::optional<Binding> sessionCorporate_;
  static inline std::optional<std::string> systemStoppedServiceId_;
  static inline std::map<std::string, QDateTime> reconnectingSince_;
  static inline std::map<std::string, QDateTime> reconnectingSent_;
  static inline std::map<std::string, QDateTime> renewFailedSent_;
  // The props of the last "app_error" per key, and the keys oldest first.
  std::map<QString, Json> appErrorsSeen_;
  std::deque<QString> appErrorOrder_;
};

}  // namespace tolvan::app
