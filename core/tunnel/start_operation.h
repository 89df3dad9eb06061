#pragma once

// One start attempt of the tunnel, shared by the host and the start task.
// Its context derives from no other context: cancelling the operation stops
// a start in progress and ends the tunnel the start made.

#include <memory>

#include "core/context/context.h"

namespace orvix::tunnel {

class StartOperation {
 public:
  StartOperation();

  const Context& context() const { return ctx_; }
  // Cancels the operation; later calls do nothing.
  void Cancel() { cancel_(); }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

std::shared_ptr<StartOperation> NewStartOperation();

}  // namespace orvix::tunnel
