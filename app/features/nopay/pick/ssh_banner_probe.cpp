#include "app/features/nopay/pick/ssh_banner_probe.h"

#include <QTcpSocket>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/async/completer.h"

namespace tolvan::nopay {

using std::chrono::milliseconds;

namespace {

enum class Wake { event, closed, timedOut };

using Stop = SshBannerProbeRunner::Stop;

// One wait on the socket: a connect (or bytes to read), the connection's
// end, the limit, or the stop of every probe.
async::Task<Wake> waitOn(QTcpSocket& socket, bool forConnect, milliseconds limit,
                         std::shared_ptr<Stop> stop) {
  if (stop->stopped) co_return Wake::closed;
  // A connect to an address literal can fail inside connectToHost itself.
  if (forConnect && socket.state() == QAbstractSocket::UnconnectedState) co_return Wake::closed;
  if (forConnect && socket.state() == QAbstractSocket::ConnectedState) co_return Wake::event;
  auto done = async::Completer<Wake>::create();
  const int wakeup = stop->next++;
  stop->wakeups[wakeup] = [done] { done->complete(Wake::closed); };
  QTimer timer;
  // Coarse timers may fire up to 5 % early; a try's limit is a floor too.
  timer.setTimerType(Qt::PreciseTimer);
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, [done] { done->complete(Wake::timedOut); });
  QMetaObject::Connection a, b, c;
  if (forConnect)
    a = QObject::connect(&socket, &QTcpSocket::connected, [done] { done->complete(Wake::event); });
  else
    a = QObject::connect(&socket, &QTcpSocket::readyRead, [done] { done->complete(Wake::event); });
  b = QObject::connect(&socket, &QTcpSocket::errorOccurred,
                       [done](QAbstractSocket::SocketError) { done->complete(Wake::closed); });
  c = QObject::connect(&socket, &QTcpSocket::disconnected,
                       [done] { done->complete(Wake::closed); });
  timer.start(std::max(limit, milliseconds(0)));
  const Wake wake = co_await *done;
  stop->wakeups.erase(wakeup);
  QObject::disconnect(a);
  QObject::disconnect(b);
  QObject::disconnect(c);
  co_return wake;
}

// The OS text behind a socket error, where Qt's own text leaves it out.
QString osMessageOf(QAbstractSocket::SocketError error) {
  switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
      return QString::fromLocal8Bit(std::strerror(ECONNREFUSED));
    case QAbstractSocket::HostNotFoundError:
      return QStringLiteral("failed host lookup");
    case QAbstractSocket::SocketTimeoutError:
      return QString::fromLocal8Bit(std::strerror(ETIMEDOUT));
    default:
      return {};
  }
}

}  // namespace

QString SshBannerProbeRunner::socketCode(const SocketFailure& failure) {
  const QString text = (failure.message + u' ' + failure.osMessage).toLower();
  if (text.contains(u"refused")) return QStringLiteral("refused");
  if (text.contains(u"no route") || text.contains(u"unreachable"))
    return QStringLiteral("no_route");
  if (text.contains(u"lookup") || text.contains(u"nodename")) return QStringLiteral("dns");
  return QStringLiteral("timeout");
}

std::int64_t SshBannerProbeRunner::msSince(Micros start) const {
  return std::chrono::duration_cast<milliseconds>(clock_.monotonic() - start).count();
}

void SshBannerProbeRunner::stopAll() {
  const std::shared_ptr<Stop> stopping = std::exchange(stop_, std::make_shared<Stop>());
  stopping->stopped = true;
  for (auto& [id, wake] : std::exchange(stopping->wakeups, {})) wake();
}

async::Task<std::optional<QString>> SshBannerProbeRunner::once_(ProbeTarget target,
                                                                milliseconds timeout,
                                                                std::shared_ptr<Stop> stop) {
  const Micros start = clock_.monotonic();
  // Targets come from a server's list: a port that would wrap is never dialled.
  if (stop->stopped || target.port < 1 || target.port > 65535) co_return QStringLiteral("refused");
  auto socket = std::make_unique<QTcpSocket>();
  socket->connectToHost(target.host, static_cast<quint16>(target.port));
  auto awaited22 = waitOn(*socket, true, timeout, stop);
  const Wake connected = co_await std::move(awaited22);
  if (connected != Wake::event || socket->state() != QAbstractSocket::ConnectedState) {
    std::optional<QString> code = QStringLiteral("timeout");
    if (connected == Wake::closed) {
      const auto error = socket->error();
      code = socketCode({error, socket->errorString(), osMessageOf(error)});
    }
    socket->abort();
    co_return code;
  }
  // Whatever is left of the limit, but never less than 250 ms to read.
  const auto left =
      std::chrono::duration_cast<milliseconds>(Micros(timeout) - (clock_.monotonic() - start));
  const milliseconds readLimit = std::max(left, milliseconds(250));
  const Micros readEnd = clock_.monotonic() + Micros(readLimit);
  // A greeting may come in pieces: read until "SSH-" can be told or the
  // limit passes.
  QByteArray got;
  while (true) {
    got += socket->read(8 - got.size());
    if (got.size() >= 4) break;
    const auto remaining = std::chrono::duration_cast<milliseconds>(readEnd - clock_.monotonic());
    if (remaining.count() <= 0 || socket->state() != QAbstractSocket::ConnectedState) break;
    auto awaited23 = waitOn(*socket, false, remaining, stop);
    const Wake wake = co_await std::move(awaited23);
    if (wake != Wake::event) {
      got += socket->read(8 - got.size());
      break;
    }
  }
  socket->abort();
  if (QString::fromLatin1(got.left(8)).startsWith(u"SSH-")) co_return std::nullopt;
  co_return QStringLiteral("tcp_no_banner");
}

namespace {
struct Race {
  std::shared_ptr<async::Completer<std::optional<int>>> done =
      async::Completer<std::optional<int>>::create();
  std::size_t pending = 0;
};
}  // namespace

async::Task<std::optional<int>> SshBannerProbeRunner::raceFallbackPorts_(
    ProbeTarget target, milliseconds timeout, std::shared_ptr<Stop> stop) {
  if (stop->stopped) co_return std::nullopt;
  std::vector<int> ports;
  for (int p : kFallbackPorts)
    if (p != target.port) ports.push_back(p);
  if (ports.empty()) co_return std::nullopt;
  auto race = std::make_shared<Race>();
  race->pending = ports.size();
  for (int port : ports) {
    ProbeTarget t = target;
    t.port = port;
    // The runner outlives every probe it starts (one per process).
    auto one = [](SshBannerProbeRunner* self, ProbeTarget t, milliseconds timeout,
                  std::shared_ptr<Race> race, std::shared_ptr<Stop> stop) -> async::Task<> {
      auto awaited24 = self->once_(t, timeout, std::move(stop));
      const std::optional<QString> err = co_await std::move(awaited24);
      if (!err) race->done->complete(t.port);
      if (--race->pending == 0) race->done->complete(std::nullopt);
    };
    async::detach(one(this, std::move(t), timeout, race, stop));
  }
  const std::optional<int> port = co_await *race->done;
  co_return port;
}

async::Task<ProbeResult> SshBannerProbeRunner::probeOne(ProbeTarget target, NopayProbeSpec spec) {
  const milliseconds tryLimit = std::min(spec.timeout, milliseconds(2500));
  const milliseconds raceLimit = std::min(tryLimit, milliseconds(1500));
  const Micros start = clock_.monotonic();
  const std::shared_ptr<Stop> stop = stop_;
  bool raced = false;
  std::optional<QString> error;
  std::int64_t tries = 0;
  for (std::int64_t n = 1; n <= spec.tries && !stop->stopped; ++n) {
    tries = n;
    const Micros tryStart = clock_.monotonic();
    auto awaited25 = once_(target, tryLimit, stop);
    error = co_await std::move(awaited25);
    if (!error)
      co_return ProbeResult{target.cid, true, msSince(tryStart), n, std::nullopt, target.port};
    if (!raced && *error != u"no_route" && *error != u"dns") {
      raced = true;
      auto awaited26 = raceFallbackPorts_(target, raceLimit, stop);
      const std::optional<int> port = co_await std::move(awaited26);
      if (port) co_return ProbeResult{target.cid, true, msSince(tryStart), n, std::nullopt, *port};
    }
    if (*error != u"timeout") break;
  }
  co_return ProbeResult{target.cid, false, msSince(start), tries, error, 22};
}

async::Task<std::vector<ProbeResult>> SshBannerProbeRunner::probeAll(
    std::vector<ProbeTarget> targets, NopayProbeSpec spec, OnResult onResult) {
  struct All {
    std::vector<std::optional<ProbeResult>> results;
    std::size_t pending = 0;
    std::shared_ptr<async::Completer<>> done = async::Completer<>::create();
  };
  auto all = std::make_shared<All>();
  all->results.resize(targets.size());
  all->pending = targets.size();
  if (targets.empty()) co_return std::vector<ProbeResult>{};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto one = [](SshBannerProbeRunner* self, ProbeTarget t, NopayProbeSpec spec, std::size_t i,
                  std::shared_ptr<All> all, OnResult onResult) -> async::Task<> {
      ProbeResult r = co_await self->probeOne(std::move(t), spec);
      all->results[i] = r;
      if (onResult) onResult(r);
      if (--all->pending == 0) all->done->complete();
    };
    async::detach(one(this, targets[i], spec, i, all, onResult));
  }
  co_await *all->done;
  std::vector<ProbeResult> out;
  for (auto& r : all->results) out.push_back(*r);
  co_return out;
}

}  // namespace tolvan::nopay
