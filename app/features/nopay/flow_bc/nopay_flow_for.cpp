/*
 * Makes a flow B or flow C controller for those two values and a plain flow A one otherwise, so
 * the returned base pointer is never null; the callbacks are moved into it.
 */
#include "app/features/nopay/flow_bc/nopay_flow_for.h"

#include "app/features/nopay/flow_b/nopay_flow_b.h"
#include "app/features/nopay/flow_c/nopay_flow_c.h"

namespace tolvan::nopay {

std::unique_ptr<NopayFlowA> nopayFlowFor(NopayFlow flow, NopayEngine& engine,
                                         app::NopayHomeCallbacks callbacks) {
  if (flow == NopayFlow::b) return std::make_unique<NopayFlowB>(engine, std::move(callbacks));
  if (flow == NopayFlow::c) return std::make_unique<NopayFlowC>(engine, std::move(callbacks));
  return std::make_unique<NopayFlowA>(engine, std::move(callbacks));
}

}  // namespace tolvan::nopay
