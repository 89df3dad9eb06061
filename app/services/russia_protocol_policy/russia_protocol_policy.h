#pragma once

// Advice for a customer who seems to be in Russia: protocols other than the
// core protocol are likely blocked there. The network's country comes from
// the backend; without one, the UI language decides.

#include <QString>

#include "app/services/vpn_protocol/vpn_protocol.h"
#include "platform/async/task.h"

namespace tolvan::app {

class RussiaProtocolPolicy {
 public:
  RussiaProtocolPolicy() = delete;

  static constexpr const char* kPrefKey = "ru_protocol_policy.network_country.v1";
  static inline bool enabled = true;

  // Reads the remembered country once per process.
  static async::Task<> load();
  static async::Task<> recordNetworkCountry(QString code);
  static bool likelyRussia(const QString& languageCode);
  static bool warnOnPick(const QString& languageCode, vpn::VPNProtocolType picked,
                         bool orvixAvailable);

  static void resetForTesting() {
    networkCountry_.clear();
    loaded_ = false;
  }
  static const QString& networkCountry() { return networkCountry_; }

 private:
  static inline QString networkCountry_;
  static inline bool loaded_ = false;
};

}  // namespace tolvan::app
