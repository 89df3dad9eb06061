#pragma once

// Who may use the service at all, as desktop network tools decide it: root;
// members of the service's group (made by its sysusers.d file); and the user
// of an active local session on a seat, as systemd-logind tells. Everyone
// else is refused before any handler runs.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/channels/socket_channel_client.h"
#include "platform/channels/socket_channel_server.h"

namespace tolvan::service {

inline constexpr const char* kAccessGroup = "tolvan-vpn";
inline constexpr const char* kNotAllowedCode = channels::kNotAllowedCode;
inline constexpr const char* kNotAllowedMessage =
    "Your account may not use the Tolvan VPN service: ask an administrator to add you to the "
    "tolvan-vpn group";

// Whether `uid` has an active local session on a seat; never waits.
using SeatSessions = std::function<bool(uid_t uid)>;
// What systemd-logind on the system bus says, followed as it changes
// (LogindWatch); false for everyone when it cannot be asked.
SeatSessions LogindSeatSessions();

class AccessRule {
 public:
  // `group`: a group's name or its number.
  AccessRule(std::string group, SeatSessions sessions);

  bool allows(const channels::SocketPeer& peer);

 private:
  std::optional<gid_t> groupId();

  std::string group_;
  SeatSessions sessions_;
  std::mutex mutex_;
  std::optional<gid_t> gid_;
  std::chrono::steady_clock::time_point gidRead_{};
};

}  // namespace tolvan::service
