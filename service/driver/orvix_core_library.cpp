/*
 * Maps the core library and fills the table of function pointers through which the service calls
 * it. LoadOrvixCore returns at once after an earlier success, tries again after a file that was
 * absent or did not load, and fails for good on a library without a required export. The table is
 * published only after the required names are bound, so a failed bind leaves the exported slots
 * null.
 */
#include "service/driver/orvix_core_library.h"

#include <dlfcn.h>

#include <system_error>

namespace tolvan::service {

namespace {

// The slot's own type gives the cast, so nothing checks the library's signature against it; a
// missing name leaves the slot null.
template <typename Fn>
bool bind(void* module, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(dlsym(module, name));
  return slot != nullptr;
}

}  // namespace

OrvixCoreLibrary::OrvixCoreLibrary(std::filesystem::path vpnDir) : vpnDir_(std::move(vpnDir)) {}

bool OrvixCoreLibrary::LoadOrvixCore(std::string& error) {
  if (!coreLoadError_.empty()) {
    error = coreLoadError_;
    return false;
  }
  if (coreModule_ != nullptr) return true;

  const auto path = vpnDir_ / kFileName;
  std::error_code statError;
  const bool exists = std::filesystem::exists(path, statError);
  // A folder that cannot be searched, for lack of rights say, is reported as such and not as a
  // missing file.
  if (statError && statError != std::errc::no_such_file_or_directory &&
      statError != std::errc::not_a_directory) {
    error = std::string("cannot check ") + path.string() + ": " + statError.message();
    return false;
  }
  if (!exists) {
    error = std::string(kFileName) + " not found in " + vpnDir_.string() +
            " (build it with: cmake --build --preset dev --target orvix_core)";
    return false;
  }

  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a later call;
  // RTLD_LOCAL keeps the core's symbols out of the lookups of libraries loaded afterwards.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = dlerror();
    error = std::string("dlopen(") + kFileName + ") failed: " + (reason ? reason : "unknown error");
    return false;
  }

  OrvixCoreExports slots;
  const bool required = bind(module, "OrvixStart", slots.OrvixStart) &&
                        bind(module, "OrvixStop", slots.OrvixStop) &&
                        bind(module, "OrvixIsRunning", slots.OrvixIsRunning) &&
                        bind(module, "OrvixStatus", slots.OrvixStatus) &&
                        bind(module, "OrvixFreeString", slots.OrvixFreeString) &&
                        bind(module, "OrvixPrepareStart", slots.OrvixPrepareStart) &&
                        bind(module, "OrvixStartPrepared", slots.OrvixStartPrepared) &&
                        bind(module, "OrvixRenewOwned", slots.OrvixRenewOwned) &&
                        bind(module, "OrvixStopOwned", slots.OrvixStopOwned);
  // Kept before the check, so a non-null module alone does not mean a usable core; loaded() also
  // looks at coreLoadError_.
  coreModule_ = module;
  if (!required) {
    // The library stays mapped; this failure is final for the process.
    coreLoadError_ = std::string(kFileName) + " is missing required owned-operation exports";
    error = coreLoadError_;
    return false;
  }
  // From here a missing name is no failure: its slot stays null for the caller to test.
  bind(module, "OrvixRenew", slots.OrvixRenew);
  bind(module, "OrvixState", slots.OrvixState);
  bind(module, "OrvixSetFeatures", slots.OrvixSetFeatures);
  bind(module, "OrvixDiagnostics", slots.OrvixDiagnostics);
  bind(module, "OrvixClearDiagnostics", slots.OrvixClearDiagnostics);
  bind(module, "OrvixBlockedEvents", slots.OrvixBlockedEvents);
  bind(module, "OrvixPrepareStartWithBlockNotice", slots.OrvixPrepareStartWithBlockNotice);
  bind(module, "OrvixBlockNotice", slots.OrvixBlockNotice);
  bind(module, "OrvixClearBlockedEvents", slots.OrvixClearBlockedEvents);
  bind(module, "OrvixSetAppRoutes", slots.OrvixSetAppRoutes);
  bind(module, "OrvixAppRoutesStatus", slots.OrvixAppRoutesStatus);
  bind(module, "OrvixQualityMetrics", slots.OrvixQualityMetrics);
  exports_ = slots;
  return true;
}

}  // namespace tolvan::service
