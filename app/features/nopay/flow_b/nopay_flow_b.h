#pragma once

// The controller of flow B: flow A's start without the picking page, a quiz
// while the servers are measured whose answers become the picker's plan, a
// snackbar when that plan could not be followed, and the test paused on the
// server while the user is away in checkout or sign-in.

#include <QPointer>
#include <QQuickItem>
#include <functional>
#include <memory>

#include "app/features/nopay/flow_b/quiz_logic.h"
#include "app/features/nopay/screens/nopay_flow_a.h"
#include "app/features/nopay/screens/signin_sheet.h"

namespace tolvan::nopay {

class NopayBcEvents;

// True when `context` lies in its navigator's top route, or in none.
bool nopayQuizMayOpen(QQuickItem* context);

class NopayFlowB : public NopayFlowA {
 public:
  NopayFlowB(NopayEngine& engine, app::NopayHomeCallbacks callbacks);
  ~NopayFlowB() override;

  async::Task<> startTapped(QQuickItem* context, NpTarget target = NpTarget::start) override;
  async::Task<bool> beforePicking(QQuickItem* context,
                                  std::shared_ptr<NopayStartEnd> started) override;
  async::Task<> onConnected(QQuickItem* context, NopayStartResult result) override;
  async::Task<> warning(QQuickItem* context, std::int64_t secondsLeft) override;
  async::Task<> showEnd(QQuickItem* context, NopayEndInfo end) override;
  async::Task<> keep(QQuickItem* context, bool preferTrial = false,
                     NpRegisterReason reason = NpRegisterReason::keep) override;
  async::Task<> signIn(QQuickItem* context) override;

  // The texts of the keep flow's sign-in sheet in flow B.
  NopaySigninCopy b9();

  const std::shared_ptr<NopayQuizSession>& quiz() const { return quiz_; }
  int pauseDepth() const { return *pauseDepth_; }

 protected:
  async::Task<NopayStartResult> beginStart(QString attemptId, bool otherVpnAccepted) override;
  bool showsPicking() const override { return false; }

  std::shared_ptr<NopayQuizSession> quiz_;

 private:
  // Runs `action` with the test paused around it; only the outermost scope
  // pauses and resumes.
  async::Task<> paused(NopayPauseCause cause, std::function<async::Task<>()> action);
  NopayBcEvents& log();

  std::unique_ptr<NopayBcEvents> log_;
  // Shared with the scopes still open when the controller is replaced, so
  // their resume is still sent.
  std::shared_ptr<int> pauseDepth_ = std::make_shared<int>(0);
};

}  // namespace tolvan::nopay
