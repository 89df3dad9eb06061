/*
 * Saves a set of artifacts in two passes: the first checks and collects every file, the second
 * sends them one after another over a method channel and waits for each answer. Nothing is sent
 * before the whole set has passed. The first answer other than "completed" ends the run, and the
 * result carries the count saved so far.
 */
#include "app/services/protocol_artifact_exporter.h"

#include <memory>
#include <set>

#include "app/models/json_read.h"
#include "app/services/app_host.h"
#include "platform/async/channel_call.h"

namespace tolvan::services {

using channels::EncodableMap;
using channels::EncodableValue;

std::string valueName(ArtifactExportStatus status) {
  switch (status) {
    case ArtifactExportStatus::completed:
      return "completed";
    case ArtifactExportStatus::cancelled:
      return "cancelled";
    case ArtifactExportStatus::unavailable:
      return "unavailable";
    case ArtifactExportStatus::invalid:
      return "invalid";
  }
  // Reached only by a value outside the enumerators.
  return "invalid";
}

std::string toString(ArtifactExportStatus status) {
  return "ArtifactExportStatus." + valueName(status);
}

async::Task<ArtifactExportResult> ProtocolArtifactExporter::exportArtifacts(
    std::vector<models::ProtocolArtifact> artifacts) const {
  co_return co_await exportArtifacts(app::AppHost::instance().messenger(), std::move(artifacts));
}

// `messenger` is held by reference across the waits, so it must outlive the task.
async::Task<ArtifactExportResult> ProtocolArtifactExporter::exportArtifacts(
    channels::BinaryMessenger& messenger, std::vector<models::ProtocolArtifact> artifacts) {
  if (artifacts.empty()) co_return ArtifactExportResult{ArtifactExportStatus::invalid, 0};
  struct File {
    std::string name;
    std::string mediaType;
    std::string bytes;
  };
  std::vector<File> files;
  std::set<std::string> names;
  for (const models::ProtocolArtifact& artifact : artifacts) {
    auto bytes = artifact.verifiedBytes();
    std::string name = models::ProtocolArtifact::sanitizedFileName(artifact.fileName());
    // insert() reports false for a name already present. Names are compared after sanitizing and
    // lower-casing, so names sanitized to "Home.conf" and "home.conf" clash and the set is
    // invalid.
    if (!bytes || !names.insert(models::json::toLower(name)).second) {
      co_return ArtifactExportResult{ArtifactExportStatus::invalid, 0};
    }
    // Keeps the very bytes that were checked, so the second pass does not read the artifact again.
    files.push_back({std::move(name), artifact.mediaType(), std::move(*bytes)});
  }
  // The call holds its channel, so a late answer finds it alive.
  auto channel = std::make_shared<channels::MethodChannel>(messenger, kChannel);
  int saved = 0;
  for (File& file : files) {
    EncodableMap arguments;
    arguments[EncodableValue("fileName")] = file.name;
    arguments[EncodableValue("mediaType")] = file.mediaType;
    arguments[EncodableValue("bytes")] = channels::ByteList(file.bytes.begin(), file.bytes.end());
    EncodableValue reply;
    try {
      reply = co_await async::invokeMethod(*channel, "saveArtifact", std::move(arguments));
    } catch (const channels::PlatformException&) {
      co_return ArtifactExportResult{ArtifactExportStatus::unavailable, saved};
    } catch (const channels::MissingPluginException&) {
      co_return ArtifactExportResult{ArtifactExportStatus::unavailable, saved};
    }
    // A reply that is not a string gives null here and counts as unavailable.
    const auto* answer = reply.getIf<std::string>();
    if (answer && *answer == "cancelled") {
      // With three files and the second dialog cancelled, `saved` is 1.
      co_return ArtifactExportResult{ArtifactExportStatus::cancelled, saved};
    }
    if (!answer || *answer != "completed") {
      co_return ArtifactExportResult{ArtifactExportStatus::unavailable, saved};
    }
    ++saved;
  }
  co_return ArtifactExportResult{ArtifactExportStatus::completed, saved};
}

}  // namespace tolvan::services
