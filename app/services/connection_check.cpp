#include "app/services/connection_check.h"

#include <fstream>
#include <string>
#include <system_error>

namespace tolvan::services {

namespace {

// "up", "down", "unknown" (TUN devices and some drivers), ...; empty when
// unreadable.
std::string operState(const std::filesystem::path& interface) {
  std::ifstream in(interface / "operstate");
  std::string state;
  if (!(in >> state)) return {};
  return state;
}

bool linkKnownDown() {
  std::error_code error;
  std::filesystem::directory_iterator it(ConnectionCheck::interfacesRoot, error);
  if (error) return false;
  for (const auto& entry : it) {
    if (entry.path().filename() == "lo") continue;
    const std::string state = operState(entry.path());
    if (state != "down" && state != "lowerlayerdown" && state != "notpresent") return false;
  }
  return true;
}

}  // namespace

async::Task<bool> ConnectionCheck::definitelyOffline() {
  co_return linkKnownDown();
}

}  // namespace tolvan::services
