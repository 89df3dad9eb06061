/*
 * Starts a tunnel and, after each failure, decides whether to try again, give up or report the
 * profile stale. The run loop compares a text of the physical network's addresses from before and
 * after an attempt; classify turns that comparison and the failure text into one of three
 * verdicts, on which the loop acts. A failed attempt is aborted before the next one begins, and
 * every exit returns the same outcome with its counters and first retry cause. The start, abort
 * and isCurrent callbacks must be set before run is awaited.
 */
#include "app/services/orvix_cached_start.h"

#include <QDebug>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <set>

#include <qcoro/qcorotimer.h>

#include "app/services/orvix_service_advice.h"

namespace tolvan::orvix {

using vpn::ConnectResult;
using vpn::ConnectResultReason;
using Clock = std::chrono::steady_clock;

namespace {

// Loopback needs a pattern, because a plain "lo" prefix would also drop a name such as "lowpan0".
// The other names are prefixes compared in lower case, so "utun3" and "WG0" both count as tunnels.
bool tunnelInterface(const QString& name) {
  static const QRegularExpression loopback(QStringLiteral("^lo\\d*$"));
  const QString lower = name.toLower();
  if (loopback.match(lower).hasMatch()) return true;
  for (const char* prefix : {"tolvan", "wintun", "utun", "tun", "tap", "ipsec", "wg"})
    if (lower.startsWith(QLatin1String(prefix))) return true;
  return false;
}

// Catches tunnel addresses on an interface whose name does not give it away; otherwise a tunnel
// coming up could itself look like a network change.
bool tunnelAddress(const QString& address) {
  return address == QLatin1String("10.203.0.2") || address.startsWith(QLatin1String("198.18.0.")) ||
         address.startsWith(QLatin1String("fd20:203:")) ||
         address.startsWith(QLatin1String("fd00:1414:"));
}

// Keeps an IPv4 address whole but cuts IPv6 to its first four groups, so a new temporary address
// in the same /64 changes nothing. For 2001:db8:0:1::5 the bytes 0x20 and 0x01 join to 0x2001, and
// the key becomes "2001:db8:0:1".
std::optional<QString> addressKey(const QString& text) {
  QHostAddress address(text);
  if (address.isNull()) return std::nullopt;
  if (address.protocol() == QAbstractSocket::IPv4Protocol) return address.toString();
  const Q_IPV6ADDR bytes = address.toIPv6Address();
  QStringList groups;
  for (int i = 0; i < 8; i += 2) groups << QString::number((bytes[i] << 8) | bytes[i + 1], 16);
  return groups.join(u':');
}

std::optional<std::vector<OrvixNetworkFingerprint::Interface>> systemInterfaces() {
  std::vector<OrvixNetworkFingerprint::Interface> out;
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
    OrvixNetworkFingerprint::Interface entry{i.humanReadableName(), {}};
    for (const QNetworkAddressEntry& a : i.addressEntries()) {
      QHostAddress ip = a.ip();
      ip.setScopeId({});
      entry.addresses.push_back(ip.toString());
    }
    out.push_back(std::move(entry));
  }
  return out;
}

int msBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::duration_cast<std::chrono::microseconds>(to - from))
                              .count());
}

const std::string& detailOf(const ConnectResult& result) {
  static const std::string empty;
  return result.detail() ? *result.detail() : empty;
}

bool startsWithAny(const std::string& text, std::initializer_list<const char*> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const char* p) { return text.rfind(p, 0) == 0; });
}

}  // namespace

QString OrvixNetworkFingerprint::fromInterfaces(const std::vector<Interface>& interfaces) {
  QStringList lines;
  for (const Interface& i : interfaces) {
    if (tunnelInterface(i.name)) continue;
    std::set<QString> keys;
    for (const QString& address : i.addresses) {
      if (tunnelAddress(address)) continue;
      if (auto key = addressKey(address)) keys.insert(*key);
    }
    if (keys.empty()) continue;
    lines << i.name + u'=' + QStringList(keys.begin(), keys.end()).join(u',');
  }
  lines.sort();
  return lines.join(u';');
}

std::optional<QString> OrvixNetworkFingerprint::read() {
  const auto interfaces = lister ? lister() : systemInterfaces();
  if (!interfaces) return std::nullopt;
  return fromInterfaces(*interfaces);
}

bool OrvixCachedStart::startInterrupted(const std::string& detail) {
  return detail.rfind("ORVIX_START_TIMEOUT", 0) == 0 ||
         detail.find("the tunnel start exceeded its time limit") != std::string::npos ||
         detail.find("the tunnel start was cancelled") != std::string::npos ||
         detail.find("context deadline exceeded (carrier failure: timeout)") != std::string::npos ||
         detail.find("start tunnel: context canceled") != std::string::npos;
}

bool OrvixCachedStart::windowsAdapterBusy(const std::string& text) {
  return orvix::windowsAdapterBusy(QString::fromStdString(text));
}

OrvixCachedFailure OrvixCachedStart::classify(const ConnectResult& result, bool networkChanged,
                                              std::optional<bool> linkUp, bool cut) {
  if (result.reason() == ConnectResultReason::success ||
      result.reason() == ConnectResultReason::superseded)
    return OrvixCachedFailure::terminal;
  const std::string& detail = detailOf(result);
  // Tested before the network state, so that a refused permission stays terminal even if the
  // network changed during the attempt.
  if (startsWithAny(detail,
                    {"orvix: create wintun adapter:", "orvix: start wintun session:",
                     "orvix: create pump stop event:", "SYSTEM_EXTENSION_", "VPN_PERMISSION_DENIED",
                     "VPN_CONFIG_SAVE_FAILED", "ROUTES_NOT_APPLIED", "ORVIX_CLEANUP_FAILED",
                     "NET_ADMIN_REQUIRED"}))
    return OrvixCachedFailure::terminal;
  // The profile is blamed only when nothing else explains the failure. An unknown link state
  // (none) differs from false, so it counts as up here.
  if (!networkChanged && linkUp != false && !cut && !startInterrupted(detail))
    return OrvixCachedFailure::profile;
  return OrvixCachedFailure::network;
}

bool OrvixCachedStart::staleProfileFailure(const ConnectResult& result) {
  return classify(result) == OrvixCachedFailure::profile;
}

async::Task<OrvixCachedStartOutcome> OrvixCachedStart::run() {
  const Clock::time_point began = Clock::now();
  const auto elapsed = [began] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  };
  // By default 36 s less 5 s, so a network failure may lead to another attempt up to 31 s after
  // the run began.
  const std::chrono::milliseconds lastStart = budget.whole - budget.reserve;
  OrvixCachedStartOutcome out;
  // Without strictAbort a failed cleanup is logged and counts as done; with it the answer is
  // false, and the run ends with ORVIX_CLEANUP_FAILED instead of starting a second tunnel over the
  // first.
  const auto abortOk = [this]() -> async::Task<bool> {
    try {
      co_await abort();
    } catch (const std::exception& e) {
      qDebug("ORVIX cached attempt cleanup failed: %s", e.what());
      co_return !strictAbort;
    }
    co_return true;
  };
  const auto finish = [&out](std::optional<ConnectResult> result, bool stale) {
    out.result = std::move(result);
    out.stale = stale;
    return out;
  };
  const ConnectResult cleanupFailed(
      ConnectResultReason::platformRejected,
      "ORVIX_CLEANUP_FAILED: previous native attempt did not confirm shutdown");
  const ConnectResult superseded(ConnectResultReason::superseded,
                                 "ORVIX start superseded by a newer attempt");
  std::optional<QString> before = fingerprintReader();
  int busyRetries = 0;
  while (true) {
    // Each attempt gets its own flag, cleared once start returns. A copy of the test that outlives
    // the attempt then answers false at once, without reaching isCurrent through this object.
    auto wanted = std::make_shared<bool>(true);
    StillWanted stillWanted = [wanted, this] { return *wanted && isCurrent(); };
    const Clock::time_point attemptStart = Clock::now();
    ++out.startAttempts;
    const std::optional<ConnectResult> result = co_await start(stillWanted);
    *wanted = false;
    out.nativeMs = msBetween(attemptStart, Clock::now());
    if (out.startAttempts == 1) out.firstAttemptMs = out.nativeMs;
    if (!result) co_return finish(std::nullopt, false);

    const std::optional<QString> after = fingerprintReader();
    const bool changed = before && after && *before != *after;
    const std::optional<bool> linkUp =
        after ? std::optional<bool>(!after->isEmpty()) : std::nullopt;
    if (changed) ++out.networkChanges;
    const std::string& detail = detailOf(*result);
    switch (classify(*result, changed, linkUp)) {
      case OrvixCachedFailure::profile:
        if (const auto awaited = co_await abortOk(); !awaited)
          co_return finish(cleanupFailed, false);
        co_return finish(result, true);
      case OrvixCachedFailure::network: {
        if (!out.retryCause)
          out.retryCause = changed           ? "network_change"
                           : linkUp == false ? "offline"
                           : detail.find("the tunnel start was cancelled") != std::string::npos
                               ? "cancelled"
                               : "timeout";
        if (!isCurrent()) co_return finish(superseded, false);
        if (out.startAttempts < budget.maxAttempts && elapsed() <= lastStart) {
          if (const auto awaited = co_await abortOk(); !awaited)
            co_return finish(cleanupFailed, false);
          // Read again because the network may have moved during the abort. An empty text means no
          // usable network, so starting now would waste an attempt.
          before = fingerprintReader();
          if (before && before->isEmpty()) {
            bool found = false;
            while (isCurrent() && elapsed() < lastStart) {
              co_await QCoro::sleepFor(budget.networkPoll);
              const std::optional<QString> now = fingerprintReader();
              // An unreadable interface list also ends the wait, since it does not prove the
              // device offline. If time runs out first, the last failure is returned as not stale.
              if (!now || !now->isEmpty()) {
                found = isCurrent();
                break;
              }
            }
            if (!found) co_return finish(result, false);
            before = fingerprintReader();
            ++out.networkChanges;
          }
          if (!isCurrent()) co_return finish(superseded, false);
          continue;
        }
        // No retry is left. Four timeouts on an unchanged network end up stale after all, while a
        // single network change among them, or a link known to be down, keeps the profile.
        const bool stale = out.networkChanges == 0 && linkUp != false;
        if (const bool met = stale && !co_await abortOk(); met)
          co_return finish(cleanupFailed, false);
        co_return finish(result, stale);
      }
      case OrvixCachedFailure::terminal:
        // By default this allows two retries, each only while less than 28.5 s have passed (36 s
        // less 7.5 s). They raise startAttempts as well, so they leave fewer attempts for later
        // network failures.
        if (windowsAdapterBusy(detail) && busyRetries < budget.maxBusyRetries &&
            elapsed() < budget.whole - budget.busyMinimumLeft) {
          if (!isCurrent()) co_return finish(superseded, false);
          if (!out.retryCause) out.retryCause = "adapter_busy";
          if (const auto awaited = co_await abortOk(); !awaited)
            co_return finish(cleanupFailed, false);
          co_await QCoro::sleepFor(budget.busyPause);
          if (!isCurrent()) co_return finish(superseded, false);
          before = fingerprintReader();
          ++busyRetries;
          continue;
        }
        co_return finish(result, false);
    }
  }
}

}  // namespace tolvan::orvix
