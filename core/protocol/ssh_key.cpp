#include "core/protocol/ssh_key.h"

#include "common/crypto/crypto.h"
#include "platform/ssh/hostkey.h"

namespace orvix::protocol {
namespace {

bool space(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

Result<SSHPublicKey> ParseSingleKey(std::string_view text) {
  const Error bad = Error::New("ssh: not a single public key");
  size_t end = text.find('\n');
  if (end == std::string_view::npos) end = text.size();
  for (char c : text.substr(end)) {
    if (!space(c) && c != '\r' && c != '\n') return bad;
  }
  std::string_view line = text.substr(0, end);
  while (!line.empty() && (space(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  while (!line.empty() && space(line.front())) line.remove_prefix(1);
  const size_t gap = line.find_first_of(" \t");
  if (gap == std::string_view::npos) return bad;
  const std::string_view type = line.substr(0, gap);
  std::string_view rest = line.substr(gap);
  while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
  const std::string_view blob = rest.substr(0, rest.find_first_of(" \t"));
  auto wire = DecodeBase64Strict(blob);
  if (!wire || blob.find_first_of("\r\n") != std::string_view::npos) return bad;
  if (!tolvan::ssh::wellFormedPublicKey(type, wire.value())) return bad;
  return SSHPublicKey{std::string(type), std::move(wire).value()};
}

}  // namespace orvix::protocol
