#pragma once

// The network administration right (CAP_NET_ADMIN) that every tunnel needs:
// routes, adapters and filters. Checked once at start so that the home page
// and a connect can say plainly what is missing.

#include <filesystem>
#include <string>

#include "platform/channels/service_calls.h"

namespace tolvan::service {

// Whether this process holds CAP_NET_ADMIN in its effective set.
bool HoldsNetAdmin();

// The error code and the user's text of a connect refused for the missing right.
inline constexpr const char* kNetAdminMissingCode = channels::refusal::kNetAdminRequired;
std::string NetAdminMissingText(const std::filesystem::path& program);

// This program's own file, which the text names.
std::filesystem::path OwnProgramPath();

}  // namespace tolvan::service
