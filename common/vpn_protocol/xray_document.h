// The policy every Xray document meets before the engine runs it, in the app
// and again in the service, which runs the engine as root: no file the
// engine would read or write (log files, certificate and key files, TLS key
// logs, unix sockets, external rule files), no control port (api, metrics),
// and every inbound on a loopback address, since an inbound elsewhere is a
// proxy for anyone who can reach this computer. Keys are matched as the
// engine's JSON decoder matches them to its fields, in any letter case, and
// two keys it would take for one are refused. Qt-free, so that the service
// links it.

#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvan::vpn::xray {

// Why the document is refused, naming what it holds; none when it passes.
std::optional<std::string> documentRefusal(const nlohmann::ordered_json& document);

// 127.0.0.0/8 or ::1, as an address literal; 0.0.0.0 and names are not.
bool isLoopbackLiteral(const std::string& address);

}  // namespace tolvan::vpn::xray
