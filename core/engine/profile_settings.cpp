#include "core/engine/profile_settings.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/crypto/crypto.h"
#include "common/json/json_decode.h"
#include "common/json/json_text.h"
#include "core/protocol/ip_addr.h"
#include "core/tunnel/inspect_profile.h"

namespace orvix::engine {
namespace {

void appendUnique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) {
    list.push_back(std::move(item));
  }
}

Error addNode(std::vector<std::string>& carriers, const std::string& node) {
  if (node.empty()) {
    return Error();
  }
  if (auto ip = protocol::IPAddr::Parse(node)) {
    appendUnique(carriers, ip->String());
    return Error();
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(node.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return Error::Wrap("orvix: resolve node " + json::Quote(node) + ": " + gai_strerror(rc),
                       Error::New(gai_strerror(rc)));
  }
  for (addrinfo* a = found; a; a = a->ai_next) {
    std::optional<protocol::IPAddr> ip;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      ip = protocol::IPAddr::From4(
          std::span<const uint8_t, 4>(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      ip = protocol::IPAddr::From16(
          std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16));
    }
    if (ip) {
      appendUnique(carriers, ip->String());
    }
  }
  ::freeaddrinfo(found);
  return Error();
}

std::string formatSeconds(std::chrono::sys_seconds t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

}  // namespace

std::string shape(std::string_view value) {
  nlohmann::json parsed;
  try {
    parsed = ::orvix::json::DecodeOrThrow<nlohmann::json>(value);
  } catch (const nlohmann::json::exception& e) {
    return "(not JSON: " + json::ReaderMessage(e.what()) + ", starts " +
           json::Quote(json::CutUtf8(value, 24)) + ")";
  }
  if (!parsed.is_object()) {
    return std::string("(not JSON: expected an object, got ") + parsed.type_name() + ", starts " +
           json::Quote(json::CutUtf8(value, 24)) + ")";
  }
  // nlohmann's object keeps its keys sorted.
  std::string out = "keys=[";
  bool first = true;
  for (const auto& [key, item] : parsed.items()) {
    out += first ? "" : " ";
    out += key;
    first = false;
  }
  return out + "]";
}

std::string clockHint(std::string_view envelope, protocol::Time now) {
  nlohmann::json parsed;
  protocol::Time expiry{};
  try {
    parsed = ::orvix::json::DecodeOrThrow<nlohmann::json>(envelope);
    if (!parsed.is_object() || !parsed.contains("payload") || !parsed["payload"].is_string()) {
      return {};
    }
    auto payload = protocol::DecodeBase64Strict(parsed["payload"].get<std::string>());
    if (!payload) {
      return {};
    }
    nlohmann::json inner = ::orvix::json::DecodeBytesOrThrow<nlohmann::json>(payload.value());
    if (!inner.is_object() || !inner.contains("expires_at") || !inner["expires_at"].is_string()) {
      return {};
    }
    auto at = protocol::ParseRFC3339(inner["expires_at"].get<std::string>());
    if (!at.ok()) {
      return {};
    }
    expiry = at.value();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  if (expiry == protocol::Time{}) {
    return {};
  }
  const std::string at = formatSeconds(std::chrono::floor<std::chrono::seconds>(expiry));
  const std::string clock = formatSeconds(std::chrono::floor<std::chrono::seconds>(now));
  if (!(expiry > now)) {
    return " -- the profile expired at " + at + " and this machine's clock reads " + clock +
           "; check the system clock";
  }
  if (expiry - now > std::chrono::seconds(86700)) {
    return " -- the profile expires at " + at +
           ", more than a day after this machine's clock reads " + clock +
           "; check the system clock";
  }
  return {};
}

Result<engine::Settings> settingsFromProfileJSON(const std::string& profileJSON) {
  using R = Result<engine::Settings>;
  engine::Settings settings;
  std::string host, ipv6;
  try {
    const nlohmann::json p = ::orvix::json::DecodeOrThrow<nlohmann::json>(profileJSON);
    const nlohmann::json& endpoint = p.at("endpoint");
    host = endpoint.value("host", "");
    ipv6 = endpoint.value("ipv6", "");
    if (endpoint.contains("port")) {
      const nlohmann::json& port = endpoint.at("port");
      if (!port.is_number_unsigned() || port.get<std::uint64_t>() > 65535) {
        const Error bad = Error::New("endpoint port is not a 16-bit number");
        return R::Fail(Error::Wrap("orvix: profile settings: " + bad.message(), bad));
      }
    }
    settings.TunnelIPv6 = p.value("tunnel_ipv6", "");
    settings.MTU = p.value("mtu", 0);
    if (p.contains("dns") && !p.at("dns").is_null()) {
      settings.DNS = p.at("dns").get<std::vector<std::string>>();
    }
  } catch (const nlohmann::json::exception& e) {
    return R::Fail(Error::Wrap("orvix: profile settings: " + json::ReaderMessage(e.what()),
                               Error::New(json::ReaderMessage(e.what()))));
  }
  for (const std::string* node : {&host, &ipv6}) {
    if (Error error = addNode(settings.Carriers, *node)) {
      return R::Fail(error);
    }
  }
  if (settings.Carriers.empty()) {
    return R::Fail(Error::New("orvix: profile names no node address"));
  }
  return R::Ok(std::move(settings));
}

Error profileTooLarge(std::size_t envelopeBytes, std::size_t rootsBytes) {
  // Describing the texts would read them, which is what the limits prevent.
  return Error::Wrap("orvix: profile rejected: " + tunnel::ErrProfileTooLarge().message() +
                         " (envelope " + std::to_string(envelopeBytes) + " bytes, roots " +
                         std::to_string(rootsBytes) + " bytes)",
                     tunnel::ErrProfileTooLarge());
}

bool overProfileLimits(std::size_t envelopeBytes, std::size_t rootsBytes) {
  return envelopeBytes > tunnel::kMaxEnvelopeSize || rootsBytes > tunnel::kMaxRootsSize;
}

Result<engine::Settings> profileSettings(const std::string& envelope, const std::string& roots) {
  auto inspected = tunnel::InspectProfile(envelope, roots);
  if (inspected.error()) {
    if (inspected.error().Is(tunnel::ErrProfileTooLarge()))
      return Result<engine::Settings>::Fail(profileTooLarge(envelope.size(), roots.size()));
    const std::string sizes = "envelope " + std::to_string(envelope.size()) + " bytes";
    const std::string rootSizes = "roots " + std::to_string(roots.size()) + " bytes";
    std::string message = "orvix: profile rejected: " + inspected.error().message();
    {
      const auto now =
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      message += " (" + sizes + " " + shape(envelope) + ", " + rootSizes + " " + shape(roots) +
                 ")" + clockHint(envelope, protocol::Time(now));
    }
    return Result<engine::Settings>::Fail(Error::Wrap(std::move(message), inspected.error()));
  }
  return settingsFromProfileJSON(inspected.value());
}

Result<winpolicy::Profile> profileFacts(const std::string& envelope, const std::string& roots) {
  using R = Result<winpolicy::Profile>;
  auto settings = profileSettings(envelope, roots);
  if (settings.error()) {
    return R::Fail(settings.error());
  }
  auto inspected = tunnel::InspectProfile(envelope, roots);
  if (inspected.error()) {
    return R::Fail(inspected.error());
  }
  winpolicy::Profile facts;
  try {
    const nlohmann::json p = ::orvix::json::DecodeOrThrow<nlohmann::json>(inspected.value());
    facts.DeviceID = p.at("device_id").get<std::string>();
    facts.TunnelIPv6 = p.value("tunnel_ipv6", "");
    facts.PublicKey = p.at("credential").at("public_key").get<std::string>();
    auto expires = protocol::ParseRFC3339(p.at("expires_at").get<std::string>());
    if (!expires.ok()) {
      return R::Fail(
          Error::Wrap("orvix: profile identity: " + expires.error().message(), expires.error()));
    }
    facts.ExpiresAt =
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(expires.value());
  } catch (const nlohmann::json::exception& e) {
    return R::Fail(Error::Wrap("orvix: profile identity: " + json::ReaderMessage(e.what()),
                               Error::New(json::ReaderMessage(e.what()))));
  }
  facts.Carriers = settings.value().Carriers;
  return R::Ok(std::move(facts));
}

}  // namespace orvix::engine
