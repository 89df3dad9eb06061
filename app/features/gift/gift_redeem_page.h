#pragma once

// The redeem page of a gift code: the card behind it (no account needed),
// the claim (a signed-out person signs in first, the code kept pending for
// the detour), the country and city of the new service, and the activation,
// repeated every 5 s while the backend answers it as still pending (12
// attempts). A successful activation forgets the pending code and asks the
// active services cache for a fresh list. Leaving before the end forgets the
// code too, unless the sign-in page the claim opened is on top.

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/gift/gift_records.h"
#include "app/models/vpn_package_model.h"
#include "app/widgets/checkout/checkout_clock.h"
#include "platform/async/task.h"

namespace tolvan::app {

class GiftRedeemPageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString step READ stepText NOTIFY changed)
  Q_PROPERTY(QString claimError READ claimError NOTIFY changed)
  Q_PROPERTY(QString loadError READ loadError NOTIFY changed)

 public:
  static constexpr std::chrono::milliseconds kPendingRetryEvery{5000};
  static constexpr int kAttempts = 12;
  // Asks the active services cache for a fresh list; tests replace it.
  static std::function<async::Task<void>()>& refreshVpnList();

  enum class Step { loading, card, location, activating, done };

  struct Ports {
    std::shared_ptr<CheckoutClock> clock;  // default the event loop's
    // The sign-in page; true when the person signed in.
    std::function<async::Task<bool>()> signIn;
    std::function<async::Task<bool>()> confirmOwn;
    std::function<void()> pop;   // leaves the page
    std::function<void()> home;  // back to the first page
    QString languageCode;
  };

  explicit GiftRedeemPageState(QObject* parent = nullptr);
  ~GiftRedeemPageState() override;
  void start(QString code, Ports ports = {});

  Step step() const { return step_; }
  QString stepText() const;
  QString code() const { return code_; }
  const std::optional<GiftCard>& card() const { return card_; }
  QString claimError() const { return claimError_.value_or(QString()); }
  QString loadError() const { return loadError_.value_or(QString()); }
  const std::vector<models::VpnCountry>& countries() const { return countries_; }
  const std::optional<models::VpnCountry>& country() const { return country_; }
  const std::optional<models::VpnCity>& city() const { return city_; }
  const std::optional<GiftRedeemed>& redeemed() const { return redeemed_; }
  QString placeName() const;
  bool countriesLoading() const { return countriesLoading_; }

  async::Task<void> load();
  async::Task<void> claim();
  async::Task<void> loadCountries();
  void pick(const models::VpnCountry& country, const std::optional<models::VpnCity>& city);
  async::Task<void> activate();
  async::Task<void> close();
  // The page was popped (true) or a pop refused (false, the location step).
  void popped(bool didPop);
  bool canPop() const { return step_ != Step::location; }
  void toVpns();

 Q_SIGNALS:
  void changed();

 private:
  async::Task<void> preloadPreview();
  async::Task<void> wait(std::chrono::milliseconds delay);
  void setStep(Step s);

  QString code_;
  Ports ports_;
  Step step_ = Step::loading;
  std::optional<GiftCard> card_;
  std::optional<QString> claimError_;
  std::optional<QString> loadError_;
  std::vector<models::VpnCountry> countries_;
  bool countriesLoading_ = false;
  std::optional<models::VpnCountry> country_;
  std::optional<models::VpnCity> city_;
  std::optional<GiftRedeemed> redeemed_;
  bool viewReported_ = false;
  bool signingIn_ = false;
};

}  // namespace tolvan::app
