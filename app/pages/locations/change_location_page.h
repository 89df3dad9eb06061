#pragma once

// The change-location page's state: the locations a new or moved service may
// take, the selection and the plan of several picks, and the actions behind
// the main button (move the service, order into a free slot or seat, or hand
// the order to the subscription page). Every action that waits holds a token;
// a later action or pick takes a new one and the earlier one ends silently.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/best_location/best_location_controller.h"
#include "app/features/best_location/location_latency.h"
#include "app/features/nopay/settings/nopay_location_source.h"
#include "app/models/pending_order.h"
#include "app/models/ru_closed_answer.h"
#include "app/models/shared_capacity.h"
#include "app/models/subscription_slots.h"
#include "app/models/vpn_package_model.h"
#include "app/features/best_location/location_picker.h"
#include "app/services/account_request_scope.h"
#include "app/services/data_or_failure.h"
#include "app/services/page_values.h"
#include "app/utils/navigator_state.h"
#include "app/utils/shared_task.h"
#include "app/widgets/checkout/checkout_recovery_dialogs.h"
#include "app/widgets/checkout/shared_capacity_sheet_state.h"
#include "platform/async/task.h"

namespace tolvan::app {

struct LocationPick {
  models::VpnCity city;
  models::VpnCountry country;
};

struct CustomExit {
  QString country;
  best_location::LocationLatency location;
};

struct OrderPlan {
  bool homeDirect = false;
  std::optional<QString> ownedEntry;
  std::vector<CustomExit> customExits;
};

struct HomeDirectIntent {
  bool homeDirect = true;
  QString packageId;
};

// An order location handed to the subscription page.
struct OrderLocation {
  QString cityId;
  QString groupId;
};

class ChangeLocationPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The scope the opener captured (a ScopePtr); without one the page captures its own.
  Q_PROPERTY(QVariant accountScope MEMBER accountScope_)
  // The service to move; empty when a new location is ordered.
  Q_PROPERTY(QString serviceId MEMBER serviceId_ NOTIFY changed)
  Q_PROPERTY(bool offerFree MEMBER offerFree_ NOTIFY changed)
  // "top", "hidden" or anything else for below the picker.
  Q_PROPERTY(QString freePosition MEMBER freePosition_ NOTIFY changed)
  Q_PROPERTY(bool sharedTab MEMBER sharedTab_ NOTIFY changed)
  Q_PROPERTY(QVariant pendingOrder MEMBER pendingOrder_)
  // The opener's liveness test (PageLiveness): the page's steps end once it fails.
  Q_PROPERTY(QVariant isCurrent MEMBER isCurrentInput_)
  Q_PROPERTY(QString packageId MEMBER packageId_)
  Q_PROPERTY(bool slotOnly MEMBER slotOnly_ NOTIFY changed)
  Q_PROPERTY(bool useSharedSlot MEMBER useSharedSlot_ NOTIFY changed)
  Q_PROPERTY(bool addSharedSlot MEMBER addSharedSlot_ NOTIFY changed)
  Q_PROPERTY(bool oneTimePurchase MEMBER oneTimePurchase_)
  Q_PROPERTY(bool initialUseReferral MEMBER initialUseReferral_)
  Q_PROPERTY(bool continueToOrder MEMBER continueToOrder_)
  Q_PROPERTY(bool initialFreeTab MEMBER initialFreeTab_)
  Q_PROPERTY(QString exitCountry MEMBER exitCountry_)
  Q_PROPERTY(QString exitCity MEMBER exitCity_)
  Q_PROPERTY(int initialTermMonths MEMBER initialTermMonths_)
  // The gateway trial the page was opened for (a TrialOffer), handed on to the plans.
  Q_PROPERTY(QVariant trialOffer MEMBER trialOfferInput_)
  // The free tier's upsell (a FreeUpsell), handed on to the plans.
  Q_PROPERTY(QVariant upsell MEMBER upsellInput_)
  // A running free test's places, in place of the catalogue (a NopayLocationSource).
  Q_PROPERTY(QObject* nopaySource READ nopaySource WRITE setNopaySource)
  // The item the page's dialogs open over.
  Q_PROPERTY(QQuickItem* dialogContext MEMBER dialogContext_)

  Q_PROPERTY(LocationPickerState* picker READ picker CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool hasCountries READ hasCountries NOTIFY changed)
  Q_PROPERTY(bool retryShown READ retryShown NOTIFY changed)
  Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
  Q_PROPERTY(bool buttonShown READ buttonShown NOTIFY changed)
  // Where the free entry goes: "top", "bottom" or "" for none.
  Q_PROPERTY(QString freeRow READ freeRow NOTIFY changed)
  Q_PROPERTY(QString hint READ hint NOTIFY changed)
  Q_PROPERTY(QString hintKey READ hintKey NOTIFY changed)
  // "slot-only-hint" or "shared-slot-hint".
  Q_PROPERTY(QString hintControlKey READ hintControlKey NOTIFY changed)
  Q_PROPERTY(bool planning READ planning NOTIFY changed)
  // The plan card: {title, hint, adding, addShown, addLabel, rows: [{key, removeKey, number,
  // flag, label, role, selected}]}.
  Q_PROPERTY(QVariantMap planCard READ planCard NOTIFY changed)

 public:
  using Push = std::function<async::Task<QVariant>(QString route, PageSpec page)>;
  using Confirm = std::function<async::Task<std::optional<bool>>(
      QString title, QString body, QString confirmLabel, bool showCancel)>;
  using CapacitySheet =
      std::function<async::Task<SharedCapacityResult>(models::SharedCapacityAnswer answer)>;
  using Reconnect = std::function<async::Task<bool>(QString serviceId)>;

  explicit ChangeLocationPageState(QObject* parent = nullptr);
  ~ChangeLocationPageState() override;

  QObject* nopaySource() const { return nopaySource_.data(); }
  void setNopaySource(QObject* source) {
    nopaySource_ = qobject_cast<nopay::NopayLocationSource*>(source);
  }

  // --- what the page shows
  LocationPickerState* picker() { return &picker_; }
  bool loading() const { return loading_; }
  bool busy() const { return busy_; }
  QString error() const { return error_.value_or(QString()); }
  bool hasCountries() const { return !countries_.empty(); }
  bool retryShown() const { return error_ && !loading_ && countries_.empty(); }
  QString buttonText() const;
  bool buttonShown() const { return !loading_ && !busy_; }
  QString freeRow() const;
  QString hint() const;
  QString hintKey() const;
  QString hintControlKey() const {
    return sourceMode()       ? QStringLiteral("nopay-switches-hint")
           : sharedSlotMode()  ? QStringLiteral("shared-slot-hint")
           : slotOnly_      ? QStringLiteral("slot-only-hint")
                            : QString();
  }
  bool planning() const { return plan_ && !picks_.empty(); }
  QVariantMap planCard() const;

  const std::vector<models::VpnCountry>& countries() const { return countries_; }
  const std::optional<models::VpnCountry>& selectedCountry() const { return selectedCountry_; }
  const std::optional<models::VpnCity>& selectedCity() const { return selectedCity_; }
  const std::vector<LocationPick>& picks() const { return picks_; }
  int pickIndex() const { return pickIndex_; }
  bool adding() const { return adding_; }
  const std::optional<OrderPlan>& plan() const { return plan_; }
  const std::optional<HomeDirectIntent>& homeDirectIntent() const { return homeDirectIntent_; }
  const std::optional<std::vector<QString>>& pendingCityIds() const { return pendingCityIds_; }
  bool userChose() const { return userChose_; }
  // The personal slots read at start have answered.
  bool slotsPrefetched() const { return slotsFuture_ && slotsFuture_->isDone(); }

  // --- the start step, the loads and the user's steps
  Q_INVOKABLE void start();
  Q_INVOKABLE void loadPackages();
  async::Task<> loadPackages_();
  Q_INVOKABLE void mainAction();
  Q_INVOKABLE void openFree();
  Q_INVOKABLE void selectPick(int index);
  Q_INVOKABLE void toggleAdd();
  Q_INVOKABLE void removePick(int index);
  void onSelect(const models::VpnCountry& country, const models::VpnCity& city);
  // What the subscription page hands back to its opener.
  Q_INVOKABLE void takeRuClosedAlternative(const QString& groupId, const QString& packageId,
                                           const QString& cityId);
  // Saves the direct-sites choice of the subscription page opened last; empty: none to save.
  std::function<async::Task<bool>(bool)> homeDirectCommitter() const { return homeDirectCommit_; }
  // Runs the best-location test (or shows the kept one) and takes its choice.
  Q_INVOKABLE void openBestLocation();
  async::Task<> openBestLocation_();
  // Whether the picker offers the test.
  bool canFindBest() const;
  // The best location of the kept finished test.
  std::optional<best_location::LocationLatency> keptBest() const;
  const std::shared_ptr<best_location::BestLocationController>& keptTest() const { return best_; }
  void applyMeasuredSelection();
  // The page leaves the screen.
  void dispose();

  // --- the actions behind the button
  async::Task<> submitChangeLocation();
  // Moves the free test's exit to the selected place.
  async::Task<> submitToSource();
  async::Task<> onSelectForNewOrder(int quantity = 1);
  async::Task<> orderPicks();

  // --- rules
  static QString moveFailureText(const std::optional<QString>& message,
                                 const std::optional<QString>& code);
  static std::vector<models::VpnCountry> sharedSlotCountries(
      const std::vector<models::VpnCountry>& countries);
  static std::optional<LocationPick> pickSharedLocation(
      const std::vector<models::VpnCountry>& countries, const QString& exitCity,
      const QString& exitCountry, bool sharedOnly);
  static bool isHomeCountry(const models::VpnCountry& country);
  static std::optional<models::Pricing> defaultPricingForSlotOrder(const models::VpnPackage& p);
  static std::optional<models::Pricing> sharedPricingForSlotOrder(const models::VpnPackage& p);
  static int pricingDurationMonths(const models::Pricing& pricing);

  // --- what the page calls outside; tests put their own
  Push pushPage;
  Confirm confirm;
  CapacitySheet capacitySheet;
  RuClosedAsk ruAsk;
  Reconnect reconnect;
  std::function<void(QVariant)> onClose;
  // The best-location test's probes; tests put their own.
  std::function<std::shared_ptr<best_location::LocationProbe>()> bestProbeFactory;
  std::function<std::shared_ptr<best_location::DownloadProbe>(services::ScopePtr,
                                                              std::function<bool()>)>
      downloadProbeFactory;
  // How long the test's setup and home country may take.
  std::chrono::milliseconds bestSetupLimit{8'000};
  std::chrono::milliseconds bestHomeLimit{5'000};

 Q_SIGNALS:
  void changed();
  // The page asks its navigator to close it with this result.
  void closeRequested(QVariant result);

 private:
  using Token = std::shared_ptr<int>;
  using Check = std::function<bool()>;

  services::ScopePtr scope() const { return consumerAccount_; }
  bool consumerCurrent() const;
  bool isChangeLocationMode() const { return !serviceId_.isEmpty(); }
  bool sourceMode() const { return nopaySource_ != nullptr; }
  void loadFromSource();
  async::Task<> openSourceBest();
  bool sharedSlotMode() const {
    return !isChangeLocationMode() && (useSharedSlot_ || addSharedSlot_);
  }
  bool freeEntryShown() const;
  std::optional<models::PendingOrder> pendingOrder() const;
  Token newActionToken();
  Check actionCheck(Token token) const;
  void rebuild();
  void select(const models::VpnCountry& country, const models::VpnCity& city);
  void pickCity(const models::VpnCountry& country, const models::VpnCity& city);
  void clearPlan();
  void close(QVariant result);
  void publishSelection();
  void dropBest();
  void updateFindBest();

  std::optional<LocationPick> findCity(const QString& groupId, const std::optional<QString>& cityId,
                                       const std::optional<QString>& packageId) const;
  std::optional<LocationPick> locate(const QString& packageId) const;
  std::optional<best_location::LocationLatency> exitByPackage(const QString& packageId) const;
  QString countryLabel(const models::VpnCountry& c) const;
  QString cityLabel(const models::VpnCity& c) const;
  void recordLocationSelected() const;
  bool selectRuAlternative(const models::RuClosedAlternative& alternative);
  bool kitUnchanged() const;
  bool keepServerSplit() const;
  std::optional<models::PendingOrderSummary> pendingSummary() const;

  async::Task<> selectPlannedLocation(Check isCurrent);
  // False when the restore stopped because the owned services could not be read.
  async::Task<bool> restorePendingOrder(models::PendingOrder order, Check isCurrent);
  async::Task<std::map<QString, QString>> ownedPackages(Check isCurrent);
  async::Task<bool> offerFreeSlotOrder(models::VpnPackage package, models::SubscriptionSlots slots,
                                       Check isCurrent);
  async::Task<> orderSharedSlot(models::VpnPackage package, Check isCurrent);
  struct SubscriptionArgs {
    bool initialFreeTab = false;
    bool initialSharedTab = false;
    std::optional<bool> initialHomeDirect;
    std::optional<int> initialUpgradeFromQuantity;
    std::vector<OrderLocation> locations;
    std::function<async::Task<bool>(bool)> onHomeDirectCommit;
    bool commitGiven = false;
    int quantity = 1;
    std::optional<QString> selectedLocationLabel;
    std::optional<QVariantList> selectedRoute;
  };
  async::Task<> openSubscriptionPage(models::VpnPackage package, SubscriptionArgs args);
  QVariantMap subscriptionProps(const models::VpnPackage& package, const SubscriptionArgs& args,
                                const QString& label, const QVariantList& route, bool homeDirect,
                                bool hasCommit) const;
  async::Task<int> issuePlannedSlots();
  async::Task<> markPlannedTaken();
  async::Task<std::optional<bool>> confirmDialog(QString body, QString confirmLabel, QString title,
                                                 bool showCancel = true);
  async::Task<QVariant> push(QString route, PageSpec page);

  // Inputs.
  QVariant accountScope_;
  QString serviceId_;
  bool offerFree_ = false;
  QString freePosition_ = QStringLiteral("hidden");
  bool sharedTab_ = false;
  QVariant pendingOrder_;
  QVariant isCurrentInput_;
  QString packageId_;
  bool slotOnly_ = false, useSharedSlot_ = false, addSharedSlot_ = false;
  bool oneTimePurchase_ = false, initialUseReferral_ = false, continueToOrder_ = false;
  bool initialFreeTab_ = false;
  QString exitCountry_, exitCity_;
  int initialTermMonths_ = 0;
  QVariant trialOfferInput_;
  QVariant upsellInput_;
  bool trialOffer() const;
  QPointer<QQuickItem> dialogContext_;
  QPointer<nopay::NopayLocationSource> nopaySource_;

  // State.
  LocationPickerState picker_;
  services::ScopePtr consumerAccount_;
  bool started_ = false;
  Token loadToken_, actionToken_;
  std::optional<models::VpnCountry> selectedCountry_;
  std::optional<models::VpnCity> selectedCity_;
  bool loading_ = false, busy_ = false;
  std::optional<QString> error_;
  std::vector<models::VpnCountry> countries_;
  std::vector<LocationPick> picks_;
  int pickIndex_ = 0;
  bool adding_ = false;
  std::optional<OrderPlan> plan_;
  bool userChose_ = false;
  std::optional<SharedTask<models::SubscriptionSlots>> slotsFuture_;
  std::optional<std::vector<QString>> pendingCityIds_;
  bool pendingResumed_ = false, packageDone_ = false, autoContinued_ = false;
  bool presetFound_ = false;  // the preset package is listed and selected
  std::optional<HomeDirectIntent> homeDirectIntent_;
  int rttListener_ = 0;
  std::optional<models::RuClosedAlternative> ruAlternative_;
  std::function<async::Task<bool>(bool)> homeDirectCommit_;
  std::shared_ptr<best_location::BestLocationController> best_;
  std::shared_ptr<best_location::LocationProbe> bestProbe_;
  bool bestOpen_ = false;
  Token bestToken_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
