#pragma once

// The flow controller for the offer's flow.

#include <memory>

#include "app/features/nopay/screens/nopay_flow_a.h"

namespace tolvan::nopay {

// Flow C has a controller of its own; the other flows run as flow A.
std::unique_ptr<NopayFlowA> nopayFlowFor(NopayFlow flow, NopayEngine& engine,
                                         app::NopayHomeCallbacks callbacks);

}  // namespace tolvan::nopay
