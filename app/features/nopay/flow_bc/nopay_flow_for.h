#pragma once

// The flow controller for the offer's flow.

#include <memory>

#include "app/features/nopay/screens/nopay_flow_a.h"

namespace tolvan::nopay {

// Flow C has no controller of its own in this build: it runs as flow A.
std::unique_ptr<NopayFlowA> nopayFlowFor(NopayFlow flow, NopayEngine& engine,
                                         app::NopayHomeCallbacks callbacks);

}  // namespace tolvan::nopay
