#pragma once

// A failed native start as a connect result: the evidence the service may
// attach to a start error, and the texts of a refused or timed-out start.

#include <QString>
#include <chrono>
#include <optional>

#include "app/services/vpn_protocol/vpn_protocol.h"
#include "platform/channels/channel_errors.h"
#include "platform/channels/encodable_value.h"

namespace tolvan::orvix {

// {"schema": 1, "stage", "errors": up to 4 {"domain", "code", "category"?}}, or none when any
// part is off.
std::optional<channels::EncodableMap> orvixNativeErrorEvidence(
    const channels::EncodableValue& details);
// The "stage" of details shaped {"schema": 1, "stage": text}.
std::optional<QString> nativeErrorStage(const channels::EncodableValue& details);

vpn::ConnectResult startFailure(const channels::PlatformException& error);
vpn::ConnectResult nativeStartFailure(const channels::PlatformException& error,
                                      std::chrono::milliseconds elapsed);
// Declined below 25 s, timed out from 25 s.
vpn::ConnectResult nativeRefusal(std::chrono::milliseconds elapsed);

}  // namespace tolvan::orvix
