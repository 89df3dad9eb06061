#pragma once

// The controller of flow C, the test drive: after the connect it opens the
// test-drive page; a guest whose first segment runs out meets the gate,
// and a sign-in resumes the same test for its second segment. Everything
// else is flow A's.

#include <QPointer>
#include <QQuickItem>
#include <memory>
#include <optional>

#include "app/features/nopay/screens/nopay_flow_a.h"

namespace tolvan::nopay {

class NopayBcEvents;

// The providers whose sign-in the sign-in page can start at once.
enum class LoginAutoStart { apple, google };
QString memberName(LoginAutoStart provider);

class NopayFlowC : public NopayFlowA {
 public:
  NopayFlowC(NopayEngine& engine, app::NopayHomeCallbacks callbacks);
  ~NopayFlowC() override;

  async::Task<> startTapped(QQuickItem* context, NpTarget target = NpTarget::start) override;
  async::Task<> onConnected(QQuickItem* context, NopayStartResult result) override;
  async::Task<> warning(QQuickItem* context, std::int64_t secondsLeft) override;
  async::Task<> showEnd(QQuickItem* context, NopayEndInfo end) override;
  async::Task<> ctaTapped(QQuickItem* context) override;
  async::Task<> changeCountry(QQuickItem* context) override;

  // Opens the test-drive page unless it is open; completes once it closes.
  async::Task<> openDrive(QQuickItem* context);
  async::Task<> signInForStage2(QQuickItem* context,
                                std::optional<LoginAutoStart> provider = std::nullopt,
                                bool signUp = true);
  bool driveOpen() const { return !driveRoute_.isNull(); }

 private:
  async::Task<> gate(QQuickItem* context);
  // What stood before a sign-in that led here: whether the test ran, and the
  // stage-two runs finished then.
  struct Stage2Before {
    bool running = false;
    int runs = 0;
  };
  async::Task<> stage2(QQuickItem* context, std::optional<Stage2Before> before = std::nullopt);
  NopayBcEvents& log();

  std::unique_ptr<NopayBcEvents> log_;
  QPointer<QQuickItem> driveRoute_;
};

}  // namespace tolvan::nopay
