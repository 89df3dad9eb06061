#pragma once

// The driver of the own tunnel protocol, as far as it is built: the server
// time seen in HTTP `date` headers (for the core's server-clock estimate),
// the core's availability probe, the configuration shape checks, and the
// plain status and stop on the core channel.

#include <QDateTime>
#include <QString>
#include <optional>

#include "app/services/vpn_protocol/vpn_protocol.h"
#include "platform/async/task.h"

namespace tolvan::orvix {

class OrvixVPNProtocol : public vpn::VPNProtocol {
 public:
  vpn::VPNProtocolType type() const override { return vpn::VPNProtocolType::tolvanOrvix; }
  // The core start is not wired in this build: answered as the platform's
  // refusal, so a caller falls back instead of waiting.
  async::Task<vpn::ConnectResult> connect(std::string config,
                                          std::vector<std::string> blockedApps = {}) override;
  // The plain stop: "disconnect" without an operation, then the state.
  async::Task<bool> disconnect() override;
  async::Task<vpn::ConnectionStatus> status() override;

  // A signed profile envelope: at most 16 MiB of JSON with "schema_version" 1,
  // text "key_id" and "payload", and a base64 "signature" of 64 bytes.
  static bool hasEnvelope(const std::string& config);
  // The server's "enrol first" placeholder for the core protocol.
  static bool isEnrollmentDescriptor(const std::string& config);

  static void observeHttpDateHeader(const QString& value);
  static std::optional<QDateTime> lastServerDate();
  static std::optional<QDateTime> parseHttpDate(const QString& value);

  // Asks the runner's core channel for its capabilities: true when the core
  // speaks wire version 1 with the packet adapter. A missing channel marks the
  // core unavailable; other errors answer false and leave the mark.
  static async::Task<bool> nativeAvailable();
  static bool nativeUnavailable() { return nativeUnavailable_; }
  // Nothing is owed on this platform.
  static async::Task<void> settleAlwaysOnForgetDebt(QString owner);
  static inline const char* kCoreChannel = "app.tolvanvpn/orvix";

 private:
  static inline bool nativeUnavailable_ = false;
};

}  // namespace tolvan::orvix
