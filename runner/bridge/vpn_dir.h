#pragma once

#include <filesystem>

namespace tolvan::runner {

// The folder of the running program file.
std::filesystem::path GetProgramDir();

// The folder named "vpn" beside the program file.
std::filesystem::path GetVpnDir();

}  // namespace tolvan::runner
