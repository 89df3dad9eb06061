#pragma once

// The tunnel core, loaded at run time from the vpn folder and bound by name.
// The service never links the core: it loads liborvix_core.so once, on the
// first connect, keeps it loaded until the process ends and reaches every
// export through the slots below. Nine exports are required; the twelve
// others may be missing (their slot is then null and the caller falls back).

#include <filesystem>
#include <string>

namespace tolvan::service {

struct OrvixCoreExports {
  using Text = const char*;
  // Required.
  char* (*OrvixStart)(Text envelope, Text seed, Text roots, Text adapterName) = nullptr;
  void (*OrvixStop)() = nullptr;
  int (*OrvixIsRunning)() = nullptr;
  char* (*OrvixStatus)() = nullptr;
  void (*OrvixFreeString)(char* text) = nullptr;
  char* (*OrvixPrepareStart)(Text operationId, Text features, int forceV1) = nullptr;
  char* (*OrvixStartPrepared)(Text operationId, Text envelope, Text seed, Text roots,
                              Text adapterName) = nullptr;
  char* (*OrvixRenewOwned)(Text operationId, Text envelope, Text roots, Text features,
                           int forceV1) = nullptr;
  char* (*OrvixStopOwned)(Text operationId) = nullptr;
  // Optional.
  char* (*OrvixRenew)(Text envelope, Text roots) = nullptr;
  int (*OrvixState)() = nullptr;
  void (*OrvixSetFeatures)(Text features, int forceV1) = nullptr;
  char* (*OrvixDiagnostics)() = nullptr;
  void (*OrvixClearDiagnostics)() = nullptr;
  char* (*OrvixBlockedEvents)() = nullptr;
  char* (*OrvixPrepareStartWithBlockNotice)(Text operationId, Text features, int forceV1,
                                            Text noticeConfig) = nullptr;
  char* (*OrvixBlockNotice)(Text operationId, Text requestJson) = nullptr;
  void (*OrvixClearBlockedEvents)() = nullptr;
  char* (*OrvixSetAppRoutes)(Text routesJson) = nullptr;
  char* (*OrvixAppRoutesStatus)() = nullptr;
  char* (*OrvixQualityMetrics)() = nullptr;
};

class OrvixCoreLibrary {
 public:
  static constexpr const char* kFileName = "liborvix_core.so";

  explicit OrvixCoreLibrary(std::filesystem::path vpnDir);

  // Loads and binds the core once. False with the reason in `error` when the
  // file is missing or cannot be loaded (a later call tries again), or when a
  // required export is missing (final: every later call fails the same way).
  bool LoadOrvixCore(std::string& error);

  bool loaded() const { return coreModule_ != nullptr && coreLoadError_.empty(); }
  // Valid once LoadOrvixCore has returned true.
  const OrvixCoreExports& exports() const { return exports_; }

 private:
  std::filesystem::path vpnDir_;
  void* coreModule_ = nullptr;  // never closed
  std::string coreLoadError_;
  OrvixCoreExports exports_;
};

}  // namespace tolvan::service
