#pragma once

// The trial's checks through the tunnel: sites abroad, a video site, a
// social network, a messenger, the user's local sites when they go direct,
// and the download speed in one flow. The picker runs them to accept a
// server, the engine after a switch; a background pass every 60 s logs
// only what changed; the trial's end logs a summary.

#include <functional>
#include <map>
#include <memory>

#include "app/features/nopay/checks/http_nopay_head_probe.h"
#include "app/features/nopay/checks/nopay_check_run.h"
#include "app/features/nopay/checks/nopay_check_targets.h"
#include "app/features/nopay/events/nopay_feed.h"

namespace tolvan::nopay {

class NopayChecks : public NopayCheckRunner {
 public:
  using TunnelUp = std::function<async::Task<bool>()>;
  using Delay = std::function<async::Task<>(std::chrono::milliseconds)>;

  NopayChecks(HttpNopayHeadProbe& probe, NopayFeed& feed, const NopayClock& clock,
              TunnelUp tunnelUp, NopayScheduler& scheduler, Delay delay = {});
  ~NopayChecks() override;

  void configure(std::optional<QString> directCountry, bool localDirectOn,
                 bool measureSpeed = false);
  void setDirectCheckAddress(std::optional<QString> address) {
    directCheckAddress_ = std::move(address);
  }
  std::optional<QUrl> directTarget() const;
  Micros markConnected();
  void holdAfterResume();
  async::Task<NopayCheckRun> run(NopayCheckRunKind kind, std::chrono::milliseconds timeout,
                                 bool settle = false) override;
  void startBackground();
  void finish();
  void dispose();
  async::Task<NopayCheckResult> checkCustom(QString text);
  static std::optional<QUrl> parseCustomAddress(const QString& text);
  HttpNopayHeadProbe& probe() const { return probe_; }

  // The background pass itself (what the 60 s timer runs).
  async::Task<> backgroundPass();
  std::int64_t runs() const { return runs_; }

 private:
  using Results = std::vector<std::pair<NopayCheckCategory, NopayCheckResult>>;
  async::Task<NopayCheckResult> single(QUrl address, std::chrono::milliseconds timeout);
  async::Task<NopayCheckResult> foreign(std::chrono::milliseconds timeout);
  async::Task<Results> pass(std::chrono::milliseconds timeout,
                            std::optional<std::chrono::milliseconds> shown = std::nullopt);
  async::Task<std::pair<Results, bool>> checkedPass(std::chrono::milliseconds timeout);
  async::Task<std::pair<Results, bool>> relookedPass(std::chrono::milliseconds timeout);
  std::optional<QUrl> addressOf(NopayCheckCategory category) const;
  void remember(const NopayCheckRun& run);

  HttpNopayHeadProbe& probe_;
  NopayFeed& feed_;
  const NopayClock& clock_;
  TunnelUp tunnelUp_;
  NopayScheduler& scheduler_;
  Delay delay_;
  std::optional<QString> directCountry_;
  bool localDirectOn_ = false;
  std::optional<QString> directCheckAddress_;
  bool measureSpeed_ = false;
  std::optional<Micros> connectedAt_, holdUntil_;
  std::shared_ptr<NopayCancel> background_;
  bool backgroundBusy_ = false;
  std::int64_t runs_ = 0;
  std::map<QString, std::int64_t> fails_;
  std::optional<std::vector<std::pair<NopayCheckCategory, bool>>> lastOk_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::nopay
