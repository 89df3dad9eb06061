/*
 * Turns what happens to a connection into analytics events. The public calls collect properties
 * and mostly detach a coroutine, so callers do not wait for the network type, the journal or the
 * sending; every event ends in send_, which filters it, chooses a queue and swallows errors. A
 * successful attempt opens the session record and a quality monitor, and disconnected_ closes both
 * and takes duration, protocol and owner from them. Because coroutines interleave at each wait,
 * shared session state is copied or replaced before waiting, and an attempt checks again
 * afterwards that it is still current. Repeated reconnects and renewal failures are held back by
 * time, and repeated app errors are numbered.
 */
#include "app/services/connection_events.h"

#include <QCoreApplication>
#include <QDebug>
#include <algorithm>
#include <exception>

#include "app/services/analytics_extras.h"
#include "app/services/app_error_metadata.h"
#include "app/services/connection_check.h"
#include "app/services/connection_failure_memory/connection_failure_memory.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix_attempt_facts.h"
#include "app/services/quality/tunnel_quality_monitor.h"
#include "app/services/trial_offer_analytics.h"
#include "app/services/vpn_diagnostics.h"
#include "app/utils/app_errors.h"
#include "platform/async/completer.h"
#include "platform/async/timer.h"

namespace tolvan::app {

namespace {

using Json = ConnectionEvents::Json;
using std::chrono::milliseconds;
// Quality monitoring, journal excerpts and error codes apply to this protocol only.
constexpr const char* kOwnProtocol = "tolvan-orvix";

// Leaves the key out for empty text. A default Json is null and becomes an object with its first
// key.
void put(Json& props, const char* key, const std::string& value) {
  if (!value.empty()) props[key] = value;
}

std::string capped(const std::optional<std::string>& text, int n) {
  if (!text) return {};
  return ConnectionEvents::cap(QString::fromStdString(*text), n).value_or(QString()).toStdString();
}

// Free text from engines and servers: scrubbed, then cut.
std::string safeText(const std::optional<std::string>& text, int n) {
  if (!text) return {};
  // Scrubbing first matters: a cut through the middle of something sensitive could leave a piece
  // that scrub no longer recognises.
  return capped(ConnectionEvents::scrub(QString::fromStdString(*text)).toStdString(), n);
}

// A task's answer within `limit`, none after a failure or a silence.
template <typename T>
async::Task<std::optional<T>> within(std::function<async::Task<T>()> read, milliseconds limit) {
  // A missing reader answers at once, without starting the timer.
  if (!read) co_return std::nullopt;
  auto done = async::Completer<std::optional<T>>::create();
  // The timer and the read both complete `done`, and the first one gives the answer. Neither
  // cancels the other, so the later call must remain harmless.
  async::singleShot(limit, QCoreApplication::instance(), [done] { done->complete(std::nullopt); });
  // Reader and completer are passed as parameters because a coroutine keeps its parameters in its
  // own frame. Captures would live in this lambda object, which is gone once `within` returns
  // while a slow read may still be running.
  auto settle = [](std::function<async::Task<T>()> r,
                   std::shared_ptr<async::Completer<std::optional<T>>> d) -> async::Task<> {
    try {
      auto task = r();
      T value = co_await std::move(task);
      d->complete(std::move(value));
    } catch (...) {
      // Covers a reader that throws when called as well as a task that fails later.
      d->complete(std::nullopt);
    }
  };
  async::detach(settle(std::move(read), done));
  co_return co_await *done;
}

// The default sink, used when no `record` is set. `owner` counts only for Queue::owner; the other
// two queues ignore it.
async::Task<> recordWithAnalytics(std::string name, Json props, ConnectionEvents::Queue queue,
                                  std::optional<QString> owner) {
  using services::TrialOfferAnalytics;
  switch (queue) {
    case ConnectionEvents::Queue::anywhere:
      co_await TrialOfferAnalytics::recordAnywhere(name, std::move(props));
      break;
    case ConnectionEvents::Queue::owner:
      co_await TrialOfferAnalytics::recordEventForOwner(owner, name, std::move(props));
      break;
    case ConnectionEvents::Queue::current:
      co_await TrialOfferAnalytics::recordEvent(name, std::move(props));
      break;
  }
}

QString isoUtc(const QDateTime& at) { return at.toUTC().toString(Qt::ISODateWithMs); }

// Lower-case words for events, indexed by the enumerator's number; reportWord has the upper-case
// ones for the support report.
std::string stepWord(services::StepResult r) {
  static const char* const words[] = {"ok", "fail", "skip"};
  return words[static_cast<int>(r)];
}

}  // namespace

ConnectionEvents& ConnectionEvents::instance() {
  static ConnectionEvents events;
  return events;
}

void ConnectionEvents::resetForTesting() {
  sessionOpen = false;
  sessionServiceId_.reset();
  sessionProtocol_.reset();
  sessionStartedAt_.reset();
  sessionCorporate_.reset();
  systemStoppedServiceId_.reset();
  reconnectingSince_.clear();
  reconnectingSent_.clear();
  renewFailedSent_.clear();
  // The old monitor is stopped before its pointer is replaced, since afterwards quality() no
  // longer leads to it.
  quality()->stop();
  quality() = newQualityMonitor_(std::nullopt, std::nullopt, {});
  services::TunnelQualityMonitor::resetForTesting();
  instance().appErrorsSeen_.clear();
  instance().appErrorOrder_.clear();
}

// The nested optional tells two cases apart: an outer none means no owner was captured, while an
// inner none means one was captured and there was nobody. `isCurrent` is asked once, at the start;
// a stale event is dropped without a trace.
async::Task<> ConnectionEvents::send_(std::string name, Json props, std::optional<Binding> corporate,
                                      std::optional<std::optional<QString>> capturedOwner,
                                      std::function<bool()> isCurrent) {
  try {
    if (isCurrent && !isCurrent()) co_return;
    Json out = Json::object();
    const std::string serviceId =
        props.contains("service_id") && props["service_id"].is_string() ? props["service_id"].get<std::string>()
                                                                         : std::string();
    // The company's ids are added only to events about the service they belong to. They go in
    // first, so a property of the same name would replace them.
    if (corporate && corporate->serviceId == serviceId) {
      out["corporate_organization_id"] = corporate->organisationId;
      out["corporate_node_device_id"] = corporate->nodeDeviceId;
    }
    for (auto it = props.begin(); it != props.end(); ++it) {
      const Json& value = it.value();
      // Only null and empty text are dropped; false, 0 and empty arrays are kept. Callers may
      // therefore set an empty string without checking it.
      if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
        continue;
      out[it.key()] = value;
    }
    // Extras are merged after the event's own properties and win on equal keys; forEvent then
    // receives the merged object.
    if (services::AnalyticsExtras::propsFor) {
      const Json extra = services::AnalyticsExtras::propsFor(name);
      if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
    }
    out = services::AppErrorMetadata::forEvent(name, out);
    // The switch is read just before the sink, so turning it off also stops events whose probes
    // were already under way.
    if (!enabled) co_return;
    const std::function<async::Task<>(std::string, Json, Queue, std::optional<QString>)> sink =
        record ? record : recordWithAnalytics;
    // The order is the priority: app errors may go anywhere, then a captured owner decides, even
    // one holding none, then the company binding's owner. What remains goes to the current queue.
    Queue queue = Queue::current;
    std::optional<QString> owner;
    if (name == "app_error") {
      queue = Queue::anywhere;
    } else if (capturedOwner) {
      queue = Queue::owner;
      owner = *capturedOwner;
    } else if (corporate) {
      queue = Queue::owner;
      owner = corporate->owner;
    }
    auto task = sink(name, std::move(out), queue, owner);
    co_await std::move(task);
  } catch (const std::exception& e) {
    // A failed event is lost with a debug line. Nothing is thrown on to the caller, which matters
    // because most calls here are detached.
    qDebug("[ConnectionEvents] %s dropped: %s", name.c_str(), e.what());
  } catch (...) {
    qDebug("[ConnectionEvents] %s dropped", name.c_str());
  }
}

// Gives none when events are off, sparing the probe, and also after a failure or 2 s of silence.
// The event is then sent without a network.
async::Task<std::optional<QString>> ConnectionEvents::network_() {
  if (!enabled) co_return std::nullopt;
  std::function<async::Task<QString>()> read =
      networkType ? networkType : std::function<async::Task<QString>()>(&VpnDiagnostics::detectNetworkType);
  const milliseconds limit(2000);
  auto task = within<QString>(std::move(read), limit);
  co_return co_await std::move(task);
}

// An empty list stands alike for events switched off, no reader, a failed read and 3 s of silence.
async::Task<std::vector<QString>> ConnectionEvents::journal_() {
  std::vector<QString> out;
  if (!enabled || !readJournal) co_return out;
  const milliseconds limit(3000);
  auto task = within<std::vector<std::string>>(readJournal, limit);
  const auto lines = co_await std::move(task);
  if (lines)
    for (const auto& l : *lines) out.push_back(QString::fromStdString(l));
  co_return out;
}

// The event may leave up to 2 s after the call, so callers must work out times and durations
// before they call this.
async::Task<> ConnectionEvents::sendWithNetwork_(std::string name, Json props,
                                                 std::optional<Binding> corporate) {
  auto networkTask = network_();
  const std::optional<QString> network = co_await std::move(networkTask);
  if (network) props["network"] = network->toStdString();
  auto sent = send_(std::move(name), std::move(props), std::move(corporate));
  co_await std::move(sent);
}

// The failure is written to memory before the event goes out. An error while writing it is
// ignored, so it does not cost the event.
async::Task<> ConnectionEvents::afterFailureMemory_(std::string name, Json props) {
  try {
    auto task = ConnectionFailureMemory::recordFailure();
    co_await std::move(task);
  } catch (...) {
  }
  auto sent = sendWithNetwork_(std::move(name), std::move(props));
  co_await std::move(sent);
}

// Returns a reference to the shared pointer so that callers can swap the monitor in place. The
// first use creates one bound to no session, so there is something to stop before any session
// opens.
std::shared_ptr<services::TunnelQualityMonitor>& ConnectionEvents::quality() {
  static std::shared_ptr<services::TunnelQualityMonitor> monitor =
      newQualityMonitor_(std::nullopt, std::nullopt, {});
  return monitor;
}

bool ConnectionEvents::qualityOn() { return services::TunnelQualityMonitor::enabled && enabled; }

// The sender keeps its own copies of binding, owner and currency test. Figures that an old monitor
// sends late are thus still booked to its own session, even when another one has opened since.
std::shared_ptr<services::TunnelQualityMonitor> ConnectionEvents::newQualityMonitor_(
    std::optional<Binding> binding, std::optional<std::optional<QString>> owner,
    std::function<bool()> isCurrent) {
  services::TunnelQualityMonitor::Ports ports;
  // Read at each use, so a test's clock and reader count.
  ports.clock = [] { return now(); };
  ports.reader = []() -> async::Task<nlohmann::json> {
    auto reading = readQuality ? readQuality() : services::readOrvixQuality();
    co_return co_await std::move(reading);
  };
  ports.network = [] { return network_(); };
  ports.sender = [binding, owner, isCurrent](std::string name, Json props) {
    return send_(std::move(name), std::move(props), binding, owner, isCurrent);
  };
  return services::TunnelQualityMonitor::create(std::move(ports));
}

// Replaces whatever record was there without sending a disconnected event for it. There is no wait
// inside, so no other coroutine on this thread sees a half-written session.
void ConnectionEvents::openSession_(const std::string& serviceId, const std::string& protocol,
                                    std::optional<Binding> binding, std::optional<QString> owner,
                                    std::function<bool()> isCurrent) {
  // A binding for another service is dropped, so this session's events do not carry that company's
  // ids.
  if (binding && binding->serviceId != serviceId) binding.reset();
  sessionCorporate_ = binding;
  sessionServiceId_ = serviceId;
  sessionProtocol_ = protocol;
  sessionStartedAt_ = now();
  sessionOpen = true;
  systemStoppedServiceId_.reset();
  quality()->stop();
  // The explicit wrapping makes a missing owner count as captured, so the monitor's events do not
  // drift to whoever is current later.
  quality() = newQualityMonitor_(std::move(binding),
                                 std::optional<std::optional<QString>>(std::move(owner)),
                                 std::move(isCurrent));
  // Each session gets a fresh monitor, but it runs only for this one protocol; disconnected_ asks
  // running() before it wants figures.
  if (protocol == kOwnProtocol && qualityOn()) quality()->start(serviceId);
}

// The event moves to shared ownership because the coroutine and its callbacks outlive this call.
void ConnectionEvents::connectAttempt(ConnectAttemptEvent event) {
  async::detach(connectAttempt_(std::make_shared<ConnectAttemptEvent>(std::move(event))));
}

// Collects properties over several waits and asks `current` after them, so an attempt overtaken by
// another leaves neither session nor event. On success the session opens before "connected" is
// sent; on failure a refused permission gets an event of its own ahead of "connect_failed".
async::Task<> ConnectionEvents::connectAttempt_(std::shared_ptr<ConnectAttemptEvent> e) {
  // An attempt without a scope counts as not current and is ignored, while a missing `isCurrent`
  // is no objection. The lambda holds `e` itself, so it can be handed on to the monitor.
  const auto current = [e] {
    return e->scope && e->scope->isCurrentNativeSession() && (!e->isCurrent || e->isCurrent());
  };
  if (!current()) co_return;
  const bool own = e->protocol == kOwnProtocol;
  // The connect stages are read at once, while the core still holds them.
  using Stages = std::map<std::string, std::int64_t>;
  std::optional<async::Task<std::optional<Stages>>> stagesTask;
  if (e->success && own && qualityOn()) {
    // The monitor is captured by value, because openSession_ further down puts another one in
    // quality().
    std::function<async::Task<Stages>()> read = [monitor = quality()] {
      return monitor->connectStages();
    };
    stagesTask.emplace(within<Stages>(std::move(read), milliseconds(3500)));
  }
  Json props = Json::object();
  props["service_id"] = e->serviceId;
  props["attempt_id"] = e->attemptId;
  props["protocol"] = e->protocol;
  props["port"] = e->port;
  if (own)
    props["port_choice"] =
        services::OrvixAttemptFacts::portChoice(QString::fromStdString(e->serviceId)).toStdString();
  if (e->binding) props["source"] = "app";
  props["reason"] = e->reason;
  // Extras can replace the properties set so far, such as `reason` or `source`. Those set below,
  // such as `detail`, `network` and the stages, replace an extra of the same name.
  if (e->extras.is_object())
    for (auto it = e->extras.begin(); it != e->extras.end(); ++it) props[it.key()] = it.value();
  if (!e->success) {
    props["detail"] = safeText(e->detail, 160);
    // The code is read from the whole scrubbed text, not from the shortened `detail`.
    if (own)
      props["error_code"] = services::OrvixAttemptFacts::errorCode(
                                ConnectionEvents::scrub(QString::fromStdString(e->detail.value_or(""))))
                                .toStdString();
  }
  auto networkTask = network_();
  const std::optional<QString> network = co_await std::move(networkTask);
  if (network) props["network"] = network->toStdString();
  if (stagesTask) {
    // None after a failure or 3.5 s; "connected" then goes out without stages.
    const std::optional<Stages> stages = co_await std::move(*stagesTask);
    if (stages)
      for (const auto& [key, value] : *stages) props[key] = value;
  }
  if (e->success && e->splitSummary && e->splitSummary->is_object())
    for (auto it = e->splitSummary->begin(); it != e->splitSummary->end(); ++it)
      props[it.key()] = Json::parse(it.value().dump());
  // The waits above may have let another attempt take over, so currency is checked before the
  // slower journal read.
  if (!current()) co_return;
  const bool superseded = e->reason == "superseded";
  // The journal is read only for a real failure of an attempt that still owns it. Without an
  // `ownsAttempt` test, ownership is assumed.
  if (!e->success && own && !superseded && (!e->ownsAttempt || e->ownsAttempt())) {
    auto journalTask = journal_();
    const std::vector<QString> lines = co_await std::move(journalTask);
    if (!current()) co_return;
    // The attempt's start on the connection manager's clock, as local time.
    const auto ago = MyVPN::clock().now() - e->started;
    // The two clocks cannot be compared directly, so the elapsed time is carried over: with 12 000
    // ms elapsed and a local time of 10:00:30, the excerpt starts at 10:00:18.
    const QDateTime since = now().addMSecs(-ago.count());
    const QString excerpt = journalExcerpt(lines, since);
    // Ownership is asked again because it may have passed on during the read, and the lines could
    // then describe another attempt.
    if ((!e->ownsAttempt || e->ownsAttempt()) && !excerpt.isEmpty())
      props["journal"] = excerpt.toStdString();
  }
  if (!current()) co_return;
  std::optional<Binding> binding;
  if (e->binding)
    binding = Binding{e->binding->serviceId, e->binding->organisationId, e->binding->nodeDeviceId,
                      e->binding->owner};
  // An empty name becomes none, yet send_ still receives it as a captured owner. The event goes to
  // the owner queue with no owner, not to the current one.
  const std::optional<QString> owner =
      e->analyticsOwner.isEmpty() ? std::nullopt : std::optional(e->analyticsOwner);
  const std::function<bool()> test = current;
  // No wait lies between the last currency check and this call, so only a current attempt opens a
  // session. Opening before sending lets a disconnect that arrives during the send find the
  // record.
  if (e->success) openSession_(e->serviceId, e->protocol, binding, owner, test);
  // Detached, so the event does not wait for it. A superseded attempt is not remembered as a
  // failure.
  if (!e->success && !superseded) async::detach(ConnectionFailureMemory::recordFailure());
  const std::string detail = e->detail.value_or("");
  const QString lower = QString::fromStdString(detail).toLower();
  // The two codes must match in exact case; the plain phrase matches in any case.
  const bool refusal = e->detail && (detail.find("VPN_PERMISSION_DENIED") != std::string::npos ||
                                     detail.find("SYSTEM_EXTENSION_APPROVAL_REQUIRED") != std::string::npos ||
                                     lower.contains(QLatin1String("vpn permission denied")));
  // Sent in addition to "connect_failed" and awaited first, which keeps the two in order.
  if (!e->success && refusal) {
    Json denied{{"service_id", e->serviceId},
                {"protocol", e->protocol},
                {"detail", safeText(e->detail, 160)}};
    auto deniedTask = send_("vpn_permission_denied", std::move(denied), std::nullopt, owner, test);
    co_await std::move(deniedTask);
    if (!current()) co_return;
  }
  if (e->success) {
    auto sent = send_("connected", std::move(props), binding, owner, test);
    co_await std::move(sent);
  } else {
    // A failed attempt carries no company binding, unlike "connected"; the captured owner still
    // selects the queue.
    auto sent = send_("connect_failed", std::move(props), std::nullopt, owner, test);
    co_await std::move(sent);
  }
}

// Counts as a failure for the failure memory, like tunnelNoTraffic.
void ConnectionEvents::connectStuck(const std::string& protocol, std::optional<int> reconnectingSec,
                                    bool retried, const std::string& serviceId, int waitedSec) {
  Json props;
  put(props, "service_id", serviceId);
  props["protocol"] = protocol;
  props["waited_sec"] = waitedSec;
  props["retried"] = retried;
  if (reconnectingSec) props["reconnecting_sec"] = *reconnectingSec;
  async::detach(afterFailureMemory_("connect_stuck", std::move(props)));
}

void ConnectionEvents::disconnected(const std::string& protocol, const std::string& serviceId,
                                    const std::string& source, bool split) {
  async::detach(disconnected_(protocol, serviceId, source, split));
}

// An open session's own service, protocol and start outrank the arguments. Without one, a call
// with no service id that is not a split is ignored, and so is the first call after a system stop
// of the same service.
async::Task<> ConnectionEvents::disconnected_(std::string protocol, std::string serviceId,
                                              std::string source, bool split) {
  const bool wasOpen = sessionOpen;
  std::optional<QDateTime> started;
  if (wasOpen) {
    serviceId = sessionServiceId_.value_or(serviceId);
    protocol = sessionProtocol_.value_or(protocol);
    started = sessionStartedAt_;
  } else {
    if (serviceId.empty() && !split) co_return;
    // A stop by the system may be followed by a second call for the same service. Say the system
    // stops A: the event is sent and A is marked. The next call for A finds no session, clears the
    // mark and sends nothing; a further one would be sent.
    if (systemStoppedServiceId_ && *systemStoppedServiceId_ == serviceId) {
      systemStoppedServiceId_.reset();
      co_return;
    }
  }
  // The record closes and the monitor is swapped before the first wait, so
  // a connect that succeeds meanwhile opens a session of its own.
  const std::optional<Binding> corporate = sessionCorporate_;
  // Taken before the waits, so the time spent on figures, network and journal does not lengthen
  // the session.
  const QDateTime stoppedAt = now();
  const std::shared_ptr<services::TunnelQualityMonitor> monitor = quality();
  quality() = newQualityMonitor_(std::nullopt, std::nullopt, {});
  sessionOpen = false;
  sessionServiceId_.reset();
  sessionProtocol_.reset();
  sessionStartedAt_.reset();
  sessionCorporate_.reset();
  const bool bySystem = source == "system";
  // Any source other than "system" clears the mark, so an old system stop cannot swallow a later
  // event.
  systemStoppedServiceId_ = bySystem ? std::optional(serviceId) : std::nullopt;
  const bool own = protocol == kOwnProtocol;

  std::optional<services::TunnelQualityMonitor::Result> figures;
  if (wasOpen && own && monitor->running()) {
    try {
      // This works on the monitor taken out above, so a session opened during the wait keeps its
      // own. A failure only costs the figures.
      auto finishing = monitor->finish();
      figures = co_await std::move(finishing);
    } catch (...) {
      figures.reset();
    }
  }
  // Runs whether or not figures were fetched, as quality() no longer leads to this monitor.
  monitor->stop();

  Json props;
  props["source"] = source;
  put(props, "service_id", serviceId);
  props["protocol"] = protocol;
  if (split) props["split"] = true;
  // secsTo drops the fraction: 90 900 ms gives 90. Without an open session the duration is left
  // out.
  if (wasOpen && started) props["session_sec"] = started->secsTo(stoppedAt);
  auto networkTask = network_();
  const std::optional<QString> network = co_await std::move(networkTask);
  if (network) props["network"] = network->toStdString();
  std::optional<std::string> lastErrorCode = figures ? figures->lastErrorCode : std::nullopt;
  // Only a system stop needs the journal to explain it. The stop reason is looked for in all
  // lines, the excerpt and the carrier cause with the session's start, which is none when no
  // session was open.
  if (bySystem && own) {
    auto journalTask = journal_();
    const std::vector<QString> lines = co_await std::move(journalTask);
    if (const auto reason = stopReason(lines)) props["reason"] = reason->toStdString();
    const QString excerpt = journalExcerpt(lines, started);
    if (!excerpt.isEmpty()) props["journal"] = excerpt.toStdString();
    // The monitor's own error code takes precedence; the journal only fills the gap.
    if (!lastErrorCode)
      if (const auto cause = carrierCause(lines, started))
        lastErrorCode = services::orvixLastErrorCode(cause->toStdString());
  }
  if (own) {
    if (lastErrorCode) props["last_error_code"] = *lastErrorCode;
    if (figures && figures->batteryOptOn) props["battery_opt_on"] = *figures->batteryOptOn;
  }
  // No currency test is passed, since the session is over by design. A company session goes to its
  // owner's queue, any other to the current one.
  auto sent = send_("disconnected", std::move(props), corporate);
  co_await std::move(sent);
}

// A switch to the same protocol is no event. `protocol` repeats the new one, so the event counts
// towards the protocol now in use.
void ConnectionEvents::protocolSwitched(const std::string& by, const std::string& from,
                                        const std::string& serviceId, const std::string& to) {
  if (from == to) return;
  Json props;
  put(props, "service_id", serviceId);
  props["protocol"] = to;
  props["from"] = from;
  props["to"] = to;
  props["by"] = by;
  async::detach(send_("protocol_switched", std::move(props)));
}

void ConnectionEvents::tunnelNoTraffic(const std::string& action, const std::string& protocol,
                                       const std::string& serviceId,
                                       std::optional<int> nextRetrySec,
                                       std::optional<std::string> trigger) {
  Json props;
  put(props, "service_id", serviceId);
  props["protocol"] = protocol;
  props["action"] = action;
  if (trigger) props["trigger"] = *trigger;
  // Bounds the figure on both sides: -5 becomes 0 and 2 000 000 becomes 1 048 576.
  if (nextRetrySec) props["next_retry_sec"] = std::clamp(*nextRetrySec, 0, 1048576);
  async::detach(afterFailureMemory_("tunnel_no_traffic", std::move(props)));
}

// At most one event per service in 120 s, counted from the last one sent and not from those held
// back. After one sent at 0 s, a call at 90 s is dropped and one at 120 s goes out.
void ConnectionEvents::tunnelReconnecting(const std::string& protocol,
                                          const std::string& serviceId) {
  const QDateTime at = now();
  reconnectingSince_[serviceId] = at;
  if (const auto it = reconnectingSent_.find(serviceId);
      it != reconnectingSent_.end() && it->second.msecsTo(at) < 120'000) {
    // Forgetting the start keeps the pair together: tunnelRestored finds nothing and stays silent
    // for a reconnect that was not reported.
    reconnectingSince_.erase(serviceId);
    return;
  }
  reconnectingSent_[serviceId] = at;
  Json props;
  put(props, "service_id", serviceId);
  // The binding is used only when the open session is for this very service. It is copied into the
  // call, so a disconnect during the network probe does not change it.
  const bool company = sessionCorporate_ && sessionCorporate_->serviceId == serviceId;
  if (company) props["source"] = "system";
  props["protocol"] = protocol;
  async::detach(sendWithNetwork_("tunnel_reconnecting", std::move(props),
                                 company ? sessionCorporate_ : std::nullopt));
}

// Reports only a restore whose reconnect is on record. The entry is erased, so a second call sends
// nothing, and the gap is measured here, before the network probe can add to it.
void ConnectionEvents::tunnelRestored(const std::string& protocol, const std::string& serviceId) {
  const auto it = reconnectingSince_.find(serviceId);
  if (it == reconnectingSince_.end()) return;
  const qint64 gap = it->second.secsTo(now());
  reconnectingSince_.erase(it);
  Json props;
  put(props, "service_id", serviceId);
  const bool company = sessionCorporate_ && sessionCorporate_->serviceId == serviceId;
  if (company) props["source"] = "system";
  props["protocol"] = protocol;
  props["gap_sec"] = gap;
  async::detach(sendWithNetwork_("tunnel_restored", std::move(props),
                                 company ? sessionCorporate_ : std::nullopt));
}

void ConnectionEvents::orvixKeyRotated(const std::string& serviceId) {
  Json props;
  put(props, "service_id", serviceId);
  props["protocol"] = kOwnProtocol;
  async::detach(send_("orvix_key_rotated", std::move(props)));
}

void ConnectionEvents::tunnelSparedOffline(const std::string& by, const std::string& deviceOffline,
                                           const std::string& protocol,
                                           const std::string& serviceId) {
  Json props;
  put(props, "service_id", serviceId);
  props["protocol"] = protocol;
  props["device_offline"] = deviceOffline;
  props["by"] = by;
  async::detach(sendWithNetwork_("tunnel_spared_offline", std::move(props)));
}

// The same service, stage and reason are reported once in 10 minutes, counted from the last event
// sent: a repeat after 9 minutes is dropped, after 10 it goes out. A different stage or reason has
// its own key and is not held back.
void ConnectionEvents::orvixRenewFailed(const std::string& detail, const std::string& reason,
                                        const std::string& serviceId, const std::string& stage) {
  const std::string key = serviceId + "|" + stage + "|" + reason;
  const QDateTime at = now();
  if (const auto it = renewFailedSent_.find(key);
      it != renewFailedSent_.end() && it->second.msecsTo(at) < 600'000)
    return;
  renewFailedSent_[key] = at;
  Json props;
  put(props, "service_id", serviceId);
  props["protocol"] = kOwnProtocol;
  // Reason and detail are treated as free text and scrubbed; `stage` is sent as given.
  props["reason"] = safeText(reason, 120);
  props["stage"] = stage;
  put(props, "detail", safeText(detail, 240));
  async::detach(send_("orvix_renew_failed", std::move(props)));
}

void ConnectionEvents::splitConnectFailed(std::optional<std::string> detail,
                                          const std::string& reason, int rules) {
  Json props;
  props["reason"] = reason;
  props["rules"] = rules;
  props["protocol"] = "xray";
  // Without a detail this is empty text, which send_ removes.
  props["detail"] = safeText(detail, 160);
  async::detach(sendWithNetwork_("split_connect_failed", std::move(props)));
}

// Facts that are unknown are left out, not sent as a value, so a missing key reads as not known.
// The caller already has the network, so nothing is probed again.
void ConnectionEvents::connectionCheckCompleted(const services::ConnectionCheckResult& r,
                                                const QString& network) {
  using namespace services;
  const ConnectionCheckFacts& f = r.facts;
  Json props;
  put(props, "service_id", r.serviceId);
  props["protocol"] = r.protocol;
  props["verdict"] = valueName(r.outcome.verdict);
  props["advice"] = valueName(r.outcome.advice);
  props["took_ms"] = r.tookMs;
  props["without_vpn"] = stepWord(f.withoutVpn);
  props["tunnel"] = stepWord(f.tunnel);
  props["dns"] = stepWord(f.dns);
  props["egress"] = stepWord(f.egress);
  if (const auto step = connectionCheckFailedStep(f)) props["failed_step"] = *step;
  if (r.dnsScope != DnsScope::unknown) props["dns_scope"] = valueName(r.dnsScope);
  if (f.tunnelAdapter != TunnelAdapterState::unknown)
    props["adapter"] = valueName(f.tunnelAdapter);
  put(props, "exit_country", r.exitCountry);
  // The address is sent only for a passed tunnel with no leak and no split. detectLeak answers
  // `none` only for an exit on the expected list; any other address might be the user's own.
  if (f.tunnel == StepResult::passed && f.leak == LeakStatus::none && !f.splitSendsOthersDirect)
    put(props, "exit_ip", r.exitIp);
  // True or false when the leak test reached an answer, absent when it did not.
  if (f.leak != LeakStatus::unknown) props["leak"] = f.leak == LeakStatus::detected;
  if (f.leak == LeakStatus::detected && r.leakReason) props["leak_reason"] = valueName(*r.leakReason);
  if (f.splitSendsOthersDirect) props["split_others_direct"] = true;
  props["relay"] = f.relayEnabled;
  put(props, "network", network.toStdString());
  async::detach(send_("connection_check_completed", std::move(props)));
}

// Anything but an object is replaced by an empty one, since `network` is added by key. Unlike most
// calls here, this one hands its task to the caller to await.
async::Task<> ConnectionEvents::tunnelNetworkCheck(Json props) {
  Json copy = props.is_object() ? props : Json::object();
  auto sending = sendWithNetwork_("tunnel_network_check", std::move(copy));
  co_await std::move(sending);
}

// Sends an event for each occurrence and numbers repeats of the same error at the same place. All
// bookkeeping is done before the first wait, so two errors in a row are counted correctly even
// while the first is still being sent.
async::Task<> ConnectionEvents::appError(QString error, QString where, QString code,
                                         QString stack) {
  const QString text = cap(scrub(error), 1000).value_or(QString());
  // The key uses the scrubbed and shortened text, so errors that differ only in scrubbed parts, or
  // beyond the cut, count as one.
  const QString key = where + "|" + text;
  const auto seenIt = appErrorsSeen_.find(key);
  const bool seen = seenIt != appErrorsSeen_.end();
  const QString at = isoUtc(now());
  Json props;
  props["error"] = text.toStdString();
  props["code"] = code.toStdString();
  props["where"] = cap(where, 120).value_or(QString()).toStdString();
  // The stack goes with the first occurrence only, limited to 20 lines and then by length.
  if (!seen && !stack.isEmpty()) {
    const QStringList lines = stack.split(QLatin1Char('\n')).mid(0, 20);
    props["stack"] = cap(scrub(lines.join(QLatin1Char('\n'))), 4000).value_or(QString()).toStdString();
  }
  // Each event stands for one occurrence, so counts can be added up, while the index runs on: the
  // third identical error has count 1, index 3 and `repeated` true.
  props["occurrence_count"] = 1;
  props["occurrence_index"] = seen ? seenIt->second.value("occurrence_index", 0) + 1 : 1;
  props["repeated"] = seen;
  props["first_seen_at"] = seen ? seenIt->second.value("first_seen_at", at.toStdString()) : at.toStdString();
  props["last_seen_at"] = at.toStdString();
  // This warning passes through the message hook installed below. It carries Qt's default category
  // and the hook reports only "qml" and "js", so it does not loop back here.
  qWarning("[APP_ERROR] %s: %s", qPrintable(where), qPrintable(text));
  // Distinct errors are bounded: the oldest key is forgotten and restarts at 1.
  if (!seen) {
    appErrorOrder_.push_back(key);
    // Order follows first appearance: a repeat does not move its key back, so even a frequent
    // error can be the one forgotten. `seenIt` is not used after this point, as erasing could
    // invalidate it.
    if (appErrorOrder_.size() > kAppErrorKeys) {
      appErrorsSeen_.erase(appErrorOrder_.front());
      appErrorOrder_.pop_front();
    }
  }
  // Stored before `props` is moved away. Each occurrence overwrites the record, which carries the
  // index and `first_seen_at` forward.
  appErrorsSeen_[key] = props;
  auto sent = send_("app_error", std::move(props));
  co_await std::move(sent);
}

// Both hooks are process-wide, so the handlers found in place are kept and still called.
void ConnectionEvents::installErrorHooks() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // QML's errors reach Qt's message handler under the "qml" and "js" categories.
  static QtMessageHandler previousHandler = qInstallMessageHandler(
      [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (previousHandler) previousHandler(type, context, message);
        // The category pointer can be null, so it is replaced by empty text before comparing.
        const QLatin1String category(context.category ? context.category : "");
        if ((type == QtWarningMsg || type == QtCriticalMsg) &&
            (category == QLatin1String("qml") || category == QLatin1String("js")))
          async::detach(instance().appError(message, QStringLiteral("qt"), QStringLiteral("qt_error")));
      });
  static std::terminate_handler previous = std::set_terminate([] {
    // terminate can also be called with no exception active, for instance when a joinable
    // std::thread is destroyed; nothing is recorded then.
    if (std::exception_ptr error = std::current_exception()) {
      // appError records its key before its first wait.
      async::detach(instance().appError(QString::fromStdString(errorText(error)),
                                        QStringLiteral("platform"),
                                        QStringLiteral("unhandled_platform_error")));
    }
    if (previous) previous();
    // A terminate handler must not return, so this ends the process in case the previous handler
    // does.
    std::abort();
  });
}

}  // namespace tolvan::app
