#pragma once

// The texts of the ports screens that come from the rule book's answers: a
// refused port, a refused or failed ports request, the name of whoever holds
// a port.

#include <QString>
#include <optional>
#include <string>

#include "app/models/protocol_ports.h"
#include "app/services/data_or_failure.h"

namespace tolvan::app {

// The display name of the protocol with wire name `key`; the key itself for
// an unknown one, empty for none.
QString protocolPortsServiceLabel(const std::optional<std::string>& key);
QString protocolDisplayName(models::ProtocolKind kind);

// The title of a refused move to the port the user typed, and its body.
QString refusalTitle(const models::PortRefused& refusal, const QString& portText);
QString refusalBody(const models::PortRefused& refusal);

// The rejection a failed ports request carries, if any.
std::optional<models::ProtocolPortsRejection> protocolPortsRejectionOf(
    const std::optional<nlohmann::json>& details);

struct PortsFailureText {
  bool waiting = false;  // the server is busy or away: worth trying later
  QString title;
  QString body;
};
PortsFailureText protocolPortsFailureText(
    const services::DataOrFailure<models::ProtocolPortsState>& failure);

}  // namespace tolvan::app
