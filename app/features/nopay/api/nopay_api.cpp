#include "app/features/nopay/api/nopay_api.h"

#include <qcoro/qcorotimer.h>

#include <algorithm>

#include "app/features/nopay/events/nopay_feed.h"
#include "platform/async/timeout.h"

namespace tolvan::nopay {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

milliseconds toMs(Micros m) {
  return std::chrono::duration_cast<milliseconds>(m);
}

async::Task<> realDelay(milliseconds ms) {
  co_await QCoro::sleepFor(ms);
}

}  // namespace

QString wireWord(NopayHeartbeatPhase v) {
  static const char* const w[] = {"beat", "pause_start", "pause_end"};
  return QLatin1String(w[int(v)]);
}
QString wireWord(NopayStopReason v) {
  static const char* const w[] = {"cancel_pick", "paid", "signed_in_existing"};
  return QLatin1String(w[int(v)]);
}
QString wireWord(NopayPauseCause v) {
  static const char* const w[] = {"checkout", "signin"};
  return QLatin1String(w[int(v)]);
}

NopayClientInfo NopayClientInfo::make(QString version, QString installChannel, QString language,
                                      QString osVersion) {
  NopayClientInfo i;
  i.version = std::move(version);
  i.installChannel = std::move(installChannel);
  i.language = std::move(language);
  i.osVersion = nopayClipBytes(osVersion, 32);
  return i;
}

std::int64_t NopayClientInfo::parseBuild(const QString& text) {
  const qsizetype plus = text.indexOf(QLatin1Char('+'));
  if (plus < 0) return 0;
  bool ok = false;
  const qlonglong v = text.mid(plus + 1).toLongLong(&ok);
  return ok ? v : 0;
}

NopayApi::NopayApi(NopayHttp& http, NopayEndpoints endpoints, NopayClientInfo info,
                   NopayClock& clock, CredentialsProvider credentials, TokenProvider accessToken,
                   Delay delay)
    : http_(http),
      endpoints_(std::move(endpoints)),
      info_(std::move(info)),
      clock_(clock),
      credentials_(std::move(credentials)),
      accessToken_(std::move(accessToken)),
      delay_(delay ? std::move(delay) : Delay(realDelay)),
      race_(http, clock, 5s) {}

milliseconds NopayApi::rateLimitBackoff(int n, std::optional<std::chrono::seconds> retryAfter) {
  const milliseconds base =
      std::min<milliseconds>(std::chrono::seconds(1 << (std::min(n, 5) + 1)), 60s);
  milliseconds wait = base;
  if (retryAfter) wait = std::max<milliseconds>(wait, *retryAfter);
  return std::min<milliseconds>(wait, 60s);
}

async::Task<std::map<QString, QString>> NopayApi::headers(HeaderSpec spec) {
  std::map<QString, QString> h;
  h[QStringLiteral("Accept")] = QStringLiteral("application/json");
  h[QStringLiteral("X-Client-Platform")] = QStringLiteral("windows");
  if (!info_.version.isEmpty()) h[QStringLiteral("X-Client-Version")] = info_.version;
  if (!info_.installChannel.isEmpty()) h[QStringLiteral("X-Client-Install")] = info_.installChannel;
  if (!info_.language.isEmpty()) h[QStringLiteral("Accept-Language")] = info_.language;
  if (spec.store && info_.storeHeaders) {
    try {
      const auto store = co_await async::timeout(info_.storeHeaders(), 2s);
      for (const auto& [k, v] : store) h[k] = v;
    } catch (...) {
    }
  }
  if (spec.trial != Presence::off) {
    const auto creds = credentials_ ? credentials_() : std::nullopt;
    if (creds)
      h[QStringLiteral("X-Nopay-Trial")] = creds->headerValue();
    else if (spec.trial == Presence::required)
      throw NopayError(NopayErrorCode::unauthorized);
  }
  if (spec.auth && accessToken_) {
    const auto token = accessToken_();
    if (token && !token->isEmpty()) h[QStringLiteral("Authorization")] = "Bearer " + *token;
  }
  if (spec.identity) h[QStringLiteral("X-Nopay-Device-Key")] = spec.identity->deviceKey;
  co_return h;
}

async::Task<NopayRaceResult> NopayApi::raceExcluding(std::set<QString> excluded) {
  std::vector<NopayBase> bases;
  for (const auto& b : endpoints_.candidates())
    if (!excluded.count(b.url)) bases.push_back(b);
  NopayRaceResult result = co_await race_.run(std::move(bases));
  if (result.winner) {
    lastWinner_ = result.winner;
    lastWinnerAt_ = clock_.monotonic();
  }
  co_return result;
}

async::Task<NopayRaceResult> NopayApi::raceBases() {
  return raceExcluding({});
}

async::Task<NopayBase> NopayApi::chooseBase() {
  if (lastWinner_ && clock_.monotonic() - lastWinnerAt_ < kBaseReuse) co_return *lastWinner_;
  // Named: g++ 12 mishandles braced temporaries inside a co_await.
  std::set<QString> none;
  const NopayRaceResult result = co_await raceExcluding(std::move(none));
  if (result.winner) co_return *result.winner;
  const bool allTimedOut =
      !result.attempts.empty() &&
      std::all_of(result.attempts.begin(), result.attempts.end(),
                  [](const NopayRaceAttempt& a) { return a.errCode == QStringLiteral("timeout"); });
  throw NopayError(allTimedOut ? NopayErrorCode::timeout : NopayErrorCode::network);
}

async::Task<NopayApi::RoundTrip> NopayApi::roundTrip(const CallSpec& spec,
                                                     std::optional<Micros> budgetLeft) {
  const Micros started = clock_.monotonic();
  NopayBase base = co_await chooseBase();
  std::set<QString> failed;
  int resends = 0;
  const int limit = spec.window ? 2 : 1;
  for (;;) {
    milliseconds timeout = spec.timeout;
    std::optional<Micros> left;
    if (budgetLeft) {
      left = *budgetLeft - (clock_.monotonic() - started);
      if (left->count() <= 0) throw NopayError(NopayErrorCode::timeout);
      timeout = std::min(timeout, std::chrono::ceil<milliseconds>(*left));
    }
    NopayHttpRequest request;
    request.method = spec.method;
    request.baseUrl = base.url;
    request.path = spec.path;
    request.query = spec.query;
    request.body = spec.body;
    request.timeout = timeout;
    request.headers = spec.headers;
    if (spec.via) request.headers[QStringLiteral("X-Nopay-Api-Via")] = wireWord(base.via);
    const Micros sent = clock_.monotonic();
    std::optional<NopayErrorCode> resendWith;
    try {
      NopayHttpResponse response = co_await http_.send(std::move(request));
      co_return RoundTrip{resends > 0, std::move(response), clock_.monotonic() - sent};
    } catch (const NopayTransportException& e) {
      failed.insert(base.url);
      if (lastWinner_ && lastWinner_->url == base.url) lastWinner_.reset();
      if (e.kind == NopayTransportKind::pin) throw NopayError(NopayErrorCode::doorPinMismatch);
      const NopayErrorCode code =
          e.kind == NopayTransportKind::timeout ? NopayErrorCode::timeout : NopayErrorCode::network;
      if (resends >= limit) throw NopayError(code);
      if (budgetLeft) {
        const Micros nowLeft = *budgetLeft - (clock_.monotonic() - started);
        if (nowLeft <= spec.window.value_or(5s) + 1s) throw NopayError(code);
      }
      resendWith = code;  // the race below cannot be awaited inside the handler
    }
    std::set<QString> excluded = failed;
    const NopayRaceResult again = co_await raceExcluding(std::move(excluded));
    if (!again.winner) throw NopayError(*resendWith);
    base = *again.winner;
    ++resends;
  }
}

void NopayApi::observeServerTime(const Json& data, Micros rtt) {
  std::optional<QString> text = jString(data, "server_now");
  if (!text) {
    if (const auto st = jObject(data, "status")) text = jString(*st, "server_now");
  }
  if (!text) return;
  if (const auto t = parseTime(*text)) clock_.observe(rtt, *t);
}

async::Task<Json> NopayApi::call(CallSpec spec) {
  const Micros started = clock_.monotonic();
  int rateRetries = 0, busyWaits = 0;
  bool serverRetried = false, resent = false;
  auto budgetLeft = [&]() -> std::optional<Micros> {
    if (!spec.budget) return std::nullopt;
    return Micros(*spec.budget) - (clock_.monotonic() - started);
  };
  for (;;) {
    std::optional<NopayError> error;
    try {
      RoundTrip rt = co_await roundTrip(spec, budgetLeft());
      resent = resent || rt.resent;
      const NopayHttpResponse& r = rt.response;
      if (r.isSuccessEnvelope()) {
        Json data = r.data().value_or(Json::object());
        observeServerTime(data, rt.rtt);
        co_return data;
      }
      if (r.status >= 200 && r.status <= 299 &&
          (!r.body.is_object() || jMember(r.body, "error_code").is_null()))
        error = NopayError(NopayErrorCode::badResponse, r.status);
      else
        error = NopayError::fromResponse(r.body, r.headers, r.status);
    } catch (const NopayError& e) {
      error = e;
    }
    const auto left = budgetLeft();
    if (error->code == NopayErrorCode::rateLimited && rateRetries < spec.rateLimitRetries) {
      const milliseconds wait = rateLimitBackoff(rateRetries, error->retryAfter());
      if (left && *left <= Micros(wait) + 1s) throw *error;
      co_await delay_(wait);
      ++rateRetries;
      continue;
    }
    if (error->code == NopayErrorCode::busy && spec.waitOnBusyAfterResend && resent &&
        busyWaits < 3) {
      milliseconds wait = std::min<milliseconds>(error->retryAfter().value_or(2s), 2s);
      if (left) {
        if (*left <= 500ms) throw *error;
        wait = std::min(wait, toMs(*left - 500ms));
      }
      co_await delay_(wait);
      ++busyWaits;
      continue;
    }
    if (error->code == NopayErrorCode::serverError && spec.serverErrorRetry && !serverRetried) {
      if (left && *left <= 2s) throw *error;
      co_await delay_(1s);
      serverRetried = true;
      continue;
    }
    throw *error;
  }
}

template <typename T, typename Reader>
T NopayApi::read(const Json& data, Reader reader) {
  try {
    return reader(data);
  } catch (const NopayFormatException& e) {
    throw NopayError(NopayErrorCode::badResponse, std::nullopt, std::nullopt, std::nullopt,
                     e.message());
  }
}

namespace {
TrialStatus statusOf(const Json& data) {
  return TrialStatus::fromJson(nopayObject(jMember(data, "status"), QStringLiteral("status")));
}
}  // namespace

async::Task<NopayOffer> NopayApi::fetchOffer(IdentityProvider identityProvider) {
  auto once = [this](std::optional<NopayDeviceIdentity> identity) -> async::Task<NopayOffer> {
    CallSpec spec;
    HeaderSpec wanted{Presence::off, true, true, identity};
    spec.headers = co_await headers(std::move(wanted));
    spec.path = QStringLiteral("/nopay/offer");
    std::vector<std::pair<QString, QString>> query{
        {QStringLiteral("platform"), QStringLiteral("windows")},
        {QStringLiteral("install"), info_.installChannel},
        {QStringLiteral("build"), QString::number(info_.build())},
        {QStringLiteral("lang"), info_.language}};
    if (identity) {
      query.emplace_back(QStringLiteral("key_kind"), QStringLiteral("analytics_device"));
      query.emplace_back(QStringLiteral("analytics_device_id"), identity->analyticsDeviceId);
    }
    spec.query = query;
    spec.timeout = 5s;
    spec.budget = 12s;
    spec.window = 1s;
    spec.via = true;
    const Json data = co_await call(std::move(spec));
    co_return read<NopayOffer>(data, NopayOffer::fromJson);
  };
  NopayOffer offer = co_await once(std::nullopt);
  if (offer.needsKey() && identityProvider) {
    std::optional<NopayDeviceIdentity> identity = co_await identityProvider();
    offer = co_await once(std::move(identity));
  }
  if (!offer.contractSupported()) throw NopayError(NopayErrorCode::contractMismatch);
  co_return offer;
}

async::Task<NopayStart> NopayApi::start(NopayStartRequest request,
                                        std::optional<NopayDeviceIdentity> identity) {
  CallSpec spec;
  HeaderSpec wanted{Presence::off, true, true, identity};
  spec.headers = co_await headers(std::move(wanted));
  spec.method = QStringLiteral("POST");
  spec.path = QStringLiteral("/nopay/start");
  spec.body = request.toJson();
  spec.timeout = 5s;
  spec.budget = 20s;
  spec.window = 1s;
  spec.via = true;
  spec.waitOnBusyAfterResend = true;
  const Json data = co_await call(std::move(spec));
  NopayStart start = read<NopayStart>(data, NopayStart::fromJson);
  if (!start.contractSupported()) throw NopayError(NopayErrorCode::contractMismatch);
  co_return start;
}

async::Task<NopayConnect> NopayApi::connect(NopayConnectRequest request,
                                            std::optional<milliseconds> timeout) {
  CallSpec spec;
  HeaderSpec wanted{Presence::required, false, false, std::nullopt};
  spec.headers = co_await headers(std::move(wanted));
  if (request.corePortOverride && !request.corePortOverride->isEmpty())
    spec.headers[QStringLiteral("X-Tolvan-Orvix-Port")] = *request.corePortOverride;
  spec.method = QStringLiteral("POST");
  spec.path = QStringLiteral("/nopay/connect");
  spec.body = request.toJson();
  if (timeout) {
    spec.timeout = std::min(*timeout, milliseconds(request.mode == NopayMode::pair ? 7s : 6s));
    spec.budget = *timeout;
    spec.window = 1s;
    spec.waitOnBusyAfterResend = true;
    spec.serverErrorRetry = false;
  } else {
    spec.timeout = 45s;
  }
  const Json data = co_await call(std::move(spec));
  co_return read<NopayConnect>(data, NopayConnect::fromJson);
}

async::Task<NopayConfirm> NopayApi::confirm(NopayConfirmRequest request) {
  CallSpec spec;
  HeaderSpec wanted{Presence::required, false, false, std::nullopt};
  spec.headers = co_await headers(std::move(wanted));
  spec.method = QStringLiteral("POST");
  spec.path = QStringLiteral("/nopay/confirm");
  spec.body = request.toJson();
  spec.timeout = 5s;
  spec.budget = 15s;
  spec.window = 1s;
  spec.waitOnBusyAfterResend = true;
  const Json data = co_await call(std::move(spec));
  co_return read<NopayConfirm>(data, NopayConfirm::fromJson);
}

async::Task<NopaySwitchResult> NopayApi::switchRoute(NopaySwitchRequest request,
                                                     milliseconds timeout) {
  CallSpec spec;
  HeaderSpec wanted{Presence::required, false, false, std::nullopt};
  spec.headers = co_await headers(std::move(wanted));
  spec.method = QStringLiteral("POST");
  spec.path = QStringLiteral("/nopay/switch");
  spec.body = request.toJson();
  spec.timeout = timeout;
  spec.budget = timeout;
  if (request.reason == NopaySwitchReason::user) spec.rateLimitRetries = 0;
  const Json data = co_await call(std::move(spec));
  co_return read<NopaySwitchResult>(data, NopaySwitchResult::fromJson);
}

async::Task<NopayExtend> NopayApi::extend(NopayExtendRequest request) {
  CallSpec spec;
  HeaderSpec wanted{Presence::required, true, false, std::nullopt};
  spec.headers = co_await headers(std::move(wanted));
  spec.method = QStringLiteral("POST");
  spec.path = QStringLiteral("/nopay/extend");
  spec.body = request.toJson();
  spec.timeout = 12s;
  const Json data = co_await call(std::move(spec));
  co_return read<NopayExtend>(data, NopayExtend::fromJson);
}

async::Task<NopayStopResult> NopayApi::stop(NopayStopReason reason) {
  CallSpec spec;
  HeaderSpec wanted{Presence::required, false, false, std::nullopt};
  spec.headers = co_await headers(std::move(wanted));
  spec.method = QStringLiteral("POST");
  spec.path = QStringLiteral("/nopay/stop");
  spec.body = Json{{"reason", s(wireWord(reason))}};
  spec.timeout = 12s;
  const Json data = co_await call(std::move(spec));
  co_return read<NopayStopResult>(data, NopayStopResult::fromJson);
}

async::Task<TrialStatus> NopayApi::status() {
  CallSpec spec;
  HeaderSpec wanted{Presence::required, true, false, std::nullopt};
  spec.headers = co_await headers(std::move(wanted));
  spec.path = QStringLiteral("/nopay/status");
  spec.timeout = 12s;
  const Json data = co_await call(std::move(spec));
  co_return read<TrialStatus>(data, statusOf);
}

async::Task<TrialStatus> NopayApi::heartbeat(NopayHeartbeatPhase phase, NopayPauseCause cause) {
  CallSpec spec;
  HeaderSpec wanted{Presence::required, false, false, std::nullopt};
  spec.headers = co_await headers(std::move(wanted));
  spec.method = QStringLiteral("POST");
  spec.path = QStringLiteral("/nopay/heartbeat");
  spec.body = Json{{"phase", s(wireWord(phase))}, {"cause", s(wireWord(cause))}};
  spec.timeout = 12s;
  const Json data = co_await call(std::move(spec));
  co_return read<TrialStatus>(data, statusOf);
}

async::Task<TrialStatus> NopayApi::endSeen() {
  CallSpec spec;
  HeaderSpec wanted{Presence::required, true, false, std::nullopt};
  spec.headers = co_await headers(std::move(wanted));
  spec.method = QStringLiteral("POST");
  spec.path = QStringLiteral("/nopay/end-seen");
  spec.timeout = 12s;
  const Json data = co_await call(std::move(spec));
  co_return read<TrialStatus>(data, statusOf);
}

async::Task<NopayEventsResult> NopayApi::postEvents(QString deviceId, Json events) {
  CallSpec spec;
  HeaderSpec wanted{Presence::optional, false, false, std::nullopt};
  spec.headers = co_await headers(std::move(wanted));
  spec.method = QStringLiteral("POST");
  spec.path = QStringLiteral("/events");
  spec.body = Json{{"device_id", s(deviceId)}, {"events", std::move(events)}};
  spec.timeout = 10s;
  spec.via = true;
  spec.rateLimitRetries = 0;
  const Json data = co_await call(std::move(spec));
  co_return read<NopayEventsResult>(data, NopayEventsResult::fromJson);
}

async::Task<NopayOffer> NopayObservedApi::fetchOffer(NopayApi::IdentityProvider identity) {
  co_return co_await api_.fetchOffer(std::move(identity));
}
async::Task<NopayStart> NopayObservedApi::start(NopayStartRequest request,
                                                std::optional<NopayDeviceIdentity> identity) {
  NopayStart result = co_await api_.start(std::move(request), std::move(identity));
  feed_.onStart(result);
  co_return result;
}
async::Task<NopayConnect> NopayObservedApi::connect(NopayConnectRequest request,
                                                    std::optional<milliseconds> timeout) {
  NopayConnect result = co_await api_.connect(std::move(request), timeout);
  feed_.onConnect(result);
  co_return result;
}
async::Task<NopayConfirm> NopayObservedApi::confirm(NopayConfirmRequest request) {
  co_return co_await api_.confirm(std::move(request));
}
async::Task<NopaySwitchResult> NopayObservedApi::switchRoute(NopaySwitchRequest request,
                                                             milliseconds timeout) {
  NopaySwitchResult result = co_await api_.switchRoute(std::move(request), timeout);
  feed_.onConnect(result.connect);
  co_return result;
}
async::Task<NopayExtend> NopayObservedApi::extend(NopayExtendRequest request) {
  co_return co_await api_.extend(std::move(request));
}
async::Task<NopayStopResult> NopayObservedApi::stop(NopayStopReason reason) {
  co_return co_await api_.stop(reason);
}
async::Task<TrialStatus> NopayObservedApi::status() {
  co_return co_await api_.status();
}
async::Task<TrialStatus> NopayObservedApi::heartbeat(NopayHeartbeatPhase phase,
                                                     NopayPauseCause cause) {
  co_return co_await api_.heartbeat(phase, cause);
}
async::Task<TrialStatus> NopayObservedApi::endSeen() {
  co_return co_await api_.endSeen();
}
async::Task<NopayEventsResult> NopayObservedApi::postEvents(QString deviceId, Json events) {
  co_return co_await api_.postEvents(std::move(deviceId), std::move(events));
}
async::Task<NopayRaceResult> NopayObservedApi::raceBases() {
  co_return co_await api_.raceBases();
}

}  // namespace tolvan::nopay
