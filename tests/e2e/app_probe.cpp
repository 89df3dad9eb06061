// A stand-in for the app library built on the real one: the app's services
// and start-up steps as the real entry point runs them, without a window,
// and then the real connection manager, each step printed as
// "PROBE <step> <answer>". It lists the account's services, connects the one
// named by $TOLVAN_PROBE_SERVICE with MyVPN.connectService, waits until the
// file $TOLVAN_PROBE_DIR/go exists, disconnects with MyVPN.disconnect as the
// user's stop and quits. After the connect and after the stop it prints the
// status and the records the connection manager keeps: the desired
// connection, the last connected service and the active one; after the
// connect also the start's blocked-site notice custody and history. With
// TOLVAN_PROBE_TIMERS=short the core session's renewal fires after 3 s and
// its revision check every 2 s, instead of after hours and minutes. With
// TOLVAN_PROBE_FAIL_FIRST=1 it waits for the file $TOLVAN_PROBE_DIR/fail,
// connects once (the test makes that attempt fail), prints "PROBE
// failed-connect <answer>" and waits for $TOLVAN_PROBE_DIR/retry before the
// connect above. Without a service it connects nothing: it waits for the go
// file and quits. With TOLVAN_PROBE_CHECKS=1 it runs a connection check on
// the live probes each time the file "check" appears (it removes it),
// printing "PROBE check <n> <report line>" per line and "PROBE checked <n>";
// after the stop it serves checks likewise until the file "quit" exists.
// Between checks, each time the file "quality" appears (it removes it), it
// reads the core's quality figures as the quality monitor does, printing
// "PROBE quality carriers=<n> rx=<bytes> tx=<bytes> generation=<id>", or
// "PROBE quality none <why>". Each time the file "speed" appears, it runs an
// agent's speed test of service 101 with the program's own ports, printing
// "PROBE speed <the recorded properties>".
// With TOLVAN_PROBE_SPLIT=1, once connected, it waits for the file "split",
// then opens the location split page as the home does and saves service 101
// as its entry and the rest, with the library's "banking" preset blocked,
// printing "PROBE split-save saved revision=<n> error=<error key>
// connect=<whether the page's button now reconnects>" or "PROBE split-save
// refused <error key>" and the status after it; with
// TOLVAN_PROBE_SPLIT_AGAIN=1 it saves once more, the rest sent direct, when
// the file "split-again" appears.

#include <QCoreApplication>
#include <QCoroTimer>
#include <QFile>
#include <chrono>
#include <cstdio>

#include "app/features/notifications/blocked_os_notifications.h"
#include "app/main/app_entry.h"
#include "app/main/app_services.h"
#include "app/main/startup_steps.h"
#include "app/pages/settings/location_split_page.h"
#include "app/services/connection_check.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/quality/speed_test_runner.h"
#include "app/services/quality/tunnel_quality_monitor.h"
#include "app/services/vpn_connection_history/vpn_connection_history.h"
#include "app/services/vpn_desired_state/vpn_desired_state.h"
#include "platform/async/task.h"

namespace {

using namespace std::chrono_literals;
using tolvan::app::MyVPN;
using tolvan::services::MyAPI;

void say(const char* step, const std::string& answer) {
  std::fprintf(stderr, "PROBE %s %s\n", step, answer.c_str());
}

std::chrono::milliseconds shortWait(std::chrono::milliseconds period) {
  if (period == std::chrono::milliseconds(tolvan::orvix::OrvixVPNProtocol::renewalPeriodForService(
                    QStringLiteral("101"))))
    return 3s;
  if (period == std::chrono::milliseconds(tolvan::orvix::OrvixVPNProtocol::revisionPeriod))
    return 2s;
  return period;
}

// The status, then the records, once the writes behind the last step are done.
tolvan::async::Task<void> report() {
  const auto status = co_await MyVPN::status();
  say("status", tolvan::vpn::toString(status));
  co_await QCoro::sleepFor(300ms);
  const auto desired = co_await tolvan::app::VpnDesiredState::restoreTarget();
  const std::string active = MyVPN::activeServiceId;
  say("records",
      "desired=" +
          (desired ? desired->serviceId + "/" + tolvan::vpn::valueName(desired->protocol)
                   : std::string("none")) +
          " history=" +
          tolvan::app::VpnConnectionHistory::instance().lastConnectedServiceId().value_or("none") +
          " active=" + (active.empty() ? std::string("none") : active));
}

// The blocked-site notices of the start: whether the start is in custody,
// what the core answered of its history once it has (this build's core keeps
// none) and the sites it lists.
tolvan::async::Task<void> reportBlockNotices() {
  using tolvan::app::BlockedOsNotifications;
  for (int i = 0; i < 400 && BlockedOsNotifications::availability().value() == "pending"; ++i)
    co_await QCoro::sleepFor(50ms);
  const bool custody = BlockedOsNotifications::current() != nullptr;
  const auto sites = co_await BlockedOsNotifications::fetch();
  say("block-notices", std::string("custody=") + (custody ? "true" : "false") + " history=" +
                           BlockedOsNotifications::availability().value().toStdString() +
                           " sites=" + std::to_string(sites.size()));
}

tolvan::async::Task<void> waitForFile(const char* name) {
  const QString path = qEnvironmentVariable("TOLVAN_PROBE_DIR") + "/" + name;
  while (!QFile::exists(path)) co_await QCoro::sleepFor(50ms);
}

tolvan::async::Task<tolvan::vpn::ConnectionStatus> tunnelStatus() { return MyVPN::status(); }

tolvan::async::Task<bool> routesCaptured() {
  const std::optional<bool> captured = co_await tolvan::orvix::OrvixVPNProtocol::routesCaptured();
  if (!captured) throw std::runtime_error("route state unknown");
  co_return *captured;
}

tolvan::async::Task<tolvan::services::TunnelAdapterState> adapterState() {
  return tolvan::orvix::OrvixVPNProtocol::tunnelAdapterState();
}

// One sample of the core's quality figures, read and parsed as the quality
// monitor reads them.
tolvan::async::Task<void> reportQuality() {
  using tolvan::services::OrvixQualitySample;
  std::string answer;
  try {
    nlohmann::json reply = co_await tolvan::services::readOrvixQuality();
    const nlohmann::json decoded = tolvan::services::decodeOrvixQualityReply(reply);
    const auto sample = OrvixQualitySample::parse(decoded, QDateTime::currentDateTimeUtc());
    answer = !sample ? "none unparsed " + reply.dump().substr(0, 200)
                     : "carriers=" + std::to_string(sample->carriers) +
                           " rx=" + std::to_string(sample->rxBytes) +
                           " tx=" + std::to_string(sample->txBytes) +
                           " generation=" + sample->tunnelGeneration.value_or("-");
  } catch (const std::exception& e) {
    answer = std::string("none ") + e.what();
  }
  say("quality", answer);
}

// One agent's speed test over the running tunnel, recorded as the program records it.
tolvan::async::Task<void> runSpeedTest() {
  using namespace tolvan::services;
  SpeedTestRunner runner(SpeedTestRunner::defaultPorts());
  SpeedTestRequest request;
  request.trigger = SpeedTestTrigger::agent;
  request.serviceId = QStringLiteral("101");
  request.protocol = QStringLiteral("tolvan-orvix");
  request.network = QStringLiteral("ethernet");
  request.region = QStringLiteral("fra");
  request.budget = *SpeedTestBudget::forTrigger(SpeedTestTrigger::agent, request.network);
  request.requestId = 1;
  std::string answer;
  try {
    const std::function<bool()> wanted = [] { return true; };
    const std::function<bool()> alive = [] { return true; };
    auto running = runner.run(request, wanted, alive);
    const std::optional<SpeedTestRunner::Json> props = co_await std::move(running);
    answer = props ? props->dump() : std::string("none");
  } catch (const std::exception& e) {
    answer = std::string("failed ") + e.what();
  }
  say("speed", answer);
}

// Serves checks until `until` exists.
tolvan::async::Task<void> serveChecks(const char* until) {
  using tolvan::services::ConnectionCheck;
  static int n = 0;
  const QString dir = qEnvironmentVariable("TOLVAN_PROBE_DIR") + "/";
  while (!QFile::exists(dir + until)) {
    if (QFile::exists(dir + "speed")) {
      QFile::remove(dir + "speed");
      co_await runSpeedTest();
      continue;
    }
    if (QFile::exists(dir + "quality")) {
      QFile::remove(dir + "quality");
      co_await reportQuality();
      continue;
    }
    if (!QFile::exists(dir + "check")) {
      co_await QCoro::sleepFor(50ms);
      continue;
    }
    QFile::remove(dir + "check");
    ++n;
    const auto probes = ConnectionCheck::liveProbes(tunnelStatus, routesCaptured, {}, adapterState);
    auto check = ConnectionCheck::run(false, probes, "tolvanOrvix", "101");
    const auto result = co_await std::move(check);
    const QString report = ConnectionCheck::buildSupportReport(result, "probe", "setup", "ethernet");
    for (const QString& line : report.split('\n'))
      say("check", std::to_string(n) + " " + line.toStdString());
    say("checked", std::to_string(n));
  }
}

// The location split page's save over the running tunnel, its fields set
// as a user sets them.
tolvan::async::Task<void> saveSplit(QString others = QStringLiteral("101")) {
  using tolvan::app::LocationSplitPageModel;
  std::string outcome = "not opened";
  const tolvan::app::PagePush push =
      [&outcome, others](QString, tolvan::app::PageSpec spec) -> tolvan::async::Task<QVariant> {
    auto* page = qobject_cast<LocationSplitPageModel*>(spec.properties["model"].value<QObject*>());
    if (page == nullptr) co_return QVariant();
    co_await page->appPresetsLoaded();
    page->pick("entry", "101");
    page->pick("others", others);
    page->addRule("banking");
    page->pick("rule:banking", "block");
    co_await page->saveNow();
    // The key of the footer's notice, when it shows one.
    const std::string shown = page->errorText().isEmpty() ? "" : page->errorKey().toStdString();
    outcome = page->saved() ? "saved revision=" + std::to_string(page->saved()->revision) +
                                  " error=" + shown +
                                  " connect=" + (page->connectAction() ? "true" : "false")
                            : "refused " + page->errorKey().toStdString();
    co_return QVariant(page->saved().has_value());
  };
  std::function<bool()> isCurrent = [] { return true; };
  auto opened = tolvan::app::openLocationSplitRoutes(push, std::move(isCurrent),
                                                     MyAPI::captureAccountRequestScope());
  try {
    co_await std::move(opened);
  } catch (const std::exception& e) {
    outcome = std::string("failed ") + e.what();
  }
  say("split-save", outcome);
}

std::string connectAnswer(bool connected) {
  return connected ? std::string("true")
                   : "false " + (MyVPN::lastConnectResult ? MyVPN::lastConnectResult->toString()
                                                          : std::string("no result"));
}

tolvan::async::Task<void> drive() {
  co_await tolvan::app::StartupSteps::prepare();
  co_await tolvan::app::StartupSteps::startup();
  say("signed-in", MyAPI::auth() ? "true" : "false");
  const std::string wanted = qEnvironmentVariable("TOLVAN_PROBE_SERVICE").toStdString();
  if (wanted.empty()) {
    co_await waitForFile("go");
    QCoreApplication::quit();
    co_return;
  }
  auto listed = co_await MyAPI::getActiveServices();
  std::optional<tolvan::models::ActiveService> service;
  for (const auto& s : listed.data.value_or(std::vector<tolvan::models::ActiveService>{}))
    if (s.id == wanted) service = s;
  if (!service) {
    say("services", "no service " + wanted + " " + listed.message.value_or("").toStdString());
    QCoreApplication::exit(3);
    co_return;
  }
  tolvan::app::ConnectOptions options;
  options.userInitiated = true;
  if (qEnvironmentVariable("TOLVAN_PROBE_FAIL_FIRST") == "1") {
    co_await waitForFile("fail");
    const bool first = co_await MyVPN::connectService(*service, options);
    say("failed-connect", connectAnswer(first));
    co_await waitForFile("retry");
  }
  const bool connected = co_await MyVPN::connectService(*service, options);
  say("connect", connectAnswer(connected));
  if (connected) co_await report();
  if (connected) co_await reportBlockNotices();
  if (connected && qEnvironmentVariable("TOLVAN_PROBE_SPLIT") == "1") {
    co_await waitForFile("split");
    co_await saveSplit();
    co_await report();
    if (qEnvironmentVariable("TOLVAN_PROBE_SPLIT_AGAIN") == "1") {
      co_await waitForFile("split-again");
      co_await saveSplit(QStringLiteral("direct"));
      co_await report();
    }
  }
  const bool checks = qEnvironmentVariable("TOLVAN_PROBE_CHECKS") == "1";
  if (checks) co_await serveChecks("go");
  co_await waitForFile("go");
  // After a reconnect that gave up there is no tunnel left to stop.
  try {
    const bool stopped =
        co_await MyVPN::disconnect({}, false, tolvan::app::DisconnectSource::user);
    say("disconnect", stopped ? "true" : "false");
  } catch (const std::exception& e) {
    say("disconnect", std::string("failed ") + e.what());
  }
  co_await report();
  if (checks) co_await serveChecks("quit");
  QCoreApplication::quit();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int TolvanAppMain(const TolvanAppHost* host) {
  if (host == nullptr || host->structSize != sizeof(TolvanAppHost) || host->messenger == nullptr)
    return 2;
  tolvan::app::installAppServices(*host);
  if (qEnvironmentVariable("TOLVAN_PROBE_TIMERS") == "short")
    tolvan::orvix::OrvixVPNProtocol::sessionTimerWait = shortWait;
  MyVPN::traceObserver = [](const QString& line) { say("trace", line.toStdString()); };
  tolvan::async::detach(drive());
  return 0;
}
