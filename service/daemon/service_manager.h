#pragma once

// What the service tells systemd (a unit of Type=notify): "READY=1" once its
// socket listens, "STOPPING=1" when it begins to stop. Sent by hand over the
// datagram socket systemd names in $NOTIFY_SOCKET (a path, or "@" for the
// abstract namespace), so no library is needed; off systemd nothing is sent.

#include <string>

namespace tolvan::service {

// Sends `state` to the service manager. True when sent, or when no manager
// listens (no $NOTIFY_SOCKET); false with the reason in `error`.
bool NotifyServiceManager(const std::string& state, std::string& error);

// The variable goes from this process's environment, so that no engine or
// helper it starts speaks for the unit.
void ForgetServiceManager();

}  // namespace tolvan::service
