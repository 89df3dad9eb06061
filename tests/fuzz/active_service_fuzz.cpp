// Feeds arbitrary JSON to the service record reader. A record that reads must
// write JSON that reads again to the same service, and its protocols' files
// are used all or nothing.

#include <cstdint>
#include <cstdlib>

#include "app/models/active_services.h"

using tolvan::models::ActiveService;
using tolvan::models::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Json value = Json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  auto service = ActiveService::fromJson(value);
  if (!service) return 0;
  const Json written = service->toJson();
  auto again = ActiveService::fromJson(Json::parse(written.dump()));
  if (!again || again->id != service->id || again->shareId != service->shareId ||
      again->label != service->label || again->protocols != service->protocols) {
    std::abort();
  }
  for (const auto& protocol : service->protocols) {
    if (!protocol.clientArtifactBundle) continue;
    const auto& bundle = *protocol.clientArtifactBundle;
    const size_t exportable = protocol.exportableArtifacts().size();
    if (exportable != 0 && exportable != bundle.artifacts().size()) std::abort();
    if (protocol.effectiveArtefacts().size() != exportable) std::abort();
  }
  return 0;
}
