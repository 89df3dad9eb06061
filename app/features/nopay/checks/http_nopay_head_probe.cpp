/*
 * Sends single HTTP requests and turns what comes back into a verdict or a speed. Each probe
 * builds its own network manager, with no cookies and no followed redirects, so nothing carries
 * over from an earlier one. A HEAD is judged first by its HTTP status and, failing that, by the
 * network error, which becomes one short word. A download is timed from its headers onwards. Both
 * rely on one helper that waits for the reply or aborts it at the limit.
 */
#include "app/features/nopay/checks/http_nopay_head_probe.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QTimer>
#include <cmath>

#include "platform/async/completer.h"

namespace tolvan::nopay {

using std::chrono::milliseconds;

namespace {

// Cookies are what each request sets: none are kept.
class NoCookies : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
  QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
};

// A fresh client of its own for each probe.
std::unique_ptr<QNetworkAccessManager> client() {
  auto m = std::make_unique<QNetworkAccessManager>();
  // The jar keeps the manager as its parent and is destroyed with it.
  m->setCookieJar(new NoCookies(m.get()));
  m->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  return m;
}

// Redirects are left alone because a 3xx is itself an answer from the site. "identity" asks for an
// uncompressed body, so the bytes counted by speed are those that travelled. The transfer timeout
// is Qt's own guard, next to the timer in finishedWithin.
QNetworkRequest requestFor(const QUrl& url, milliseconds timeout) {
  QNetworkRequest r(url);
  r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  r.setRawHeader("Accept-Encoding", "identity");
  r.setTransferTimeout(int(timeout.count()));
  return r;
}

// Waits until the reply ends or the limit passes (then aborts it).
async::Task<bool> finishedWithin(QNetworkReply* reply, milliseconds limit) {
  // A reply that has already ended will not emit finished again, so waiting for the signal would
  // last the whole limit.
  if (reply->isFinished()) co_return true;
  auto done = async::Completer<bool>::create();
  QTimer timer;
  timer.setSingleShot(true);
  // The handlers hold the completer themselves, since the reply and its connection outlive this
  // wait.
  QObject::connect(&timer, &QTimer::timeout, [done] { done->complete(false); });
  QObject::connect(reply, &QNetworkReply::finished, [done] { done->complete(true); });
  timer.start(limit);
  const bool finished = co_await *done;
  if (!finished) reply->abort();
  co_return finished;
}

}  // namespace

// The first match wins, so the order matters. "Connection refused" gives "refused", "Connection
// closed" gives "reset", and a text with none of these phrases gives "other".
QString HttpNopayHeadProbe::classify(const QString& message, const QString& osMessage) {
  const QString text = (message + u' ' + osMessage).toLower();
  if (text.contains(u"lookup") || text.contains(u"nodename") || text.contains(u"name or service") ||
      text.contains(u"host not found"))
    return QStringLiteral("dns");
  if (text.contains(u"refused")) return QStringLiteral("refused");
  if (text.contains(u"reset") || text.contains(u"closed")) return QStringLiteral("reset");
  if (text.contains(u"timed out")) return QStringLiteral("timeout");
  return QStringLiteral("other");
}

async::Task<NopayHeadOutcome> HttpNopayHeadProbe::head(QUrl address, milliseconds timeout) {
  QElapsedTimer elapsed;
  elapsed.start();
  auto m = client();
  // Declared after the manager so that it is destroyed before it. The manager is the reply's
  // parent and would otherwise delete it first, leaving this pointer to delete it again.
  std::unique_ptr<QNetworkReply> reply(m->head(requestFor(address, timeout)));
  auto awaited64 = finishedWithin(reply.get(), timeout);
  const bool finished = co_await std::move(awaited64);
  const std::int64_t ms = elapsed.elapsed();
  if (!finished) co_return NopayHeadOutcome{false, ms, QStringLiteral("timeout")};
  // Zero when no response line arrived, as the attribute is then missing.
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const auto error = reply->error();
  // Qt reports 4xx and 5xx as errors, yet the site did answer. A 404 therefore counts as ok and a
  // 503 as "http_5xx", while a 200 whose transfer broke goes on to the error words below.
  if (status > 0 && (error == QNetworkReply::NoError || status >= 300)) {
    if (status >= 500) co_return NopayHeadOutcome{false, ms, QStringLiteral("http_5xx")};
    co_return NopayHeadOutcome{true, ms, std::nullopt};
  }
  QString word;
  switch (error) {
    case QNetworkReply::TimeoutError:
    // The request's transfer timeout is as long as our own limit and may fire first; it cancels
    // the reply, which must read as a timeout too.
    case QNetworkReply::OperationCanceledError:
      word = QStringLiteral("timeout");
      break;
    case QNetworkReply::SslHandshakeFailedError:
      word = QStringLiteral("tls");
      break;
    case QNetworkReply::HostNotFoundError:
      word = QStringLiteral("dns");
      break;
    case QNetworkReply::ConnectionRefusedError:
      word = QStringLiteral("refused");
      break;
    case QNetworkReply::RemoteHostClosedError:
      word = QStringLiteral("reset");
      break;
    default:
      word = classify(reply->errorString(), {});
  }
  co_return NopayHeadOutcome{false, ms, word};
}

// The limit applies twice, once to the headers and once to the body, so a call can last up to
// double the timeout.
async::Task<std::optional<std::int64_t>> HttpNopayHeadProbe::speed(QUrl address,
                                                                   milliseconds timeout) {
  auto m = client();
  std::unique_ptr<QNetworkReply> reply(m->get(requestFor(address, timeout)));
  // The headers first, within the limit.
  {
    auto headers = async::Completer<bool>::create();
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [headers] { headers->complete(false); });
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged,
                     [headers] { headers->complete(true); });
    QObject::connect(reply.get(), &QNetworkReply::finished, [headers] { headers->complete(true); });
    timer.start(timeout);
    const bool got = co_await *headers;
    // A small body may have ended already without error; that is still measured.
    if (!got || (reply->isFinished() && reply->error() != QNetworkReply::NoError)) {
      reply->abort();
      co_return std::nullopt;
    }
  }
  // Then the body's bytes as they come, until it ends, fails or the limit passes.
  QElapsedTimer elapsed;
  // Started only now, so that connecting and the handshake do not lower the speed.
  elapsed.start();
  std::int64_t bytes = 0;
  QObject::connect(reply.get(), &QNetworkReply::readyRead,
                   [&bytes, r = reply.get()] { bytes += r->readAll().size(); });
  auto awaited65 = finishedWithin(reply.get(), timeout);
  // The answer is ignored on purpose: a download cut off at the limit still counts with the bytes
  // received so far.
  co_await std::move(awaited65);
  // Picks up what was buffered without a readyRead reaching the handler, such as bytes that came
  // before it was connected.
  bytes += reply->readAll().size();
  const double seconds = double(elapsed.nsecsElapsed()) / 1e9;
  if (bytes <= 0 || seconds <= 0) co_return std::nullopt;
  // Bytes to whole megabits: 3,000,000 bytes in 2 seconds are 24,000,000 bits, hence 12. Below
  // half a megabit this rounds to 0, which is not the same as none.
  co_return std::int64_t(std::llround(double(bytes) * 8 / seconds / 1'000'000));
}

}  // namespace tolvan::nopay
