// The text a configuration page offers to copy for import into another
// client program, and the link it may open in one.

#pragma once

#include <optional>
#include <string>

#include "app/models/protocol_artifact.h"
#include "app/services/vpn_protocol/proxy_uri.h"

namespace tolvan::vpn {

// The trimmed text of a share link or configuration file artifact of at most
// 64 KiB; none for other kinds, unverified bytes, malformed UTF-8 or blank text.
std::optional<std::string> configImportText(const models::ProtocolArtifact& artifact);

// A proxy link (ss, vless, vmess, trojan, hy2, hysteria2) without white space
// or control characters, at most 65,536 characters long; none otherwise.
std::optional<ParsedUri> configImportUri(const std::string& text);

}  // namespace tolvan::vpn
