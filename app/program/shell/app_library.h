#pragma once

// Loads the application library from the data folder beside the program.

#include <filesystem>
#include <string>

#include "app/main/app_entry.h"

namespace tolvan::program {

struct AppLibrary {
  static constexpr const char* kFileName = "libapp.so";

  // The entry point, or null with the reason in `error`. The library stays
  // loaded for the life of the process.
  static TolvanAppMainFn load(const std::filesystem::path& dataDir, std::string& error);
};

}  // namespace tolvan::program
