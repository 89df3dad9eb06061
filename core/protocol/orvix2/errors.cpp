#include "core/protocol/orvix2/errors.h"

#include <atomic>

namespace orvix::orvix2 {
namespace {
std::atomic<bool> gPipelinedRefused{false};
}

const Error ErrUnsupported = Error::New("ORVIX/2 not supported by node");

bool pipelinedRefused() {
  return gPipelinedRefused.load();
}

void notePipelinedRefused() {
  gPipelinedRefused.store(true);
}

}  // namespace orvix::orvix2
