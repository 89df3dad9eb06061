#include "app/services/http/http_adapter.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <cerrno>

#include "app/services/http/http_overrides.h"
#include "common/json/json_decode.h"
#include "platform/async/completer.h"

namespace tolvan::http {

namespace {

// The request extra that carries a QSslConfiguration for that request alone.
constexpr const char* kTlsConfigurationExtra = "tls_configuration";

enum class Phase { connecting, sending, receiving };

struct ReplyState {
  Phase phase = Phase::connecting;
  std::optional<ErrorKind> timedOut;
  std::optional<Duration> limit;
  bool deadlinePassed = false;  // the whole request's limit, not a phase's
  bool tooLarge = false;
  bool cancelled = false;
  QString cancelReason;
  bool certificateRejected = false;
  QString certificateMessage;
  // A redirect to another origin that a request with credentials did not follow.
  std::optional<Response> refusedRedirect;
  // We have ended the reply (time-out, cancel, refused redirect); what it
  // still reports changes nothing.
  bool ended = false;
};

// Ends a reply we give up on by deleting it rather than aborting it: abort()
// sets an error of its own, and a failure the network thread had already
// queued for the reply would then arrive as a second one (Qt warns of that).
// Deleting it stops the request and drops whatever was still queued. The
// request ends now, as abort() ended it, not when the deletion runs: a caller
// waiting in a nested event loop would never see that deletion.
void endReply(ReplyState& state, const QPointer<QNetworkReply>& reply,
              const std::shared_ptr<async::Completer<>>& done) {
  state.ended = true;
  if (reply) reply->deleteLater();
  done->complete();
}

QString timeoutMessage(ErrorKind kind, Duration limit) {
  const auto ms = QString::number(limit.count());
  switch (kind) {
    case ErrorKind::connectionTimeout:
      return QStringLiteral("The request connection took longer than %1 ms and it was aborted.")
          .arg(ms);
    case ErrorKind::sendTimeout:
      return QStringLiteral("The request took longer than %1 ms to send data.").arg(ms);
    default:
      return QStringLiteral("The request took longer than %1 ms to receive data.").arg(ms);
  }
}

QString deadlineMessage(Duration limit) {
  return QStringLiteral("The request took longer than %1 ms in all and it was aborted.")
      .arg(limit.count());
}

QString tooLargeMessage(qint64 limit) {
  return QStringLiteral("The response is larger than the %1 bytes allowed; it was not read.")
      .arg(limit);
}

Headers responseHeaders(const QNetworkReply& reply) {
  Headers headers;
  for (const auto& [name, value] : reply.rawHeaderPairs()) {
    const QString n = QString::fromLatin1(name);
    // Qt joins repeated Set-Cookie headers with newlines.
    if (n.compare(QLatin1String("set-cookie"), Qt::CaseInsensitive) == 0) {
      for (const auto& part : value.split('\n')) headers.add(n, QString::fromUtf8(part));
    } else {
      headers.add(n, QString::fromUtf8(value));
    }
  }
  return headers;
}

bool isJsonLead(const QByteArray& body) {
  for (const char c : body) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    return c == '{' || c == '[';
  }
  return false;
}

// One pass over the bytes: no copy of the whole body besides the document.
Json decodeBody(const QByteArray& body, ResponseType type, const Headers& headers,
                const QUrl& url) {
  if (body.isEmpty()) return nullptr;
  if (type == ResponseType::json) {
    const auto contentType = headers.value(QStringLiteral("Content-Type")).value_or(QString());
    if (contentType.contains(QLatin1String("json")) || isJsonLead(body)) {
      std::string why;
      Json parsed = ::orvix::json::DecodeBytes<Json>(body, &why);
      if (!parsed.is_discarded()) return parsed;
      // Stays text, as any body that is no JSON does; a document nested too
      // deep never becomes one.
      qDebug().noquote() << QStringLiteral("[HTTP] reply from %1 is no JSON document: %2")
                                .arg(url.host(),
                                     QString::fromStdString(why).left(kBodyPrefixChars));
    }
  }
  return QString::fromUtf8(body).toStdString();
}

HttpError errorFor(QNetworkReply::NetworkError code, const QString& text, const QUrl& url,
                   const ReplyState& state, const RequestPtr& request) {
  using E = QNetworkReply::NetworkError;
  switch (code) {
    case E::ConnectionRefusedError:
      return {ErrorKind::connectionError, text, request, SocketCause{text, ECONNREFUSED}};
    case E::HostNotFoundError: {
      const QString m = QStringLiteral("Failed host lookup: '%1'").arg(url.host());
      return {ErrorKind::connectionError, m, request, SocketCause{m, std::nullopt}};
    }
    case E::TimeoutError:
      return {ErrorKind::connectionTimeout, text, request, SocketCause{text, ETIMEDOUT}};
    case E::RemoteHostClosedError:
      return {ErrorKind::unknown, text, request,
              HttpProtocolCause{QStringLiteral("Connection closed before full header was received"),
                                false}};
    case E::SslHandshakeFailedError:
      if (state.certificateRejected)
        return {ErrorKind::badCertificate, state.certificateMessage, request,
                TlsHandshakeCause{state.certificateMessage}};
      return {ErrorKind::unknown, text, request, TlsHandshakeCause{text}};
    case E::InternalServerError:
      return {ErrorKind::unknown, text, request, HttpProtocolCause{text, false}};
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
    case E::UnknownNetworkError:
    case E::ProxyConnectionRefusedError:
    case E::ProxyConnectionClosedError:
    case E::ProxyNotFoundError:
    case E::ProxyTimeoutError:
    case E::UnknownProxyError:
      return {ErrorKind::connectionError, text, request, SocketCause{text, std::nullopt}};
    case E::TooManyRedirectsError:
    case E::InsecureRedirectError:
      return {ErrorKind::unknown, text, request, HttpProtocolCause{text, true}};
    case E::OperationCanceledError:
      return {ErrorKind::cancel, text, request};
    case E::ProtocolFailure:
    case E::ProtocolUnknownError:
    case E::ProtocolInvalidOperationError:
    case E::UnknownServerError:
      return {ErrorKind::unknown, text, request, HttpProtocolCause{text, false}};
    default:
      return {ErrorKind::unknown, text, request};
  }
}

}  // namespace

namespace {

// Keeps nothing and adds nothing: a request carries exactly the cookies it
// sets itself. Qt's default jar would send one account's refresh cookie with
// every later request to the host, in place of the one the request names.
class NoCookieJar : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

QNetworkAccessManager* newManager() {
  auto* m = new QNetworkAccessManager;
  m->setCookieJar(new NoCookieJar(m));
  m->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  return m;
}

// The device id names the install as a password would: it goes to the
// request's own origin only.
bool carriesCredentials(const Headers& headers) {
  return headers.contains(QStringLiteral("Authorization")) ||
         headers.contains(QStringLiteral("Cookie")) ||
         headers.contains(QStringLiteral("X-Device-ID"));
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
  const auto port = [](const QUrl& u) {
    return u.port(u.scheme() == QLatin1String("https") ? 443 : 80);
  };
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && port(a) == port(b);
}

}  // namespace

QtHttpAdapter::QtHttpAdapter(BadCertificateCallback onBadCertificate)
    : onBadCertificate_(std::move(onBadCertificate)), manager_(newManager()) {}

QtHttpAdapter::~QtHttpAdapter() {
  for (auto& [m, n] : replies_)
    if (m != manager_) delete m;
  delete manager_;
}

void QtHttpAdapter::close(bool force) {
  closed_ = true;
  if (force || inFlight_ == 0) {
    // Deleting the manager aborts its replies and drops its pooled connections.
    for (auto& [m, n] : std::exchange(replies_, {}))
      if (m != manager_) delete m;
    delete std::exchange(manager_, nullptr);
  }
}

void QtHttpAdapter::finished(QNetworkAccessManager* used, bool connectTimedOut) {
  --inFlight_;
  // Qt keeps a connection that timed out in its handshake and hands it to the
  // next request for the host, which would then time out too: later requests
  // get a fresh manager, and the old one goes once its requests end.
  if (connectTimedOut && used == manager_ && !closed_) manager_ = newManager();
  auto it = replies_.find(used);
  if (it != replies_.end() && --it->second == 0) {
    replies_.erase(it);
    if (used != manager_) used->deleteLater();
  }
  releaseManagerIfIdle();
}

void QtHttpAdapter::releaseManagerIfIdle() {
  if (closed_ && inFlight_ == 0 && manager_) manager_->deleteLater(), manager_ = nullptr;
}

async::Task<Response> QtHttpAdapter::fetch(RequestPtr request) {
  auto self = shared_from_this();
  if (!manager_ || closed_) {
    throw HttpError(ErrorKind::connectionError, QStringLiteral("Connection adapter closed"),
                    request,
                    SocketCause{QStringLiteral("Connection adapter closed"), std::nullopt});
  }
  if (request->cancelToken && request->cancelToken->isCancelled()) {
    throw HttpError(ErrorKind::cancel, request->cancelToken->reason(), request);
  }
  using Clock = std::chrono::steady_clock;
  if (!request->deadlineAt && request->deadline && request->deadline->count() > 0)
    request->deadlineAt = Clock::now() + *request->deadline;
  std::optional<Duration> remaining;
  if (request->deadlineAt) {
    remaining = std::chrono::ceil<Duration>(*request->deadlineAt - Clock::now());
    // A re-send after the deadline fell: it would only wait again.
    if (remaining->count() <= 0)
      throw HttpError(ErrorKind::receiveTimeout,
                      deadlineMessage(request->deadline.value_or(Duration{0})), request);
  }
  const qint64 maxBytes = request->maxResponseBytes.value_or(kDefaultMaxResponseBytes);

  QNetworkRequest req(request->url);
  // A client with TLS settings of its own (a trust store of its own) puts them here.
  if (const auto* tls = request->extra.get<QSslConfiguration>(kTlsConfigurationExtra))
    req.setSslConfiguration(*tls);
  for (const auto& [name, value] : request->headers.entries())
    req.setRawHeader(name.toUtf8(), value.toUtf8());
  const bool follow = request->followRedirects.value_or(true);
  // Qt would forward Authorization and Cookie to whatever host a redirect
  // names: a request with credentials follows redirects on its own origin only.
  const bool verifyRedirects = follow && carriesCredentials(request->headers);
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                   !follow           ? QNetworkRequest::ManualRedirectPolicy
                   : verifyRedirects ? QNetworkRequest::UserVerifiedRedirectPolicy
                                     : QNetworkRequest::NoLessSafeRedirectPolicy);
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  req.setTransferTimeout(0);

  QByteArray body;
  if (request->rawData) {
    body = *request->rawData;
  } else if (request->data) {
    body = QByteArray::fromStdString(request->data->dump());
  }
  const bool hasBody = !body.isEmpty();

  QNetworkAccessManager* used = manager_;
  // The hook chooses while the request's task runs (Qt would ask later,
  // outside it). A request with a proxy of its own gets a manager of its own,
  // which goes when the request ends.
  if (const auto proxy = chosenProxy(request->url)) {
    used = newManager();
    used->setProxy(*proxy);
  }
  QNetworkReply* raw = used->sendCustomRequest(req, request->method.toLatin1(), body);
  QPointer<QNetworkReply> reply(raw);
  ++inFlight_;
  ++replies_[used];
  auto state = std::make_shared<ReplyState>();
  auto done = async::Completer<>::create();

  auto* timer = new QTimer(raw);
  timer->setSingleShot(true);
  auto arm = [timer, state](std::optional<Duration> limit) {
    if (state->ended) return;
    state->limit = limit;
    if (limit && limit->count() > 0)
      timer->start(*limit);
    else
      timer->stop();
  };
  auto enter = [state, arm, request](Phase phase) {
    state->phase = phase;
    arm(phase == Phase::connecting ? request->connectTimeout
        : phase == Phase::sending  ? request->sendTimeout
                                   : request->receiveTimeout);
  };
  // A pooled connection skips connecting (and its handshake signals): the request goes out at
  // once, so its own limit runs from the start until a new socket says it is connecting.
  enter(hasBody ? Phase::sending : Phase::receiving);
  QObject::connect(raw, &QNetworkReply::socketStartedConnecting, raw,
                   [enter] { enter(Phase::connecting); });

  QObject::connect(timer, &QTimer::timeout, raw, [state, reply, done] {
    if (state->ended) return;
    state->timedOut = state->phase == Phase::connecting ? ErrorKind::connectionTimeout
                      : state->phase == Phase::sending  ? ErrorKind::sendTimeout
                                                        : ErrorKind::receiveTimeout;
    endReply(*state, reply, done);
  });
  QObject::connect(raw, &QNetworkReply::encrypted, raw, [state, enter, hasBody] {
    if (state->phase == Phase::connecting) enter(hasBody ? Phase::sending : Phase::receiving);
  });
  QObject::connect(raw, &QNetworkReply::uploadProgress, raw,
                   [state, enter, request](qint64 sent, qint64 total) {
                     if (sent > 0 && state->phase != Phase::receiving) enter(Phase::sending);
                     if (request->onSendProgress) request->onSendProgress(sent, total);
                   });
  QObject::connect(raw, &QNetworkReply::requestSent, raw, [state, enter] {
    if (state->phase != Phase::receiving) enter(Phase::receiving);
  });
  auto received = [state, enter] {
    if (state->phase == Phase::receiving)
      enter(Phase::receiving);  // re-arm: the limit is between bytes
  };
  if (remaining) {
    auto* deadline = new QTimer(raw);
    deadline->setSingleShot(true);
    // A coarse timer may fire a twentieth early.
    deadline->setTimerType(Qt::PreciseTimer);
    QObject::connect(deadline, &QTimer::timeout, raw, [state, reply, done] {
      if (state->ended) return;
      state->timedOut = state->phase == Phase::connecting ? ErrorKind::connectionTimeout
                        : state->phase == Phase::sending  ? ErrorKind::sendTimeout
                                                          : ErrorKind::receiveTimeout;
      state->deadlinePassed = true;
      endReply(*state, reply, done);
    });
    deadline->start(*remaining);
  }
  // Qt buffers what arrives until it is read: the buffer holds one byte past
  // the cap at most, and a longer body (or a Content-Length that says so)
  // ends the request there.
  raw->setReadBufferSize(maxBytes + 1);
  auto overCap = [state, reply, done, maxBytes] {
    if (!reply || state->ended) return false;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (reply->bytesAvailable() <= maxBytes &&
        (!length.isValid() || length.toLongLong() <= maxBytes))
      return false;
    state->tooLarge = true;
    endReply(*state, reply, done);
    return true;
  };
  QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [received, overCap] {
    if (!overCap()) received();
  });
  QObject::connect(raw, &QNetworkReply::readyRead, raw, [overCap] { overCap(); });
  QObject::connect(raw, &QNetworkReply::downloadProgress, raw,
                   [received, request, overCap](qint64 got, qint64 total) {
                     if (overCap()) return;
                     received();
                     if (request->onReceiveProgress) request->onReceiveProgress(got, total);
                   });
  if (verifyRedirects) {
    QObject::connect(
        raw, &QNetworkReply::redirected, raw, [state, reply, request, done](const QUrl& target) {
          if (!reply || state->ended) return;
          if (sameOrigin(request->url, target)) {
            Q_EMIT reply->redirectAllowed();
            return;
          }
          // The caller gets the redirect itself, as if it had asked not to follow.
          Response answer;
          answer.statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
          answer.headers = responseHeaders(*reply);
          answer.data = nullptr;
          answer.request = request;
          state->refusedRedirect = std::move(answer);
          endReply(*state, reply, done);
        });
  }
  QObject::connect(
      raw, &QNetworkReply::sslErrors, raw, [this, state, reply](const QList<QSslError>& errors) {
        if (!reply) return;
        QSslCertificate cert = reply->sslConfiguration().peerCertificate();
        if (cert.isNull() && !errors.isEmpty()) cert = errors.first().certificate();
        // The host that presented the certificate: after a redirect, not the first one.
        const QUrl url = reply->url();
        if (onBadCertificate_ && onBadCertificate_(cert, url.host(), url.port(443))) {
          // Only these errors: ignoring all would hold for every host a redirect reaches.
          reply->ignoreSslErrors(errors);
          return;
        }
        state->certificateRejected = true;
        state->certificateMessage =
            errors.isEmpty()
                ? QStringLiteral("CERTIFICATE_VERIFY_FAILED")
                : QStringLiteral("CERTIFICATE_VERIFY_FAILED: ") + errors.first().errorString();
      });
  if (request->cancelToken) {
    QObject::connect(request->cancelToken.get(), &CancelToken::cancelled, raw,
                     [state, reply, request, done] {
                       if (state->ended) return;
                       state->cancelled = true;
                       state->cancelReason = request->cancelToken->reason();
                       endReply(*state, reply, done);
                     });
  }
  QObject::connect(raw, &QNetworkReply::finished, raw, [done] { done->complete(); });
  QObject::connect(raw, &QObject::destroyed, [done] { done->complete(); });

  co_await *done;
  finished(used, state->timedOut == ErrorKind::connectionTimeout);

  // What ended the reply on our side comes first: the reply may be gone by now.
  if (reply) reply->deleteLater();
  if (state->timedOut) {
    if (state->deadlinePassed)
      throw HttpError(*state->timedOut, deadlineMessage(request->deadline.value_or(Duration{0})),
                      request);
    const auto limit = state->limit.value_or(Duration{0});
    throw HttpError(*state->timedOut, timeoutMessage(*state->timedOut, limit), request);
  }
  if (state->tooLarge) throw HttpError(ErrorKind::unknown, tooLargeMessage(maxBytes), request);
  if (state->refusedRedirect) co_return std::move(*state->refusedRedirect);
  if (state->cancelled) {
    throw HttpError(ErrorKind::cancel,
                    state->cancelReason.isEmpty() ? QStringLiteral("The request was cancelled.")
                                                  : state->cancelReason,
                    request);
  }
  if (!reply) {
    throw HttpError(ErrorKind::connectionError, QStringLiteral("Connection closed by the client"),
                    request,
                    SocketCause{QStringLiteral("Connection closed by the client"), std::nullopt});
  }
  // A network-level failure wins over a status, which may be a redirect's
  // from before the hop that failed.
  const QNetworkReply::NetworkError error = reply->error();
  const bool networkFailed =
      error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // A content error beside a status that is no error of its own (a
  // compressed body Qt gave up unpacking): the bytes left are not the body.
  const bool contentFailed = error != QNetworkReply::NoError && status.toInt() < 400;
  if (!networkFailed && !contentFailed && status.isValid() && status.toInt() > 0) {
    Response response;
    response.statusCode = status.toInt();
    response.headers = responseHeaders(*reply);
    // A body of exactly the cap may still have one byte more on its way.
    if (reply->bytesAvailable() > maxBytes)
      throw HttpError(ErrorKind::unknown, tooLargeMessage(maxBytes), request);
    response.data = decodeBody(reply->readAll(), request->responseType.value_or(ResponseType::json),
                               response.headers, reply->url());
    response.request = request;
    co_return response;
  }
  throw errorFor(error, reply->errorString(), request->url, *state, request);
}

}  // namespace tolvan::http
