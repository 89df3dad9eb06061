/*
 * Holds the free order's state and declares the calls that load, choose and submit it. The const
 * getters return references to the public fields below, so a caller sees the live value and should
 * copy what it wants to keep across a change or a wait. Loading and submitting are coroutines
 * whose progress lives in the plain bool flags.
 */
#pragma once

// The free tariff of the subscription page: the free tier's capabilities and
// locations, the home and exit the user picks with their domestic policy, the
// free order's connect and the upsells to the paid tariffs.

#include "app/pages/subscription/subscription_page.h"

namespace tolvan::app {

// Owned by the page, whose state it reads and writes through `page_`.
class SubscriptionFreeRoad {
 public:
  using Check = SubscriptionPageState::Check;

  // Binds the reference and reads nothing from the page, so it can run while the page is still
  // being built.
  explicit SubscriptionFreeRoad(SubscriptionPageState& page) : page_(page) {}

  bool freeReady() const { return freeReady_; }
  bool freeChoiceEligible() const;
  const std::optional<models::FreeVpnCapabilities>& freeCapabilities() const {
    return freeCapabilities_;
  }
  const std::vector<models::FreeVpnLocation>& freeLocations() const { return freeLocations_; }
  const std::optional<models::FreeDomesticPolicy>& freePolicy() const { return freePolicy_; }
  const std::vector<long long>& freeSelection() const { return freeSelection_; }
  const std::optional<services::FreeVpnError>& freeProblem() const { return freeProblem_; }
  // Folds a missing text into an empty string, so a caller needs no optional check but cannot tell
  // unset from empty.
  QString freeProblemText() const { return freeProblemText_.value_or(QString()); }
  bool freeSubmitting() const { return freeSubmitting_; }
  std::vector<models::FreeVpnLocation> freeExits() const;
  std::vector<models::FreeDomesticPolicy> allFreeDomesticPolicies() const;
  QString freeRouteText() const;
  bool freeNoSeats() const;
  QVariantMap freeTab() const;
  std::optional<QString> freeComparePrice(bool shared) const;
  static QString comparePriceText(const QString& price);
  QString freeCountryName(const std::string& code) const;
  void selectFreeTariff();
  void setFreeHome(const QString& code);
  void setFreeExit(long long cityId);
  void freeUpsell(bool shared, const QString& target);
  // Starts the coroutine detached: the caller gets no task to wait on, so the outcome has to be
  // read from the state. Await submitFreeOrderTask() directly where the end of the order matters.
  void submitFreeOrder(bool takeover = false) { async::detach(submitFreeOrderTask(takeover)); }
  async::Task<> submitFreeOrderTask(bool takeover = false);
  async::Task<> ensureFreeOrderCatalogLoaded();
  std::optional<models::FreeDomesticPolicy> freePolicyForCode(
      const std::optional<std::string>& code) const;
  std::vector<models::FreeVpnLocation> freeExits(const std::optional<std::string>& homeCode) const;
  void applyFreeOrderDefaults();
  async::Task<> loadFreeCapabilities();
  void maybeApplyInviteFree();
  void setFreeProblem(std::optional<services::FreeVpnError> error,
                      std::optional<QString> text = std::nullopt);

  bool freeReady_ = false;
  bool freeCatalogLoading_ = false;
  bool freeSubmitting_ = false;
  bool freePreOfferPassed_ = false;
  std::optional<models::FreeVpnCapabilities> freeCapabilities_;
  std::vector<models::FreeVpnLocation> freeLocations_;
  std::optional<models::FreeDomesticPolicy> freePolicy_;
  std::vector<long long> freeSelection_;
  std::optional<services::FreeVpnError> freeProblem_;
  std::optional<QString> freeProblemText_;

 private:
  // A reference cannot be reseated, so this object stays tied to one page and must not outlive it.
  SubscriptionPageState& page_;
};

}  // namespace tolvan::app
