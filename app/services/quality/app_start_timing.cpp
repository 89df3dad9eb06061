/*
 * Records the marks of one start as milliseconds since `begin` and sends them as a single event.
 * The marks are static state of the process, and each keeps its first value. `begin` has to run
 * first, since the other marks do nothing until a start time is set. `afterRunApp` arms the
 * fallback timer, and whichever of that timer and `markHomeReady` comes first runs `send`, which
 * probes for IPv6, builds the properties and passes them through `QualityProps::clean`.
 */
#include "app/services/quality/app_start_timing.h"

#include <sys/utsname.h>
#include <QNetworkInterface>
#include <QRegularExpression>

#include "app/services/quality/quality_props.h"
#include "app/services/trial_offer_analytics.h"
#include "app/utils/tv_device.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

using services::TrialOfferAnalytics;

namespace {
async::Task<bool> hasGlobalIpv6() {
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
    for (const QNetworkAddressEntry& e : i.addressEntries()) {
      const QHostAddress a = e.ip();
      if (a.protocol() != QAbstractSocket::IPv6Protocol) continue;
      // Global unicast addresses are 2000::/3, so their first byte is 32 to 63. A link-local fe80
      // address starts with 254 and doesn't count.
      const int first = a.toIPv6Address()[0];
      if (first >= 32 && first <= 63) co_return true;
    }
  }
  co_return false;
}
}  // namespace

std::function<async::Task<bool>()>& AppStartTiming::hasIpv6() {
  static std::function<async::Task<bool>()> probe = hasGlobalIpv6;
  return probe;
}

// Reads `startedAt_` unchecked, so callers test `running()` first.
std::int64_t AppStartTiming::elapsed() {
  return TrialOfferAnalytics::clock().now() - *startedAt_;
}

void AppStartTiming::begin() {
  if (!running() && !sent_) startedAt_ = TrialOfferAnalytics::clock().now();
}

void AppStartTiming::afterRunApp(const std::function<void(std::function<void()>)>& afterNextFrame) {
  if (!running()) return;
  if (!startup_) startup_ = elapsed();
  afterNextFrame([] {
    if (!running() || firstFrame_) return;
    firstFrame_ = elapsed();
    // Start-up benchmarks and bug reports read this line.
    qInfo("[STARTUP] first frame after %lld ms", static_cast<long long>(*firstFrame_));
  });
  if (enabled && !sendTimer_) {
    // The minute counts from `begin`, not from here: with 2,500 ms already gone, the timer gets
    // 57,500 ms.
    const std::int64_t left = std::max<std::int64_t>(0, 60'000 - elapsed());
    sendTimer_ = TrialOfferAnalytics::clock().start(std::chrono::milliseconds(left), [] {
      // Cleared before `send`, which would otherwise call the handle of a timer that has already
      // fired.
      sendTimer_ = nullptr;
      async::detach(send());
    });
  }
}

void AppStartTiming::markHomeReady() {
  if (!running() || homeReady_) return;
  homeReady_ = elapsed();
  if (enabled) async::detach(send());
}

void AppStartTiming::observeApi(bool succeeded) {
  // Failures count only up to the first success. Two failures and then an answer at 1,800 ms give
  // 2 retries and a wait of 1,800.
  if (!running() || apiWait_) return;
  if (succeeded)
    apiWait_ = elapsed();
  else
    ++apiRetries_;
}

async::Task<> AppStartTiming::send() {
  if (sent_ || !running()) co_return;
  // Set before the first suspension, so the timer and the home mark can't both send while the
  // probe is pending.
  sent_ = true;
  if (sendTimer_) std::exchange(sendTimer_, {})();
  bool ipv6 = false;
  try {
    async::Task<bool> probe = hasIpv6()();
    // A probe that throws or takes over 2 s leaves `ipv6` false. The marks are read after this
    // wait, so one set meanwhile is still sent.
    ipv6 = co_await async::timeout(std::move(probe), std::chrono::milliseconds(2000));
  } catch (...) {
  }
  nlohmann::ordered_json props{{"cold", true}};
  // A mark that was never reached becomes null, which `clean` drops, so its key is missing from
  // the event.
  auto mark = [&](const char* key, const std::optional<std::int64_t>& v) {
    props[key] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
  };
  mark("startup_ms", startup_);
  mark("first_frame_ms", firstFrame_);
  mark("home_ready_ms", homeReady_);
  mark("api_wait_ms", apiWait_);
  props["api_retries"] = apiRetries_;
  const auto os = osVersion(platformVersionText());
  props["os_version"] = os ? nlohmann::ordered_json(os->toStdString()) : nlohmann::ordered_json();
  props["device_class"] = deviceClass().toStdString();
  props["has_ipv6"] = ipv6;
  props["cap_measure_requests"] = true;
  if (!enabled) co_return;
  try {
    co_await TrialOfferAnalytics::recordAnywhere(std::string("app_start_timing"),
                                                 QualityProps::clean(props));
  } catch (...) {
  }
}

std::optional<QString> AppStartTiming::osVersion(const QString& text) {
  static const QRegularExpression shape(
      QStringLiteral("(\\d{1,3}\\.\\d{1,3}) \\(Build (\\d{1,5})"));
  static const QRegularExpression version(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){0,3}$"));
  const auto m = shape.match(text);
  if (!m.hasMatch()) return std::nullopt;
  // A build number of four or five digits is left out because `version` allows three per part:
  // "6.8 (Build 0)" gives "6.8.0".
  const QString out =
      m.captured(2).size() > 3 ? m.captured(1) : m.captured(1) + u'.' + m.captured(2);
  if (!version.match(out).hasMatch()) return std::nullopt;
  return out;
}

QString AppStartTiming::platformVersionText() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  static const QRegularExpression release(QStringLiteral("^(\\d+)\\.(\\d+)(?:\\.(\\d+))?"));
  const auto m = release.match(QString::fromLocal8Bit(u.release));
  if (!m.hasMatch()) return {};
  // A release of "6.8.0-45-generic" gives "6.8 (Build 0)".
  return QStringLiteral("%1.%2 (Build %3)")
      .arg(m.captured(1), m.captured(2),
           m.captured(3).isEmpty() ? QStringLiteral("0") : m.captured(3));
}

QString AppStartTiming::deviceClass() {
  return services::TvDevice::isTv() ? QStringLiteral("tv") : QStringLiteral("desktop");
}

void AppStartTiming::resetForTesting() {
  if (sendTimer_) std::exchange(sendTimer_, {})();
  startedAt_.reset();
  startup_.reset();
  firstFrame_.reset();
  homeReady_.reset();
  apiWait_.reset();
  apiRetries_ = 0;
  sent_ = false;
}

}  // namespace tolvan::app
