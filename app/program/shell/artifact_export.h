#pragma once

// app.tolvanvpn/artifact_export: the app hands over a file's bytes, the user
// picks where it goes, and the file is written whole or not at all.

#include <sys/types.h>

#include <string>

#include "platform/channels/method_channel.h"
#include "platform/sys/save_dialog.h"

namespace tolvan::program {

inline constexpr size_t kMaxArtifactFileName = 120;
inline constexpr size_t kMaxArtifactBytes = 10u << 20;

bool IsValidArtifactFileName(const std::string& name);
bool IsValidMediaType(const std::string& type);

// "<target>.tolvan-tmp-<pid>-<attempt>"
std::string ExportTemporaryPath(const std::string& target, pid_t pid, int attempt);

// Writes `bytes` to a new temporary file beside `target` and moves it onto
// `target`. Empty on success, else the failure message of the channel.
std::string WriteArtifactAtomically(const std::string& target, const channels::ByteList& bytes);

void HandleArtifactExportCall(const channels::MethodCall& call,
                              std::unique_ptr<channels::MethodResult> result,
                              sys::SaveDialog& dialog);

}  // namespace tolvan::program
