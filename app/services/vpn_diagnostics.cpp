/*
 * Turns a connect attempt that did not start into one analytics event and one backend post, and
 * makes the attempt ids both carry. `install` hooks this into the connection manager: each journal
 * entry is copied into an `Attempt`, and `reportAttempt` detaches `observeAttempt` so that
 * connecting does not wait for it. The observer asks again after its awaits whether the attempt
 * still matters and stops without a trace when it does not.
 */
#include "app/services/vpn_diagnostics.h"

#include <openssl/rand.h>
#include <QDebug>
#include <QNetworkInterface>
#include <chrono>
#include <stdexcept>

#include "app/services/client_identity.h"
#include "app/services/connection_events.h"
#include "app/services/my_api.h"
#include "app/services/trial_offer_analytics.h"

namespace tolvan::app {

using services::MyAPI;
using services::TrialOfferAnalytics;

namespace {

// Names an interface once, at its first useful address. One that has only loopback or link-local
// addresses, such as an adapter without a network, is left out.
QStringList listedInterfaces() {
  QStringList names;
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
    for (const QNetworkAddressEntry& e : i.addressEntries()) {
      const QHostAddress a = e.ip();
      if (a.isLoopback() || a.isLinkLocal()) continue;
      names << i.name();
      break;
    }
  }
  return names;
}

}  // namespace

// Returns a reference to a single static object, so a function assigned through it stays in force
// for later calls.
std::function<QStringList()>& VpnDiagnostics::interfaceNames() {
  static std::function<QStringList()> list = listedInterfaces;
  return list;
}

std::string VpnDiagnostics::newAttemptId() {
  unsigned char b[16];
  // Throws instead of handing out a predictable id, so callers must expect an exception.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no secure random bytes");
  // The upper four bits of byte 6 carry the version and the upper two of byte 8 the variant: 0xFF
  // becomes 0x4F in the first and 0xBF in the second. The other 122 bits stay random.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

QString VpnDiagnostics::classifyNetworkType(const QStringList& names) {
  bool wifi = false, cellular = false, ethernet = false;
  auto startsWithAny = [](const QString& n, std::initializer_list<const char*> prefixes) {
    for (const char* p : prefixes)
      if (n.startsWith(QLatin1String(p))) return true;
    return false;
  };
  for (const QString& raw : names) {
    const QString n = raw.toLower();
    // A tunnel tells nothing about the network beneath it, so it is passed over before the other
    // tests: "wg0" with "enp3s0" gives ethernet.
    if (startsWithAny(n, {"utun", "tun", "tap", "ipsec", "wg"})) continue;
    // "ww": Linux names its mobile broadband adapters wwp…/wwx… by their bus.
    if (startsWithAny(n, {"rmnet", "pdp_ip", "ccmni", "wwan", "ww"}) ||
        n.contains(QLatin1String("cellular"))) {
      cellular = true;
    } else if (startsWithAny(n, {"wlan", "ap0", "wl"}) || n.contains(QLatin1String("wi-fi")) ||
               n.contains(QLatin1String("wifi")) || n.contains(QLatin1String("wireless"))) {
      // "wl": Linux names its Wi-Fi adapters wlp…/wlx… by their bus.
      wifi = true;
    } else if (n.contains(QLatin1String("ethernet")) ||
               startsWithAny(n, {"eth", "enp", "ens", "eno", "enx"})) {
      ethernet = true;
    }
  }
  // The order here settles a mix, not the order of the names: "eth0" with "wlan0" gives wifi.
  // Names that match no pattern, or an empty list, end as unknown.
  if (wifi) return QStringLiteral("wifi");
  if (cellular) return QStringLiteral("cellular");
  if (ethernet) return QStringLiteral("ethernet");
  return QStringLiteral("unknown");
}

async::Task<QString> VpnDiagnostics::detectNetworkType() {
  try {
    // An empty function in `interfaceNames` throws when called and so ends as unknown too.
    co_return classifyNetworkType(interfaceNames()());
  } catch (...) {
    co_return QStringLiteral("unknown");
  }
}

void VpnDiagnostics::reportAttempt(Attempt attempt) {
  try {
    async::detach(observeAttempt(std::move(attempt)));
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[VpnDiagnostics] report dropped: ") +
                              QString::fromUtf8(e.what());
  }
}

async::Task<> VpnDiagnostics::observeAttempt(Attempt a) {
  // Captures `a` by reference, which holds because `a` lives in the coroutine frame and the post
  // that receives this check is awaited. A missing scope stops the report, while a missing
  // `isCurrent` does not. For `further` only an explicit false stops it; no answer counts as yes.
  const auto relevant = [&a] {
    if (!a.scope || !a.scope->isCurrent()) return false;
    if (a.isCurrent && !a.isCurrent()) return false;
    if (a.further) {
      const std::optional<bool> more = a.further();
      if (more && !*more) return false;
    }
    return true;
  };
  try {
    if (!relevant() || !MyAPI::auth()) co_return;
    const auto started = std::chrono::steady_clock::now();
    const QString network = co_await detectNetworkType();
    if (!relevant()) co_return;
    if (a.outcome == VpnBridgeOutcome::started) co_return;
    const std::string outcome = a.outcome == VpnBridgeOutcome::timedOut ? "no_handshake" : "error";
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    nlohmann::ordered_json report;
    bool numeric = false;
    // "42" is sent as the number 42. An id with letters, an empty one or one too large for 64 bits
    // fails the conversion and is sent as text.
    const long long id = QString::fromStdString(a.serviceId).toLongLong(&numeric);
    report["service_id"] =
        numeric ? nlohmann::ordered_json(id) : nlohmann::ordered_json(a.serviceId);
    report["protocol"] = a.protocol;
    report["attempt_id"] = a.attemptId;
    report["outcome"] = outcome;
    report["endpoint_port"] = a.port;
    report["rx_bytes"] = 0;
    report["tx_bytes"] = 0;
    report["duration_sec"] = seconds;
    report["network_type"] = network.toStdString();
    report["platform"] = "windows";
    report["client_version"] = services::ClientIdentity::version.toStdString();
    // The detail of an outside engine carries its output: it leaves the device scrubbed.
    if (a.detail && !a.detail->empty())
      report["error_text"] =
          ConnectionEvents::scrub(QString::fromStdString(*a.detail)).toStdString();

    nlohmann::ordered_json props{{"service_id", a.serviceId},
                                 {"attempt_id", a.attemptId},
                                 {"protocol", a.protocol},
                                 {"outcome", outcome},
                                 {"port", a.port},
                                 {"duration_sec", seconds}};
    const std::string name = "tunnel_dead";
    co_await TrialOfferAnalytics::recordEventForOwner(a.owner, name, std::move(props));
    if (!relevant()) co_return;
    // Goes through text to get from the ordered type to the one the API takes. `dump` throws on
    // strings that are not valid UTF-8, and the catch below then skips the post, with the
    // analytics event already handed over.
    const http::Json body = http::Json::parse(report.dump());
    co_await MyAPI::postVpnDiagnostics(body, a.scope, relevant);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[VpnDiagnostics] skipped: ") +
                              QString::fromUtf8(e.what());
  }
}

void VpnDiagnostics::install() {
  MyVPNNeighbours& n = MyVPN::neighbours();
  n.newAttemptId = [] { return newAttemptId(); };
  n.reportAttemptJournal = [](AttemptJournalEntry entry) {
    Attempt a;
    a.scope = entry.scope;
    a.attemptId = entry.attemptId;
    a.outcome = entry.outcome;
    // An empty owner stays unset, so the receiver can tell no owner from a given one. `further` is
    // not filled here, so for journal entries that test does not apply.
    if (!entry.analyticsOwner.isEmpty()) a.owner = entry.analyticsOwner;
    a.port = entry.port;
    a.detail = entry.detail;
    a.isCurrent = entry.isCurrent;
    a.protocol = entry.protocol;
    a.serviceId = entry.serviceId;
    reportAttempt(std::move(a));
  };
}

}  // namespace tolvan::app
