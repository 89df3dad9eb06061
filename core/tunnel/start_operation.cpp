#include "core/tunnel/start_operation.h"

namespace orvix::tunnel {

StartOperation::StartOperation() {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

std::shared_ptr<StartOperation> NewStartOperation() {
  return std::make_shared<StartOperation>();
}

}  // namespace orvix::tunnel
