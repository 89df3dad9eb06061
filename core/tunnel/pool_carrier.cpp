#include "core/tunnel/tunnel_carrier.h"

#include "common/recovery/recovery_time.h"
#include "core/journal/journal.h"
#include "core/tunnel/battery_saver.h"
#include "core/tunnel/routed_dialer.h"

namespace orvix::tunnel {
namespace {

class poolCarrier : public tunnelCarrier,
                    public RoutedDialer,
                    public HintedDialer,
                    public parkable,
                    public dormantParker {
 public:
  poolCarrier(std::shared_ptr<pool> p, std::function<void()> released)
      : pool_(std::move(p)), released_(std::move(released)) {}
  ~poolCarrier() override {
    pool_->Close();
    pool_.reset();  // waits for the pool's tasks
    if (released_) {
      released_();
    }
  }

  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override {
    return pool_->DialContext(ctx, network, address);
  }
  Result<ConnPtr> DialRoutedIP(const Context& ctx, std::string_view network,
                               std::string_view address, std::string_view domain) override {
    return pool_->DialRoutedIP(ctx, network, address, domain);
  }
  Result<ConnPtr> DialRoutedICMP(const Context& ctx, std::string_view address,
                                 std::string_view domain) override {
    return pool_->DialRoutedICMP(ctx, address, domain);
  }
  Result<ConnPtr> DialHinted(const Context& ctx, std::string_view network, std::string_view address,
                             std::string_view domain, std::string_view hint) override {
    return pool_->DialHinted(ctx, network, address, domain, hint);
  }
  bool CanDialICMP() const override { return pool_->CanDialICMP(); }
  Result<ConnPtr> DialICMP(const Context& ctx, std::string_view address) override {
    return pool_->DialICMP(ctx, address);
  }
  bool CanReconnect() const override { return pool_->CanReconnect(); }
  Error Close() override { return pool_->Close(); }
  Context Done() const override { return pool_->Done(); }
  Error Err() const override { return pool_->Err(); }
  int Count() const override { return pool_->Count(); }
  std::string Status() const override { return pool_->StatusWithStalls(); }
  std::string StatusLine() const override { return pool_->StatusLine(); }
  CarrierOutages Outages() const override { return pool_->Outages(); }
  std::vector<std::string> SessionStats() const override {
    std::vector<std::string> out;
    for (const auto& m : pool_->snapshot())
      if (auto stats = m->Stats()) out.push_back(stats->toJson());
    return out;
  }
  std::optional<std::string> PoolHealth() const override {
    return pool_->healthSnapshot(PoolClock::now()).toJson();
  }
  void SetParked(bool on) override { pool_->SetParked(on); }
  void SetDormant(bool on) override { pool_->SetDormant(on); }
  void attachSaver(std::shared_ptr<batterySaver> saver) override {
    pool_->attachSaver(std::move(saver));
  }
  std::shared_ptr<pool> v1Pool() const override { return pool_; }
  std::optional<nodeHeard> Heard() const override { return pool_->Heard(); }

 private:
  std::shared_ptr<pool> pool_;
  std::function<void()> released_;
};

}  // namespace

Result<tunnelCarrierPtr> makeV1Pool(const Context& ctx, int slots, carrierDialer dial,
                                    std::chrono::milliseconds startupTimeout,
                                    std::function<void()> released) {
  poolOptions options;
  options.journal = [](const std::string& line) { Journal::Process().Record(line); };
  options.emptyGrace = recoveryTime(allCarriersDownGrace);
  auto made = pool::newPoolWithStartupTimeout(ctx, slots, std::move(dial), startupTimeout,
                                              std::move(options));
  if (!made) {
    if (released) {
      released();
    }
    return made.error();
  }
  std::shared_ptr<pool> p = std::move(made).value();
  p->noRehome = false;
  p->noSteer = false;
  p->noHedge = false;
  p->noProbe = false;
  return tunnelCarrierPtr(std::make_shared<poolCarrier>(std::move(p), std::move(released)));
}

}  // namespace orvix::tunnel
