/*
 * Measures latency and download speed against a leased test point and reports the outcome as one
 * event. `SpeedTestRunner::run` reserves the point, checks the reply with `SpeedGrant::parse`,
 * pings, downloads, closes the transport, gives the lease back and only then builds and records
 * the properties. Steps end the run early by throwing, and one place after the steps turns the
 * exception into a result and a reason. `TunnelSpeedTransport` does the network work, and `cancel`
 * reaches a running test through the shared flag, token and transport.
 */
#include "app/services/quality/speed_test_runner.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUrlQuery>
#include <algorithm>
#include <cmath>

#include "app/services/http/http_types.h"
#include "app/services/my_api.h"
#include "app/services/quality/quality_props.h"
#include "app/services/speed_recovery.h"
#include "app/services/trial_offer_analytics.h"
#include "platform/async/completer.h"
#include "platform/async/timeout.h"
#include "platform/async/timer.h"

namespace tolvan::services {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// A grant has to state exactly this size (64 MiB), though the download asks only for the smaller
// budget of the request.
constexpr std::int64_t kGrantBytes = 67'108'864;
// Below 256 KiB after the first chunk, a sample is too short to give a speed.
constexpr std::int64_t kMinMeasuredBytes = 262'144;
// Covers everything from the start of `run` to the end of the download; giving the lease back
// comes on top.
constexpr milliseconds kRunCap{15'000};
// Pings stop once only this much of the run is left, so they can use at most the first 9 s.
constexpr milliseconds kDownloadReserve{6'000};
constexpr milliseconds kPingLimit{1'500};
constexpr milliseconds kReleaseLimit{20'000};

// A finished outcome, thrown to the end of the run.
struct Outcome {
  std::string result;
  std::optional<std::string> reason;
};

QSslConfiguration contextOf(const SpeedGrant& grant) {
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // Only the point's own certificate: no system roots.
  tls.setCaCertificates(QSslCertificate::fromData(grant.certificatePem.toUtf8(), QSsl::Pem));
  // A certificate that doesn't verify against the one above fails the handshake.
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  return tls;
}

std::int64_t roundHalfAway(double v) { return static_cast<std::int64_t>(std::llround(v)); }

// Resumes once `done` completes or `limit` passes; true when it completed.
// `sleep` (may be null) stands in for the event loop's timer.
async::Task<bool> raced(std::shared_ptr<async::Completer<bool>> done, milliseconds limit,
                        const std::function<async::Task<>(milliseconds)>* sleep) {
  // The pointer may be set while the function behind it is empty; both cases fall through to the
  // Qt timer.
  if (sleep && *sleep) {
    auto timer = [](std::shared_ptr<async::Completer<bool>> d, async::Task<> wait) -> async::Task<> {
      co_await std::move(wait);
      d->complete(false);
    };
    async::detach(timer(done, (*sleep)(limit)));
  } else {
    // The timer isn't stopped when `done` completes first, so it holds its own reference to the
    // completer.
    async::singleShot(limit, QCoreApplication::instance(), [done] { done->complete(false); });
  }
  co_return co_await *done;
}

}  // namespace

std::string triggerName(SpeedTestTrigger trigger) {
  return trigger == SpeedTestTrigger::agent ? "agent" : "auto";
}

// How much a test may download: 5 MiB on "wifi" or "ethernet" for either trigger, 2 MiB on other
// networks for the agent. An automatic test on another network gets no budget. The names are
// compared exactly, so "WiFi" counts as another network.
std::optional<SpeedTestBudget> SpeedTestBudget::forTrigger(SpeedTestTrigger trigger,
                                                           const QString& network) {
  const bool wide = network == QLatin1String("wifi") || network == QLatin1String("ethernet");
  if (wide) return SpeedTestBudget{5'242'880, kRunCap};
  if (trigger == SpeedTestTrigger::agent) return SpeedTestBudget{2'097'152, kRunCap};
  return std::nullopt;
}

// Accepts 2 to 25 lower-case letters, digits and hyphens, starting with a letter: "de-1" passes,
// "1de" and "DE" don't.
bool SpeedTestRunner::regionMatches(const QString& region) {
  if (region.size() < 2 || region.size() > 25) return false;
  const QChar first = region.at(0);
  if (first < QLatin1Char('a') || first > QLatin1Char('z')) return false;
  for (const QChar c : region)
    if (!((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
          (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-')))
      return false;
  return true;
}

// Accepts a reply only as a whole: one missing, mistyped or unexpected field gives none, and the
// caller then ends the run as "invalid_grant".
std::optional<SpeedGrant> SpeedGrant::parse(const json& reply,
                                            const std::function<bool(qint64)>& hasTime) {
  if (!reply.is_object()) return std::nullopt;
  // `contains` has to come first, because `[]` on a const json object with a missing key is
  // undefined.
  for (const char* key : {"id", "token", "url", "certificate_pem"})
    if (!reply.contains(key) || !reply[key].is_string()) return std::nullopt;
  if (!reply.contains("max_bytes") || !reply["max_bytes"].is_number_integer() ||
      !reply.contains("expires") || !reply["expires"].is_number_integer())
    return std::nullopt;
  const QUrl url(QString::fromStdString(reply["url"].get<std::string>()), QUrl::StrictMode);
  QHostAddress host;
  // The URL has to be a bare origin with a literal IPv4 host and this port. Even a single trailing
  // slash counts as a path and is refused; `download` adds its own path and query later.
  if (!url.isValid() || url.scheme() != QLatin1String("https") || !host.setAddress(url.host()) ||
      host.protocol() != QAbstractSocket::IPv4Protocol || url.port() != 19443 ||
      !url.userInfo().isEmpty() || !url.path(QUrl::FullyEncoded).isEmpty() || url.hasQuery() ||
      url.hasFragment())
    return std::nullopt;
  if (reply["max_bytes"].get<std::int64_t>() != kGrantBytes) return std::nullopt;
  // Without a `hasTime` function the expiry can't be judged, so the grant is refused.
  if (!hasTime || !hasTime(reply["expires"].get<qint64>())) return std::nullopt;
  return SpeedGrant{QString::fromStdString(reply["id"].get<std::string>()),
                    QString::fromStdString(reply["token"].get<std::string>()), url,
                    QString::fromStdString(reply["certificate_pem"].get<std::string>())};
}

// --- The transport.

TunnelSpeedTransport::TunnelSpeedTransport() = default;

TunnelSpeedTransport::~TunnelSpeedTransport() { close(); }

// Ends whatever is in progress and is final: a later `ping` gives none and a later `download`
// throws. The flag is set before the aborts so that waits they wake already see it.
void TunnelSpeedTransport::close() {
  closed_ = true;
  if (reply_) reply_->abort();
  for (QSslSocket* socket : std::as_const(sockets_)) {
    socket->abort();
    socket->deleteLater();
  }
  sockets_.clear();
}

// One round trip to the point, or none when it failed, ran out of time or was closed. The limit
// covers both phases: of 1,500 ms, a handshake of 600 ms leaves 900 ms for the answer. Only the
// second phase is returned as the time.
async::Task<std::optional<std::int64_t>> TunnelSpeedTransport::ping(SpeedGrant grant,
                                                                    milliseconds timeout) {
  if (closed_) co_return std::nullopt;
  QElapsedTimer spent;
  spent.start();
  auto* socket = new QSslSocket;
  // The set lets `close` find the socket while this coroutine is suspended. Removal from it
  // decides which side deletes the socket, so it happens once.
  sockets_.insert(socket);
  // Whatever happens, the socket goes; `close` may have taken it already.
  struct Drop {
    TunnelSpeedTransport* t;
    QSslSocket* s;
    ~Drop() {
      if (t->sockets_.remove(s)) {
        s->abort();
        s->deleteLater();
      }
    }
  } drop{this, socket};
  socket->setSslConfiguration(contextOf(grant));
  // The signals are connected before the connection starts, so an early failure isn't missed.
  auto ready = async::Completer<bool>::create();
  QObject::connect(socket, &QSslSocket::encrypted, socket, [ready] { ready->complete(true); });
  QObject::connect(socket, &QAbstractSocket::errorOccurred, socket,
                   [ready] { ready->complete(false); });
  QObject::connect(socket, &QAbstractSocket::disconnected, socket,
                   [ready] { ready->complete(false); });
  socket->connectToHostEncrypted(grant.url.host(), static_cast<quint16>(grant.url.port()));
  const bool connected = co_await raced(ready, timeout, nullptr);
  if (!connected || closed_) {
    qDebug().noquote() << QStringLiteral("[SpeedTest] ping: no TLS connection: ") + socket->errorString();
    co_return std::nullopt;
  }
  const milliseconds left = timeout - milliseconds(spent.elapsed());
  if (left <= 0ms) co_return std::nullopt;
  // Started after the handshake, which would otherwise add its own round trips to the result.
  QElapsedTimer rtt;
  rtt.start();
  const QString authority = grant.url.host() + QLatin1Char(':') + QString::number(grant.url.port());
  const QByteArray request = "GET /health HTTP/1.1\r\nHost: " + authority.toLatin1() +
                             "\r\nAuthorization: Bearer " + grant.token.toLatin1() +
                             "\r\nConnection: close\r\n\r\n";
  socket->write(request);
  // Pushes the request out now, while the clock is running, instead of leaving it in the write
  // buffer.
  socket->flush();
  // The status line may come split over several reads: up to 12 bytes or the time left.
  auto head = std::make_shared<QByteArray>();
  auto enough = async::Completer<bool>::create();
  const auto take = [socket, head, enough] {
    *head += socket->read(12 - head->size());
    if (head->size() >= 12) enough->complete(true);
  };
  QObject::connect(socket, &QIODevice::readyRead, socket, take);
  QObject::connect(socket, &QAbstractSocket::disconnected, socket,
                   [enough] { enough->complete(false); });
  QObject::connect(socket, &QAbstractSocket::errorOccurred, socket,
                   [enough] { enough->complete(false); });
  // Bytes that are already buffered may not raise `readyRead` again, so they are taken by hand
  // once.
  if (socket->bytesAvailable() > 0) take();
  (void)co_await raced(enough, left, nullptr);
  const qint64 elapsed = rtt.elapsed();
  if (closed_) co_return std::nullopt;
  QObject::disconnect(socket, &QIODevice::readyRead, socket, nullptr);
  // A different status or HTTP version, or a head cut short by the time limit, counts as no
  // answer.
  if (!QString::fromLatin1(*head).startsWith(QLatin1String("HTTP/1.1 200"))) {
    qDebug().noquote() << QStringLiteral("[SpeedTest] ping: no 200 from the point");
    co_return std::nullopt;
  }
  co_return elapsed;
}

// Downloads `bytes` from the point and times what follows the first chunk. Reaching `timeout` is
// not an error: the bytes so far come back, marked as time-capped. Wrong headers, too much data, a
// lost tunnel, a stall or a network error throw instead.
async::Task<SpeedDownload> TunnelSpeedTransport::download(SpeedGrant grant, std::int64_t bytes,
                                                          milliseconds timeout,
                                                          std::function<bool()> alive) {
  if (closed_) throw SpeedAbort("cancelled");
  QElapsedTimer spent;
  spent.start();
  // A new manager has no open connections or cookies to reuse.
  manager_ = std::make_shared<QNetworkAccessManager>();
  QUrl url = grant.url;
  url.setPath(QStringLiteral("/download"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("bytes"), QString::number(bytes));
  url.setQuery(query);
  QNetworkRequest request(url);
  request.setSslConfiguration(contextOf(grant));
  // A redirect isn't followed, so it fails the status check below.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  // Both a stalled connect and a gap between chunks end after 5 s.
  request.setTransferTimeout(5'000);
  request.setRawHeader("authorization", "Bearer " + grant.token.toLatin1());
  // An explicit identity keeps Qt from asking for, and undoing, compression.
  request.setRawHeader("accept-encoding", "identity");

  // Shared by the signal handlers and the code after the wait. `atFirst` holds the size of the
  // first chunk, `checked` tells that the headers were looked at, and `measuredMs` stays -1 until
  // the measured time is fixed.
  struct State {
    SpeedDownload result;
    std::int64_t atFirst = 0;
    bool first = true;
    bool timeUp = false;
    bool checked = false;
    std::exception_ptr failure;
    QElapsedTimer measuring;
    std::int64_t measuredMs = -1;
  };
  auto st = std::make_shared<State>();
  auto finished = async::Completer<bool>::create();
  QNetworkReply* reply = manager_->get(request);
  reply_ = reply;
  // Kept at 1 ms or more, since a negative interval is not valid for the timer.
  const milliseconds left = std::max(timeout - milliseconds(spent.elapsed()), 1ms);
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, reply, [st, reply] {
    st->timeUp = true;
    // The time is fixed before the abort, so the teardown doesn't count as download time.
    if (st->measuring.isValid() && st->measuredMs < 0) st->measuredMs = st->measuring.elapsed();
    reply->abort();
  });
  const auto fail = [st, reply](std::exception_ptr e) {
    // The first failure is kept, and it is stored before the abort, which makes the reply report
    // an error of its own.
    if (!st->failure) st->failure = e;
    reply->abort();
  };
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [=] {
    if (st->failure || st->timeUp) return;
    if (!st->checked) {
      st->checked = true;
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
      // The announced length has to equal the bytes asked for. With a content encoding, the bytes
      // counted here could differ from those on the wire.
      if (status != 200 || !length.isValid() || length.toLongLong() != bytes ||
          reply->hasRawHeader("content-encoding"))
        return fail(std::make_exception_ptr(SpeedFailure("invalid_download")));
    }
    const QByteArray chunk = reply->readAll();
    // The tunnel is checked per chunk; while no data comes, the transfer timeout and the deadline
    // end the wait.
    if (alive && !alive()) return fail(std::make_exception_ptr(SpeedAbort("vpn_down")));
    st->result.total += chunk.size();
    if (st->result.total > bytes)
      return fail(std::make_exception_ptr(SpeedFailure("budget_exceeded")));
    // The first chunk starts the clock, and its bytes are left out because their travel time
    // wasn't measured. With a first chunk of 16,384 bytes, a download of 5,242,880 measures
    // 5,226,496.
    if (st->first && !chunk.isEmpty()) {
      st->first = false;
      st->measuring.start();
      st->atFirst = st->result.total;
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [finished] { finished->complete(true); });
  deadline.start(left);
  co_await *finished;
  deadline.stop();
  // After a failure or the deadline, the reply's error only reflects our own abort and is ignored.
  if (!st->failure && !st->timeUp) {
    // A reply without a body may never raise `readyRead`, so its headers are checked here.
    if (!st->checked && reply->error() == QNetworkReply::NoError) {
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
      if (status != 200 || !length.isValid() || length.toLongLong() != bytes ||
          reply->hasRawHeader("content-encoding"))
        st->failure = std::make_exception_ptr(SpeedFailure("invalid_download"));
    }
    if (!st->failure && reply->error() != QNetworkReply::NoError) {
      // `closed_` is tested first because `close` also shows up as a cancelled operation, just as
      // a stall does. Codes below `ContentAccessDenied` come from the network or proxy layer;
      // those from there on mean the server answered with something unusable.
      const auto error = reply->error();
      if (closed_)
        st->failure = std::make_exception_ptr(SpeedAbort("cancelled"));
      else if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
        st->failure = std::make_exception_ptr(async::TimeoutError(5'000ms));
      else if (error == QNetworkReply::SslHandshakeFailedError)
        st->failure = std::make_exception_ptr(SpeedTransportError(true, "tls handshake failed"));
      else if (error < QNetworkReply::ContentAccessDenied)
        st->failure = std::make_exception_ptr(
            SpeedTransportError(false, reply->errorString().toStdString()));
      else
        st->failure = std::make_exception_ptr(SpeedFailure("invalid_download"));
    }
  }
  if (st->measuring.isValid() && st->measuredMs < 0) st->measuredMs = st->measuring.elapsed();
  reply_ = nullptr;
  reply->deleteLater();
  manager_.reset();
  // Thrown only after the reply and the manager are released, so failures clean up like successes.
  if (st->failure) std::rethrow_exception(st->failure);
  // `first` is still true when no data came, and then nothing was measured.
  st->result.measured = st->first ? 0 : st->result.total - st->atFirst;
  st->result.measuredTime = milliseconds(std::max<std::int64_t>(st->measuredMs, 0));
  // A deadline that fires when all bytes are already there doesn't count as a cap.
  st->result.timeCapped = st->timeUp && st->result.total < bytes;
  co_return st->result;
}

// --- The runner.

SpeedTestRunner::Ports SpeedTestRunner::defaultPorts() {
  // Ports are the functions through which a run reaches the backend and the clock. `sleep` is left
  // unset here, so the waits use the Qt timer.
  Ports p;
  p.deviceId = [] { return TrialOfferAnalytics::deviceId(); };
  p.transport = [] { return std::make_shared<TunnelSpeedTransport>(); };
  p.record = [](Json props) {
    return TrialOfferAnalytics::recordEvent("speed_test_completed", std::move(props));
  };
  p.monotonicMs = [] {
    // Started once, at the first call; only differences between readings mean anything.
    static QElapsedTimer clock = [] {
      QElapsedTimer t;
      t.start();
      return t;
    }();
    return clock.elapsed();
  };
  p.captureScope = [] { return MyAPI::captureAccountRequestScope(); };
  p.reserve = [](QString deviceId, QString region, std::shared_ptr<http::CancelToken> token,
                 ScopePtr scope, std::function<bool()> guard) {
    return MyAPI::reserveSpeedPoint(std::move(deviceId), std::move(region), std::move(token),
                                    std::move(scope), std::move(guard));
  };
  p.release = [](QString id, QString token, ScopePtr scope) {
    return MyAPI::releaseSpeedPoint(std::move(id), std::move(token), std::move(scope));
  };
  p.hasTime = [](qint64 expires) { return MyAPI::speedGrantHasTime(expires); };
  return p;
}

// Asks the current run to stop and returns at once. The run notices at its next check, reports
// "aborted" and still gives the lease back. `run` clears the flag when it starts, so cancelling
// beforehand has no effect.
void SpeedTestRunner::cancel() {
  cancelled_ = true;
  if (token_) token_->cancel(QStringLiteral("speed_test_cancelled"));
  if (transport_) transport_->close();
}

// Turns a failed reservation into the reason of the event. Four known codes pass through
// unchanged; other codes and exceptions become "unavailable", apart from three HTTP statuses with
// words of their own.
std::string SpeedTestRunner::leaseReason(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SpeedRecoveryFailure& e) {
    const std::string code = e.reason.toStdString();
    if (code == "busy" || code == "rate_limited" || code == "release_pending" ||
        code == "account_changed")
      return code;
    return "unavailable";
  } catch (const http::HttpError& e) {
    // An error without a response counts as status 0 and lands in the default.
    switch (e.response() ? e.response()->statusCode : 0) {
      case 404:
        return "unsupported";
      case 409:
        return "busy";
      case 429:
        return "rate_limited";
      default:
        return "unavailable";
    }
  } catch (...) {
  }
  return "unavailable";
}

SpeedTestRunner::Json SpeedTestRunner::buildProps(const std::optional<SpeedDownload>& download,
                                                  std::int64_t elapsedMs, int pingsLost,
                                                  int pingsSent,
                                                  const std::optional<std::string>& reason,
                                                  const SpeedTestRequest& request,
                                                  const std::string& result,
                                                  const std::vector<std::int64_t>& rtts) {
  Json props = Json::object();
  if (const auto id = app::QualityProps::serviceId(request.serviceId); id && *id >= 1)
    props["service_id"] = *id;
  props["protocol"] = request.protocol.toStdString();
  props["network"] = request.network.toStdString();
  props["via"] = "tunnel";
  props["trigger"] = triggerName(request.trigger);
  if (request.region) props["region"] = request.region->toStdString();
  props["result"] = result;
  if (reason) props["reason"] = *reason;
  // Bytes times 8 over milliseconds gives kilobits per second: 5,226,496 bytes in 2,000 ms are
  // 20,906. Under 50 ms or the minimum size, the key is left out.
  if (download && download->measured >= kMinMeasuredBytes &&
      download->measuredTime.count() >= 50)
    props["down_kbps"] = roundHalfAway(static_cast<double>(download->measured) * 8.0 /
                                       static_cast<double>(download->measuredTime.count()));
  // The whole amount, including the first chunk that the speed leaves out; 0 when the download
  // threw or never ran.
  props["bytes_down"] = download ? download->total : 0;
  props["elapsed_ms"] = elapsedMs;
  if (!rtts.empty()) {
    std::vector<std::int64_t> sorted = rtts;
    std::sort(sorted.begin(), sorted.end());
    // The median, or the upper of the two middle values for an even count: 40, 90, 50, 60 gives
    // 60.
    props["rtt_ms"] = sorted[sorted.size() / 2];
  }
  // The mean step between successive answers in the order they came, which is why `rtts` itself
  // isn't sorted: 40, 90, 50 gives (50 + 40) / 2 = 45.
  if (rtts.size() >= 2) {
    double sum = 0;
    for (size_t i = 1; i < rtts.size(); ++i) sum += static_cast<double>(std::llabs(rtts[i] - rtts[i - 1]));
    props["jitter_ms"] = roundHalfAway(sum / static_cast<double>(rtts.size() - 1));
  }
  // One lost ping out of three gives 33. Without pings the key is left out, which also avoids
  // dividing by zero.
  if (pingsSent > 0)
    props["loss_pct"] = roundHalfAway(static_cast<double>(pingsLost) * 100.0 / pingsSent);
  if (request.trigger == SpeedTestTrigger::agent && request.requestId)
    props["request_id"] = *request.requestId;
  return app::QualityProps::clean(props);
}

// Runs one test and returns the recorded properties, or none when the result is no longer wanted.
// A failed step doesn't throw to the caller but becomes the result and reason of the event.
async::Task<std::optional<SpeedTestRunner::Json>> SpeedTestRunner::run(
    SpeedTestRequest request, std::function<bool()> stillWanted, std::function<bool()> tunnelAlive) {
  // Taken once at the start, so that the lease is given back under the same session that reserved
  // it.
  const ScopePtr scope = p_.captureScope ? p_.captureScope() : nullptr;
  const qint64 started = p_.monotonicMs();
  const auto elapsed = [this, started] { return milliseconds(p_.monotonicMs() - started); };
  // Goes negative once the cap is passed, so users clamp or compare it.
  const auto timeLeft = [&elapsed] { return kRunCap - elapsed(); };
  const auto wanted = [scope, stillWanted] {
    return (!scope || scope->isCurrentNativeSession()) && (!stillWanted || stillWanted());
  };
  cancelled_ = false;
  // The local pointer keeps the transport alive through every wait, whatever happens to the
  // member.
  auto transport = p_.transport ? p_.transport() : std::make_shared<TunnelSpeedTransport>();
  transport_ = transport;
  int sent = 0;
  int lost = 0;
  std::vector<std::int64_t> rtts;
  std::optional<SpeedDownload> download;
  std::optional<json> lease;
  std::string result = "ok";
  std::optional<std::string> reason;
  std::optional<std::int64_t> elapsedAtEnd;
  std::exception_ptr ended;
  try {
    if (!tunnelAlive || !tunnelAlive()) throw Outcome{"no_vpn", "vpn_down"};
    if (!request.region || !regionMatches(*request.region))
      throw Outcome{"no_lease", "region_unknown"};
    auto readId = p_.deviceId();
    QString deviceId = co_await std::move(readId);
    // The reservation gets the id without hyphens.
    deviceId.remove(QLatin1Char('-'));
    if (cancelled_) throw SpeedAbort("cancelled");

    // The lease: within the time left, then a grace for a reply still on its way.
    auto token = std::make_shared<http::CancelToken>();
    token_ = token;
    // Lives on the heap because the detached reservation may finish after this code has stopped
    // waiting for it.
    struct Lease {
      std::optional<json> reply;
      std::exception_ptr error;
      bool done = false;
      // Each wait gets its own: a wait's time limit completes only its own.
      std::vector<std::shared_ptr<async::Completer<bool>>> waiters;
      std::shared_ptr<async::Completer<bool>> waiter() {
        auto c = async::Completer<bool>::create();
        // A reply that is already in completes the new waiter at once; otherwise it would wait for
        // its time limit.
        if (done)
          c->complete(true);
        else
          waiters.push_back(c);
        return c;
      }
    };
    auto held = std::make_shared<Lease>();
    std::function<bool()> guard = [scope, wanted] { return wanted(); };
    // Captures nothing and takes all it needs as parameters, since the coroutine may outlive the
    // lambda. Errors are stored, not thrown, as nobody awaits it.
    auto leasing = [](std::shared_ptr<Lease> l, async::Task<json> call) -> async::Task<> {
      try {
        json reply = co_await std::move(call);
        l->reply = std::move(reply);
      } catch (...) {
        l->error = std::current_exception();
      }
      l->done = true;
      for (const auto& w : l->waiters) w->complete(true);
    };
    async::detach(
        leasing(held, p_.reserve(deviceId, *request.region, token, scope, std::move(guard))));
    const bool inTime = co_await raced(held->waiter(), std::max(timeLeft(), 0ms), &p_.sleep);
    if (!inTime) {
      // A reply in the grace period is kept only so that the lease can be released below; the run
      // ends as a timeout either way. If none comes, the request is cancelled.
      const bool late = co_await raced(held->waiter(), kLeaseGrace, &p_.sleep);
      if (late && held->reply) {
        lease = held->reply;
      } else if (!late) {
        try {
          token->cancel(QStringLiteral("speed_test_lease_timeout"));
        } catch (...) {
        }
      }
      throw Outcome{"timeout", "lease_timeout"};
    }
    if (held->error) {
      try {
        std::rethrow_exception(held->error);
      } catch (const SpeedAbort&) {
        throw;
      } catch (...) {
        // Cancelling the token makes the reservation fail too, and that should read as a
        // cancellation, not as a missing lease.
        if (cancelled_) throw SpeedAbort("cancelled");
        throw Outcome{"no_lease", leaseReason(std::current_exception())};
      }
    }
    // Stored before it is parsed, so a lease with an unusable grant is still given back.
    lease = held->reply;
    const std::optional<SpeedGrant> grant = SpeedGrant::parse(*lease, p_.hasTime);
    if (!grant) throw Outcome{"failed", "invalid_grant"};
    if (cancelled_) throw SpeedAbort("cancelled");

    for (int i = 0; i < kMaxPings; ++i) {
      if (cancelled_) throw SpeedAbort("cancelled");
      if (!tunnelAlive()) throw SpeedAbort("vpn_down");
      // With 8,000 ms gone, 15,000 - 8,000 - 6,000 leaves 1,000 ms, so this ping gets that instead
      // of 1,500. From 9,000 ms on, the loop stops.
      const milliseconds forPings = timeLeft() - kDownloadReserve;
      if (forPings <= 0ms) break;
      ++sent;
      auto pinging = transport->ping(*grant, std::min(kPingLimit, forPings));
      const std::optional<std::int64_t> rtt = co_await std::move(pinging);
      if (rtt)
        rtts.push_back(*rtt);
      else
        ++lost;
    }
    if (cancelled_) throw SpeedAbort("cancelled");
    if (!tunnelAlive()) throw SpeedAbort("vpn_down");
    if (timeLeft() <= 0ms) throw Outcome{"timeout", "time_cap"};
    // A false answer reaches the end of the run as "vpn_down" even after a cancel; `cancelled_`
    // then corrects the reason.
    std::function<bool()> alive = [this, tunnelAlive] { return !cancelled_ && tunnelAlive(); };
    auto downloading = transport->download(*grant, request.budget.bytes, timeLeft(), alive);
    download = co_await std::move(downloading);
    // A time-capped download with too little data ends here as failed; one with enough stays "ok"
    // and only gets the reason "time_cap".
    if (download->measured < kMinMeasuredBytes || download->measuredTime < 50ms)
      throw Outcome{"failed", "short_sample"};
    if (download->timeCapped) reason = "time_cap";
  } catch (...) {
    // Kept for later because `co_await` isn't allowed inside a handler and the cleanup below needs
    // it.
    ended = std::current_exception();
  }
  // Taken before the release, so a slow release doesn't lengthen the reported time.
  elapsedAtEnd = elapsed().count();
  if (ended) {
    try {
      std::rethrow_exception(ended);
    } catch (const Outcome& o) {
      result = o.result;
      reason = o.reason;
    } catch (const SpeedAbort& a) {
      result = "aborted";
      reason = cancelled_ ? "cancelled" : a.reason;
    } catch (const SpeedFailure& f) {
      result = f.reason == "budget_exceeded" ? "budget" : "failed";
      reason = f.reason == "budget_exceeded" ? "budget_exceeded" : "invalid_download";
    } catch (const async::TimeoutError&) {
      result = "timeout";
      reason = "time_cap";
    } catch (...) {
      // After a cancel, whatever error the closed transport raised is only a consequence of it.
      if (cancelled_) {
        result = "aborted";
        reason = "cancelled";
      } else {
        try {
          throw;
        } catch (const SpeedTransportError& t) {
          result = "failed";
          reason = t.tls ? "tls_failed" : "connection_failed";
        } catch (...) {
          result = "failed";
          reason = "other";
        }
      }
    }
  }
  transport->close();
  // Cleared only if it is still this run's transport, so one set by a later run stays.
  if (transport_ == transport) transport_.reset();
  token_.reset();
  // The type is tested before `value`, which throws on anything but an object.
  if (lease && lease->is_object() && lease->value("id", json()).is_string() &&
      lease->value("token", json()).is_string()) {
    try {
      // Waits for the release for at most 20 s; a failure or timeout is ignored and doesn't change
      // the result.
      auto releasing = async::timeout(
          p_.release(QString::fromStdString((*lease)["id"].get<std::string>()),
                     QString::fromStdString((*lease)["token"].get<std::string>()), scope),
          kReleaseLimit);
      co_await std::move(releasing);
    } catch (...) {
    }
  }
  // Tested after the release, so the lease goes back even when the session has changed or the
  // caller lost interest. Nothing is recorded then.
  if (!wanted()) co_return std::nullopt;
  Json props = buildProps(download, *elapsedAtEnd, lost, sent, reason, request, result, rtts);
  // A failed recording is ignored, and the caller still gets the measurement.
  try {
    if (p_.record) {
      auto recording = p_.record(props);
      co_await std::move(recording);
    }
  } catch (...) {
  }
  co_return props;
}

}  // namespace tolvan::services
