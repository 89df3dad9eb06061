/*
 * Each timer tick makes two checks: the wall-clock gap since the last tick reveals a sleep, and a
 * fresh interface fingerprint compared with the stored one reveals a network change. start()
 * records the clock and asks for a baseline reading before the timer runs, so that later ticks
 * have something to compare with. Both checks end in publish(), which counts the event and hands
 * it to the notifier.
 */
#include "app/features/vpn/network_wake_watch.h"

#include <QNetworkInterface>
#include <QStringList>

namespace tolvan::app {

NetworkWakeWatch& NetworkWakeWatch::instance() {
  static NetworkWakeWatch* watch = new NetworkWakeWatch;
  return *watch;
}

NetworkWakeWatch::NetworkWakeWatch()
    : fingerprint([]() -> async::Task<std::optional<QString>> { co_return readInterfaces(); }) {}

std::optional<QString> NetworkWakeWatch::readInterfaces() {
  QStringList parts;
  for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
    const auto flags = nic.flags();
    if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack)) continue;
    // Tunnels (ours among them) come and go with the VPN: they are not the network.
    if (nic.type() == QNetworkInterface::Virtual || nic.name().startsWith(QLatin1String("tun")))
      continue;
    QStringList addresses;
    for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
      if (!entry.ip().isLinkLocal()) addresses << entry.ip().toString();
    }
    if (addresses.isEmpty()) continue;
    // Addresses, and below the interfaces, are sorted so that a different enumeration order alone
    // does not change the text.
    addresses.sort();
    parts << nic.name() + QLatin1Char('=') + addresses.join(QLatin1Char(','));
  }
  parts.sort();
  return parts.join(QLatin1Char(';'));
}

void NetworkWakeWatch::start() {
  if (timer_) return;
  lastTick_ = clock();
  async::detach(read(true));
  timer_ = std::make_unique<QTimer>();
  QObject::connect(timer_.get(), &QTimer::timeout, [this] { async::detach(tick()); });
  timer_->start(kInterval);
}

async::Task<> NetworkWakeWatch::tick() {
  const QDateTime now = clock();
  const std::optional<QDateTime> previous = lastTick_;
  lastTick_ = now;
  bool woke = false;
  if (previous) {
    const std::chrono::milliseconds passed{previous->msecsTo(now)};
    // With 15 s ticks the gap must exceed 60 s; a 75 s gap is reported as 60 s asleep.
    if (passed > kInterval + kSleepGap) {
      publish(NetworkWakeReason::woke, passed - kInterval);
      woke = true;
    }
  }
  // A network change across a sleep is reported only as the wake.
  co_await read(woke);
}

async::Task<> NetworkWakeWatch::read(bool baseline) {
  // A read that finds another still pending is dropped, not queued.
  if (reading_) co_return;
  reading_ = true;
  std::optional<QString> fresh;
  try {
    fresh = co_await fingerprint();
  } catch (...) {
    fresh.reset();
  }
  reading_ = false;
  // A failed read keeps the last fingerprint, so the next good one is compared with that.
  if (!fresh) co_return;
  const std::optional<QString> previous = std::exchange(lastFingerprint_, fresh);
  // An empty fingerprint is stored but not published; going from it back to some addresses then
  // counts as a change.
  if (!baseline && previous && *previous != *fresh && !fresh->isEmpty()) {
    publish(NetworkWakeReason::networkChanged, std::nullopt);
  }
}

void NetworkWakeWatch::publish(NetworkWakeReason reason,
                               std::optional<std::chrono::milliseconds> asleep) {
  ++emitted_;
  events.setValue(std::make_shared<const NetworkWakeEvent>(NetworkWakeEvent{reason, asleep}));
}

}  // namespace tolvan::app
