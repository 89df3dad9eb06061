#include "app/features/best_location/https_download_probe.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrlQuery>
#include <algorithm>

#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/speed_recovery.h"
#include "app/services/speed_test_gate.h"
#include "platform/async/completer.h"

namespace tolvan::best_location {

QString stageKey(DownloadStage stage) {
  switch (stage) {
    case DownloadStage::waiting:
      return QStringLiteral("speed_waiting");
    case DownloadStage::warming:
      return QStringLiteral("speed_warming");
    case DownloadStage::downloading:
      return QStringLiteral("speed_downloading");
    case DownloadStage::releasing:
      return QStringLiteral("speed_releasing");
  }
  return {};
}

using namespace std::chrono;
using services::SpeedRecoveryFailure;

namespace {

// A step of the point refused what it got; ends as "unavailable".
struct PointAbort : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The point could not be reached: socket, TLS or time-out. A second point may fix it.
struct PointUnreachable : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct RepeatedEndpoint : std::runtime_error {
  RepeatedEndpoint() : std::runtime_error("repeated endpoint") {}
};
struct ReleasePending : std::runtime_error {
  ReleasePending() : std::runtime_error("release pending") {}
};

QString textOf(const http::Json& grant, const char* key) {
  const auto it = grant.find(key);
  return it != grant.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                              : QString();
}

bool isIPv4Literal(const QString& host) {
  static const QRegularExpression dotted(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
  QHostAddress address;
  return dotted.match(host).hasMatch() && address.setAddress(host) &&
         address.protocol() == QAbstractSocket::IPv4Protocol;
}

// The grant's base URL when it names an https point by IPv4 address on the point port and
// nothing else.
std::optional<QUrl> pointUrlOf(const http::Json& grant) {
  const QString text = textOf(grant, "url");
  const QUrl url(text, QUrl::StrictMode);
  if (text.isEmpty() || !url.isValid() || url.scheme() != QLatin1String("https") ||
      !isIPv4Literal(url.host()) || url.port() != HttpsDownloadProbe::pointPort ||
      !url.userInfo().isEmpty() || !url.path().isEmpty() || url.hasQuery() || url.hasFragment())
    return std::nullopt;
  return url;
}

}  // namespace

// The HTTP client of one point: closed for good once force-closed.
struct HttpsDownloadProbe::PointClient {
  QNetworkAccessManager manager;
  QSslConfiguration tls;
  bool closed = false;
  QPointer<QNetworkReply> reply;

  void forceClose() {
    closed = true;
    if (reply) reply->abort();
    manager.clearConnectionCache();
  }
};

// What one point has done so far.
struct HttpsDownloadProbe::PointRun {
  QUrl base;
  QString token;
  std::int64_t bytes = 0;
  microseconds elapsed{0};
  DownloadProgress onProgress;
};

HttpsDownloadProbe::HttpsDownloadProbe(services::ScopePtr accountScope,
                                       std::function<bool()> isCurrent) {
  const services::ScopePtr scope =
      accountScope ? accountScope : services::MyAPI::captureAccountRequestScope();
  isCurrent_ = [scope, isCurrent] {
    return scope->isCurrentNativeSession() && (!isCurrent || isCurrent());
  };
  const std::function<bool()> guard = isCurrent_;
  ops_.reserve = [scope, guard](QString deviceId, QString region,
                                std::shared_ptr<http::CancelToken> cancel) {
    return services::MyAPI::reserveSpeedPoint(std::move(deviceId), std::move(region),
                                              std::move(cancel), scope, guard);
  };
  ops_.reserveAlternative = [scope, guard](QString deviceId, QString region,
                                           std::shared_ptr<http::CancelToken> cancel,
                                           QString previousId, QString previousToken) {
    return services::MyAPI::reserveAlternativeSpeedPoint(std::move(deviceId), std::move(region),
                                                         std::move(cancel), std::move(previousId),
                                                         std::move(previousToken), scope, guard);
  };
  ops_.release = [scope](QString id, QString token) {
    return services::MyAPI::releaseSpeedPoint(std::move(id), std::move(token), scope);
  };
  ops_.deviceId = [] { return services::MyAPI::analyticsDeviceId(); };
  ops_.hasTime = [](qint64 expires) { return services::MyAPI::speedGrantHasTime(expires); };
}

HttpsDownloadProbe::HttpsDownloadProbe(Operations operations, std::function<bool()> isCurrent)
    : ops_(std::move(operations)), isCurrent_(std::move(isCurrent)) {
  if (!isCurrent_) isCurrent_ = [] { return true; };
}

HttpsDownloadProbe::~HttpsDownloadProbe() {
  *alive_ = false;
  closePointClient();
}

bool HttpsDownloadProbe::isCurrent() const {
  return isCurrent_();
}

void HttpsDownloadProbe::cancel() {
  cancelled_ = true;
  if (cancelToken_) cancelToken_->cancel(QStringLiteral("download_probe_cancelled"));
  if (pointClient_) pointClient_->forceClose();
}

void HttpsDownloadProbe::closePointClient() {
  if (pointClient_) pointClient_->forceClose();
  pointClient_.reset();
}

void HttpsDownloadProbe::requireCurrent() const {
  if (isCurrent()) return;
  if (pendingRelease_) throw ReleasePending();
  throw SpeedRecoveryFailure(QStringLiteral("account_changed"));
}

QString HttpsDownloadProbe::failureCode(std::exception_ptr error) const {
  if (cancelled_) return QStringLiteral("cancelled");
  try {
    std::rethrow_exception(error);
  } catch (const SpeedRecoveryFailure& e) {
    if (e.reason == QLatin1String("release_pending") || e.reason == QLatin1String("busy") ||
        e.reason == QLatin1String("rate_limited"))
      return e.reason;
    return QStringLiteral("unavailable");
  } catch (const ReleasePending&) {
    return QStringLiteral("release_pending");
  } catch (const RepeatedEndpoint&) {
    return QStringLiteral("connection_failed");
  } catch (const PointUnreachable&) {
    return QStringLiteral("connection_failed");
  } catch (...) {
  }
  return QStringLiteral("unavailable");
}

void HttpsDownloadProbe::sendEvent(const models::VpnPackage& package,
                                   const std::optional<QString>& reason, const QString& stage,
                                   std::int64_t bytes, microseconds elapsed,
                                   const std::optional<Json>& grant, int attempt) const {
  nlohmann::ordered_json p{{"package_id", package.id},
                           {"region", package.location.value_or("")},
                           {"result", reason ? "failed" : "measured"}};
  if (reason) {
    p["reason"] = reason->toStdString();
    p["stage"] = stage.toStdString();
  }
  p["bytes"] = bytes;
  p["elapsed_ms"] = duration_cast<milliseconds>(elapsed).count();
  if (grant) p["lease_id"] = textOf(*grant, "id").toStdString();
  p["attempt"] = attempt;
  services::AppActionEvents::send("download_speed_measurement", std::move(p));
}

async::Task<DownloadMeasurement> HttpsDownloadProbe::measure(models::VpnPackage package,
                                                             DownloadProgress onProgress) {
  if (busy_) {
    if (isCurrent())
      sendEvent(package, QStringLiteral("release_pending"), QStringLiteral("reserve"), 0,
                microseconds(0), std::nullopt, 1);
    co_return DownloadMeasurement{0, microseconds(0), std::string("release_pending")};
  }
  busy_ = true;
  cancelled_ = false;
  cancelToken_ = std::make_shared<http::CancelToken>();
  services::SpeedTestGate::enterBestLocation();
  const std::shared_ptr<bool> alive = alive_;
  const auto leave = [this, alive] {
    services::SpeedTestGate::leaveBestLocation();
    if (!*alive) return;
    closePointClient();
    cancelToken_.reset();
    busy_ = false;
  };
  try {
    auto first = measurePoint(package, onProgress, std::nullopt, 1);
    PointOutcome outcome = co_await std::move(first);
    if (*alive && !cancelled_ && isCurrent() && outcome.retry && !pendingRelease_ &&
        outcome.grant) {
      auto second = measurePoint(package, onProgress, outcome.grant, 2);
      outcome = co_await std::move(second);
    }
    leave();
    co_return outcome.measurement;
  } catch (...) {
    leave();
    throw;
  }
}

async::Task<HttpsDownloadProbe::Json> HttpsDownloadProbe::reservePoint(
    QString deviceId, QString region, std::optional<Json> previous) {
  if (cancelToken_ && cancelToken_->isCancelled()) throw PointAbort("cancelled");
  requireCurrent();
  if (!previous) {
    auto reserve = ops_.reserve(std::move(deviceId), std::move(region), cancelToken_);
    co_return co_await std::move(reserve);
  }
  auto reserve = ops_.reserveAlternative(std::move(deviceId), std::move(region), cancelToken_,
                                         textOf(*previous, "id"), textOf(*previous, "token"));
  co_return co_await std::move(reserve);
}

async::Task<HttpsDownloadProbe::PointOutcome> HttpsDownloadProbe::measurePoint(
    models::VpnPackage package, DownloadProgress onProgress, std::optional<Json> previous,
    int attempt) {
  const std::shared_ptr<bool> alive = alive_;
  const auto report = [&onProgress](DownloadStage stage, std::int64_t bytes, microseconds t) {
    if (onProgress) onProgress(stage, bytes, t);
  };
  QString stage = QStringLiteral("reserve");
  PointRun run;
  run.onProgress = onProgress;
  std::optional<Json> grant;
  std::optional<QString> reason;
  bool retry = false;
  std::exception_ptr failure;
  try {
    requireCurrent();
    if (pendingRelease_) {
      stage = QStringLiteral("release");
      report(DownloadStage::releasing, 0, microseconds(0));
      const Json pending = *pendingRelease_;
      try {
        auto release = ops_.release(textOf(pending, "id"), textOf(pending, "token"));
        co_await std::move(release);
      } catch (...) {
        throw ReleasePending();
      }
      if (!*alive) co_return PointOutcome{};
      pendingRelease_.reset();
      stage = QStringLiteral("reserve");
    }
    if (cancelled_) throw PointAbort("cancelled");
    report(DownloadStage::waiting, 0, microseconds(0));
    auto readId = ops_.deviceId();
    QString deviceId = co_await std::move(readId);
    if (!*alive) co_return PointOutcome{};
    deviceId.remove(QLatin1Char('-'));
    requireCurrent();
    if (cancelled_) throw PointAbort("cancelled");
    const QString region = QString::fromStdString(package.location.value_or(""));
    if (region.isEmpty()) throw PointAbort("no_region");
    auto reserve = reservePoint(deviceId, region, previous);
    Json leased = co_await std::move(reserve);
    if (!*alive) co_return PointOutcome{};
    grant = leased;
    if (cancelled_) throw PointAbort("cancelled");
    requireCurrent();
    const std::optional<QUrl> base = pointUrlOf(*grant);
    if (!base) throw PointAbort("invalid_endpoint");
    if (previous && textOf(*grant, "url") == textOf(*previous, "url")) throw RepeatedEndpoint();
    const auto maxBytes = grant->find("max_bytes");
    const auto expires = grant->find("expires");
    if (maxBytes == grant->end() || !maxBytes->is_number_integer() ||
        maxBytes->get<std::int64_t>() != leaseBytes || expires == grant->end() ||
        !expires->is_number_integer() || !ops_.hasTime(expires->get<qint64>()))
      throw PointAbort("invalid_grant");

    stage = QStringLiteral("trust");
    const QList<QSslCertificate> pinned =
        QSslCertificate::fromData(textOf(*grant, "certificate_pem").toUtf8(), QSsl::Pem);
    if (pinned.isEmpty()) throw PointAbort("invalid_certificate");
    pointClient_ = std::make_shared<PointClient>();
    pointClient_->tls = QSslConfiguration::defaultConfiguration();
    // The point's own certificate and nothing else: no platform roots.
    pointClient_->tls.setCaCertificates(pinned);
    pointClient_->manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    run.base = *base;
    run.token = textOf(*grant, "token");

    stage = QStringLiteral("warmup");
    report(DownloadStage::warming, 0, microseconds(0));
    auto warmup = download(run, warmupBytes, false);
    co_await std::move(warmup);
    if (!*alive) co_return PointOutcome{};

    stage = QStringLiteral("download");
    report(DownloadStage::downloading, 0, microseconds(0));
    auto timed = download(run, timedBytes, true);
    co_await std::move(timed);
    if (!*alive) co_return PointOutcome{};

    if (run.bytes < 65'536 || run.elapsed < microseconds(500'000))
      reason = QStringLiteral("short_sample");
    stage.clear();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return PointOutcome{};
  if (failure) {
    reason = failureCode(failure);
    bool unreachable = false;
    try {
      std::rethrow_exception(failure);
    } catch (const PointUnreachable&) {
      unreachable = true;
    } catch (...) {
    }
    retry = !previous && !cancelled_ &&
            (stage == QLatin1String("warmup") || stage == QLatin1String("download")) && unreachable;
  }
  closePointClient();
  if (grant) {
    report(DownloadStage::releasing, run.bytes, run.elapsed);
    bool released = true;
    try {
      auto release = ops_.release(textOf(*grant, "id"), textOf(*grant, "token"));
      co_await std::move(release);
    } catch (...) {
      released = false;
    }
    if (!*alive) co_return PointOutcome{};
    if (!released) {
      pendingRelease_ = grant;
      if (stage.isEmpty()) stage = QStringLiteral("release");
      reason = QStringLiteral("release_pending");
      retry = false;
    }
  }
  if (cancelled_ && reason != QLatin1String("release_pending")) {
    reason = QStringLiteral("cancelled");
    retry = false;
  }
  if (reason && reason != QLatin1String("short_sample"))
    qDebug().noquote() << QStringLiteral("[best_location] download of %1 failed at %2: %3")
                              .arg(QString::fromStdString(package.id), stage, *reason);
  if (isCurrent()) sendEvent(package, reason, stage, run.bytes, run.elapsed, grant, attempt);
  std::optional<std::string> error;
  if (reason) error = reason->toStdString();
  co_return PointOutcome{DownloadMeasurement{run.bytes, run.elapsed, error}, grant, retry};
}

async::Task<void> HttpsDownloadProbe::download(PointRun& run, std::int64_t count, bool timed) {
  requireCurrent();
  const std::shared_ptr<PointClient> client = pointClient_;
  if (!client || client->closed) throw PointAbort("point_client_closed");
  QUrl url = run.base;
  url.setPath(QStringLiteral("/download"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("bytes"), QString::number(count));
  url.setQuery(query);
  requireCurrent();
  if (cancelled_) throw PointAbort("cancelled");

  QNetworkRequest request(url);
  request.setSslConfiguration(client->tls);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setRawHeader("authorization", "Bearer " + run.token.toUtf8());
  // Asking for identity keeps the client from decompressing: bytes counted are bytes moved.
  request.setRawHeader("accept-encoding", "identity");

  QNetworkReply* reply = client->manager.get(request);
  // Room for the whole requested count: a smaller buffer made the network
  // thread wait for the loop to hand room back, and the probe measured that
  // wait, not the link. Still bounded, so a point that sends past the count
  // while the loop is busy cannot grow the buffer without end (the loop then
  // ends the download as over budget).
  reply->setReadBufferSize(std::max<std::int64_t>(count, 8 << 20));
  client->reply = reply;
  auto done = async::Completer<void>::create();
  QObject scope;
  std::exception_ptr outcome;
  bool headersChecked = false;
  bool timedOut = false;
  bool capped = false;
  std::int64_t total = 0;
  QElapsedTimer stopwatch;
  microseconds lastProgress{0};
  QTimer idle;
  idle.setSingleShot(true);
  idle.setInterval(idleLimit);

  const auto stopWith = [&](std::exception_ptr error) {
    if (!outcome) outcome = error;
    if (reply) reply->abort();
  };
  const auto elapsed = [&] { return microseconds(stopwatch.nsecsElapsed() / 1000); };
  const auto checkHeaders = [&]() -> bool {
    if (headersChecked) return true;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return false;
    headersChecked = true;
    bool lengthOk = false;
    const qint64 length = reply->rawHeader("content-length").toLongLong(&lengthOk);
    if (status.toInt() != 200 || !lengthOk || length != count ||
        reply->hasRawHeader("content-encoding")) {
      stopWith(std::make_exception_ptr(PointAbort("invalid_download")));
      return false;
    }
    stopwatch.start();
    return true;
  };
  // Restarting the timer for every chunk cost more than the chunk: each one
  // only notes when it came, and the timer, when it fires, waits out the
  // rest of the limit from there.
  QElapsedTimer sinceData;
  sinceData.start();
  QObject::connect(&idle, &QTimer::timeout, &scope, [&] {
    const auto quiet = milliseconds(sinceData.elapsed());
    if (quiet < idleLimit) return idle.start(idleLimit - quiet);
    timedOut = true;
    stopWith(std::make_exception_ptr(PointUnreachable("no data for the idle limit")));
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, &scope, [&] {
    sinceData.restart();
    checkHeaders();
  });
  QObject::connect(reply, &QIODevice::readyRead, &scope, [&] {
    sinceData.restart();
    if (outcome || capped || !checkHeaders()) return;
    if (cancelled_) return stopWith(std::make_exception_ptr(PointAbort("cancelled")));
    if (!isCurrent()) {
      try {
        requireCurrent();
      } catch (...) {
        return stopWith(std::current_exception());
      }
    }
    // The bytes are counted and dropped where they lie, never copied out.
    while (reply->bytesAvailable() > 0) {
      const qint64 n = reply->skip(reply->bytesAvailable());
      if (n <= 0) break;
      total += n;
    }
    if (total > count) return stopWith(std::make_exception_ptr(PointAbort("budget_exceeded")));
    const microseconds now = elapsed();
    if (timed) {
      run.bytes = total;
      run.elapsed = now;
      if (now - lastProgress >= microseconds(150'000)) {
        lastProgress = now;
        if (run.onProgress) run.onProgress(DownloadStage::downloading, total, now);
      }
    }
    if (now >= duration_cast<microseconds>(transferCap)) {
      // Long enough. A timed sample ends here, and the point client with it;
      // a warm-up ends alone, so that a slow link is still measured after it.
      capped = true;
      if (timed)
        client->forceClose();
      else
        reply->abort();
      done->complete();
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, &scope, [&] {
    idle.stop();
    if (capped) return;
    if (!outcome && reply->error() == QNetworkReply::NoError) checkHeaders();
    if (!outcome && reply->error() != QNetworkReply::NoError) {
      const int code = reply->error();
      // Qt numbers the connection, TLS and time-out failures below 100.
      if (timedOut || (code > 0 && code < 100 && code != QNetworkReply::OperationCanceledError))
        outcome = std::make_exception_ptr(PointUnreachable(reply->errorString().toStdString()));
      else
        outcome = std::make_exception_ptr(PointAbort("transfer_ended"));
    }
    if (outcome)
      done->fail(outcome);
    else
      done->complete();
  });
  idle.start();
  std::exception_ptr ended;
  try {
    co_await *done;
  } catch (...) {
    ended = std::current_exception();
  }
  idle.stop();
  if (reply) QObject::disconnect(reply, nullptr, &scope, nullptr);
  if (timed && headersChecked && stopwatch.isValid()) run.elapsed = elapsed();
  if (timed) run.bytes = total;
  if (reply) {
    reply->abort();
    reply->deleteLater();
  }
  if (ended) std::rethrow_exception(ended);
  requireCurrent();
}

}  // namespace tolvan::best_location
