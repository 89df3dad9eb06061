// A stand-in app library for the trial's tunnel in the real program: the
// app's services and start-up steps as the real entry point runs them, then
// the trial's tunnel bridge over the service's real core channel, driven one
// command at a time. The test writes a command into $TOLVAN_PROBE_DIR/cmd;
// the probe removes the file, runs the command and prints
// "PROBE took <n> <ms>" and "PROBE did <n> <answer>" (n counts commands
// from 1). Commands:
//   start <file>          start the envelope in <file> as a single test
//   deadline <ms>         hand over a deadline <ms> from the trial's now
//   authorize-past <ms>   authorize a deadline <ms> past the profile's expiry
//   authorize <ms>        authorize the deadline at <ms> since the epoch
//   pause | stop          pause or stop the trial tunnel
//   state                 "active=0", or "active=1 connected=<0|1> locked=<0|1>"
//   wall-back <ms>        set the computer's clock back by <ms>
//   refuse-stops <n>      the next <n> disconnects fail with "STOP_FAILED"
//   checks                one pass of the checks through the tunnel
//   post-end              the after-test check of the network
//   pick                  a trial started at $TOLVAN_PROBE_TRIAL_BASE and its
//                         server picked: probes, connect, tunnel, checks,
//                         confirm; "<decision> label=<label> tunnel_ms=<ms>
//                         ms=<from the start answer on>" or "none <failure>"
//   other-vpn             what the other-VPN check finds: "none" or its kind
//   lifecycle             the app's lifecycle state (the shown window's too)
//   excluded              the picker's excluded time so far, ms
//   stored                the bridge's stored record
// Answers of failed calls are the bridge's error code. The bridge's events
// print as "PROBE event state <0|1>" and "PROBE event self-stopped <by>";
// the trial's logged events as "PROBE log <name> <props>"; every disconnect
// refused as "PROBE refused-stop <n>".

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QQuickWindow>
#include <QTimer>
#include <chrono>
#include <cstdio>

#include "app/features/nopay/api/nopay_api.h"
#include "app/features/nopay/api/nopay_http.h"
#include "app/features/nopay/checks/http_nopay_head_probe.h"
#include "app/features/nopay/checks/nopay_checks.h"
#include "app/features/nopay/checks/nopay_post_end_net.h"
#include "app/features/nopay/doors/nopay_doors.h"
#include "app/features/nopay/native/native_nopay_tunnel_starter.h"
#include "app/features/nopay/native/windows_nopay_native.h"
#include "app/features/nopay/pick/nopay_pick_lifecycle.h"
#include "app/features/nopay/pick/nopay_picker.h"
#include "app/features/nopay/precheck/other_vpn_detector.h"
#include "app/main/app_entry.h"
#include "app/main/app_services.h"
#include "app/main/startup_steps.h"
#include "app/services/app_lifecycle.h"
#include "app/services/shared_preferences.h"
#include "platform/async/task.h"
#include "platform/channels/standard_codec.h"

namespace {

using namespace std::chrono_literals;
using tolvan::nopay::Json;

void say(const std::string& step, const std::string& answer) {
  std::fprintf(stderr, "PROBE %s %s\n", step.c_str(), answer.c_str());
}

// The service's messenger, with disconnects on the core channel refused on
// request before they reach the service.
class RefusingMessenger : public tolvan::channels::BinaryMessenger {
 public:
  explicit RefusingMessenger(tolvan::channels::BinaryMessenger& inner) : inner_(inner) {}
  void send(const std::string& channel, tolvan::channels::ByteList message,
            tolvan::channels::BinaryReply reply) override {
    using tolvan::channels::StandardMethodCodec;
    if (refuse > 0 && channel == "app.tolvanvpn/orvix") {
      const auto call = StandardMethodCodec::decodeMethodCall(message);
      if (call && call.value().method == "disconnect") {
        --refuse;
        say("refused-stop", std::to_string(++refused_));
        QTimer::singleShot(0, [reply] {
          if (reply)
            reply(StandardMethodCodec::encodeErrorEnvelope("STOP_FAILED", "the adapter is busy"));
        });
        return;
      }
    }
    inner_.send(channel, std::move(message), std::move(reply));
  }
  void setMessageHandler(const std::string& channel,
                         tolvan::channels::BinaryMessageHandler handler) override {
    inner_.setMessageHandler(channel, std::move(handler));
  }
  int refuse = 0;

 private:
  tolvan::channels::BinaryMessenger& inner_;
  int refused_ = 0;
};

// The trial's event log, printed.
struct PrintingSink : tolvan::nopay::NopayEventSink {
  void log(const QString& name, const Json& props) override {
    say("log", name.toStdString() + " " + props.dump());
  }
};

struct Trial {
  explicit Trial(tolvan::channels::BinaryMessenger& service) : messenger(service) {}
  std::int64_t wallBackMs = 0;
  std::int64_t wallMs() const { return QDateTime::currentMSecsSinceEpoch() - wallBackMs; }

  RefusingMessenger messenger;
  tolvan::nopay::NopayClock clock{tolvan::nopay::NopayClock::processStopwatch,
                                  [this] { return QDateTime::fromMSecsSinceEpoch(wallMs()); }};
  tolvan::nopay::WindowsNopayNative bridge{
      clock, messenger,
      tolvan::nopay::WindowsNopayNative::Hooks{{}, {}, [this] { return wallMs(); }}};
  PrintingSink sink;
  tolvan::nopay::NopayFeed feed{sink};
  tolvan::nopay::HttpNopayHeadProbe head;
  tolvan::nopay::RealNopayScheduler scheduler;
  tolvan::nopay::NopayChecks checks{head, feed, clock,
                                    [this]() -> tolvan::async::Task<bool> {
                                      const auto state = co_await bridge.trialState();
                                      co_return state.connected;
                                    },
                                    scheduler};
  tolvan::nopay::NopayPostEndNet postEnd{head, feed, clock};
  tolvan::nopay::NopayNative::Subscription listening;

  // The trial API at the test's backend, and the picker over the bridge.
  tolvan::nopay::NopayDoorList doors{
      tolvan::nopay::NopayDoorNames{"tolvan.test", "tolvan.test", {}}};
  tolvan::nopay::NopayClientHttp http{std::make_shared<tolvan::nopay::NopayDoorPins>()};
  std::optional<tolvan::nopay::NopayTrialCredentials> credentials;
  tolvan::nopay::NopayApi api{
      http,
      tolvan::nopay::NopayEndpoints::over(
          doors, {qEnvironmentVariable("TOLVAN_PROBE_TRIAL_BASE"), {}, {}, {}}),
      tolvan::nopay::NopayClientInfo::make("2.3.1+417", "direct", "de", "Linux"),
      clock,
      [this] { return credentials; },
      [] { return std::optional<QString>(); }};
  tolvan::nopay::NopayObservedApi observed{api, feed};
  tolvan::nopay::SshBannerProbeRunner probes{clock};
  tolvan::nopay::NativeNopayTunnelStarter starter{bridge, clock};
  tolvan::nopay::NopayPicker picker{observed, checks, clock, feed, probes, starter};
  tolvan::nopay::NopayPickLifecycle lifecycle{picker};
};

QString readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

tolvan::async::Task<std::string> perform(Trial& t, const QString& line) {
  const QString verb = line.section(' ', 0, 0);
  const QString arg = line.section(' ', 1);
  const std::int64_t number = arg.toLongLong();
  if (verb == u"start") {
    auto starting = t.bridge.startTrial(readAll(arg).trimmed(), tolvan::nopay::NopayMode::single);
    co_await std::move(starting);
  } else if (verb == u"deadline") {
    auto setting = t.bridge.setTrialDeadline(t.clock.now().toMSecsSinceEpoch() + number);
    co_await std::move(setting);
  } else if (verb == u"authorize-past") {
    const auto ceiling = t.bridge.verifiedCeilingMs();
    if (!ceiling) co_return "no ceiling";
    auto authorizing = t.bridge.authorizeTrialDeadline(*ceiling + number);
    co_await std::move(authorizing);
  } else if (verb == u"authorize") {
    auto authorizing = t.bridge.authorizeTrialDeadline(number);
    co_await std::move(authorizing);
  } else if (verb == u"pause") {
    co_await t.bridge.pauseTrial();
  } else if (verb == u"stop") {
    co_await t.bridge.stopTrial();
  } else if (verb == u"state") {
    const auto state = co_await t.bridge.trialState();
    if (!state.active) co_return "active=0";
    co_return std::string("active=1 connected=") + (state.connected ? "1" : "0") +
        " locked=" + (t.bridge.deadlineLocked() ? "1" : "0");
  } else if (verb == u"wall-back") {
    t.wallBackMs += number;
  } else if (verb == u"refuse-stops") {
    t.messenger.refuse = int(number);
  } else if (verb == u"checks") {
    t.checks.configure(QStringLiteral("RU"), true, true);
    t.checks.markConnected();
    auto running = t.checks.run(tolvan::nopay::NopayCheckRunKind::initial, 8s);
    const tolvan::nopay::NopayCheckRun run = co_await std::move(running);
    co_return std::string(run.passesPick() ? "pass " : "fail ") + run.confirmChecks().dump() +
        " mbps=" + (run.mbps ? std::to_string(*run.mbps) : std::string("none"));
  } else if (verb == u"post-end") {
    const bool ok = co_await t.postEnd.run();
    co_return ok ? "ok" : "failed";
  } else if (verb == u"pick") {
    tolvan::nopay::NopayStartRequest request;
    request.attemptId = QStringLiteral("att-pick");
    request.analyticsDeviceId = QStringLiteral("dev-road");
    request.lang = QStringLiteral("de");
    auto starting = t.api.start(request, std::nullopt);
    tolvan::nopay::NopayPickInput input;
    input.start = co_await std::move(starting);
    t.credentials =
        tolvan::nopay::NopayTrialCredentials{input.start.trialId, input.start.trialSecret};
    auto loading = tolvan::orvix::OrvixIdentityStore::load(
        QStringLiteral("nopay"), tolvan::orvix::OrvixIdentityStore::LoadOptions{false, {}, {}});
    tolvan::orvix::OrvixIdentity identity = co_await std::move(loading);
    input.keyId = identity.keyId;
    input.publicKey = identity.publicKey;
    identity.wipe();
    t.checks.configure(QStringLiteral("RU"), true);
    const tolvan::nopay::Micros answered = t.clock.monotonic();
    input.startedAt = answered;
    auto picking = t.picker.run(std::move(input));
    const tolvan::nopay::NopayPickResult result = co_await std::move(picking);
    const std::int64_t ms = tolvan::nopay::wholeMs(t.clock.monotonic() - answered);
    if (result.decision == tolvan::nopay::NopayPickDecision::none)
      co_return "none " +
          (result.failure ? result.failure->toString().toStdString() : std::string());
    co_return tolvan::nopay::memberName(result.decision).toStdString() + " label=" +
        (result.attempts.empty() ? std::string("none")
                                 : result.attempts.back().candidate.toStdString()) +
        " tunnel_ms=" + (result.tunnelMs ? std::to_string(*result.tunnelMs) : std::string("none")) +
        " ms=" + std::to_string(ms);
  } else if (verb == u"other-vpn") {
    tolvan::nopay::OtherVpnDetector detector([&t]() -> tolvan::async::Task<bool> {
      const auto state = co_await t.bridge.trialState();
      co_return state.active;
    });
    const tolvan::nopay::OtherVpnDetection found = co_await detector.detect();
    co_return found.detected ? found.kind.value_or(QString()).toStdString() : std::string("none");
  } else if (verb == u"lifecycle") {
    co_return tolvan::services::AppLifecycle::instance().state().value();
  } else if (verb == u"excluded") {
    co_return std::to_string(tolvan::nopay::wholeMs(t.picker.excludedNow()));
  } else if (verb == u"stored") {
    tolvan::app::SharedPreferences* prefs = co_await tolvan::app::SharedPreferences::getInstance();
    co_return prefs->getString(tolvan::nopay::WindowsNopayNative::kPreference)
        .value_or(QStringLiteral("none"))
        .toStdString();
  } else {
    co_return "unknown command";
  }
  co_return "ok";
}

tolvan::async::Task<void> serve(tolvan::channels::BinaryMessenger* service) {
  co_await tolvan::app::StartupSteps::prepare();
  // Never destroyed: its timers would otherwise be torn down after the event loop.
  Trial& trial = *new Trial(*service);
  trial.lifecycle.attach();
  trial.listening = trial.bridge.listen([](const tolvan::nopay::NopayTunnelEvent& e) {
    using Kind = tolvan::nopay::NopayTunnelEvent::Kind;
    if (e.kind == Kind::stateChanged)
      say("event", std::string("state ") + (e.connected ? "1" : "0"));
    if (e.kind == Kind::selfStopped) say("event", "self-stopped " + e.by.toStdString());
  });
  say("ready", "1");
  const QString path = qEnvironmentVariable("TOLVAN_PROBE_DIR") + "/cmd";
  for (int n = 1;; ++n) {
    while (!QFile::exists(path)) co_await QCoro::sleepFor(50ms);
    const QString line = readAll(path).trimmed();
    QFile::remove(path);
    std::string answer;
    QElapsedTimer took;
    took.start();
    try {
      answer = co_await perform(trial, line);
    } catch (const tolvan::nopay::NopayNativeException& e) {
      answer = e.code.toStdString();
    } catch (const std::exception& e) {
      answer = std::string("error ") + e.what();
    }
    say("took", std::to_string(n) + " " + std::to_string(took.elapsed()));
    say("did", std::to_string(n) + " " + answer);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int TolvanAppMain(const TolvanAppHost* host) {
  if (host == nullptr || host->structSize != sizeof(TolvanAppHost) || host->messenger == nullptr)
    return 2;
  tolvan::app::installAppServices(*host);
  if (host->window) {
    tolvan::services::AppLifecycle::instance().followApplication();
    tolvan::services::AppLifecycle::instance().followWindow(host->window);
    host->window->show();
  }
  tolvan::async::detach(serve(host->messenger));
  return 0;
}
