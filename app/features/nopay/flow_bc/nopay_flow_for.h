#pragma once

// The flow controller for the offer's flow.

#include <memory>

#include "app/features/nopay/screens/nopay_flow_a.h"

namespace tolvan::nopay {

// Flows B and C have controllers of their own; flow A runs the rest.
std::unique_ptr<NopayFlowA> nopayFlowFor(NopayFlow flow, NopayEngine& engine,
                                         app::NopayHomeCallbacks callbacks);

}  // namespace tolvan::nopay
