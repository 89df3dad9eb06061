// Saving a protocol's artifacts through the window program's save dialog, one dialog
// per file, after checking the whole set first.

#pragma once

#include <string>
#include <vector>

#include "app/models/protocol_artifact.h"
#include "platform/async/task.h"
#include "platform/channels/binary_messenger.h"

namespace tolvan::services {

enum class ArtifactExportStatus { completed, cancelled, unavailable, invalid };

// "ArtifactExportStatus." followed by the value name.
std::string toString(ArtifactExportStatus status);
std::string valueName(ArtifactExportStatus status);

struct ArtifactExportResult {
  ArtifactExportStatus status;
  int savedCount;  // saved before the export ended

  bool operator==(const ArtifactExportResult&) const = default;
};

class ProtocolArtifactExporter {
 public:
  static constexpr const char* kChannel = "app.tolvanvpn/artifact_export";

  // Every file must have verified bytes and a safe name that no other file
  // of the set shares, ignoring case; else nothing is saved. A cancelled,
  // refused or failed dialog ends the export; files already saved stay.
  // Errors other than the channel's own reach the caller.
  async::Task<ArtifactExportResult> exportArtifacts(
      std::vector<models::ProtocolArtifact> artifacts) const;
  // On another messenger than the app's, for tests.
  static async::Task<ArtifactExportResult> exportArtifacts(
      channels::BinaryMessenger& messenger, std::vector<models::ProtocolArtifact> artifacts);
};

}  // namespace tolvan::services
