#include "core/engine/engine.h"
#include "core/tunnel/start_operation.h"

namespace orvix::engine {

const Error& ErrEngineUnavailable() {
  static const Error error = Error::New("orvix: tunnel engine unavailable in this build");
  return error;
}

Result<std::shared_ptr<Engine>> StartWithFeatures(tunnel::StartOperation& operation,
                                                  const std::string&, const std::string&,
                                                  const std::string&, const std::string&,
                                                  const std::string&, bool) {
  // The adapter, pump and tunnel start are not part of this build yet.
  if (operation.context().Done()) {
    return Result<std::shared_ptr<Engine>>::Fail(operation.context().Err());
  }
  return Result<std::shared_ptr<Engine>>::Fail(ErrEngineUnavailable());
}

}  // namespace orvix::engine
