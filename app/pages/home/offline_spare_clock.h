#pragma once

// Decides whether a tunnel that carries no traffic is spared because the
// device itself is offline: always without an address, and for a while
// (the spare window) on a network without internet.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tolvan::app {

enum class DeviceNetwork { online, noAddress, noInternet };
// "online", "no_address", "no_internet".
std::string wordOf(DeviceNetwork kind);

class OfflineSpareClock {
 public:
  using Ms = std::chrono::milliseconds;
  struct Verdict {
    bool report = false;
    bool spare = false;
  };
  OfflineSpareClock(Ms window, std::function<Ms()> now) : window_(window), now_(std::move(now)) {}

  Verdict judge(DeviceNetwork kind, const std::optional<std::string>& networkKey);

 private:
  Ms window_;
  std::function<Ms()> now_;
  std::optional<Ms> firstOffline_;
  std::optional<std::string> offlineKey_;
  std::optional<DeviceNetwork> lastSpared_;
};

}  // namespace tolvan::app
