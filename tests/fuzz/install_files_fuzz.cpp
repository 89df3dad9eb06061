// The files the service reads as root around an install: the install
// helper's status file (written by a helper the package's scripts may have
// cut short) and the release key of the deployment file. The first byte
// picks the reader; each answers without throwing. A status read is one the
// writer could have written: written back and read again, it is the same.
// A key read has both its fields.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "service/install/installer_launch.h"
#include "service/install/package_install.h"

using namespace tolvan::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    const auto status = ParseInstallStatus(text);
    if (!status) return 0;
    if (status->state != "running" && status->state != "installed" && status->state != "failed")
      std::abort();
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("install-status-fuzz-" + std::to_string(::getpid()) + ".json");
    if (!WriteInstallStatus(file, *status)) return 0;
    const auto again = ReadInstallStatus(file);
    std::filesystem::remove(file);
    // Words that are not UTF-8 are replaced when written: the rest must hold.
    if (!again || again->state != status->state || again->code != status->code ||
        again->uid != status->uid)
      std::abort();
  } else {
    const auto key = ParseReleaseKey(text);
    if (key && (key->keyBase64.empty() || key->fingerprint.empty())) std::abort();
  }
  return 0;
}
