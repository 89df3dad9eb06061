#pragma once

// The calls the window sends the privileged service: per channel its name,
// its methods, the argument and reply keys both sides spell, and the refusal
// codes the window tells apart. All of it is wire text that windows and
// services of other builds speak too: a value here never changes.

#include <array>

namespace tolvan::channels {

// What a status call answers, on the engine and the core channel alike.
namespace state_word {
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kDisconnecting = "disconnecting";
inline constexpr const char* kDisconnected = "disconnected";
}  // namespace state_word

// The outside engines, the update install and the machine's identity.
namespace engine_calls {
inline constexpr const char* kChannel = "com.tolvanvpn.vpn";

// Xray: the one start with a protocol beside its configuration.
inline constexpr const char* kConnect = "connect";
inline constexpr const char* kDisconnect = "disconnect";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kOpenvpnConnect = "openvpnConnect";
inline constexpr const char* kOpenvpnDisconnect = "openvpnDisconnect";
inline constexpr const char* kOpenvpnQuality = "openvpnQuality";
inline constexpr const char* kWireguardConnect = "wireguardConnect";
inline constexpr const char* kWireguardDisconnect = "wireguardDisconnect";
inline constexpr const char* kWireguardStatus = "wireguardStatus";
inline constexpr const char* kWireguardQuality = "wireguardQuality";
inline constexpr const char* kWireguardSetupRoutes = "wireguardSetupRoutes";
inline constexpr const char* kWireguardCleanupRoutes = "wireguardCleanupRoutes";
// AmneziaWG.
inline constexpr const char* kTolvanConnect = "tolvanConnect";
inline constexpr const char* kTolvanDisconnect = "tolvanDisconnect";
inline constexpr const char* kTolvanStatus = "tolvanStatus";
inline constexpr const char* kTolvanQuality = "tolvanQuality";
inline constexpr const char* kHysteriaConnect = "hysteriaConnect";
inline constexpr const char* kHysteriaDisconnect = "hysteriaDisconnect";
inline constexpr const char* kHysteriaStatus = "hysteriaStatus";
inline constexpr const char* kWstunnelConnect = "wstunnelConnect";
inline constexpr const char* kWstunnelDisconnect = "wstunnelDisconnect";
inline constexpr const char* kSetupVpn = "setupVPN";
inline constexpr const char* kWireguardDiag = "wireguardDiag";
inline constexpr const char* kGetMachineGuid = "getMachineGuid";
inline constexpr const char* kMissingRights = "missingRights";
inline constexpr const char* kLaunchInstaller = "launchInstaller";
inline constexpr const char* kInstallerStatus = "installerStatus";

inline constexpr std::array kMethods = {
    kConnect,          kDisconnect,           kStatus,
    kOpenvpnConnect,   kOpenvpnDisconnect,    kOpenvpnQuality,
    kWireguardConnect, kWireguardDisconnect,  kWireguardStatus,
    kWireguardQuality, kWireguardSetupRoutes, kWireguardCleanupRoutes,
    kTolvanConnect,    kTolvanDisconnect,     kTolvanStatus,
    kTolvanQuality,    kHysteriaConnect,      kHysteriaDisconnect,
    kHysteriaStatus,   kWstunnelConnect,      kWstunnelDisconnect,
    kSetupVpn,         kWireguardDiag,        kGetMachineGuid,
    kMissingRights,    kLaunchInstaller,      kInstallerStatus,
};

namespace arg {
// The engine's configuration text, and Xray's protocol.
inline constexpr const char* kConfig = "config";
inline constexpr const char* kProtocol = "protocol";
// launchInstaller's: the staged package, its switches, and the proof that
// it is the signed release.
inline constexpr const char* kPath = "path";
inline constexpr const char* kArgs = "args";
inline constexpr const char* kSha256 = "sha256";
inline constexpr const char* kBytes = "bytes";
inline constexpr const char* kManifest = "manifest";
inline constexpr const char* kSignature = "signature";
}  // namespace arg

namespace reply {
// installerStatus's.
inline constexpr const char* kState = "state";
inline constexpr const char* kCode = "code";
inline constexpr const char* kWords = "words";
}  // namespace reply

// installerStatus's states: the install helper runs, or what it ended in.
namespace install_state {
inline constexpr const char* kRunning = "running";
inline constexpr const char* kInstalled = "installed";
inline constexpr const char* kFailed = "failed";
}  // namespace install_state
}  // namespace engine_calls

// The tunnel core's driver.
namespace core_calls {
inline constexpr const char* kChannel = "app.tolvanvpn/orvix";

inline constexpr const char* kCapabilities = "capabilities";
inline constexpr const char* kConnect = "connect";
inline constexpr const char* kDisconnect = "disconnect";
inline constexpr const char* kRenew = "renew";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kRouteCheck = "routeCheck";
inline constexpr const char* kAdapterState = "adapterState";
inline constexpr const char* kDiagnostics = "diagnostics";
inline constexpr const char* kClearDiagnostics = "clearDiagnostics";
inline constexpr const char* kQualityMetrics = "qualityMetrics";
inline constexpr const char* kBlockNotice = "blockNotice";
inline constexpr const char* kBlockedEvents = "blockedEvents";
inline constexpr const char* kClearBlockedEvents = "clearBlockedEvents";
inline constexpr const char* kAppRoutesStatus = "appRoutesStatus";

inline constexpr std::array kMethods = {
    kCapabilities,
    kConnect,
    kDisconnect,
    kRenew,
    kStatus,
    kRouteCheck,
    kAdapterState,
    kDiagnostics,
    kClearDiagnostics,
    kQualityMetrics,
    kBlockNotice,
    kBlockedEvents,
    kClearBlockedEvents,
    kAppRoutesStatus,
};

// Sent by the window's autofix and not served on this platform: answered "not
// implemented", so the autofix goes on without a bypass proxy.
inline constexpr const char* kBypassProxyStart = "bypassProxyStart";
inline constexpr const char* kBypassProxyStop = "bypassProxyStop";

namespace arg {
// connect's and renew's.
inline constexpr const char* kProfile = "profile";
inline constexpr const char* kTrustRoots = "trust_roots";
inline constexpr const char* kSeed = "seed";
inline constexpr const char* kKeyId = "key_id";
inline constexpr const char* kFeatures = "features";
inline constexpr const char* kForceOrvix1 = "force_orvix1";
inline constexpr const char* kAppRoutes = "app_routes";
inline constexpr const char* kProfileStore = "profile_store";
inline constexpr const char* kServiceId = "service_id";
inline constexpr const char* kApiBases = "api_bases";
inline constexpr const char* kClientVersion = "client_version";
inline constexpr const char* kReconnect = "reconnect";
inline constexpr const char* kBlockNoticeConfiguration = "block_notice_configuration";
// connect's, disconnect's and renew's: the owned operation.
inline constexpr const char* kOperationId = "operation_id";
// blockNotice's.
inline constexpr const char* kOrvixRequest = "orvix_request";
inline constexpr const char* kConfiguration = "configuration";
inline constexpr const char* kOwnerEpoch = "owner_epoch";
inline constexpr const char* kCommandNonce = "command_nonce";
inline constexpr const char* kAuthBinding = "auth_binding";
inline constexpr const char* kNoticeId = "notice_id";
// bypassProxyStart's.
inline constexpr const char* kHosts = "hosts";
// A block notice configuration's keys (block_notice_configuration).
inline constexpr const char* kSchemaVersion = "schema_version";
inline constexpr const char* kEnabled = "enabled";
inline constexpr const char* kPermission = "permission";
inline constexpr const char* kPayloadSha256 = "payload_sha256";
inline constexpr const char* kTitle = "title";
inline constexpr const char* kBody = "body";
inline constexpr const char* kActionTitle = "action_title";
}  // namespace arg

// blockNotice's requests (orvix_request); the driver reads only the
// configure, whose configuration it checks, and hands the rest to the core.
namespace request {
inline constexpr const char* kBlockNoticeConfigure = "block_notice_configure";
inline constexpr const char* kBlockNoticeSnapshot = "block_notice_snapshot";
inline constexpr const char* kBlockNoticeRetire = "block_notice_retire";
inline constexpr const char* kBlockNoticeNotice = "block_notice_notice";
}  // namespace request

namespace reply {
// capabilities'.
inline constexpr const char* kWireMajor = "wire_major";
inline constexpr const char* kPacketAdapter = "packet_adapter";
inline constexpr const char* kOwnedOperations = "owned_operations";
// routeCheck's and adapterState's.
inline constexpr const char* kKnown = "known";
inline constexpr const char* kCaptured = "captured";
inline constexpr const char* kTunnelIf = "tunnel_if";
inline constexpr const char* kBestIf = "best_if";
inline constexpr const char* kIpv4 = "ipv4";
inline constexpr const char* kDns = "dns";
}  // namespace reply
}  // namespace core_calls

// The reconnect hold: traffic held to the VPN's nodes between two tunnels.
namespace hold_calls {
inline constexpr const char* kChannel = "app.tolvanvpn/reconnect_hold";

inline constexpr const char* kArm = "arm";
inline constexpr const char* kRelease = "release";

inline constexpr std::array kMethods = {kArm, kRelease};

namespace arg {
inline constexpr const char* kToken = "token";
inline constexpr const char* kTimeoutMs = "timeoutMs";
inline constexpr const char* kNodes = "nodes";
inline constexpr const char* kAllowDns = "allowDns";
// Sent by the window; the service finds these itself.
inline constexpr const char* kExcludedApps = "excludedApps";
inline constexpr const char* kEngine = "engine";
inline constexpr const char* kExcludeSelf = "excludeSelf";
}  // namespace arg
}  // namespace hold_calls

// The refusals of the privileged channels that the window tells apart.
namespace refusal {
inline constexpr const char* kInvalidArgs = "INVALID_ARGS";
inline constexpr const char* kMissingArgs = "MISSING_ARGS";
// A core call without, or with a malformed, id of its owned operation.
inline constexpr const char* kOperationOwnerRequired = "OPERATION_OWNER_REQUIRED";
// An id the driver does not know (a stop after the operation ended).
inline constexpr const char* kOperationUnknown = "OPERATION_UNKNOWN";
inline constexpr const char* kOperationBusy = "OPERATION_BUSY";
// A start that a stop overtook.
inline constexpr const char* kConnectCancelled = "CONNECT_CANCELLED";
inline constexpr const char* kRoutesNotApplied = "ROUTES_NOT_APPLIED";
// The service lacks the network administration right.
inline constexpr const char* kNetAdminRequired = "NET_ADMIN_REQUIRED";
// Another user's work runs.
inline constexpr const char* kNotOwner = "NOT_OWNER";
inline constexpr const char* kMissingBinary = "MISSING_BINARY";
inline constexpr const char* kShuttingDown = "SHUTTING_DOWN";
}  // namespace refusal

}  // namespace tolvan::channels
