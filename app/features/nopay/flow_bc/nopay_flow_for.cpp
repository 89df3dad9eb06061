#include "app/features/nopay/flow_bc/nopay_flow_for.h"

namespace tolvan::nopay {

std::unique_ptr<NopayFlowA> nopayFlowFor(NopayFlow, NopayEngine& engine,
                                         app::NopayHomeCallbacks callbacks) {
  return std::make_unique<NopayFlowA>(engine, std::move(callbacks));
}

}  // namespace tolvan::nopay
