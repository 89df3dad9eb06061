#pragma once

// The port ladder of the AmneziaWG-based engine: its WireGuard-style
// configuration names one endpoint, and a network that drops that port often
// lets a well-known one through. The ladder tries up to three ports and
// remembers per service the one that worked.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/task.h"

namespace tolvan::app {

class VpnPortLadder {
 public:
  VpnPortLadder() = delete;

  static constexpr int kFallbackPorts[] = {443, 3478, 585, 123};

  // The port of the first endpoint line that has one.
  static std::optional<int> endpointPortOf(const std::string& configuration);
  // The configuration with the port of every endpoint line replaced.
  static std::string withEndpointPort(const std::string& configuration, int port);
  // At most three candidates: the remembered port, the endpoint's, then the fallbacks.
  static std::vector<int> order(std::optional<int> endpointPort, std::optional<int> rememberedPort);
  static async::Task<std::optional<int>> rememberedPort(std::string serviceId);
  // Stores the port in the background.
  static void remember(const std::string& serviceId, int port);
  // The pause before the next try: 400 ms plus 0 to 599 ms.
  static int pauseMilliseconds();
  // Answers a whole number from 0 to bound - 1; tests replace it.
  static inline std::function<int(int bound)> random;

  static std::string prefKey_(const std::string& serviceId);
  static std::optional<std::string> endpointValueOf_(const std::string& line);
  static std::optional<size_t> portIndexOf_(const std::string& value);
};

}  // namespace tolvan::app
