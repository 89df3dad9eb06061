#pragma once

// The controller of flow A, the plain free test, and the base of flows B and
// C: it turns the home page's taps, the countdown's warnings, a test's end
// and a keep request into engine calls and the trial's pages and sheets.
// Every operation takes the home page's item as its context and ends quietly
// once that item has left the window. The start, the last-minute sheet and
// the end page each run once at a time behind a flag of their own.

#include <QPointer>
#include <QQuickItem>
#include <functional>
#include <memory>
#include <vector>

#include "app/features/nopay/checkout/nopay_keep_flow.h"
#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/home/nopay_home_callbacks.h"

namespace tolvan::nopay {

// The end of a start under way, for the steps that wait beside it: each
// waiter runs once, when the start ends, or at once when it has ended.
class NopayStartEnd {
 public:
  bool ended() const { return ended_; }
  void onEnd(std::function<void()> fn);
  void end();

 private:
  bool ended_ = false;
  std::vector<std::function<void()>> waiting_;
};

class NopayFlowA {
 public:
  NopayFlowA(NopayEngine& engine, app::NopayHomeCallbacks callbacks);
  virtual ~NopayFlowA() { *alive_ = false; }

  virtual async::Task<> startTapped(QQuickItem* context, NpTarget target = NpTarget::start);
  async::Task<> ringTapped(QQuickItem* context);
  virtual async::Task<> ctaTapped(QQuickItem* context);
  async::Task<> rowTapped(QQuickItem* context);
  async::Task<> gearTapped(QQuickItem* context);
  void reopenPicking(QQuickItem* context);
  virtual async::Task<> changeCountry(QQuickItem* context);
  virtual async::Task<> keep(QQuickItem* context, bool preferTrial = false,
                             NpRegisterReason reason = NpRegisterReason::keep);
  virtual async::Task<> signIn(QQuickItem* context);
  virtual async::Task<> warning(QQuickItem* context, std::int64_t secondsLeft);
  virtual async::Task<> showEnd(QQuickItem* context, NopayEndInfo end);
  virtual async::Task<> onConnected(QQuickItem* context, NopayStartResult result);
  // Whether the picking page may follow; `started` ends with the start.
  virtual async::Task<bool> beforePicking(QQuickItem* context,
                                          std::shared_ptr<NopayStartEnd> started);
  async::Task<NopayStartResult> startEngine(QString attemptId, bool otherVpnAccepted);

  NopayEngine& engine() const { return *engine_; }
  NopayKeepFlow& keepFlow() { return keepFlow_; }
  bool starting() const { return starting_; }

 protected:
  // Set for the run of one guarded sequence, cleared on every way out.
  struct Guard {
    std::shared_ptr<bool> alive;
    bool* flag;
    Guard(std::shared_ptr<bool> a, bool& f) : alive(std::move(a)), flag(&f) { f = true; }
    ~Guard() {
      if (*alive) *flag = false;
    }
  };

  // A new attempt id, begun in the live engine's outbox; "" with the disabled engine.
  QString newAttempt();
  void dropAttempt(const QString& attemptId);
  // The price disclosure shown and accepted, as the start's log has it.
  void logDisclosure();
  // The start that a run waits for: the engine's own start in flow A.
  virtual async::Task<NopayStartResult> beginStart(QString attemptId, bool otherVpnAccepted);
  virtual bool showsPicking() const { return true; }
  async::Task<> run(QQuickItem* context, QString attemptId, bool otherVpnAccepted = false);
  async::Task<> show(QQuickItem* context, QString attemptId, NopayStartResult result,
                     bool otherVpnAccepted = false);
  async::Task<> turnOn(QQuickItem* context);
  async::Task<> retryFailed(QQuickItem* context);
  NopayUiEvents& ui() const;

  QPointer<NopayEngine> engine_;
  app::NopayHomeCallbacks callbacks_;
  NopayKeepFlow keepFlow_;
  bool starting_ = false;
  QPointer<QQuickItem> pickingPage_;
  bool lastMinuteOpen_ = false;
  bool endShown_ = false;
  // Outlives the controller for the runs still waiting when it is replaced.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Whether `context` is still an item of a shown window.
bool nopayMounted(const QPointer<QQuickItem>& context);

}  // namespace tolvan::nopay
