/*
 * Two separate gates decide what text may leave for another client program. One admits an artifact
 * by its kind and returns its trimmed text, the other parses a link and returns its parts. Both
 * refuse with an empty optional and give no reason.
 */
#include "app/services/vpn_protocol/config_import_text.h"

#include <set>

#include "common/text/text_codec.h"
#include "common/text/utf8.h"

namespace tolvan::vpn {

std::optional<std::string> configImportText(const models::ProtocolArtifact& artifact) {
  static const std::set<std::string> kinds{"client_url_txt", "client_key_txt", "peer1_conf",
                                           "client_conf",    "client_ovpn",    "openvpn_log",
                                           "return_txt"};
  if (!kinds.count(artifact.kind())) return std::nullopt;
  const auto bytes = artifact.verifiedBytes();
  // The size is measured before trimming, so surrounding blanks count towards the limit.
  if (!bytes || bytes->size() > 65'536 || !models::text::isStrictUtf8(*bytes)) return std::nullopt;
  std::string text = models::text::trim(*bytes);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<ParsedUri> configImportUri(const std::string& text) {
  static const std::set<std::string> schemes{"ss", "vless", "vmess", "trojan", "hy2", "hysteria2"};
  // Checked before the loop, which steps by whole UTF-8 sequences and needs well-formed input.
  if (text.size() > 65'536 || !models::text::isStrictUtf8(text)) return std::nullopt;
  // No control character, and no white space of any kind.
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = tolvan::text::utf8SequenceLength(std::string_view(text).substr(i));
    if (c < 0x20 || c == 0x7F || models::text::isBlank(std::string_view(text).substr(i, length))) {
      return std::nullopt;
    }
    i += length;
  }
  auto uri = parseUri(text);
  // The scheme alone does not suffice: "ss:abc" has no "://" and is refused.
  if (!uri || !schemes.count(uri->scheme) || text.find("://") == std::string::npos) {
    return std::nullopt;
  }
  return uri;
}

}  // namespace tolvan::vpn
