/*
 * Turns the results of API requests into a pause that periodic work asks about through allow. Each
 * counted failure outside a pause moves step_ up and sets blockedUntil_; an answer or reset clears
 * both. A separate part names network errors with short codes.
 */
#include "app/services/api_backoff.h"

#include <QElapsedTimer>
#include <cmath>

namespace tolvan::services {

namespace {
// Indexed by step_ - 1, so kMaxStep must equal the number of entries.
constexpr qint64 kScheduleMs[] = {30'000, 60'000, 120'000, 300'000, 600'000};
constexpr int kMaxStep = 5;
}  // namespace

ApiBackoff& ApiBackoff::instance() {
  static ApiBackoff backoff;
  return backoff;
}

ApiBackoff::ApiBackoff() : engine_(std::random_device{}()) {
  clock = &ApiBackoff::monotonicMs;
  // The draw captures this object and uses its engine, so a copied object would still draw from
  // the original.
  random = [this] { return std::uniform_real_distribution<double>(0.0, 1.0)(engine_); };
}

qint64 ApiBackoff::monotonicMs() {
  static QElapsedTimer watch = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return watch.elapsed();
}

bool ApiBackoff::isCountedFailure(const http::HttpError& e) {
  if (e.response()) return false;
  switch (e.kind()) {
    case http::ErrorKind::connectionTimeout:
    case http::ErrorKind::connectionError:
      return true;
    // An unclassified error counts only when a socket failure caused it.
    case http::ErrorKind::unknown:
      return e.causeAs<http::SocketCause>() != nullptr;
    default:
      return false;
  }
}

void ApiBackoff::observe(const http::HttpError* error) {
  // Any response shows that the server was reached, even an error status.
  if (!error || error->response()) {
    step_ = 0;
    blockedUntil_.reset();
    return;
  }
  // Failures during a pause are ignored, so several requests failing together climb one step, not
  // several.
  if (!isCountedFailure(*error) || !allow()) return;
  step_ = std::min(step_ + 1, kMaxStep);
  // A draw of 0 gives 0.8 and 0.5 gives 1.0, so the first pause lasts from 24 to 36 seconds.
  const double jitter = 1.0 + 0.2 * (2.0 * random() - 1.0);
  blockedUntil_ = clock() + std::llround(double(kScheduleMs[step_ - 1]) * jitter);
}

// The end of a pause leaves step_ alone, so the next failure brings the longer pause.
bool ApiBackoff::allow() const { return !blockedUntil_ || *blockedUntil_ <= clock(); }

void ApiBackoff::reset(const QString&) {
  // With nothing to clear, revision stays put and listeners are not woken.
  if (step_ == 0 && !blockedUntil_) return;
  step_ = 0;
  blockedUntil_.reset();
  revision.setValue(revision.value() + 1);
}

// Systems number the same failure differently: a timeout is 60, 110 or 10060.
std::optional<QString> ApiBackoff::errnoClass(int n) {
  switch (n) {
    case 8: case -2: case -3: case 11001: case 11002: case 11004:
      return QStringLiteral("dns");
    case 50: case 51: case 64: case 65: case 100: case 101: case 112: case 113:
    case 10050: case 10051: case 10064: case 10065:
      return QStringLiteral("unreachable");
    case 53: case 54: case 103: case 104: case 10053: case 10054:
      return QStringLiteral("reset");
    case 60: case 110: case 10060:
      return QStringLiteral("timeout");
    case 61: case 111: case 10061:
      return QStringLiteral("refused");
    default:
      return std::nullopt;
  }
}

std::optional<QString> ApiBackoff::networkErrorCode(const http::HttpError& e) {
  if (e.response()) return std::nullopt;
  if (e.kind() == http::ErrorKind::connectionTimeout) return QStringLiteral("timeout");
  if (e.causeAs<http::TlsHandshakeCause>() || e.causeAs<http::TlsCause>()) return QStringLiteral("tls");
  if (const auto* s = e.causeAs<http::SocketCause>()) {
    // The message is checked before the system number, so a failed lookup is "dns" whatever number
    // came with it. Otherwise 111 gives "refused" and an unlisted 5 gives "errno_5".
    const QString m = s->message.toLower();
    if (m.contains(QLatin1String("failed host lookup")) || m.contains(QLatin1String("no address associated")))
      return QStringLiteral("dns");
    if (!s->osError) return m.contains(QLatin1String("timed out")) ? QStringLiteral("timeout") : QStringLiteral("socket");
    if (auto c = errnoClass(*s->osError)) return c;
    return QStringLiteral("errno_%1").arg(*s->osError);
  }
  if (e.kind() == http::ErrorKind::connectionError) return QStringLiteral("socket");
  return std::nullopt;
}

}  // namespace tolvan::services
