// Sequences of calls as windows of several users send them to the service:
// an owner's core connect with its app routes and block-notice
// configuration, its notice calls and stop, among another user's reads and
// stops, the reconnect hold's arms and releases, the engine channel's starts,
// stops and installer launch, and a user outside the access rule.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/channels/standard_codec.h"

namespace {

using tolvan::channels::ByteList;
using tolvan::channels::EncodableList;
using tolvan::channels::EncodableMap;
using tolvan::channels::EncodableValue;
using tolvan::channels::StandardMethodCodec;

// Callers and channels as the target numbers them.
enum Caller : uint8_t { kRoot = 0, kOwner = 1, kOther = 2, kStranger = 3, kWait = 0x80 };
// An unscoped enum with a uint8_t base, so an enumerator goes into the byte vector without a cast.
// The numeric values are part of the input format: renumbering one sends the existing seeds to a
// different channel.
enum Channel : uint8_t { kEngines = 0, kCore = 1, kHold = 2 };

// Builds one fuzz input: a leading choice byte, then one record per call in the order the calls
// are chained. A record is caller, channel, a two-byte length and the encoded method call. Nothing
// separates or counts the records, so the length is what marks where the next one begins.
struct Input {
  std::vector<uint8_t> bytes;
  // The choice byte is written once, before any record, so every input holds at least this byte.
  // `explicit` keeps a bare bool from turning into an Input.
  explicit Input(bool coreTakesStarts) { bytes.push_back(coreTakesStarts ? 1 : 0); }
  // The caller is a plain uint8_t rather than a Caller because callers combine it with the wait
  // flag: kOwner | kWait is the int 0x81, which would not convert back to the enum implicitly.
  // Returning a reference to the same object lets the calls chain on a temporary within one
  // expression.
  Input& call(uint8_t caller, Channel channel, const std::string& method,
              EncodableValue arguments = {}) {
    const ByteList call = StandardMethodCodec::encodeMethodCall({method, std::move(arguments)});
    bytes.push_back(caller);
    bytes.push_back(channel);
    // Low byte first: a call of 300 bytes (0x012c) is written as 0x2c, 0x01. Two bytes hold at
    // most 65535, so an encoded call has to stay within that for its record to be framed properly.
    // The renew with 20000 characters of features is the long case here and needs the high byte.
    bytes.push_back(static_cast<uint8_t>(call.size()));
    bytes.push_back(static_cast<uint8_t>(call.size() >> 8));
    bytes.insert(bytes.end(), call.begin(), call.end());
    return *this;
  }
};

// Shared by the connect, renew and disconnect calls, so that they all name the same operation.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";

// The title and body carry a quote, a backslash, a tab and the control character 0x01, which any
// JSON writer has to escape. Epoch, nonce and binding are the same strings noticeCall sends;
// change them in both places to keep the two in agreement.
EncodableMap noticeConfiguration() {
  return EncodableMap{{"schema_version", int32_t{1}},
                      {"enabled", true},
                      {"owner_epoch", "epoch-1"},
                      {"auth_binding", "binding"},
                      {"payload_sha256", std::string(64, 'a')},
                      {"command_nonce", "nonce-1"},
                      {"service_id", "svc"},
                      {"title", "Blocked \"site\""},
                      {"body", "A\\B\ttab\x01"},
                      {"action_title", "Open"},
                      {"permission", "granted"}};
}

// Profile, trust roots and features travel as JSON text inside strings, while the routes and the
// notice configuration are nested maps. The routes mix an ordinary path with one holding a space
// and quotes, an empty path, and a 65-character value.
EncodableMap coreConnect() {
  return EncodableMap{{"profile", "{\"payload\":\"x\"}"},
                      {"trust_roots", "[]"},
                      {"seed", ByteList{1, 2, 3, 4}},
                      {"features", "{\"mode\":1}"},
                      {"force_orvix1", false},
                      {"operation_id", kId},
                      {"app_routes", EncodableMap{{"/usr/bin/curl", "7"},
                                                  {"/opt/app \"quoted\"", "direct"},
                                                  {"", "empty"},
                                                  {"/usr/bin/ssh", std::string(65, 'x')}}},
                      {"block_notice_configuration", noticeConfiguration()}};
}

EncodableMap noticeCall(const std::string& request) {
  EncodableMap args{{"owner_epoch", "epoch-1"},
                    {"command_nonce", "nonce-1"},
                    {"auth_binding", "binding"},
                    {"orvix_request", request}};
  // A configure request alone carries the configuration; the events request goes out with just the
  // four identifying strings.
  if (request == "block_notice_configure") args["configuration"] = noticeConfiguration();
  return args;
}

// The token is an int64_t, the same type the release calls spell out, so an arm and its release
// carry the same kind of integer. The timeout is one minute.
EncodableMap hold(int64_t token, EncodableList nodes) {
  return EncodableMap{{"token", token},
                      {"timeoutMs", int64_t{60000}},
                      {"nodes", std::move(nodes)},
                      {"allowDns", true}};
}

}  // namespace

// Each Input becomes one seed, and the order of calls inside it is the scenario: a connect has to
// precede the reads and stops that are meant to meet it. Reordering a chain changes what it
// exercises even though every record stays well formed.
std::vector<std::vector<uint8_t>> fuzzSeeds() {
  // Carries the operation_id that coreConnect sends, so these disconnects refer to the connect
  // made earlier in the same sequence.
  const EncodableValue id = EncodableMap{{"operation_id", kId}};
  std::vector<Input> inputs;
  // The owner's core tunnel, read and stopped by others meanwhile.
  inputs.push_back(
      Input(true)
          .call(kOwner, kCore, "connect", coreConnect())
          .call(kOther, kCore, "diagnostics")
          .call(kOther, kCore, "disconnect", id)
          .call(kOwner | kWait, kCore, "status")
          .call(kOwner, kCore, "blockNotice", noticeCall("block_notice_configure"))
          .call(kOwner | kWait, kCore, "blockNotice", noticeCall("block_notice_events"))
          .call(kOther, kCore, "blockedEvents")
          .call(kRoot, kCore, "diagnostics")
          .call(kOwner | kWait, kCore, "disconnect", id)
          .call(kOther, kCore, "diagnostics")
          .call(kOther, kCore, "qualityMetrics"));
  // A connect the core refuses; a renew with features; another user's start after it.
  inputs.push_back(Input(false)
                       .call(kOwner, kCore, "connect", coreConnect())
                       .call(kOwner, kCore, "renew",
                             EncodableMap{{"operation_id", kId},
                                          {"profile", "{}"},
                                          {"trust_roots", "[]"},
                                          {"features", std::string(20000, 'f')}})
                       .call(kOther | kWait, kCore, "connect", coreConnect())
                       .call(kOther, kCore, "capabilities"));
  // The reconnect hold: nodes of every shape, released by others and by root.
  inputs.push_back(Input(false)
                       .call(kOwner, kHold, "arm",
                             hold(7, EncodableList{" 10.9.8.7 ", "[2001:db8::1]", "0.0.0.0",
                                                   "::", "node.example", "10.9.8.7", int32_t{5},
                                                   "198.51.100.1\n", "fe80::1%eth0"}))
                       .call(kOther, kHold, "release", EncodableMap{{"token", int64_t{7}}})
                       .call(kOther, kHold, "arm", hold(8, EncodableList{"203.0.113.9"}))
                       .call(kRoot, kHold, "release", EncodableMap{{"token", int64_t{7}}})
                       .call(kOther, kHold, "arm", hold(9, EncodableList{"203.0.113.9"}))
                       .call(kOwner, kEngines, "status"));
  // Stops by one user while another starts: each stop is its caller's.
  inputs.push_back(
      Input(false)
          .call(kOwner, kEngines, "wireguardDisconnect")
          .call(kOther, kEngines, "wireguardConnect",
                EncodableMap{{"config", "[Interface]\nPrivateKey = x\n"}})
          .call(kOther, kEngines, "status")
          .call(kOwner, kEngines, "wireguardCleanupRoutes")
          .call(kOther | kWait, kEngines, "disconnect")
          .call(kOther, kEngines, "connect",
                EncodableMap{{"config", "{}"}, {"protocol", int32_t{3}}})
          .call(kOther, kEngines, "openvpnConnect", EncodableMap{{"config", "client\n"}})
          .call(kOwner, kEngines, "missingRights"));
  // The installer launch with every argument, and broken ones.
  inputs.push_back(Input(false)
                       .call(kOwner, kEngines, "launchInstaller",
                             EncodableMap{{"path", "/tmp/setup"},
                                          {"args", "/S --flag \"two words\""},
                                          {"sha256", std::string(64, 'a')},
                                          {"bytes", int64_t{1024}},
                                          {"manifest", "{\"version\":\"9.0.0\",\"files\":[]}"},
                                          {"signature", "-----BEGIN PGP SIGNATURE-----\n\n"}})
                       .call(kOwner, kEngines, "launchInstaller",
                             EncodableMap{{"path", ""}, {"sha256", "AB"}, {"bytes", int32_t{-1}}})
                       .call(kOwner, kEngines, "getMachineGuid"));
  // Root's work among users, and a user outside the access rule.
  inputs.push_back(Input(true)
                       .call(kRoot, kCore, "connect", coreConnect())
                       .call(kOwner, kCore, "status")
                       .call(kStranger, kEngines, "missingRights")
                       .call(kStranger, kHold, "arm", hold(1, EncodableList{"10.0.0.1"}))
                       .call(kOwner | kWait, kEngines, "wireguardStatus")
                       .call(kRoot | kWait, kCore, "disconnect", id)
                       .call(kOwner, kCore, "clearDiagnostics"));
  std::vector<std::vector<uint8_t>> out;
  // Moving takes the bytes without copying them and leaves `inputs` spent, so it must not be read
  // after this loop.
  for (auto& input : inputs) out.push_back(std::move(input.bytes));
  // Bytes that are no call at all.
  out.push_back({0, kOwner, kCore, 3, 0, 0xff, 0x00, 0x01});
  // Seven seeds in all: six sequences and the raw one. The raw one still has a proper record
  // header, its length 3, 0 matching the three bytes after it, so just the call's content is
  // malformed.
  return out;
}
