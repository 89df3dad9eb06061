#pragma once

// Configuration files that hold tunnel secrets (the WireGuard and AmneziaWG
// configurations with the client's private key), readable by root only:
// the file mode 0600 and its two folders 0700, all owned by root, with no
// access-control list beside the mode. Files are published atomically
// through a temporary twin, and a linked or replaced file or folder is
// refused rather than followed.
//
// Each operation that can fail returns false with one English sentence in
// the optional error sink.

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvan::service {

// "<text of errno> (<n>)", or "error <n>" for a number with no text.
std::string FormatWin32Error(int error);

// <programData>/TolvanVPN/WireGuard/TolvanVPN.conf and
// <programData>/TolvanVPN/AWG2/TolvanVPN-AWG.conf; empty when programData is.
std::filesystem::path WireGuardConfigPath(const std::filesystem::path& programData);
std::filesystem::path AwgConfigPath(const std::filesystem::path& programData);
// The OpenVPN profile the engine is handed: in the service's state folder,
// never beside the program (read-only under the unit, and the profile holds
// the client's key).
std::filesystem::path OpenVpnConfigPath(const std::filesystem::path& programData);
// The Xray configuration, which holds the server's credentials, likewise.
std::filesystem::path XrayConfigPath(const std::filesystem::path& programData);
// An engine's own log, <programData>/TolvanVPN/log/<file>, beside the
// service's log off systemd; the folder (0700) is made when missing. Empty
// when programData is.
std::filesystem::path EngineLogPath(const std::filesystem::path& programData,
                                    std::string_view file);

bool WriteProtectedConfig(const std::filesystem::path& target, const std::string& content,
                          std::string* error = nullptr);
// Deletes the file, its temporary twin and its two folders where empty.
bool RemoveProtectedConfig(const std::filesystem::path& target, std::string* error = nullptr);
bool RemoveWireGuardConfig(const std::filesystem::path& programData, std::string* error = nullptr);
bool RemoveAwgConfig(const std::filesystem::path& programData, std::string* error = nullptr);

// One folder level, created or taken back (owner, mode, no ACL).
bool EnsureProtectedDirectory(const std::filesystem::path& path, std::string* error = nullptr);
// Owner root, mode 0600 (file) or 0700 (folder), no ACL; refuses a link,
// the wrong type and a file with other names (hard links).
bool ProtectConfigObject(const std::filesystem::path& path, bool isDirectory,
                         std::string* error = nullptr);
// A missing file counts as deleted.
bool DeleteProtectedFile(std::string* error, const std::filesystem::path& path);
// Removes <legacyDir>/TolvanVPN.conf that older versions left unprotected;
// logs what it did.
void RemoveLegacyWireGuardConfig(const std::filesystem::path& legacyDir);

}  // namespace tolvan::service
