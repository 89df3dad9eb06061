/*
 * Carries out the control operations as coroutines on the app's connection manager and account
 * API, and reports what goes wrong as a CliError with a code and a sentence for the user.
 * Connecting picks a service and a protocol before it touches the tunnel. Most of the rest leans
 * on status(): a connect that waits and a reconnect end with it, and the watch behind
 * listenStatusChanges runs it on connection changes and timer ticks. It also remembers when the
 * tunnel was last seen up, which lets later calls tell a reconnect from a first connect. The flag
 * alive_, copied before a wait, tells a resumed coroutine that the backend has gone.
 */
#include "app/services/cli_control_backend.h"

#include <unicode/stringoptions.h>
#include <unicode/unistr.h>

#include <QByteArray>
#include <algorithm>

#include "app/models/json_read.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/kill_switch_settings.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix/orvix_canary.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/quality/tunnel_quality_monitor.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"

namespace tolvan::services {

using app::MyVPN;
using vpn::ConnectionStatus;
using vpn::VPNProtocolFactory;
using vpn::VPNProtocolType;

namespace {

constexpr const char* kNotSignedIn = "the TolvanVPN app is not signed in; sign in from its window";
constexpr const char* kNoAnswer = "the account did not answer";

// Full Unicode case folding, so that "MÜNCHEN" finds München and "STRASSE"
// finds Straße.
std::string folded(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).foldCase(U_FOLD_CASE_DEFAULT).toUTF8String(out);
  return out;
}

void requireSignedIn() {
  if (!MyAPI::auth()) throw CliError("not_signed_in", kNotSignedIn);
}

// Never returns, so code after a call to it may dereference the answer's data.
template <typename T>
[[noreturn]] void upstream(const DataOrFailure<T>& failure, const char* fallback) {
  throw CliError("upstream_error",
                 failure.message ? failure.message->toStdString() : std::string(fallback));
}

std::string hints(const std::vector<const models::ActiveService*>& services) {
  std::string out;
  for (const auto* service : services) {
    if (!out.empty()) out += ", ";
    out += service->id + " " + AppCliControlBackend::serviceName(*service);
  }
  return out;
}

VPNProtocolType selectedProtocol() {
  return MyVPN::selectedProtocol_.value_or(VPNProtocolType::tolvanOrvix);
}

// Types without a case, tolvanOrvix and ikev2Ipsec among them, give an empty name, and the JSON
// then carries no engine key.
std::string engineOf(VPNProtocolType type) {
  switch (type) {
    case VPNProtocolType::tolvan:
      return "amneziawg-go";
    case VPNProtocolType::wireguard:
      return "wireguard-go";
    case VPNProtocolType::openvpn:
    case VPNProtocolType::softether:
      return "openvpn";
    case VPNProtocolType::vless:
    case VPNProtocolType::vlessXhttp:
    case VPNProtocolType::xray:
    case VPNProtocolType::v2ray:
    case VPNProtocolType::outlineVpn:
    case VPNProtocolType::shadowsocks:
    case VPNProtocolType::socks5:
      return "xray + tun2socks";
    case VPNProtocolType::hysteria:
      return "libhysteria_core.so + tun2socks";
    default:
      return {};
  }
}

std::string isoUtc(const std::optional<models::DateTime>& time) {
  return time ? time->toUtc().toIso8601() : std::string();
}

std::optional<std::string> textOrNull(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> AccountEmailMemo::value(const QDateTime& now) const {
  // An address learned 299,999 ms ago still counts, one learned 300,000 ms ago does not. The
  // e-mail may itself be unset even when the time is set.
  if (!learnedAt || learnedAt->msecsTo(now) >= 300'000) return std::nullopt;
  return email;
}

AppCliControlBackend::AppCliControlBackend(std::shared_ptr<StoreClock> clock)
    : clock_(std::move(clock)) {}

// Clears the flag first: suspended coroutines and unsubscribe functions share it and may outlive
// this object, so they see false and leave the members alone. unwatch_() then takes back the timer
// and the revision listener, whose callbacks capture this.
AppCliControlBackend::~AppCliControlBackend() {
  *alive_ = false;
  listeners_.clear();
  unwatch_();
}

// A location such as "  Berlin " becomes "Berlin"; a blank one falls back to the id, as in
// "service 42".
std::string AppCliControlBackend::serviceName(const models::ActiveService& service) {
  const std::string trimmed = std::string(cliTrim(service.location));
  return trimmed.empty() ? "service " + service.id : trimmed;
}

async::Task<CliStatus> AppCliControlBackend::status() {
  const ConnectionStatus tunnel = co_await MyVPN::status();
  const std::string activeId = MyVPN::activeServiceId;
  std::optional<models::ActiveService> cached;
  // The cached list adds name, location and endpoint. Without it the status still goes out with
  // the bare id.
  if (!activeId.empty()) {
    try {
      const auto list = co_await ActiveServicesCacheService::instance().getCached();
      if (list)
        for (const auto& service : list->services)
          if (service.id == activeId) cached = service;
    } catch (...) {
      // A cache that cannot be read knows no service.
    }
  }
  const auto& last = MyVPN::lastConnectResult;
  const bool failed = tunnel == ConnectionStatus::disconnected && last && !last->isSuccess();
  CliStatus out;
  switch (tunnel) {
    case ConnectionStatus::connecting:
      // Equal counts mean no one has stopped the tunnel since it was last seen up. Seen up at
      // count 3 and connecting at count 3 is a reconnect; after a stop has made it 4, the same
      // state is a plain connect.
      out.state = upSinceStop_ && *upSinceStop_ == MyVPN::lastUserStopRevision_ ? "reconnecting"
                                                                                 : "connecting";
      break;
    case ConnectionStatus::connected:
      // The one place that records the tunnel as up, so a reconnect is recognised only if some
      // status() call saw it connected. While there are listeners, the poll makes such calls.
      upSinceStop_ = MyVPN::lastUserStopRevision_;
      out.state = "connected";
      break;
    case ConnectionStatus::disconnecting:
      out.state = "connected";
      break;
    case ConnectionStatus::disconnected:
    case ConnectionStatus::unknown:
      // Down between two tries of the app's own is still a reconnect; a
      // failure the app gave up on is not.
      if (failed) upSinceStop_.reset();
      // failed requires exactly disconnected, so an unknown tunnel state is reported as
      // disconnected even after a failed attempt.
      out.state = failed ? "failed" : "disconnected";
      break;
  }
  if (out.state == "reconnecting") out.lastError = co_await reconnectReason_();
  out.service = activeId;
  if (cached) {
    out.serviceName = serviceName(*cached);
    out.location = cached->location;
    out.endpoint = cached->ipv4.value_or("");
  }
  if (out.state != "disconnected") out.protocol = vpn::backendName(selectedProtocol());
  if (out.state == "failed") out.lastError = last->detail().value_or("");
  out.signedIn = MyAPI::auth();
  out.email = emailMemo_.value(clock_->now()).value_or("");
  co_return out;
}

// Starts from a general sentence and, for tolvanOrvix alone, appends the core's last_error when it
// is a non-empty string. Any other outcome, an exception included, keeps the general sentence.
async::Task<std::string> AppCliControlBackend::reconnectReason_() {
  std::string reason = "the connection to the VPN server was lost";
  if (selectedProtocol() != vpn::VPNProtocolType::tolvanOrvix) co_return reason;
  try {
    const nlohmann::json quality = co_await readOrvixQuality();
    const auto error = quality.is_object() ? quality.find("last_error") : quality.end();
    if (quality.is_object() && error != quality.end() && error->is_string() &&
        !error->get_ref<const std::string&>().empty())
      reason += ": " + error->get<std::string>();
  } catch (...) {
    // A core that does not answer has no more to say.
  }
  co_return reason;
}

async::Task<CliAccount> AppCliControlBackend::account() {
  if (!MyAPI::auth())
    co_return CliAccount{.signedIn = false, .store = "the TolvanVPN app (sign in from its window)"};
  // Copied before the wait, because the backend can be destroyed while the request runs, and its
  // members must not be read after that.
  const auto alive = alive_;
  const auto info = co_await MyAPI::getAccountInfo();
  if (!*alive) co_return CliAccount{};
  // A failed request leaves the memo as it was, so an address learned less than five minutes ago
  // is still returned.
  if (info.isSuccess() && info.data) emailMemo_ = {info.data->email, clock_->now()};
  co_return CliAccount{.signedIn = true,
                       .email = emailMemo_.value(clock_->now()).value_or(""),
                       .store = "the TolvanVPN app"};
}

// Throws not_signed_in without asking the API, and upstream_error when the answer failed or holds
// no data. Callers therefore get a real list, though it may be empty.
async::Task<std::vector<models::ActiveService>> AppCliControlBackend::requireServices_() {
  requireSignedIn();
  const auto answer = co_await MyAPI::getActiveServices(nullptr, false);
  if (!answer.isSuccess() || !answer.data) upstream(answer, kNoAnswer);
  co_return *answer.data;
}

async::Task<std::vector<CliService>> AppCliControlBackend::services() {
  const auto list = co_await requireServices_();
  std::vector<CliService> out;
  for (const auto& service : list) {
    // The test for an empty id keeps a service without one from matching an empty activeServiceId
    // and being marked current.
    CliService entry{.id = service.id,
                     .name = serviceName(service),
                     .location = service.location,
                     .host = service.ipv4.value_or(""),
                     .expires = service.dateRenews,
                     .current = !service.id.empty() && service.id == MyVPN::activeServiceId};
    for (const auto type : VPNProtocolFactory::declaredProtocolsForService(service))
      entry.protocols.push_back(vpn::backendName(type));
    out.push_back(std::move(entry));
  }
  co_return out;
}

std::vector<CliProtocolEntry> AppCliControlBackend::protocolList(bool coreUnavailable) {
  using T = VPNProtocolType;
  // Sets the order in which these types are listed. The loop after it appends the types missing
  // here in the order of kAllProtocolTypes, so a type added there is listed without an edit to
  // this one.
  std::vector<T> order = {T::tolvan,      T::wireguard, T::openvpn,   T::vless,
                          T::vlessXhttp,  T::xray,      T::v2ray,     T::outlineVpn,
                          T::shadowsocks, T::socks5,    T::ikev2Ipsec};
  for (const T type : vpn::kAllProtocolTypes)
    if (std::find(order.begin(), order.end(), type) == order.end()) order.push_back(type);
  std::vector<CliProtocolEntry> out;
  for (const T type : order) {
    const bool available = VPNProtocolFactory::isProtocolSupportedOnPlatform(type) &&
                           !(type == T::tolvanOrvix && coreUnavailable);
    out.push_back(
        {.name = vpn::backendName(type),
         .title = vpn::displayName(type),
         .available = available,
         .reason = available ? "" : "this build carries no engine for this protocol",
         .engine = engineOf(type)});
  }
  return out;
}

async::Task<std::vector<CliProtocolEntry>> AppCliControlBackend::protocols() {
  co_return protocolList(orvix::OrvixVPNProtocol::nativeUnavailable());
}

async::Task<std::vector<CliDevice>> AppCliControlBackend::devices() {
  requireSignedIn();
  const auto answer = co_await MyAPI::getAccountSessions();
  if (!answer.isSuccess() || !answer.data) upstream(answer, kNoAnswer);
  std::vector<CliDevice> out;
  for (const auto& session : *answer.data)
    out.push_back({.id = session.id,
                   .current = session.current,
                   .loginMethod = textOrNull(session.loginMethod),
                   .platform = textOrNull(session.platform),
                   .appVersion = textOrNull(session.appVersion),
                   .install = textOrNull(session.install),
                   .deviceName = textOrNull(session.deviceName),
                   .ip = textOrNull(session.ip),
                   .createdAt = isoUtc(session.createdAt),
                   .lastSeenAt = isoUtc(session.lastSeenAt)});
  co_return out;
}

async::Task<> AppCliControlBackend::revokeDevice(std::int64_t id) {
  requireSignedIn();
  const auto answer = co_await MyAPI::revokeAccountSession(id);
  if (!answer.isSuccess()) upstream(answer, kNoAnswer);
}

async::Task<int> AppCliControlBackend::revokeOtherDevices() {
  requireSignedIn();
  const auto answer = co_await MyAPI::revokeOtherAccountSessions();
  if (!answer.isSuccess() || !answer.data)
    upstream(answer, "the account refused to sign the other devices out");
  co_return *answer.data;
}

// Goes from the exact to the loose: without a name the active service, else the first in the list;
// with one, a matching id, then a unique part of a name or location. The result refers into
// services, so the caller keeps that list alive or copies the element.
const models::ActiveService& AppCliControlBackend::pickService(
    const std::vector<models::ActiveService>& services, const std::optional<std::string>& wanted,
    const std::string& activeServiceId) {
  if (services.empty()) throw CliError("no_such_service", "this account has no active VPNs");
  if (!wanted) {
    for (const auto& service : services)
      if (service.id == activeServiceId) return service;
    return services.front();
  }
  // An exact id wins over names: "12" picks the service with id 12 even if another is called
  // "Berlin 12".
  for (const auto& service : services)
    if (service.id == *wanted) return service;
  const std::string needle = folded(*wanted);
  std::vector<const models::ActiveService*> candidates;
  // A service that matches in both name and location is added once; otherwise it would look
  // ambiguous with itself. An unnamed service is found by its shown form, such as "service 42".
  for (const auto& service : services)
    if (folded(serviceName(service)).find(needle) != std::string::npos ||
        folded(service.location).find(needle) != std::string::npos)
      candidates.push_back(&service);
  if (candidates.size() == 1) return *candidates.front();
  if (candidates.size() > 1)
    throw CliError("bad_request", "\"" + *wanted + "\" matches several VPNs: " + hints(candidates));
  std::vector<const models::ActiveService*> all;
  for (const auto& service : services) all.push_back(&service);
  throw CliError("no_such_service",
                 "no VPN matches \"" + *wanted + "\" (have: " + hints(all) + ")");
}

// No wish gives nullopt, which leaves the choice to the app. An unknown name and a known protocol
// without an engine share one code and differ in the message.
std::optional<VPNProtocolType> AppCliControlBackend::pickProtocol(
    const std::optional<std::string>& wanted) {
  if (!wanted) return std::nullopt;
  const auto type = VPNProtocolFactory::typeFromBackendName(*wanted);
  if (!type)
    throw CliError("no_such_protocol", "this app does not know the protocol \"" + *wanted + "\"");
  if (!VPNProtocolFactory::isProtocolSupportedOnCurrentPlatform(*type))
    throw CliError("no_such_protocol",
                   vpn::displayName(*type) +
                       " has no engine in this build; run `tolvanvpn list --protocols` to "
                       "see what this machine can run");
  return type;
}

std::string AppCliControlBackend::connectFailureMessage_(
    const models::ActiveService& service, std::optional<VPNProtocolType> protocol) const {
  std::string message = "the tunnel to " + serviceName(service) + " over " +
                        vpn::displayName(protocol.value_or(selectedProtocol())) +
                        " did not come up";
  const auto& last = MyVPN::lastConnectResult;
  if (last && last->detail() && !last->detail()->empty()) message += ": " + *last->detail();
  return message;
}

async::Task<CliStatus> AppCliControlBackend::connect(CliConnectRequest request) {
  if (request.configText) co_return co_await connectRawProfile_(*request.configText, request.wait);
  const auto list = co_await requireServices_();
  // Both picks throw before the tunnel is touched, so a mistyped name is reported even when the
  // caller does not wait.
  const models::ActiveService service = pickService(list, request.service, MyVPN::activeServiceId);
  const auto protocol = pickProtocol(request.protocol);
  app::ConnectOptions options{
      .protocol = protocol, .orvixMode = request.orvixMode, .userInitiated = true};
  if (request.wait) {
    const auto alive = alive_;
    const bool up = co_await MyVPN::connectService(service, options);
    if (!*alive) co_return CliStatus{};
    if (!up) throw CliError("tunnel_failed", connectFailureMessage_(service, protocol));
    co_return co_await status();
  }
  // Without a wait the attempt runs on by itself and its outcome shows up in later status() calls.
  // The answer below is put together from the request, not from the tunnel.
  async::detach(MyVPN::connectService(service, options));
  co_return CliStatus{.state = "connecting",
                      .service = service.id,
                      .serviceName = serviceName(service),
                      .protocol = vpn::backendName(protocol.value_or(selectedProtocol())),
                      .endpoint = service.ipv4.value_or(""),
                      .location = service.location,
                      .signedIn = MyAPI::auth(),
                      .email = emailMemo_.value(clock_->now()).value_or("")};
}

// Raises a bare profile that is tied to no service, which is why the immediate answer carries no
// service, name or location. Text that is no valid WireGuard config is refused before the tunnel
// is touched.
async::Task<CliStatus> AppCliControlBackend::connectRawProfile_(std::string text, bool wait) {
  if (!VPNProtocolFactory::isValidWireGuardConfig(text))
    throw CliError("not_supported",
                   "the app can only raise a profile handed to it directly when it is a "
                   "WireGuard/AmneziaWG one; connect the others by naming the VPN they belong to");
  const std::string encoded = QByteArray::fromStdString(text).toBase64().toStdString();
  if (wait) {
    const auto alive = alive_;
    const bool up = co_await MyVPN::connect(encoded);
    if (!*alive) co_return CliStatus{};
    if (!up) throw CliError("tunnel_failed", "the tunnel did not come up with that profile");
    co_return co_await status();
  }
  async::detach(MyVPN::connect(encoded));
  co_return CliStatus{.state = "connecting", .protocol = "wireguard", .signedIn = MyAPI::auth()};
}

async::Task<> AppCliControlBackend::disconnect() {
  const ConnectionStatus now = co_await MyVPN::status();
  // Only a tunnel known to be down is refused; a connecting or unknown one still goes on to the
  // disconnect call.
  if (now == ConnectionStatus::disconnected) throw CliError("not_running", "nothing is connected");
  const bool down = co_await MyVPN::disconnect({}, false, app::DisconnectSource::cli);
  if (!down)
    throw CliError("tunnel_failed", "the tunnel did not come down; the app still sees it as up");
}

async::Task<CliStatus> AppCliControlBackend::reconnect() {
  const std::string activeId = MyVPN::activeServiceId;
  if (activeId.empty()) throw CliError("not_running", "there is nothing to reconnect to");
  // Protocol and mode are read before the disconnect, so that the new connection repeats the old
  // one whatever the disconnect changes.
  const VPNProtocolType protocol = selectedProtocol();
  const auto mode = orvix::OrvixCanary::connectionModeFor(activeId);
  // The service is known before the tunnel goes down: signed out, a failing
  // account or a vanished service leave the running tunnel alone.
  const auto list = co_await requireServices_();
  const models::ActiveService service = pickService(list, activeId, activeId);
  const auto alive = alive_;
  (void)co_await MyVPN::disconnect({}, false, app::DisconnectSource::cli);
  const app::ConnectOptions options{.protocol = protocol, .orvixMode = mode, .userInitiated = true};
  const bool up = co_await MyVPN::connectService(service, options);
  if (!*alive) co_return CliStatus{};
  if (!up) throw CliError("tunnel_failed", connectFailureMessage_(service, protocol));
  co_return co_await status();
}

// The first listener starts the watch and the last one to leave ends it. The returned function may
// be called twice, as erase() then finds nothing, and after the backend is gone, as its own copy
// of alive_ stops it.
std::function<void()> AppCliControlBackend::listenStatusChanges(StatusListener listener) {
  const int id = ++nextListener_;
  listeners_[id] = std::move(listener);
  if (listeners_.size() == 1) watch_();
  return [this, id, alive = alive_] {
    if (!*alive) return;
    if (listeners_.erase(id) && listeners_.empty()) unwatch_();
  };
}

void AppCliControlBackend::watch_() {
  watching_ = true;
  // Forgets the status sent in an earlier watch; otherwise a new first listener would hear nothing
  // while the status stayed the same.
  lastStatusJson_.reset();
  revisionListener_ = MyVPN::connectionRevision().addListener(
      [this](const int&) { async::detach(emitIfChanged_()); });
  armPoll_();
}

// Each tick arms the next before it reads the status, so a slow read does not hold up the polling.
// The poll also catches changes that need not come with a connection revision, such as the e-mail
// passing its age limit.
void AppCliControlBackend::armPoll_() {
  pollTimer_ = clock_->schedule(kWatchPeriod, [this] {
    pollTimer_ = 0;
    armPoll_();
    async::detach(emitIfChanged_());
  });
}

void AppCliControlBackend::unwatch_() {
  // Lets the destructor call this after the last listener has already ended the watch.
  if (!watching_) return;
  watching_ = false;
  if (pollTimer_) clock_->cancel(pollTimer_);
  pollTimer_ = 0;
  MyVPN::connectionRevision().removeListener(revisionListener_);
}

// Runs for a revision change and for a tick alike, so two passes may overlap at the wait for
// status(). Comparing with the last text sent keeps them from delivering the same status twice in
// a row.
async::Task<> AppCliControlBackend::emitIfChanged_() {
  if (!watching_) co_return;
  const auto alive = alive_;
  std::optional<CliStatus> now;
  try {
    now = co_await status();
  } catch (...) {
  }
  // The order counts: watching_ is a member and may be read only once *alive has shown that the
  // backend still exists.
  if (!*alive || !watching_) co_return;
  // A copy, since a listener may unsubscribe while it is being called, which would otherwise
  // invalidate the iteration.
  auto snapshot = listeners_;
  if (!now) {
    for (auto& [id, listener] : snapshot)
      if (listener.onError) listener.onError();
    co_return;
  }
  const std::string text = now->toJson().dump();
  if (text == lastStatusJson_) co_return;
  lastStatusJson_ = text;
  // The lookup by id skips a listener that an earlier one in this round has removed.
  for (auto& [id, listener] : snapshot)
    if (listeners_.count(id) && listener.onStatus) listener.onStatus(*now);
}

}  // namespace tolvan::services
