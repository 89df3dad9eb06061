#include "app/features/best_location/https_location_probe.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <map>
#include <stdexcept>

#include "app/models/vpn_package_model.h"
#include "platform/async/completer.h"
#include "platform/async/timeout.h"

namespace tolvan::best_location {

using namespace std::chrono;

// One HTTP client: how it opens a connection, the connections it has open,
// so that close() can end them, and the idle kept-alive ones by the URL's
// host and port. The samples reuse the warm-up's connection, so that they
// time the request alone and not the TCP and TLS set-up; keyed by the URL's
// host (never the address), a connection is only reused for the name its
// certificate was checked against.
struct HttpsLocationProbe::Client {
  using Connect = std::function<async::Task<void>(QSslSocket* socket, QUrl url)>;
  milliseconds timeout;
  Connect connect;
  std::vector<QPointer<QSslSocket>> open;
  std::map<QString, std::vector<std::unique_ptr<QSslSocket>>> idle;
  bool closed = false;

  // An idle connection to `key` that is still up with nothing unread.
  std::unique_ptr<QSslSocket> takeIdle(const QString& key) {
    auto found = idle.find(key);
    if (found == idle.end()) return nullptr;
    auto& sockets = found->second;
    while (!sockets.empty()) {
      std::unique_ptr<QSslSocket> s = std::move(sockets.back());
      sockets.pop_back();
      if (s->state() == QAbstractSocket::ConnectedState && s->isEncrypted() &&
          s->bytesAvailable() == 0)
        return s;
      s->abort();
    }
    idle.erase(found);
    return nullptr;
  }

  void closeAll() {
    closed = true;
    for (auto& s : open)
      if (s) s->abort();
    open.clear();
    idle.clear();
  }
};

namespace {

int portOf(const QUrl& url) {
  if (url.port() != -1) return url.port();
  return url.scheme() == QLatin1String("https") ? 443 : 80;
}

// Waits until `ready` holds, asking again after every event of the socket;
// false on an error, a close before it holds, or the limit.
async::Task<bool> waitOn(QSslSocket* socket, std::function<bool(bool closed)> ready,
                         milliseconds limit) {
  if (ready(false)) co_return true;
  auto done = async::Completer<bool>::create();
  QObject scope;
  auto check = [&] {
    if (ready(false)) done->complete(true);
  };
  auto end = [&] { done->complete(ready(true)); };
  QObject::connect(socket, &QSslSocket::encrypted, &scope, check);
  QObject::connect(socket, &QIODevice::readyRead, &scope, check);
  QObject::connect(socket, &QAbstractSocket::errorOccurred, &scope, end);
  QObject::connect(socket, &QAbstractSocket::disconnected, &scope, end);
  QObject::connect(socket, &QObject::destroyed, &scope, [&] { done->complete(false); });
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &scope, [&] { done->complete(false); });
  timer.start(limit);
  co_return co_await *done;
}

async::Task<QList<QHostAddress>> systemLookupIPv4(QString host, milliseconds limit) {
  // An address needs no lookup: Qt would ask the resolver for its name.
  if (const QHostAddress literal(host); !literal.isNull()) {
    if (literal.protocol() == QAbstractSocket::IPv4Protocol) co_return QList<QHostAddress>{literal};
    co_return QList<QHostAddress>{};
  }
  auto done = async::Completer<QList<QHostAddress>>::create();
  QObject scope;
  QHostInfo::lookupHost(host, &scope, [done](const QHostInfo& info) {
    QList<QHostAddress> v4;
    for (const QHostAddress& a : info.addresses())
      if (a.protocol() == QAbstractSocket::IPv4Protocol) v4.append(a);
    done->complete(v4);
  });
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &scope,
                   [done] { done->complete(QList<QHostAddress>{}); });
  timer.start(limit);
  co_return co_await *done;
}

// The response so far: headers parsed once complete, then the body's length.
struct ResponseReader {
  QByteArray data;
  qsizetype headerEnd = -1;
  qint64 contentLength = -1;
  bool chunked = false;
  bool http11 = false;
  bool closeAsked = false;

  void take(QSslSocket* s) { data += s->readAll(); }
  bool headersDone() {
    if (headerEnd >= 0) return true;
    const qsizetype at = data.indexOf("\r\n\r\n");
    if (at < 0) return false;
    headerEnd = at + 4;
    const QList<QByteArray> lines = data.left(at).split('\n');
    http11 = lines.value(0).startsWith("HTTP/1.1 ");
    for (const QByteArray& raw : lines) {
      const QByteArray line = raw.trimmed();
      const qsizetype colon = line.indexOf(':');
      if (colon < 0) continue;
      const QByteArray name = line.left(colon).trimmed().toLower();
      const QByteArray value = line.mid(colon + 1).trimmed();
      if (name == "content-length") contentLength = value.toLongLong();
      if (name == "transfer-encoding" && value.toLower().contains("chunked")) chunked = true;
      if (name == "connection" && value.toLower().contains("close")) closeAsked = true;
    }
    return true;
  }
  // The connection may carry the next request: HTTP/1.1 without a close,
  // and a body that ended by its length, with nothing after it.
  bool reusable() const {
    if (!http11 || closeAsked || headerEnd < 0) return false;
    const qsizetype body = data.size() - headerEnd;
    if (chunked) return data.endsWith("0\r\n\r\n");
    return contentLength >= 0 && body == contentLength;
  }
  // With neither length nor chunks the body ends when the server closes.
  bool bodyDone(bool closed) {
    if (!headersDone()) return false;
    const QByteArray body = data.mid(headerEnd);
    if (chunked) return body.endsWith("0\r\n\r\n") || closed;
    if (contentLength >= 0) return body.size() >= contentLength;
    return closed;
  }
};

}  // namespace

HttpsLocationProbe::HttpsLocationProbe(int samples, milliseconds timeout)
    : samples(samples), timeout(timeout), lookupIPv4(systemLookupIPv4) {
  primary_ = std::make_shared<Client>();
  primary_->timeout = timeout;
  primary_->connect = [](QSslSocket* socket, QUrl url) -> async::Task<void> {
    socket->connectToHostEncrypted(url.host(), static_cast<quint16>(portOf(url)));
    co_return;
  };
}

HttpsLocationProbe::~HttpsLocationProbe() {
  close();
}

void HttpsLocationProbe::close() {
  closed_ = true;
  if (primary_) primary_->closeAll();
  if (ipv4_) ipv4_->closeAll();
}

std::optional<QUrl> HttpsLocationProbe::targetFor(const models::VpnPackage& package) {
  if (!package.probeUrl || package.probeUrl->empty()) return std::nullopt;
  QUrl url(QString::fromStdString(*package.probeUrl), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
    return std::nullopt;
  return url;
}

std::optional<HttpsLocationProbe::Duration> HttpsLocationProbe::medianOf(
    std::vector<Duration> durations) {
  if (durations.empty()) return std::nullopt;
  std::sort(durations.begin(), durations.end());
  return durations[durations.size() / 2];
}

async::Task<std::optional<HttpsLocationProbe::Duration>> HttpsLocationProbe::measure(
    models::VpnPackage package) {
  const auto target = targetFor(package);
  if (!target) co_return std::nullopt;
  if (const auto awaited = co_await once(*target); !awaited) co_return std::nullopt;
  std::vector<Duration> kept;
  for (int i = 0; i < samples; ++i)
    if (auto d = co_await once(*target)) kept.push_back(*d);
  co_return medianOf(std::move(kept));
}

async::Task<std::optional<HttpsLocationProbe::Duration>> HttpsLocationProbe::once(QUrl target) {
  if (auto d = co_await attempt(primary_, target)) co_return d;
  // A measurement that was under way at close() opens nothing new.
  if (closed_) co_return std::nullopt;
  if (!ipv4_) {
    ipv4_ = std::make_shared<Client>();
    ipv4_->timeout = timeout;
    Lookup lookup = lookupIPv4;
    const milliseconds limit = timeout;
    ipv4_->connect = [lookup, limit](QSslSocket* socket, QUrl url) -> async::Task<void> {
      QPointer<QSslSocket> guard(socket);
      const QList<QHostAddress> addresses = co_await lookup(url.host(), limit);
      if (addresses.isEmpty())
        throw std::runtime_error("No IPv4 address for " + url.host().toStdString());
      if (!guard) throw std::runtime_error("connection closed");
      // The certificate is checked against the URL's host, not the address.
      socket->connectToHostEncrypted(addresses.front().toString(),
                                     static_cast<quint16>(portOf(url)), url.host());
    };
  }
  co_return co_await attempt(ipv4_, target);
}

async::Task<std::optional<HttpsLocationProbe::Duration>> HttpsLocationProbe::attempt(
    std::shared_ptr<Client> client, QUrl target) {
  if (client->closed) co_return std::nullopt;
  QElapsedTimer stopwatch;
  stopwatch.start();
  const QString key = target.host() + QLatin1Char(':') + QString::number(portOf(target));
  std::unique_ptr<QSslSocket> socket = client->takeIdle(key);
  auto fail = [&](const QString& why) -> std::optional<Duration> {
    lastFailure_ = why;
    qDebug().noquote() << "[best_location] probe of" << target.host() << "failed:" << why;
    return std::nullopt;
  };
  if (!socket) {
    socket = std::make_unique<QSslSocket>();
    std::erase_if(client->open, [](const QPointer<QSslSocket>& s) { return !s; });
    client->open.emplace_back(socket.get());
    try {
      co_await async::timeout(client->connect(socket.get(), target), client->timeout);
    } catch (const std::exception& e) {
      co_return fail(QString::fromStdString(e.what()));
    }
  }
  if (const auto awaited = co_await waitOn(
          socket.get(), [&](bool) { return socket->isEncrypted(); }, client->timeout);
      !awaited)
    co_return fail(socket->errorString());

  const QByteArray path =
      target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
  QByteArray request = "GET " + (path.isEmpty() ? QByteArray("/") : path) + " HTTP/1.1\r\n";
  request += "host: " +
             target
                 .toEncoded(QUrl::RemoveScheme | QUrl::RemovePath | QUrl::RemoveQuery |
                            QUrl::RemoveFragment | QUrl::RemoveUserInfo)
                 .mid(2) +
             "\r\n";
  request += "cache-control: no-store\r\naccept: */*\r\n\r\n";
  socket->write(request);
  // Out now: left to the socket's queued flush, the request would wait for
  // the event loop and that wait would count as round trip.
  socket->flush();

  ResponseReader reader;
  // Read where the last of the answer is handed over, not after the waiting
  // coroutine is resumed through the event loop: on a busy loop (several
  // measurements at once) that resumption comes later than the answer.
  std::optional<Duration> answeredAt;
  auto take = [&](bool closed) {
    reader.take(socket.get());
    if (!answeredAt && reader.bodyDone(closed))
      answeredAt = duration_cast<Duration>(nanoseconds(stopwatch.nsecsElapsed()));
  };
  if (const auto awaited = co_await waitOn(
          socket.get(),
          [&](bool closed) {
            take(closed);
            return reader.headersDone();
          },
          client->timeout);
      !awaited)
    co_return fail(QStringLiteral("no response: ") + socket->errorString());
  if (const auto awaited = co_await waitOn(
          socket.get(),
          [&](bool closed) {
            take(closed);
            return answeredAt.has_value();
          },
          client->timeout);
      !awaited)
    co_return fail(QStringLiteral("body incomplete: ") + socket->errorString());
  const Duration elapsed = *answeredAt;
  if (reader.reusable() && !client->closed && socket->state() == QAbstractSocket::ConnectedState)
    client->idle[key].push_back(std::move(socket));
  else
    socket->abort();
  co_return elapsed;
}

}  // namespace tolvan::best_location
