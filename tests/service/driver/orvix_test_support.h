#pragma once

// The scripted core (scripted_core.cpp), placed as the vpn folder's core and
// opened by the test under the same path the service loads, so both reach
// the same copy and its script.

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "service/driver/orvix_core_library.h"
#include "service/engines/vpn_bridge.h"

namespace tolvan::service {

struct ScriptedCore {
  // False when the library cannot be placed or opened.
  bool place(const std::filesystem::path& vpnDir, const char* library = SCRIPTED_CORE) {
    const auto path = vpnDir / OrvixCoreLibrary::kFileName;
    std::error_code error;
    std::filesystem::copy_file(library, path, error);
    if (error) return false;
    void* module = dlopen(path.c_str(), RTLD_NOW);
    if (module == nullptr) return false;
    setFn = reinterpret_cast<void (*)(const char*, const char*)>(dlsym(module, "ScriptedCoreSet"));
    getFn = reinterpret_cast<const char* (*)(const char*)>(dlsym(module, "ScriptedCoreGet"));
    if (!setFn || !getFn) return false;
    // A path loaded before gives the same copy back: start from an empty script.
    setFn(nullptr, nullptr);
    return true;
  }
  void set(const char* key, const std::string& value) const { setFn(key, value.c_str()); }
  std::string get(const char* key) const { return getFn(key); }

  void (*setFn)(const char*, const char*) = nullptr;
  const char* (*getFn)(const char*) = nullptr;
};

// A bridge whose folders all lie in `dir`, on `net`, keeping its records in `record`,
// that holds or lacks the network administration right as told.
inline std::shared_ptr<VpnBridge> MakeTestBridge(
    const std::filesystem::path& dir, std::shared_ptr<netcfg::NetConfig> net,
    std::shared_ptr<OverrideRecord> record = std::make_shared<MemoryRecord>(),
    bool holdsNetAdmin = true) {
  VpnBridge::Options options;
  options.holdsNetAdmin = [holdsNetAdmin] { return holdsNetAdmin; };
  options.net = std::move(net);
  options.dnsRecord = std::move(record);
  options.vpnDir = dir;
  options.programDataDir = dir / "data";
  options.legacyConfigDir = dir / "legacy";
  options.machineIdFile = dir / "machine-id";
  options.services = std::make_shared<svc::MemoryServiceManager>();
  return VpnBridge::Create(options);
}

}  // namespace tolvan::service
