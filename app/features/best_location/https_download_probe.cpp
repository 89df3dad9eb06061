/*
 * Measures the download speed of one location through an https point held under a lease. measure()
 * admits one measurement at a time and runs measurePoint(), with a second try on an alternative
 * point if the first was unreachable. measurePoint() reserves a point, checks the grant, runs a
 * warm-up and a timed download() over one PointClient and then gives the lease back, after
 * failures too. A lease that could not be returned stays in pendingRelease_ and is dealt with
 * before the next reservation. cancel() and the destructor force-close the client, which ends a
 * running transfer through its interrupt hook.
 */
#include "app/features/best_location/https_download_probe.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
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
// The alternative point has the same URL as the one that just failed, so it is not tried; ends as
// "connection_failed".
struct RepeatedEndpoint : std::runtime_error {
  RepeatedEndpoint() : std::runtime_error("repeated endpoint") {}
};
// An earlier lease is still held and could not be given back; ends as "release_pending" unless the
// probe was cancelled.
struct ReleasePending : std::runtime_error {
  ReleasePending() : std::runtime_error("release pending") {}
};

// A missing key or a value of another type gives an empty string instead of a throw; an empty URL
// or certificate is then refused by the checks in measurePoint().
QString textOf(const http::Json& grant, const char* key) {
  const auto it = grant.find(key);
  return it != grant.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                              : QString();
}

bool isIPv4Literal(const QString& host) {
  // The pattern demands four dotted groups of digits, and QHostAddress then refuses values out of
  // range such as 300.1.1.1.
  static const QRegularExpression dotted(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
  QHostAddress address;
  return dotted.match(host).hasMatch() && address.setAddress(host) &&
         address.protocol() == QAbstractSocket::IPv4Protocol;
}

// The grant's base URL when it names an https point by IPv4 address on the point port and
// nothing else.
std::optional<QUrl> pointUrlOf(const http::Json& grant) {
  const QString text = textOf(grant, "url");
  // The path must be empty, so even a trailing slash is refused, and a URL without a port fails
  // because port() is then -1.
  const QUrl url(text, QUrl::StrictMode);
  if (text.isEmpty() || !url.isValid() || url.scheme() != QLatin1String("https") ||
      !isIPv4Literal(url.host()) || url.port() != HttpsDownloadProbe::pointPort ||
      !url.userInfo().isEmpty() || !url.path().isEmpty() || url.hasQuery() || url.hasFragment())
    return std::nullopt;
  return url;
}

}  // namespace

// The HTTP client of one point: one TLS connection, kept between transfers
// while the point keeps it open; closed for good once force-closed. Its own
// client on the loop's thread rather than the network access manager's,
// whose thread hands the body over in pieces of 4 KiB, each an event of its
// own, and so measured that hand-over rather than the link.
struct HttpsDownloadProbe::PointClient {
  // A socket is often dropped from inside one of its own signals, where deleting it directly would
  // pull it from under the running emission.
  struct Later {
    void operator()(QSslSocket* socket) const { socket->deleteLater(); }
  };
  QSslConfiguration tls;
  bool closed = false;
  std::unique_ptr<QSslSocket, Later> socket;
  // Ends the running transfer, if any, when the client is force-closed.
  std::function<void()> interrupt;

  void drop() {
    // Taken first: aborting emits signals whose handlers may drop it again.
    const std::unique_ptr<QSslSocket, Later> gone = std::move(socket);
    if (gone) gone->abort();
  }
  // drop() only loses the connection and a new one may follow; after this, closed makes the next
  // download() refuse the client. The hook is moved out before it runs because ending the transfer
  // clears interrupt.
  void forceClose() {
    closed = true;
    if (const std::function<void()> stop = std::move(interrupt)) stop();
    drop();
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
  // The closure captures the scope and the condition by value and not the probe, so the copies
  // handed to the operations stay usable after the probe is gone.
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
  // Unlike the reservations, the release is not given the guard: a lease already taken has to go
  // back even when the owner's condition no longer holds.
  ops_.release = [scope](QString id, QString token) {
    return services::MyAPI::releaseSpeedPoint(std::move(id), std::move(token), scope);
  };
  ops_.deviceId = [] { return services::MyAPI::analyticsDeviceId(); };
  ops_.hasTime = [](qint64 expires) { return services::MyAPI::speedGrantHasTime(expires); };
}

HttpsDownloadProbe::HttpsDownloadProbe(Operations operations, std::function<bool()> isCurrent)
    : ops_(std::move(operations)), isCurrent_(std::move(isCurrent)) {
  // Without a condition the probe counts as current throughout.
  if (!isCurrent_) isCurrent_ = [] { return true; };
}

HttpsDownloadProbe::~HttpsDownloadProbe() {
  *alive_ = false;
  // Comes after the alive flag is cleared, so a coroutine resumed by the closing finds the flag
  // false and leaves the members alone.
  closePointClient();
}

bool HttpsDownloadProbe::isCurrent() const {
  return isCurrent_();
}

void HttpsDownloadProbe::cancel() {
  // Set before anything is cancelled, because the coroutines that wake up read it to report
  // "cancelled" instead of the error the closing caused.
  cancelled_ = true;
  if (cancelToken_) cancelToken_->cancel(QStringLiteral("download_probe_cancelled"));
  if (pointClient_) pointClient_->forceClose();
}

void HttpsDownloadProbe::closePointClient() {
  if (pointClient_) pointClient_->forceClose();
  // Resetting only drops the probe's share; a running download() holds its own and finishes its
  // clean-up on it.
  pointClient_.reset();
}

// Throws once the account or the owner's condition has changed. A lease still held takes
// precedence, so the caller learns of "release_pending" rather than the plain "unavailable" that
// "account_changed" is turned into.
void HttpsDownloadProbe::requireCurrent() const {
  if (isCurrent()) return;
  if (pendingRelease_) throw ReleasePending();
  throw SpeedRecoveryFailure(QStringLiteral("account_changed"));
}

// Turns an exception into the short code stored in the measurement. A cancel outranks whatever was
// thrown, three recovery reasons pass through unchanged, and anything not listed becomes
// "unavailable".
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
  // Any reason counts as failed, including "short_sample", where the transfer itself went through.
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
  // An overlapping call does not wait: it answers at once with zero bytes and leaves the running
  // measurement, its cancel token and its client untouched.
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
  // Has to run once on either way out. The gate is left even if the probe is gone, since it was
  // entered for the whole process; the members are reset only while the probe lives, and without
  // busy_ cleared every later call would be turned away.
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
    // The second point is asked for only when the first lease has been given back. Its grant is
    // passed on so that the reservation can name the previous lease.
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
  // Asked again right before the request, so a cancel that came earlier takes no new lease.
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
    // The debt of an earlier measurement is settled first. If this release fails too,
    // pendingRelease_ stays set for the next call and no new point is reserved.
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
    // Stored before any check, so a cancel, a changed account or a refused grant from here on
    // still reaches the release below.
    grant = leased;
    if (cancelled_) throw PointAbort("cancelled");
    requireCurrent();
    const std::optional<QUrl> base = pointUrlOf(*grant);
    if (!base) throw PointAbort("invalid_endpoint");
    if (previous && textOf(*grant, "url") == textOf(*previous, "url")) throw RepeatedEndpoint();
    // The byte limit must equal leaseBytes exactly, and the expiry must leave enough time by the
    // judgement of hasTime().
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
    run.base = *base;
    run.token = textOf(*grant, "token");

    stage = QStringLiteral("warmup");
    report(DownloadStage::warming, 0, microseconds(0));
    // The warm-up leaves run.bytes and run.elapsed at zero. If its connection stays open, the
    // timed transfer goes on it and needs no new handshake.
    auto warmup = download(run, warmupBytes, false);
    co_await std::move(warmup);
    if (!*alive) co_return PointOutcome{};

    stage = QStringLiteral("download");
    report(DownloadStage::downloading, 0, microseconds(0));
    auto timed = download(run, timedBytes, true);
    co_await std::move(timed);
    if (!*alive) co_return PointOutcome{};

    // 40,000 bytes in 2 s are too few, and 10,000,000 bytes in 0.3 s came too quickly to judge.
    // Neither throws, so the figures are kept beside the reason and no second point is tried.
    if (run.bytes < 65'536 || run.elapsed < microseconds(500'000))
      reason = QStringLiteral("short_sample");
    // An empty stage means that no step failed; a failing release fills it in below.
    stage.clear();
  } catch (...) {
    failure = std::current_exception();
  }
  // The probe may have been destroyed during an await, so this comes before the first member is
  // read.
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
    // Only a connection failure during a transfer on the first point asks for another. Refused
    // grants, bad answers and failed reservations do not, and the second point never leads to a
    // third.
    retry = !previous && !cancelled_ &&
            (stage == QLatin1String("warmup") || stage == QLatin1String("download")) && unreachable;
  }
  // The connection is closed before the lease goes back, and a second point starts with a client
  // of its own.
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
      // Kept for the next measurement. This reason replaces an earlier one, even a complete sample
      // is then reported as failed, and the stage stays at the step that failed first.
      pendingRelease_ = grant;
      if (stage.isEmpty()) stage = QStringLiteral("release");
      reason = QStringLiteral("release_pending");
      retry = false;
    }
  }
  // Also covers a cancel that came after the transfer was complete. A lease still held is the more
  // important news and is not overwritten.
  if (cancelled_ && reason != QLatin1String("release_pending")) {
    reason = QStringLiteral("cancelled");
    retry = false;
  }
  if (reason && reason != QLatin1String("short_sample"))
    qDebug().noquote() << QStringLiteral("[best_location] download of %1 failed at %2: %3")
                              .arg(QString::fromStdString(package.id), stage, *reason);
  // Sent for each point tried, so one measurement may produce two events, told apart by the
  // attempt number.
  if (isCurrent()) sendEvent(package, reason, stage, run.bytes, run.elapsed, grant, attempt);
  std::optional<std::string> error;
  if (reason) error = reason->toStdString();
  co_return PointOutcome{DownloadMeasurement{run.bytes, run.elapsed, error}, grant, retry};
}

namespace {

// The head of an answer: its status and the headers the transfer checks.
struct AnswerHead {
  int status = 0;
  std::optional<qint64> length;  // one valid content-length
  bool encoded = false;          // a content-encoding or transfer-encoding
  bool keepsConnection = true;
};

// Parses a head without its blank line; none when it is not HTTP/1.x.
std::optional<AnswerHead> parseHead(const QByteArray& text) {
  const QList<QByteArray> lines = text.split('\n');
  AnswerHead head;
  const QByteArray first = lines.front().trimmed();
  // In "HTTP/1.1 200 OK" the space is at index 8 and the status takes 9 to 11, hence at least 12
  // characters.
  if (!first.startsWith("HTTP/1.") || first.size() < 12 || first[8] != ' ') return std::nullopt;
  bool ok = false;
  head.status = first.mid(9, 3).toInt(&ok);
  if (!ok) return std::nullopt;
  // The default for the version: 1.1 keeps the connection and 1.0 does not. A connection header
  // further down overrides it.
  head.keepsConnection = first.startsWith("HTTP/1.1");
  int lengths = 0;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray& line = lines[i];
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) return std::nullopt;
    const QByteArray name = line.first(colon).trimmed().toLower();
    const QByteArray value = line.sliced(colon + 1).trimmed();
    if (name == "content-length") {
      ++lengths;
      // At most 18 digits, which always fit a qint64. A sign, a space or a list makes the value
      // invalid.
      bool digits = !value.isEmpty() && value.size() < 19;
      for (const char c : value) digits = digits && c >= '0' && c <= '9';
      if (digits) head.length = value.toLongLong();
    } else if (name == "content-encoding" || name == "transfer-encoding") {
      head.encoded = true;
    } else if (name == "connection") {
      head.keepsConnection = value.toLower() != "close";
    }
  }
  // With two content-length headers, even equal ones, the length is unknown, and the transfer
  // refuses an answer without it.
  if (lengths != 1) head.length.reset();
  return head;
}

constexpr qsizetype kMaxHead = 64 * 1024;

}  // namespace

async::Task<void> HttpsDownloadProbe::download(PointRun& run, std::int64_t count, bool timed) {
  requireCurrent();
  // Held for the whole coroutine, because closePointClient() may reset the member while the
  // transfer is awaited.
  const std::shared_ptr<PointClient> client = pointClient_;
  if (!client || client->closed) throw PointAbort("point_client_closed");
  QUrl url = run.base;
  url.setPath(QStringLiteral("/download"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("bytes"), QString::number(count));
  url.setQuery(query);
  requireCurrent();
  if (cancelled_) throw PointAbort("cancelled");

  // No redirect is followed and no cookie sent; identity keeps the body as it
  // was moved, so bytes counted are bytes moved.
  const QByteArray request = "GET " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) +
                             " HTTP/1.1\r\nhost: " + url.host().toUtf8() + ':' +
                             QByteArray::number(url.port()) + "\r\nauthorization: Bearer " +
                             run.token.toUtf8() + "\r\naccept-encoding: identity\r\n\r\n";

  auto done = async::Completer<void>::create();
  // Context of the signal connections below. Their handlers capture this frame's locals by
  // reference, and destroying this object cuts them off.
  QObject scope;
  bool finished = false;
  bool reused = false;       // the request went on a kept connection
  bool answerBegun = false;  // a byte of the answer came
  QByteArray head;
  std::optional<AnswerHead> answer;
  std::int64_t total = 0;
  // Read into over and over and never looked at; only the number of bytes matters.
  QByteArray sink(256 << 10, Qt::Uninitialized);
  QElapsedTimer stopwatch;
  microseconds lastProgress{0};
  QTimer idle;
  idle.setSingleShot(true);
  idle.setInterval(idleLimit);
  QElapsedTimer sinceData;
  sinceData.start();
  QSslSocket* socket = nullptr;

  // Ends the transfer once: leaves the connection as it is, or drops it.
  const auto end = [&](std::exception_ptr error, bool keep) {
    if (finished) return;
    finished = true;
    idle.stop();
    client->interrupt = nullptr;
    // Done before the drop, because aborting the socket emits signals that would otherwise come
    // back into these handlers.
    if (socket) QObject::disconnect(socket, nullptr, &scope, nullptr);
    // A connection left mid-answer cannot carry another request.
    if (!keep) client->drop();
    if (error)
      done->fail(error);
    else
      done->complete();
  };
  const auto fail = [&](std::exception_ptr error) { end(error, false); };
  const auto elapsed = [&] { return microseconds(stopwatch.nsecsElapsed() / 1000); };
  // The body's bytes as they come: counted and dropped. False once the transfer ended.
  const auto takeBody = [&](qint64 n) -> bool {
    total += n;
    // The announced length was checked against count, so more bytes than that means the answer
    // does not keep to its own head.
    if (total > count) {
      fail(std::make_exception_ptr(PointAbort("budget_exceeded")));
      return false;
    }
    const microseconds now = elapsed();
    if (timed) {
      run.bytes = total;
      run.elapsed = now;
      // At most one report per 150 ms: pieces arriving at 100, 160, 250 and 320 ms report at 160
      // and 320.
      if (now - lastProgress >= microseconds(150'000)) {
        lastProgress = now;
        if (run.onProgress) run.onProgress(DownloadStage::downloading, total, now);
      }
    }
    if (now >= duration_cast<microseconds>(transferCap)) {
      // Long enough. A timed sample ends here, and the point client with it;
      // a warm-up ends alone, so that a slow link is still measured after it.
      end(nullptr, false);
      if (timed) client->forceClose();
      return false;
    }
    return true;
  };
  // Checks the head once it is whole. False once the transfer ended.
  const auto checkHead = [&]() -> bool {
    const qsizetype blank = head.indexOf("\r\n\r\n");
    if (blank < 0) {
      // Not whole yet, so wait for more. The limit applies only while the blank line is missing.
      if (head.size() <= kMaxHead) return true;
      fail(std::make_exception_ptr(PointAbort("invalid_download")));
      return false;
    }
    answer = parseHead(head.first(blank));
    // The length must be known and equal to count; an encoded or chunked body would make the
    // counted bytes differ from the bytes asked for.
    if (!answer || answer->status != 200 || answer->length != count || answer->encoded) {
      fail(std::make_exception_ptr(PointAbort("invalid_download")));
      return false;
    }
    // The clock starts when the head is whole, so connecting, the handshake and the wait for the
    // answer are not part of the measured time.
    stopwatch.start();
    sinceData.restart();
    // Body bytes read together with the head still count: with 1000 bytes read and the blank line
    // at 120, the body has 1000 - 124 = 876 of them.
    const qint64 rest = head.size() - (blank + 4);
    head.clear();
    return rest == 0 || takeBody(rest);
  };
  const auto onReadable = [&] {
    if (finished) return;
    // Only a whole head and the body's bytes count as data: a head that
    // trickles in still has the idle limit to be whole.
    if (answer) sinceData.restart();
    if (socket->bytesAvailable() > 0) answerBegun = true;
    if (cancelled_) return fail(std::make_exception_ptr(PointAbort("cancelled")));
    // requireCurrent() throws, and the exception is caught and handed to the completer because Qt
    // does not support exceptions leaving a slot.
    if (!isCurrent()) {
      try {
        requireCurrent();
      } catch (...) {
        return fail(std::current_exception());
      }
    }
    while (socket->bytesAvailable() > 0) {
      if (!answer) {
        const qsizetype at = head.size();
        head.resize(at +
                    static_cast<qsizetype>(std::min<qint64>(socket->bytesAvailable(), kMaxHead)));
        const qint64 n = socket->read(head.data() + at, head.size() - at);
        head.resize(at + static_cast<qsizetype>(std::max<qint64>(n, 0)));
        // When checkHead() returns false the transfer has ended and the socket may be dropped, so
        // the loop must not go on.
        if (n <= 0 || !checkHead()) return;
        continue;
      }
      const qint64 n = socket->read(sink.data(), sink.size());
      if (n <= 0) break;
      if (!takeBody(n)) return;
    }
    // The last byte ends the transfer without waiting for the point to close. The connection is
    // kept only if the head allowed it.
    if (answer && total == count) end(nullptr, answer->keepsConnection);
  };
  // Sends on the kept connection, or on a new one.
  std::function<void()> send;
  // The connection ended before the answer did.
  const auto lost = [&](const std::string& why) {
    if (finished) return;
    if (reused && !answerBegun) {
      // A kept connection the point closed before answering: once more on a new one.
      QObject::disconnect(socket, nullptr, &scope, nullptr);
      client->drop();
      // After the drop send() finds no socket and sets reused to false, so a second loss is final
      // and there is one resend at most.
      return send();
    }
    fail(std::make_exception_ptr(PointUnreachable(why)));
  };
  send = [&] {
    // The socket left by the warm-up qualifies only while it is still connected and encrypted;
    // otherwise a new one is made with the same TLS settings.
    reused = client->socket && client->socket->state() == QAbstractSocket::ConnectedState &&
             client->socket->isEncrypted();
    if (!reused) {
      client->drop();
      client->socket.reset(new QSslSocket());
      client->socket->setSslConfiguration(client->tls);
    }
    socket = client->socket.get();
    QObject::connect(socket, &QIODevice::readyRead, &scope, onReadable);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &scope,
                     [&] { lost(socket->errorString().toStdString()); });
    QObject::connect(socket, &QAbstractSocket::disconnected, &scope, [&] {
      // Bytes that arrived before the close are read first. If they complete the body the transfer
      // has ended well, and the call after this one does nothing.
      onReadable();
      lost("the point closed the connection");
    });
    // Written once the handshake is through.
    if (!reused) socket->connectToHostEncrypted(url.host(), static_cast<quint16>(url.port()));
    socket->write(request);
  };
  // Reached through forceClose(), from a cancel or from the probe's destruction. The error it sets
  // is rethrown below before the probe's members are used again.
  client->interrupt = [&] {
    fail(std::make_exception_ptr(PointAbort(cancelled_ ? "cancelled" : "transfer_ended")));
  };
  QObject::connect(&idle, &QTimer::timeout, &scope, [&] {
    // Data restarts sinceData but not the timer, which may therefore fire early. If the last piece
    // came 2 s ago, it is set again for the limit less 2 s.
    const auto quiet = milliseconds(sinceData.elapsed());
    if (quiet < idleLimit) return idle.start(idleLimit - quiet);
    fail(std::make_exception_ptr(PointUnreachable("no data for the idle limit")));
  });
  send();
  // send() can fail before it returns, and the timer must not start for a transfer that has
  // already ended.
  if (!finished) idle.start();
  std::exception_ptr ended;
  try {
    co_await *done;
  } catch (...) {
    ended = std::current_exception();
  }
  client->interrupt = nullptr;
  // Runs after a failure too, so the event tells how much had moved by then. A refused head leaves
  // the stopwatch unstarted and the time at zero.
  if (timed && answer && stopwatch.isValid()) run.elapsed = elapsed();
  if (timed) run.bytes = total;
  if (ended) std::rethrow_exception(ended);
  // A transfer that completed while the account or the owner's condition changed is not accepted
  // as a result.
  requireCurrent();
}

}  // namespace tolvan::best_location
