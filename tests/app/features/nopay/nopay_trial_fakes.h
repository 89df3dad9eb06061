#pragma once

// The trial's outside parts in memory, for the controller and the engine:
// the service's trial tunnel, a network that answers every check, and a sink
// that keeps every event.

#include <algorithm>
#include <memory>
#include <vector>

#include "app/features/nopay/checks/http_nopay_head_probe.h"
#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/events/nopay_events.h"
#include "app/features/nopay/native/nopay_native.h"

namespace tolvan::nopay::fakes {

// The service's trial tunnel, in memory.
struct FakeNative : NopayNative {
  bool active = false;
  int stops = 0;
  int failStops = 0;
  std::vector<std::int64_t> deadlines;
  std::optional<QString> stoppedBy;
  std::optional<std::int64_t> stoppedAtMs;
  // Whether a running tunnel carries; false: it redials its node.
  bool carrying = true;
  std::vector<std::shared_ptr<Listener>> listeners;
  // The bridge's error code for the next starts; none: they succeed.
  std::optional<QString> failStart;
  async::Task<> startTrial(QString, NopayMode) override {
    if (failStart) throw NopayNativeException(*failStart);
    active = true;
    co_return;
  }
  int pauses = 0;
  async::Task<> pauseTrial() override {
    ++pauses;
    active = false;
    co_return;
  }
  async::Task<> stopTrial() override {
    ++stops;
    if (failStops > 0) {
      --failStops;
      throw NopayNativeException("STOP_FAILED");
    }
    active = false;
    co_return;
  }
  async::Task<> setTrialDeadline(std::int64_t ms) override {
    deadlines.push_back(ms);
    co_return;
  }
  async::Task<NopayTunnelState> trialState() override {
    co_return NopayTunnelState{active, active && carrying, stoppedBy, stoppedAtMs};
  }
  Subscription listen(Listener l) override {
    auto held = std::make_shared<Listener>(std::move(l));
    listeners.push_back(held);
    return held;
  }
  // The bridge's state event to everyone still listening.
  void tell(bool connected) {
    NopayTunnelEvent e;
    e.connected = connected;
    for (const auto& l : listeners)
      if (l.use_count() > 1) (*l)(e);
  }
};

// A network that answers every check.
struct AnsweringProbe : HttpNopayHeadProbe {
  int heads = 0;
  int speeds = 0;
  std::optional<std::int64_t> mbps;  // what a download measures
  async::Task<NopayHeadOutcome> head(QUrl, std::chrono::milliseconds) override {
    ++heads;
    co_return NopayHeadOutcome{true, 12, std::nullopt};
  }
  async::Task<std::optional<std::int64_t>> speed(QUrl, std::chrono::milliseconds) override {
    ++speeds;
    co_return mbps;
  }
};

struct RecordingSink : NopayEventSink {
  std::vector<std::pair<QString, Json>> events;
  void log(const QString& name, const Json& props) override { events.emplace_back(name, props); }
  int count(const QString& name) const {
    return int(std::count_if(events.begin(), events.end(),
                             [&](const auto& e) { return e.first == name; }));
  }
  std::vector<Json> named(const char* name) const {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e.first == QLatin1String(name)) out.push_back(e.second);
    return out;
  }
};

// An engine whose view the test sets; each set is one engine notice.
class ViewEngine : public NopayEngine {
 public:
  NopayHomeView v = NopayHomeView::hidden();
  RecordingSink recorded;
  NopayHomeView view() override { return v; }
  NopayEventSink& sink() override { return recorded; }
  async::Task<NopayStartResult> start(QString, bool) override {
    co_return NopayStartResult::of(NopayStartResultKind::busy);
  }
  async::Task<> refresh(bool) override { co_return; }
  async::Task<bool> turnOn() override { co_return false; }
  async::Task<> turnOff() override { co_return; }
  std::vector<NopayLocationOption> locationOptions() override { return {}; }
  void set(NopayHomeView view) {
    v = std::move(view);
    Q_EMIT changed();
  }
};

}  // namespace tolvan::nopay::fakes
