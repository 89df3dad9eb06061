/*
 * Turns one request line into one backend operation and sends the outcome back through the
 * connection's send function. handleLine parses the line and turns failures into replies, dispatch
 * picks the operation and sends the ok reply, and subscribe takes over for `events`, which gets
 * status events instead. A request holds its own shared pointers to the backend and the connection
 * record, so the router may go away while it is suspended. close() sets the record's closed flag
 * before cancelling, and subscribe reads that flag after its wait and before it registers.
 */
#include "app/services/cli_control_router.h"

#include <QDebug>
#include <QString>
#include <typeinfo>

#include "app/services/client_identity.h"
#include "app/services/orvix/orvix_canary.h"
#include "app/utils/app_errors.h"

namespace tolvan::services {

// Kept by shared pointer: the router's map drops it on close, while requests still suspended keep
// `send` and `closed` usable until they end. `subscriptions` maps the id of an `events` request to
// the function that cancels its listener.
struct CliControlRouter::Connection {
  std::int64_t number = 0;
  Send send;
  bool closed = false;
  std::map<std::string, std::function<void()>> subscriptions;

  void cancelAll() {
    // The map is moved out first, so a cancel that reaches back into `subscriptions` cannot
    // disturb the loop. clear() is needed because a moved-from map has no specified content.
    auto cancels = std::move(subscriptions);
    subscriptions.clear();
    for (auto& [id, cancel] : cancels) cancel();
  }
};

namespace {

// Methods the protocol knows and this app refuses, with why.
const std::map<std::string, std::string>& refusals() {
  static const std::string routesLive =
      "routes cannot be changed while connected; the app's service owns the routing table "
      "of a live tunnel";
  static const std::string ownStore =
      "the app keeps its settings in its own store, not in the CLI's configuration file; change "
      "them in the app's settings screen";
  // A method listed here is answered with not_supported by refuse(), any other unhandled name with
  // unknown_method. The two shared texts are declared above the table because building it copies
  // them.
  static const std::map<std::string, std::string> table = {
      {"auth.login",
       "the TolvanVPN app holds its own account session and will not take one over the control "
       "channel; sign in from the app window instead"},
      {"auth.logout",
       "signing out is done in the app's settings, not from the control channel: it must not be "
       "possible to sign the app out from under the person using it"},
      {"profile.show",
       "a profile carries the VPN's private keys; the app does not hand them out over the "
       "control channel. Ask the account directly with `tolvanvpn list --json`"},
      {"routes.list",
       "the app's service installs and removes the tunnel's routes itself and "
       "keeps no table the control channel can read"},
      {"routes.add", routesLive},
      {"routes.remove", routesLive},
      {"config.get", ownStore},
      {"config.set", ownStore},
      {"logs",
       "the app keeps no log the control channel can serve, and it never records what comes over "
       "this channel -- requests carry tokens and whole VPN profiles"},
  };
  return table;
}

// Built outside the coroutines: g++ 12 cannot keep brace lists of literals
// in a coroutine frame.
CliJson versionData() {
  CliJson data = CliJson::object();
  data["protocol"] = 1;
  data["daemon"] = ClientIdentity::version.toStdString();
  // Local facts: the program runs on Linux here (the wire keeps its words).
  data["platform"] = "linux";
  data["privileged"] = true;
  return data;
}

CliJson oneMember(const char* key, CliJson value) {
  CliJson data = CliJson::object();
  data[key] = std::move(value);
  return data;
}

}  // namespace

CliControlRouter::CliControlRouter(std::shared_ptr<CliControlBackend> backend)
    : backend_(std::move(backend)) {}

CliControlRouter::~CliControlRouter() {
  closeAll();
}

void CliControlRouter::open(std::int64_t connection, Send send) {
  // Cancels what an earlier connection left under this number. A request of that one still waiting
  // holds the old record, now closed, and cannot subscribe on the new one.
  close(connection);
  auto record = std::make_shared<Connection>();
  record->number = connection;
  record->send = std::move(send);
  connections_[connection] = std::move(record);
}

void CliControlRouter::close(std::int64_t connection) {
  const auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  const std::shared_ptr<Connection> record = it->second;
  // Out of the map before the cancels run, so a nested close() of the same number returns at once
  // and isOpen() is already false. The local pointer keeps the record alive through cancelAll().
  connections_.erase(it);
  record->closed = true;
  record->cancelAll();
}

void CliControlRouter::closeAll() {
  // close() erases from connections_, so the numbers are copied before the first erase.
  std::vector<std::int64_t> numbers;
  for (const auto& [number, record] : connections_) numbers.push_back(number);
  for (const std::int64_t number : numbers) close(number);
}

async::Task<> CliControlRouter::handleLine(std::int64_t connection, std::string line) {
  const auto it = connections_.find(connection);
  if (it == connections_.end()) co_return;
  // From here on nothing of `this` is touched: the server may drop the router
  // while a request waits.
  const std::shared_ptr<Connection> record = it->second;
  const std::shared_ptr<CliControlBackend> backend = backend_;
  std::optional<CliRequest> request = CliRequest::tryParse(line);
  if (!request) {
    record->send(CliResponse::failure("", "bad_request", kCliNotJson));
    co_return;
  }
  // Copied because the request is moved into dispatch, and the failure replies below still need
  // both.
  const std::string id = request->id;
  const std::string method = request->method;
  std::optional<CliError> refused;
  bool failed = false;
  try {
    co_await dispatch(backend, record, std::move(*request));
  } catch (const CliError& error) {
    refused = error;
  } catch (const std::exception&) {
    // The error's kind only: its text may quote the request.
    qDebug().noquote() << QString::fromStdString(
        "[cli] " + method + " failed: " + app::errorTypeName(std::current_exception()));
    failed = true;
  } catch (...) {
    qDebug().noquote() << QString::fromStdString("[cli] " + method + " failed: unknown");
    failed = true;
  }
  if (refused) record->send(CliResponse::failure(id, refused->code(), refused->message()));
  if (failed)
    record->send(CliResponse::failure(id, "internal_error",
                                      "the TolvanVPN app could not complete " + method));
}

async::Task<> CliControlRouter::dispatch(std::shared_ptr<CliControlBackend> backend,
                                         std::shared_ptr<Connection> connection,
                                         CliRequest request) {
  // References into the by-value parameter, which lives in the coroutine frame, so they stay valid
  // across each co_await.
  const std::string& m = request.method;
  const std::string& id = request.id;
  CliJson data;
  if (m == "version") {
    data = versionData();
  } else if (m == "status") {
    data = (co_await backend->status()).toJson();
  } else if (m == "auth.status") {
    data = (co_await backend->account()).toJson();
  } else if (m == "services.list" || m == "services.refresh") {
    data = cliJsonList(co_await backend->services());
  } else if (m == "protocols.list") {
    data = cliJsonList(co_await backend->protocols());
  } else if (m == "connect") {
    data = (co_await backend->connect(readConnectParams(request))).toJson();
  } else if (m == "disconnect") {
    co_await backend->disconnect();
    data = oneMember("disconnected", true);
  } else if (m == "reconnect") {
    data = (co_await backend->reconnect()).toJson();
  } else if (m == "devices.list") {
    data = cliJsonList(co_await backend->devices());
  } else if (m == "devices.revoke") {
    // A missing, null or unreadable id and values below 1 all give bad_request before the backend
    // is asked; the text "0x1F" is accepted as 31.
    const std::optional<std::int64_t> device = request.optionalInt("id");
    if (!device || *device < 1)
      throw CliError("bad_request",
                     "give the id of the device to sign out (see `tolvanvpn devices`)");
    co_await backend->revokeDevice(*device);
    data = oneMember("signed_out", true);
  } else if (m == "devices.revoke-others") {
    data = oneMember("revoked", co_await backend->revokeOtherDevices());
  } else if (m == "events") {
    co_await subscribe(std::move(backend), std::move(connection), id);
    co_return;
  } else {
    refuse(m);
  }
  connection->send(CliResponse::ok(id, data));
}

async::Task<> CliControlRouter::subscribe(std::shared_ptr<CliControlBackend> backend,
                                          std::shared_ptr<Connection> connection, std::string id) {
  // The old listener is cancelled before the wait, so it sends nothing more under this id. An
  // empty id is a key like the others: a second `events` without an id replaces the first.
  if (auto old = connection->subscriptions.extract(id)) old.mapped()();
  const CliStatus now = co_await backend->status();
  connection->send(CliResponse::event(id, now.toJson()));
  // A connection that closed meanwhile, or a newer request under this id,
  // takes no subscription from this one.
  if (connection->closed || connection->subscriptions.count(id)) co_return;
  // Weak, because the record itself stores the cancel function; a strong pointer in the listener
  // could make the two keep each other alive.
  const std::weak_ptr<Connection> weak = connection;
  auto cancelled = std::make_shared<bool>(false);
  // Filled only once listenStatusChanges returns, yet onError needs it. The shared holder lets the
  // listener be built first, and the emptiness test covers an onError that comes before then.
  auto stop = std::make_shared<std::function<void()>>();
  CliControlBackend::StatusListener listener;
  listener.onStatus = [weak, id, cancelled](const CliStatus& status) {
    if (*cancelled) return;
    if (const auto record = weak.lock()) record->send(CliResponse::event(id, status.toJson()));
  };
  // A failing stream ends this subscription without a word to the client.
  listener.onError = [weak, id, cancelled, stop] {
    if (*cancelled) return;
    *cancelled = true;
    if (const auto record = weak.lock()) {
      // Erased without being called: the flag is already set and the stop follows below.
      const auto it = record->subscriptions.find(id);
      if (it != record->subscriptions.end()) record->subscriptions.erase(it);
    }
    if (*stop) (*stop)();
  };
  *stop = backend->listenStatusChanges(std::move(listener));
  // The flag is set before the stream is stopped, so a status arriving during or after the stop is
  // not sent. Whichever of onError and this function comes first does the stopping; the other then
  // finds the flag set.
  connection->subscriptions[id] = [cancelled, stop] {
    if (!*cancelled) {
      *cancelled = true;
      if (*stop) (*stop)();
    }
  };
}

void CliControlRouter::refuse(const std::string& method) {
  const auto& table = refusals();
  if (const auto it = table.find(method); it != table.end())
    throw CliError("not_supported", it->second);
  throw CliError("unknown_method", "the TolvanVPN app does not know the method \"" + method + "\"");
}

CliConnectRequest CliControlRouter::readConnectParams(const CliRequest& request) {
  // The first refused parameter decides the message: with both dns and mtu given, the client hears
  // about dns. Blank list elements do not count.
  if (!request.stringList("dns").empty())
    throw CliError("not_supported",
                   "dns: the app takes the tunnel DNS from the profile the server issued "
                   "and sets it on the adapter itself; it cannot be overridden per connection");
  if (!request.stringList("routes").empty() || !request.stringList("exclude_routes").empty())
    throw CliError("not_supported",
                   "routes: the app installs the tunnel's routes itself; per-connection "
                   "routes are not wired up on this platform");
  // Zero counts as not given; 1400 is refused.
  if (const auto mtu = request.optionalInt("mtu"); mtu && *mtu != 0)
    throw CliError("not_supported",
                   "mtu: the MTU comes from the profile and is not settable per connection");
  // Presence is tested, not the value: a JSON false is refused like true, while a missing key or
  // the text "true" passes. The same holds for kill_switch below.
  if (request.optionalBool("ipv6"))
    throw CliError("not_supported",
                   "ipv6: whether a VPN carries IPv6 is a per-VPN server setting, "
                   "changed in the app's IP-family settings, not per connection");
  if (request.optionalBool("kill_switch"))
    throw CliError("not_supported",
                   "kill_switch: Connect On Demand is an Apple-only setting in this app; "
                   "it cannot be set per connection");
  CliConnectRequest out;
  out.configText = request.optionalString("config_text");
  // With config_text present, config_file is ignored rather than refused.
  if (request.optionalString("config_file") && !out.configText)
    throw CliError("not_supported",
                   "config_file: send the profile as config_text; this app does not read files a "
                   "client names");
  if (const auto asked = request.optionalString("orvix_mode")) {
    out.orvixMode = orvix::OrvixCanary::modeFromCli(QString::fromStdString(*asked));
    if (!out.orvixMode)
      throw CliError("bad_request", "unknown ORVIX mode \"" + *asked + "\" (auto, u1, u2)");
  }
  out.service = request.optionalString("service");
  out.protocol = request.optionalString("protocol");
  out.wait = request.optionalBool("wait").value_or(false);
  return out;
}

}  // namespace tolvan::services
