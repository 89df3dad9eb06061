#include "core/engine/adapter_engine.h"
#include "core/engine/engine.h"

namespace orvix::engine {

Result<std::shared_ptr<Engine>> StartWithFeatures(tunnel::StartOperation& operation,
                                                  const std::string& envelope,
                                                  const std::string& seedB64,
                                                  const std::string& roots,
                                                  const std::string& adapterName,
                                                  const std::string& features, bool forceV1) {
  static const EngineDeps deps = ProductDeps();
  auto started =
      startEngine(operation, envelope, seedB64, roots, adapterName, features, forceV1, deps);
  if (started.error()) {
    return Result<std::shared_ptr<Engine>>::Fail(started.error());
  }
  return Result<std::shared_ptr<Engine>>::Ok(started.value());
}

}  // namespace orvix::engine
