/*
 * Checks that the library file is there, loads it and looks up its entry function, turning each
 * failure into a message in `error`.
 */
#include "app/program/shell/app_library.h"

#include <dlfcn.h>

namespace tolvan::program {

TolvanAppMainFn AppLibrary::load(const std::filesystem::path& dataDir, std::string& error) {
  const auto path = dataDir / kFileName;
  std::error_code statError;
  // The error_code overload does not throw on a file system error; such a path is reported as
  // missing.
  if (!std::filesystem::is_regular_file(path, statError)) {
    error = "the application library " + path.string() + " is missing";
    return nullptr;
  }
  // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load and
  // not a later call.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = dlerror();
    error = "cannot load " + path.string() + ": " + (reason ? reason : "unknown error");
    return nullptr;
  }
  auto entry = reinterpret_cast<TolvanAppMainFn>(dlsym(module, kTolvanAppEntryName));
  if (entry == nullptr) {
    error = path.string() + " has no entry point " + kTolvanAppEntryName;
    return nullptr;
  }
  return entry;
}

}  // namespace tolvan::program
