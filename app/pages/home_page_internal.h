#pragma once

// Helpers the home page's flows share.

#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/pages/home_page.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/translate.h"

namespace tolvan::app::home {

ConnectState stateOf(vpn::ConnectionStatus status);
std::chrono::milliseconds now();
QString q(const std::string& text);
void trace(const QString& line);
bool holds(const Check& test);
std::string wireId(vpn::VPNProtocolType protocol);
inline QString tr_(const std::string& key) {
  return services::tr(QString::fromStdString(key));
}
// The call's answer, or none once the limit passed first; the call runs on
// and `onSettled` runs when it ends either way.
async::Task<std::optional<bool>> withLimit(async::Task<bool> call, std::chrono::milliseconds limit,
                                           std::function<void()> onSettled);

}  // namespace tolvan::app::home

namespace tolvan::app {
// The stop of a connect's own engine attempt; false without one.
async::Task<bool> stopNewAttempt(ApplyPtr apply, Adopt adoptIntent);
// The home error key of a failed connect's detail.
std::string connectFailureKey(const std::string& detail);
}  // namespace tolvan::app
