#pragma once

// The trial's process-wide pieces, built at first use and kept for the
// process: the stored trial, the offer cache, the install key, the door list
// and the API bases. `install` puts the trial's hooks into the main API once:
// the binding headers of sign-in and sign-up, the door bases of its base
// selection, and the account watch that forgets another account's offer.

#include <QString>
#include <memory>

#include "app/features/nopay/api/nopay_endpoints.h"
#include "app/features/nopay/doors/nopay_doors.h"
#include "app/features/nopay/identity/nopay_binding_headers.h"
#include "app/features/nopay/identity/nopay_install_key.h"
#include "app/features/nopay/identity/nopay_trial_store.h"
#include "app/features/nopay/offer/nopay_offer_cache.h"

namespace tolvan::sys {
class SecureStore;
}

namespace tolvan::nopay {

class NopayBoot {
 public:
  static NopayTrialStore& trialStore();
  static NopayOfferCache& offerCache();
  static NopayInstallKey& installKey();
  static NopayDoorList& doors();
  static NopayEndpoints& endpoints();

  // Once per process; later calls do nothing.
  static void install();
  static bool installed() { return installed_; }

  // The signed-in account's key: "" signed out, "?" for a token naming no owner.
  static QString accountKey();

  // Tests: the secure store the trial store is built over (before first use).
  static void setSecureStoreForTesting(std::shared_ptr<sys::SecureStore> store);
  // Tests: takes out the hooks and the account watch `install` put in, so the
  // next `install` runs again; the built pieces stay.
  static void resetForTesting();

 private:
  static void watchAccount();
  static inline bool installed_ = false;
  static inline QString account_;
  static inline int accountWatch_ = 0;
};

}  // namespace tolvan::nopay
