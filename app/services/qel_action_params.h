#pragma once

// Reading the assistant's action parameters and results as app values. Each
// answers none for a value it does not accept and never throws.

#include <QUrl>
#include <optional>
#include <string>

#include "app/models/json_read.h"
#include "app/services/vpn_protocol/vpn_protocol_type.h"

namespace tolvan::app {

// A backend name or alias, else the exact value name of a protocol type.
std::optional<vpn::VPNProtocolType> qelProtocolParameter(const models::Json& value);
// The text itself when it is one of the payment methods the app can pay with.
std::optional<std::string> qelPaymentMethod(const models::Json& value);
// An https address with a host and without user information.
std::optional<QUrl> qelPaymentUri(const models::Json& value);
// The report without its "exit:" and "api:" lines, whose addresses never reach the assistant.
std::string qelConnectionReport(const std::string& text);

}  // namespace tolvan::app
