/*
 * Carries out the work before the first screen (prepare) and behind the gate (startup), and builds
 * the reports about both. Most steps of startup go through bounded, which records the label in
 * currentStep and swallows failures, so one slow service cannot hold the rest back. prepare leaves
 * its notes in bootFailures, and startup sends them once the session restore has ended or hit its
 * cap. Work whose result no later step awaits is detached.
 */
#include "app/main/startup_steps.h"

#include <QDebug>
#include <QRegularExpression>
#include <memory>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/checkout/attribution.h"
#include "app/features/desktop/desktop_services.h"
#include "app/features/links/referral_links.h"
#include "app/features/links/share_links.h"
#include "app/features/notifications/local_notifier.h"
#include "app/features/notifications/push.h"
#include "app/features/notifications/reminders.h"
#include "app/features/renewal/queued_actions.h"
#include "app/features/vpn/network_wake_watch.h"
#include "app/localization/translations.h"
#include "app/main/my_app.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/api_backoff.h"
#include "app/services/api_endpoint.h"
#include "app/services/app_host.h"
#include "app/services/client_diagnostics.h"
#include "app/services/client_identity.h"
#include "app/services/connection_events.h"
#include "app/services/kill_switch_settings.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/prefs_repair.h"
#include "app/services/site_endpoint.h"
#include "app/services/start_diagnostics.h"
#include "app/services/vpn_connection_history/vpn_connection_history.h"
#include "app/utils/app_errors.h"
#include "app/utils/fold_regions.h"
#include "app/utils/my_navigator.h"
#include "app/utils/tv_device.h"
#include "platform/async/channel_call.h"
#include "platform/async/timeout.h"
#include "platform/async/when_all.h"
#include "platform/channels/method_channel.h"
#include "platform/channels/service_calls.h"

namespace tolvan::app {

// Function-local static, shared by the whole process: bounded writes it and the gate's reports
// read it. It is empty until the first bounded step starts.
std::optional<QString>& StartupSteps::currentStep() {
  static std::optional<QString> step;
  return step;
}

QStringList& StartupSteps::bootFailures() {
  static QStringList notes;
  return notes;
}

async::Task<> StartupSteps::bounded(QString label, async::Task<> work,
                                    std::chrono::milliseconds cap) {
  // The label is set before the wait and not cleared after it, so between steps a report names the
  // last one started.
  currentStep() = label;
  if (boundedStepStarted) boundedStepStarted(label, cap);
  try {
    // With the default cap, a step that needs 10 s holds its caller for 4 s; the caller cannot
    // tell this from a success.
    co_await async::timeout(std::move(work), cap);
  } catch (...) {
    qWarning("[STARTUP] %s skipped: %s", qPrintable(label),
             errorText(std::current_exception()).c_str());
  }
}

async::Task<> StartupSteps::reportBootFailures() {
  QStringList notes;
  if (auto note = PrefsRepair::bootNote()) notes << *note;
  notes << bootFailures();
  // A start without notes sends no event at all.
  if (notes.isEmpty()) co_return;
  co_await ConnectionEvents::instance().appError(
      QStringLiteral("startup_boot ") + notes.join(QStringLiteral("; ")),
      QStringLiteral("startup_boot"));
}

async::Task<> StartupSteps::reportStartupGate(QString event, QVariantMap details) {
  co_await ConnectionEvents::instance().appError(
      QStringLiteral("startup_%1 step=%2 waited_ms=%3")
          .arg(event, details.value("step").toString(), details.value("waited_ms").toString()),
      QStringLiteral("startup_gate"));
}

async::Task<> StartupSteps::resetNetwork() {
  // The call holds its channel, so a late answer after the time-out finds it alive.
  auto call = [](std::shared_ptr<channels::MethodChannel> channel) -> async::Task<> {
    co_await async::invokeMethod(*channel, channels::engine_calls::kDisconnect);
  };
  co_await async::timeout(call(std::make_shared<channels::MethodChannel>(
                              AppHost::instance().messenger(), channels::engine_calls::kChannel)),
                          std::chrono::milliseconds(6000));
}

QString StartupSteps::startupSupportUri(const QString& siteBase, const QString& languageTag) {
  // Only the part before the first "-" or "_" counts, in lower case: "zh-Hans" and "ZH_cn" both
  // give "zh" and end in "/cn/support", while "de" gets no prefix and ends in "/support".
  const QString code =
      languageTag.toLower().section(QRegularExpression(QStringLiteral("[-_]")), 0, 0);
  QString prefix;
  if (code == QLatin1String("ru")) prefix = QStringLiteral("/ru");
  if (code == QLatin1String("zh")) prefix = QStringLiteral("/cn");
  // Trailing slashes go first, since the prefix and the path bring their own; otherwise the result
  // would hold a double slash.
  QString base = siteBase;
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base + prefix + QStringLiteral("/support");
}

namespace {

using services::MyAPI;

// startup runs these three loads as one step, so they share a single 4 s cap, and a slow history
// load leaves less of it for the other two.
async::Task<> vpnListCache() {
  co_await VpnConnectionHistory::instance().load();
  co_await services::ActiveServicesCacheService::instance().prime();
  co_await MyVPN::loadPreferredProtocol();
}

async::Task<> healthCheck() {
  const auto result = co_await MyAPI::healthCheck();
  // The absence of a message marks success; a failure is logged here and not thrown, so the step
  // still counts as completed.
  if (!result.message) {
    qInfo("HealthCheck done");
  } else {
    qInfo("HealthCheck failure = %s", qPrintable(*result.message));
  }
}

}  // namespace

async::Task<> StartupSteps::refreshTokenOnce() {
  const services::RefreshResult result = co_await MyAPI::refreshToken();
  if (!result->message) {
    qInfo("RefreshToken updated");
  } else {
    qInfo("RefreshToken failure = %s", qPrintable(*result->message));
  }
}

// Links three parts in a chain: a wake or network event resets the back-off, the back-off's
// revision signals its listener, and that listener refreshes the token. Each call adds the
// listeners anew, so it belongs in start-up once.
void StartupSteps::installNetworkBackoff() {
  NetworkWakeWatch::instance().events.addListener([](const NetworkWakeEventPtr& event) {
    if (event) services::ApiBackoff::instance().reset(event->name());
  });
  services::ApiBackoff::instance().revision.addListener([](const int&) {
    // The network may be back: the next proactive refresh is not held back by its spacing.
    MyAPI::lastKeepFreshAt.reset();
    // Without a session there is no token to refresh, so a revision change while signed out only
    // clears the spacing.
    if (MyAPI::auth()) {
      async::detach(
          services::ClientDiagnostics::background([] { return MyAPI::keepTokenFresh(); }));
    }
  });
  // Started after both listeners are in place, so that its first event already finds them.
  NetworkWakeWatch::instance().start();
  // Sessions signed out while offline are ended on the server from now on.
  services::LogoutRevocations::instance().start();
  auto report = []() -> async::Task<> {
    try {
      co_await TunnelNetworkCheck::reportWhileClosed();
    } catch (...) {
    }
  };
  async::detach(report());
}

async::Task<bool> StartupSteps::waitForTapReady() {
  // The navigator can be destroyed between the wait and its use; the QPointer then reads as null
  // and the answer is false.
  const QPointer<NavigatorState> navigator = co_await navigatorWhenReady(qelNavigatorKey());
  co_return !navigator.isNull();
}

// The order matters: the preferences are made readable before the steps that restore saved values,
// and the identity is loaded before it is applied to the API. Only the localization and the core
// probe have a time limit here.
async::Task<> StartupSteps::prepare() {
  co_await PrefsRepair::ensureReadable();
  co_await services::ApiEndpoint::restore();
  // Restoring is awaited so that later requests have a base to use; the selection is detached and
  // does not delay the first screen.
  async::detach(services::ApiEndpoint::select());
  co_await services::SiteEndpoint::restore();
  // Set before the selection starts, so that the selection can already ask the API for the
  // server's choice.
  services::SiteEndpoint::serverChoiceFetcher = [] { return MyAPI::fetchSiteBase(); };
  async::detach(services::SiteEndpoint::select());
  Translations& translations = Translations::instance();
  try {
    co_await async::timeout(translations.initialize(), kLocalizationCap);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // The note carries just the error's type name, while the full text goes to the local log.
    bootFailures() << QStringLiteral("localization: ") +
                          QString::fromStdString(errorTypeName(error));
    qWarning("[STARTUP] localization init skipped: %s", errorText(error).c_str());
  }
  // Asked separately from the catch, because initialize() can also return without an exception and
  // still leave no translations.
  if (!translations.isInitialized()) {
    try {
      // The saved choice could not be read in time: the system's language,
      // which is no choice of the user's and is not saved.
      translations.useLocale(Translations::systemLanguage());
    } catch (const std::exception& e) {
      // Even this is not fatal: start-up goes on without translations.
      qCritical("[STARTUP] no translations at all: %s", e.what());
    }
  }
  services::TvDevice::adoptLaunchArguments(AppHost::instance().launchArgs());
  co_await services::ClientIdentity::load();
  MyAPI::applyClientIdentity();
  // The probe records whether the tunnel core is usable; later requests read that.
  try {
    co_await async::timeout(orvix::OrvixVPNProtocol::nativeAvailable(), kCoreProbeCap);
  } catch (const async::TimeoutError&) {
    qInfo("[STARTUP] the tunnel core did not answer its capabilities in time");
  }
  FoldRegions::start();
}

// The session restore comes first because later steps read the account key and the sign-in state.
// An exception from an awaited step that is not bounded ends the sequence there: the remaining
// steps are skipped and the gate logs the error and opens.
async::Task<> StartupSteps::startup() {
  co_await bounded(QStringLiteral("session restore"), MyAPI::restoreSession());
  async::detach(
      orvix::OrvixVPNProtocol::settleAlwaysOnForgetDebt(MyAPI::accountKey().value_or(QString())));
  co_await reportBootFailures();
  async::detach(TrialOfferAnalytics::recordAppOpen(true));
  installNetworkBackoff();
  co_await bounded(QStringLiteral("vpn list cache"), vpnListCache());
  co_await bounded(QStringLiteral("on-demand flag"), KillSwitchSettings::syncFromNative());
  {
    // Side by side; the step reads "token refresh" while both run.
    auto health = bounded(QStringLiteral("health check"), healthCheck());
    // Created after the health check, so its label is the one that stays in currentStep.
    auto refresh = bounded(QStringLiteral("token refresh"), refreshTokenOnce());
    std::vector<async::Task<>> both;
    both.push_back(std::move(health));
    both.push_back(std::move(refresh));
    // Both are bounded already, so neither can throw into this wait, and together they take about
    // 4 s at most instead of 8.
    co_await async::whenAll(std::move(both));
  }
  SpeedTestScheduler::instance().install();
  co_await bounded(QStringLiteral("cli control socket"), MacosCliControlServer::applyPreference());
  async::detach(CliControlServer::startIfEnabled());
  // Taps get two functions: one that opens the link and one that waits until there is a navigator
  // to open it in.
  co_await bounded(QStringLiteral("notifications"),
                   LocalNotifier::init(MyApp::openFromNotification, waitForTapReady));
  async::detach(PushOpen::start());
  BlockedPushFallback::instance();
  async::detach(PushRegistrar::registerIfSignedIn());
  async::detach(AppleAdsAttribution::reportIfSignedIn());
  async::detach(InstallAttribution::start());
  async::detach(Ga4AppInstance::reportIfSignedIn());
  // The updater and the app menu are left out on TV devices, which prepare has identified from the
  // launch arguments by now.
  if (!services::TvDevice::isTv()) {
    AppUpdater::instance().start();
    async::detach(AppMenuBridge::install());
  }
  // Covers a sign-in after start-up, when the calls above have already run without an account.
  // Sign-outs change the revision too, hence the check.
  MyAPI::accountRevision().addListener([](const int&) {
    if (!MyAPI::auth()) return;
    async::detach(InstallAttribution::attachIfSignedIn());
    async::detach(Ga4AppInstance::reportIfSignedIn());
  });
  // These restores are awaited one after another without a cap, so a slow one keeps the gate
  // closed until the watchdog reports it, under the label of the last bounded step.
  co_await ServiceRenewalAction::restore();
  co_await ChangeIpAction::restore();
  co_await VpnOpenAction::restore();
  async::detach(ShareLinks::instance().start());
  async::detach(ReferralLinks::matchDeferredOnce(ShareLinks::instance().ready()));
  // Reached only when nothing above threw; after a failure the label of the last bounded step
  // remains.
  currentStep() = QStringLiteral("done");
}

}  // namespace tolvan::app
