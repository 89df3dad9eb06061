// A service's full configuration for one protocol (from the configuration
// cache, else downloaded within 25 s, identical downloads merged), and the
// catalogue of protocols the backend offers.

#include <QTimer>

#include "platform/async/completer.h"

#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/service_configuration_cache.h"

namespace tolvan::services {

using http::HttpError;
using http::Json;
using Config = DataOrFailure<models::ActiveService>;

namespace {

// Answer for a caller whose guard turned false: the account scope, the configuration generation or
// the caller's own condition changed while the request ran. It uses the expected variant and a
// code of its own, so it can be told apart from a timeout or a backend failure.
Config configurationSuperseded() {
  return Config::expected(tr(QStringLiteral("unauthorized_please_try_again")),
                          QStringLiteral("configuration_superseded"));
}

// The deadline cancelled the download while the guard held, else the guard turned false.
Config stopped(const Guard& guard) {
  // The guard is asked first because both can have happened: if the deadline passed and the
  // account changed as well, the answer is superseded, not a timeout.
  return guard() ? Config::failure(tr(QStringLiteral("server_response_timeout_please_try_again")),
                                   {}, QStringLiteral("configuration_timeout"))
                 : configurationSuperseded();
}

// Decides whether a configuration request may still deliver. The scope must be current, the
// generation must equal the one taken at the start, and the caller's condition must hold, where an
// empty isCurrent counts as true. A request begun at generation 4 is refused while the static
// counter stands at 5.
struct ConfigurationGuard {
  ScopePtr scope;
  int generation;
  Guard isCurrent;
  bool operator()() const {
    return scope->isCurrent() && MyAPI::configurationGeneration == generation &&
           (!isCurrent || isCurrent());
  }
};

// Adds the deadline to the caller's guard for steps handed to others: the token refresh and the
// cache write. The shared token stays valid even if a copy of this guard outlives the download.
struct GuardAndLive {
  Guard guard;
  std::shared_ptr<http::CancelToken> token;
  bool operator()() const { return guard() && !token->isCancelled(); }
};

// The answer must be the full configuration of the requested service with the protocol's
// artefacts.
std::optional<models::ActiveService> matchingConfiguration(const Json& body,
                                                           const models::ActiveService& service,
                                                           const QString& protocol) {
  // The object test must come first, since value() on an array or a string throws a type error of
  // its own. A missing status reads as null, which is not "success", so it is refused too.
  if (!body.is_object() || body.value("status", Json()) != "success" || !body.contains("data") ||
      !body["data"].is_object())
    throw FormatError("Invalid configuration response");
  auto fresh = models::ActiveService::fromJson(models::Json(body["data"]));
  // A summary, another service's id, or a missing or empty version is refused even under a
  // successful envelope. The throw happens before the cache write, so such an answer is neither
  // stored nor returned.
  const bool matches =
      fresh && fresh->id == service.id && !fresh->configurationSummary &&
      fresh->configurationVersion && !fresh->configurationVersion->empty() &&
      std::any_of(fresh->protocols.begin(), fresh->protocols.end(), [&](const auto& p) {
        return p.identifier() == protocol.toStdString() && !p.effectiveArtefacts().empty();
      });
  if (!matches) throw FormatError("Mismatched configuration response");
  return fresh;
}

}  // namespace

// Runs the loop at most twice: a first 401 leads to a token refresh and one repeat, anything else
// ends it. One deadline covers the whole sequence, so if the first pass and the refresh use 20 of
// the 25 seconds, the repeat has 5 left.
async::Task<Config> MyAPI::loadServiceConfiguration(models::ActiveService service, QString protocol,
                                                    bool includeQr, ScopePtr scope, QString owner,
                                                    Guard guard) {
  if (!guard()) co_return configurationSuperseded();
  auto token = std::make_shared<http::CancelToken>();
  // The timer is a local of the coroutine: it lives across the waits, and leaving the method
  // destroys it, so no late cancel follows.
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, token.get(),
                   [token] { token->cancel(QStringLiteral("configuration deadline")); });
  deadline.start(configurationDeadline);
  std::map<QString, QString> query{{QStringLiteral("protocol"), protocol}};
  if (includeQr) query[QStringLiteral("include_qr")] = QStringLiteral("1");
  const QUrl url = http::withQueryParameters(
      QUrl(servicesUrl(QString::fromStdString(service.id), QStringLiteral("/configuration"))),
      query);
  bool retried = false;
  std::optional<HttpError> failure;
  std::exception_ptr other;
  while (guard() && !token->isCancelled()) {
    http::RequestPtr options = service.isFree()
                                   ? freeAwareAccountOptions(scope, guard)
                                   : accountOptions(scope, nullptr, nullptr, nullptr, guard);
    if (!retried) options->extra.set(extras::authRetryable, true);
    options->cancelToken = token;
    options->maxResponseBytes = configurationMaxBytes;
    options->method = QStringLiteral("GET");
    options->url = url;
    std::optional<http::Response> reply;
    try {
      reply = co_await client().fetch(options);
    } catch (const HttpError& e) {
      // co_await is not allowed inside a catch handler, so the error is copied out and the refresh
      // is awaited after the try block.
      failure = e;
    } catch (...) {
      other = std::current_exception();
    }
    if (other) break;
    if (failure) {
      // A cancelled download can surface as an error too, so the cause is checked before the
      // response; a deadline would otherwise be reported as a failed request.
      if (!guard() || token->isCancelled()) co_return stopped(guard);
      const auto& r = failure->response();
      if (!r || r->statusCode != 401 || retried) break;
      const GuardPtr liveGuard = std::make_shared<const Guard>(GuardAndLive{guard, token});
      const RefreshResult refreshed = co_await refreshAfter401(failure->request().get(), liveGuard);
      if (!guard() || token->isCancelled()) co_return stopped(guard);
      // After a failed refresh the error stays set, so the code below the loop reports the first
      // refusal as configuration_401.
      if (!refreshed->isSuccess()) {
        finishDeferredAuthError(&*failure, nullptr);
        break;
      }
      retried = true;
      // Without this reset the next pass would find the old error even after a good reply.
      failure.reset();
      continue;
    }
    if (!guard() || token->isCancelled()) co_return stopped(guard);
    std::optional<models::ActiveService> fresh;
    try {
      fresh = matchingConfiguration(reply->data, service, protocol);
    } catch (...) {
      other = std::current_exception();
      break;
    }
    // Named, not a temporary inside the co_await: g++ 12 destroys such a temporary twice.
    const Guard live = GuardAndLive{guard, token};
    // The account can change or the deadline pass during this wait, so the cache gets the combined
    // guard and the same two conditions are checked again before the result is handed out.
    co_await ServiceConfigurationCache::instance().put(owner.toStdString(), *fresh,
                                                       protocol.toStdString(), includeQr, live);
    if (!guard() || token->isCancelled()) co_return stopped(guard);
    co_return Config::success(std::move(*fresh));
  }
  // A lost guard outranks a stored error, so an account change is not shown as a server failure.
  // With neither error set, the loop ended on the cancelled token and the last line reports the
  // timeout.
  if (!guard()) co_return configurationSuperseded();
  if (failure) {
    const auto& r = failure->response();
    // The code carries the HTTP status if there was a response, such as configuration_503, else
    // the name of the error kind.
    const QString code = QStringLiteral("configuration_") +
                         (r ? QString::number(r->statusCode)
                            : QString::fromLatin1(http::errorKindName(failure->kind())));
    co_return Config::failure(formatErrorForUser(std::make_exception_ptr(*failure)), *failure,
                              code);
  }
  if (other)
    co_return Config::failure(tr(QStringLiteral("services_invalid_response")), {},
                              QStringLiteral("configuration_invalid_response"));
  co_return stopped(guard);
}

async::Task<Config> MyAPI::getServiceConfiguration(models::ActiveService service, QString protocol,
                                                   ScopePtr accountScope, bool includeQr,
                                                   Guard isCurrent) {
  // Only calls without a scope or condition of their own are merged. The download runs under its
  // first caller's guard, so a private condition turning false would otherwise end it for the
  // others as well.
  const bool shared = !accountScope && !isCurrent;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = ConfigurationGuard{scope, configurationGeneration, isCurrent};
  // Without the summary flag the service is already complete and is returned as it came, with no
  // cache lookup or download.
  if (!service.configurationSummary) {
    if ((!accountScope || accountScope->isCurrent()) && (!isCurrent || isCurrent()))
      co_return Config::success(std::move(service));
    co_return configurationSuperseded();
  }
  if (!guard()) co_return configurationSuperseded();
  auto cached = co_await ServiceConfigurationCache::instance().get(
      scope->owner.toStdString(), service, protocol.toStdString(), includeQr, guard);
  if (!guard()) co_return configurationSuperseded();
  if (cached) co_return Config::success(std::move(*cached));

  // Whatever can change the answer belongs in the key; a field left out would let two different
  // requests share one result. An example is [7,4,"u1","s9","v2","wireguard",true]. JSON quoting
  // keeps neighbouring values from running together.
  Json key = Json::array(
      {scope->expectedAccountRevision, configurationGeneration, scope->owner.toStdString()});
  // An empty owner cannot tell two sessions apart, so the access token, or null, is added to the
  // key.
  if (scope->owner.isEmpty())
    key.push_back(scope->accessToken ? Json(scope->accessToken->toStdString()) : Json());
  key.push_back(service.id);
  key.push_back(service.configurationVersion ? Json(*service.configurationVersion) : Json());
  key.push_back(protocol.toStdString());
  key.push_back(includeQr);
  const QString requestKey = QString::fromStdString(key.dump());

  // A shared download's first caller runs it; later callers wait for its result.
  if (shared) {
    auto it = configurationRequests_.find(requestKey);
    if (it != configurationRequests_.end()) {
      // The copied pointer keeps the entry alive after the first caller has removed it from the
      // map.
      const auto entry = it->second;
      const auto done = async::Completer<>::create();
      entry->waiters.push_back(done);
      co_await *done;
      if (entry->error) std::rethrow_exception(entry->error);
      // The waiter asks its own guard, since its scope was captured separately from the first
      // caller's.
      if (!guard()) co_return configurationSuperseded();
      co_return *entry->result;
    }
  }
  const auto entry = std::make_shared<ConfigurationRequest>();
  // No co_await lies between the failed lookup and this insert, so the entry is in place before
  // the download first suspends.
  if (shared) configurationRequests_[requestKey] = entry;
  Config result;
  try {
    result =
        co_await loadServiceConfiguration(service, protocol, includeQr, scope, scope->owner, guard);
    entry->result = result;
  } catch (...) {
    // Stored instead of passed on at once: the entry must first leave the map and the waiters must
    // be woken, or they would wait without end. The error is then rethrown to them and to this
    // caller.
    entry->error = std::current_exception();
  }
  if (shared) {
    auto it = configurationRequests_.find(requestKey);
    // Removal comes before the wake-up, so no new caller can join a finished entry or add to the
    // waiters while they are walked. The pointer comparison spares an entry that another request
    // has put under the same key.
    if (it != configurationRequests_.end() && it->second == entry) configurationRequests_.erase(it);
  }
  for (const auto& w : entry->waiters) w->complete();
  if (entry->error) std::rethrow_exception(entry->error);
  if (!guard()) co_return configurationSuperseded();
  co_return result;
}

async::Task<DataOrFailure<models::VpnProtocolCatalog>> MyAPI::getProtocolCatalog() {
  using Result = DataOrFailure<models::VpnProtocolCatalog>;
  const bool native = co_await orvix::OrvixVPNProtocol::nativeAvailable();
  auto options = std::make_shared<http::RequestOptions>();
  if (native)
    options->headers.set(QStringLiteral("X-Tolvan-Orvix-Wire-Version"), QStringLiteral("1"));
  try {
    const http::Response reply =
        co_await client().get(ApiEndpoint::current() + QStringLiteral("/protocols"), options);
    if (passesEnvelope(reply, Json::value_t::object))
      co_return Result::success(models::VpnProtocolCatalog::fromJson(reply.data["data"]));
    co_return Result::failure(replyFailureText(reply.data));
  } catch (const HttpError& e) {
    // Zero stands for an error without a response. A 404 is not treated as a failure: the built-in
    // catalogue takes the place of the missing one.
    const int status = e.response() ? e.response()->statusCode : 0;
    if (status == 404) co_return Result::success(builtInProtocolCatalog());
    if (status) co_return Result::failure(getErrorMessage(status), e);
    co_return Result::failure(QString::fromUtf8(e.what()), e);
  } catch (const std::exception& e) {
    co_return Result::failure(QString::fromUtf8(e.what()));
  }
}

// Fallback for a backend that answers 404 for the catalogue. It offers WireGuard alone, marked
// available, orderable and natively connectable, so callers get the same type as from a download.
models::VpnProtocolCatalog MyAPI::builtInProtocolCatalog() {
  models::VpnProtocolDefinition wireguard;
  wireguard.id = "wireguard";
  wireguard.displayName = "WireGuard";
  wireguard.artifactProtocol = "wireguard";
  wireguard.available = true;
  wireguard.orderable = true;
  wireguard.nativeConnect = true;
  wireguard.securityStatus = "supported";
  return models::VpnProtocolCatalog{"wireguard", {wireguard}};
}

}  // namespace tolvan::services
