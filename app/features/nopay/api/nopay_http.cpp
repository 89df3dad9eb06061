#include "app/features/nopay/api/nopay_http.h"

#include <QUrlQuery>
#include <cstring>

#include "app/features/nopay/doors/nopay_doors.h"
#include "app/services/api_endpoint.h"
#include "app/services/reconnect_hold_http/reconnect_hold_adapter.h"
#include "platform/async/timeout.h"

namespace tolvan::nopay {

QUrl NopayHttpRequest::uri() const {
  QUrl url(baseUrl);
  url.setPath(url.path(QUrl::FullyEncoded) + path, QUrl::TolerantMode);
  if (query && !query->empty()) {
    QUrlQuery qq;
    for (const auto& [k, v] : *query)
      qq.addQueryItem(QString::fromUtf8(QUrl::toPercentEncoding(k)),
                      QString::fromUtf8(QUrl::toPercentEncoding(v)));
    url.setQuery(qq.query(QUrl::FullyEncoded), QUrl::StrictMode);
  } else {
    url.setQuery(QString());  // a null query: no "?"
  }
  return url;
}

QString memberName(NopayTransportKind k) {
  static const char* const names[] = {"dns", "timeout", "refused", "tls", "pin", "other"};
  return QLatin1String(names[static_cast<int>(k)]);
}

NopayTransportException::NopayTransportException(NopayTransportKind k, QString m)
    : std::runtime_error(
          ("NopayTransportException(" + memberName(k) + " " + m + ")").toStdString()),
      kind(k),
      message(std::move(m)) {}

QString NopayTransportException::toString() const {
  return QStringLiteral("NopayTransportException(") + memberName(kind) + QLatin1Char(' ') +
         message + QLatin1Char(')');
}

NopayTransportKind transportKindOf(const http::HttpError& e, bool pinned) {
  using K = http::ErrorKind;
  const auto tlsKind = pinned ? NopayTransportKind::pin : NopayTransportKind::tls;
  switch (e.kind()) {
    case K::connectionTimeout:
    case K::sendTimeout:
    case K::receiveTimeout:
      return NopayTransportKind::timeout;
    case K::badCertificate:
      return tlsKind;
    case K::cancel:
      return NopayTransportKind::other;
    default:
      break;
  }
  if (e.causeAs<http::TlsHandshakeCause>() || e.causeAs<http::TlsCause>()) return tlsKind;
  if (const auto* socket = e.causeAs<http::SocketCause>()) {
    QString text = socket->message + QLatin1Char(' ');
    if (socket->osError) text += QString::fromLocal8Bit(std::strerror(*socket->osError));
    text = text.toLower();
    for (const char* dns : {"failed host lookup", "nodename nor servname",
                            "name or service not known", "no address associated"})
      if (text.contains(QLatin1String(dns))) return NopayTransportKind::dns;
    if (text.contains(QLatin1String("refused"))) return NopayTransportKind::refused;
    if (text.contains(QLatin1String("timed out"))) return NopayTransportKind::timeout;
  }
  return NopayTransportKind::other;
}

namespace {

void baseSettings(http::HttpClient& client) {
  client.options.connectTimeout = std::chrono::seconds(10);
  client.options.responseType = http::ResponseType::plain;
  client.options.followRedirects = false;
  client.options.contentType.clear();  // only a request with a body says it is JSON
}

}  // namespace

NopayClientHttp::NopayClientHttp(std::shared_ptr<NopayDoorPins> pins,
                                 std::shared_ptr<http::HttpAdapter> plain)
    : pins_(std::move(pins)) {
  baseSettings(plain_);
  baseSettings(door_);
  if (plain)
    plain_.setAdapter(std::move(plain));
  else
    services::ApiEndpoint::configureMirrorHttpClient(plain_);
  door_.setAdapter(nopayPinnedHttpClient(pins_));
  if (pins_) pinsRevision_ = pins_->revision();
}

NopayClientHttp::~NopayClientHttp() {
  plain_.close(true);
  door_.close(true);
}

async::Task<NopayHttpResponse> NopayClientHttp::send(NopayHttpRequest request) {
  const QUrl url = request.uri();
  const bool pinned = pins_ && pins_->hasPin(url.host());
  // A connection opened under other pins must not carry on under these.
  if (pinned && pins_->revision() != pinsRevision_) {
    door_.close(true);
    door_.setAdapter(nopayPinnedHttpClient(pins_));
    pinsRevision_ = pins_->revision();
  }
  http::HttpClient& client = pinned ? door_ : plain_;
  auto cancel = std::make_shared<http::CancelToken>();
  co_await services::gateOrCancel(url, cancel);

  auto options = std::make_shared<http::RequestOptions>();
  options->method = request.method;
  options->url = url;
  if (request.body) {
    options->headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    // Our own dump keeps the record's key order.
    options->rawData = QByteArray::fromStdString(request.body->dump());
  }
  for (const auto& [name, value] : request.headers) options->headers.set(name, value);
  options->sendTimeout = request.timeout;
  options->receiveTimeout = request.timeout;
  options->acceptAnyStatus = true;
  options->cancelToken = cancel;

  http::Response answer;
  try {
    auto fetch = [](http::HttpClient& c, http::RequestPtr r) -> async::Task<http::Response> {
      co_return co_await c.fetch(std::move(r));
    };
    answer = co_await async::timeout(fetch(client, options), request.timeout);
  } catch (const async::TimeoutError&) {
    cancel->cancel(QStringLiteral("nopay timeout"));
    throw NopayTransportException(NopayTransportKind::timeout);
  } catch (const http::HttpError& e) {
    if (e.kind() == http::ErrorKind::cancel)
      throw NopayTransportException(NopayTransportKind::other, QStringLiteral("cancel"));
    throw NopayTransportException(transportKindOf(e, pinned));
  }
  NopayHttpResponse response;
  response.status = answer.statusCode;
  for (const auto& [name, value] : answer.headers.entries()) {
    if (value.isEmpty()) continue;
    QString& joined = response.headers[name.toLower()];
    joined = joined.isEmpty() ? value : joined + QStringLiteral(", ") + value;
  }
  if (answer.data.is_string())
    response.body = decodeNopayBody(QByteArray::fromStdString(answer.data.get<std::string>()));
  else
    response.body = nullptr;
  co_return response;
}

}  // namespace tolvan::nopay
